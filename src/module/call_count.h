// ZOR::Quill::CallCount: the number of IQuill calls in flight, and the wait
// of the one thread that needs it to reach zero.
// Entering and leaving take no lock. The mutex serves only the wake-up: the
// waiter tests the count while holding it, and a leave that empties the count
// while a waiter is registered notifies while holding it. So a leave either
// happens before the waiter's test (which then sees it) or notifies a waiter
// already asleep; no wake-up is lost, whatever the value did in between.
// Thread-safety: enter and leave from any thread; wait_until_zero from one
// thread at a time.
#ifndef QUILL_MODULE_CALL_COUNT_H_
#define QUILL_MODULE_CALL_COUNT_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ZOR::Quill {

class CallCount {
 public:
  CallCount() = default;
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;

  void enter() { count_.fetch_add(1); }

  // REQUIRES: paired with an earlier enter.
  void leave() {
    if (count_.fetch_sub(1) != 1 || !waiting_.load()) return;
    const std::lock_guard<std::mutex> lock(wake_mutex_);
    reached_zero_.notify_all();
  }

  // Returns once the count is zero (at once when it is).
  void wait_until_zero() {
    waiting_.store(true);
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      reached_zero_.wait(lock, [this] { return zero(); });
    }
    waiting_.store(false);
  }

 private:
  bool zero() const { return count_.load() == 0; }

  // Every call writes the count twice, from whatever thread makes it: a
  // cache line's worth of padding on either side keeps those writes from
  // moving the data that calls read beside the count. (Padding rather than
  // alignment: the module object that holds the count is not over-aligned.)
  static constexpr size_t kCacheLine = 64;
  [[maybe_unused]] char padding_before_[kCacheLine] = {};
  // Sequentially consistent, as is waiting_: a leave that finds no waiter
  // registered comes before the registration, so the waiter's first test of
  // the count sees that leave.
  std::atomic<uint32_t> count_{0};
  std::atomic<bool> waiting_{false};
  [[maybe_unused]] char padding_after_[kCacheLine] = {};
  std::mutex wake_mutex_;
  std::condition_variable reached_zero_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_MODULE_CALL_COUNT_H_
