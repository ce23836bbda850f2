// RunOnThreads: runs one body on several threads at once, for tests of
// concurrent callers.
#ifndef QUILL_TESTS_SUPPORT_THREADS_H_
#define QUILL_TESTS_SUPPORT_THREADS_H_

#include <cstdint>
#include <thread>
#include <vector>

namespace QuillTest {

// Runs `body(t)` for t = 0 .. count-1, each on a thread of its own, all at
// once, and returns when every one has finished.
template <typename Body>
void RunOnThreads(uint32_t count, const Body& body) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < count; ++t) threads.emplace_back([&body, t] { body(t); });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_THREADS_H_
