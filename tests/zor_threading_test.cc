// The base library's plain mutexes exclude each other across threads, wake
// every thread that parks on them, and do not let a parked thread starve.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"
#include "tarn/threading.h"
#include "zor/parking_mutex.h"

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

// ---- Contention: exclusion, wake-ups, and the bound on waiting ----

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the calling thread busy for `duration` without sleeping.
void BusyFor(std::chrono::nanoseconds duration) {
  const Clock::time_point until = Clock::now() + duration;
  while (Clock::now() < until) {
  }
}

// How long a case's holders keep the mutex: none, a little (the others
// spin), or longer than a waiter spins (the others park).
struct HoldCase {
  const char* name;
  uint32_t threads;
  uint32_t rounds;
  std::chrono::nanoseconds hold;
};

std::string HoldCaseName(const testing::TestParamInfo<HoldCase>& info) { return info.param.name; }
void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class MutexContentionTest : public testing::TestWithParam<HoldCase> {};

// Every holder sees nobody else inside, and no increment is lost, whether
// the waiters spin or park.
TEST_P(MutexContentionTest, OneHolderAtATime) {
  const HoldCase& c = GetParam();
  Threading::MutexHandle mutex = Threading::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  std::atomic<uint32_t> inside{0};
  std::atomic<uint32_t> overlaps{0};
  uint64_t counter = 0;  // guarded by `mutex` only
  QuillTest::RunOnThreads(c.threads, [&](uint32_t) {
    for (uint32_t i = 0; i < c.rounds; ++i) {
      Threading::MutexLockGuard guard(mutex);
      if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1);
      const uint64_t seen = counter;
      BusyFor(c.hold);
      counter = seen + 1;
      inside.fetch_sub(1, std::memory_order_relaxed);
    }
  });
  EXPECT_EQ(overlaps.load(), 0u);
  EXPECT_EQ(counter, uint64_t{c.threads} * c.rounds);
  Threading::MutexDestroy(mutex);
}

// Waiters that park must all be woken: a release that comes as a waiter
// goes to sleep must not leave it asleep with the mutex free. Each round a
// holder keeps the mutex past the waiters' spinning, then lets go; the
// rounds end only if every waiter got through every one of them.
TEST_P(MutexContentionTest, EveryParkedWaiterIsWoken) {
  const HoldCase& c = GetParam();
  Threading::MutexHandle mutex = Threading::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  std::atomic<uint64_t> done{0};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    uint64_t last = 0;
    for (;;) {
      for (int tick = 0; tick < 100 && !finished.load(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (finished.load()) return;
      const uint64_t now = done.load();
      if (now == last) {  // ten seconds without progress: a waiter sleeps with the mutex free
        std::fprintf(stderr, "no progress after %llu acquisitions\n",
                     static_cast<unsigned long long>(now));
        std::_Exit(1);
      }
      last = now;
    }
  });
  QuillTest::RunOnThreads(c.threads, [&](uint32_t t) {
    for (uint32_t i = 0; i < c.rounds; ++i) {
      Threading::MutexLockGuard guard(mutex);
      // Now and then a thread holds long enough for the others to park.
      BusyFor(i % 16 == t % 16 ? std::chrono::microseconds(200) : c.hold);
      done.fetch_add(1);
    }
  });
  finished.store(true);
  watchdog.join();
  EXPECT_EQ(done.load(), uint64_t{c.threads} * c.rounds);
  Threading::MutexDestroy(mutex);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, MutexContentionTest,
    testing::Values(HoldCase{"NoHoldTwoThreads", 2, 20000, std::chrono::nanoseconds(0)},
                    HoldCase{"ShortHoldsEightThreads", 8, 3000, std::chrono::microseconds(1)},
                    HoldCase{"ParkingHoldsSixteenThreads", 16, 200, std::chrono::microseconds(40)}),
    HoldCaseName);

// A waiter that goes to sleep just as the holder lets go must still get the
// mutex, although nobody takes it again. Each round one thread holds the
// mutex for a time swept across the waiter's spinning, lets go, and then
// waits for the waiter; a lost wake-up leaves the waiter asleep with the
// mutex free, which the holder notices after a second (and then takes the
// mutex once more, which wakes the waiter, so that the test ends).
TEST(MutexWakeTest, WaiterParkingAsTheHolderLeavesGetsTheMutex) {
  constexpr uint32_t kRounds = 4000;
  Threading::MutexHandle mutex = Threading::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  std::atomic<uint32_t> round_started{0};
  std::atomic<uint32_t> round_taken{0};
  uint32_t lost = 0;
  std::thread waiter([&] {
    for (uint32_t round = 1; round <= kRounds; ++round) {
      while (round_started.load() != round) {
      }
      Threading::MutexLockGuard guard(mutex);
      round_taken.store(round);
    }
  });
  for (uint32_t round = 1; round <= kRounds; ++round) {
    Threading::MutexLock(mutex);
    round_started.store(round);
    BusyFor(std::chrono::nanoseconds((round * 2711) % 40000));  // 0 to 40 microseconds
    Threading::MutexUnlock(mutex);
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(1);
    while (round_taken.load() != round && Clock::now() < give_up) std::this_thread::yield();
    if (round_taken.load() == round) continue;
    ++lost;
    Threading::MutexLockGuard wake(mutex);
  }
  waiter.join();
  EXPECT_EQ(lost, 0u);
  Threading::MutexDestroy(mutex);
}

// A thread that parked is not starved by newcomers that keep taking the
// mutex: once the holder it waited for lets go, it gets the mutex before the
// newcomers, which start taking it at that moment and take it back the
// moment they let go, have held it kHandoffAlways times. (Without a bound
// they hold it until they give up, a million times.)
TEST(MutexFairnessTest, ParkedWaiterGetsTheMutexWithinTheBound) {
  constexpr uint32_t kNewcomers = 3;
  constexpr uint64_t kGiveUp = 1'000'000;
  Threading::MutexHandle mutex = Threading::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  std::atomic<bool> waiter_started{false};
  std::atomic<bool> waiter_done{false};
  std::atomic<bool> go{false};
  uint64_t taken_by_newcomers = 0;  // guarded by `mutex`
  uint64_t taken_before_waiter = 0;
  Threading::MutexLock(mutex);
  std::thread waiter([&] {
    waiter_started.store(true);
    Threading::MutexLockGuard guard(mutex);
    taken_before_waiter = taken_by_newcomers;
    waiter_done.store(true);
  });
  while (!waiter_started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter has parked
  std::vector<std::thread> newcomers;
  for (uint32_t n = 0; n < kNewcomers; ++n) {
    newcomers.emplace_back([&] {
      while (!go.load()) {
      }
      bool more = true;
      while (more && !waiter_done.load(std::memory_order_relaxed)) {
        Threading::MutexLockGuard guard(mutex);
        more = ++taken_by_newcomers < kGiveUp;
      }
    });
  }
  go.store(true);
  Threading::MutexUnlock(mutex);
  waiter.join();
  for (std::thread& newcomer : newcomers) newcomer.join();
  EXPECT_LT(taken_before_waiter, uint64_t{zor::ParkingMutex::kHandoffAlways});
  Threading::MutexDestroy(mutex);
}

}  // namespace
