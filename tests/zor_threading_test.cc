// The base library's plain mutexes exclude each other across threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarn/threading.h"

namespace {

namespace Threading = Tarn::OS::Threading;

TEST(MutexTest, LockGuardSerialisesIncrements) {
  Threading::MutexHandle mutex = Threading::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // guarded by `mutex` only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Threading::MutexLockGuard guard(mutex);
        long seen = counter;
        // Yielding between the read and the write invites another thread in, so a lock that failed
        // to exclude would lose increments.
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  // After the joins, the counter can be read without the lock and no guard still holds the mutex
  // when it is destroyed.
  for (auto& thread : threads) thread.join();
  // 4 * 20000 = 80000; lost updates leave less.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  Threading::MutexDestroy(mutex);
}

}  // namespace
