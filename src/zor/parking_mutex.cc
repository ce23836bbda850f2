// zor::ParkingMutex: spinning, the parked queue, waking and handing over.
//
// Every change of word_ is one atomic read-modify-write of the whole word, so
// the bits never overwrite each other. The queue (head_, tail_ and every
// queued waiter's passed_over and next) is only touched under kQueueLock;
// a waiter's signal is written by the thread that wakes it and read by the
// waiter. Ordering: taking the mutex (kLocked, or a waiter reading kHanded)
// is an acquire, releasing it (clearing kLocked, or writing kHanded) a
// release, so each holder's writes happen before the next holder's reads.
#include "zor/parking_mutex.h"

#include <cstddef>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#error "ParkingMutex needs a way to sleep on a word: futex or WaitOnAddress"
#endif

namespace zor {
namespace {

// Polls of the mutex (each with a pause) before a thread parks: several
// times what a holder usually keeps it.
constexpr int kSpins = 400;  // about 10 microseconds

// Threads spinning at once, besides a woken head: the first to see the
// mutex free takes it, so more would only take the cores that the holder
// and the callers' own work need.
constexpr uint32_t kMaxSpinners = 2;

// A waiter's signal.
constexpr uint32_t kAsleep = 0;    // parked, or about to sleep
constexpr uint32_t kWoken = 1;     // told to compete for the mutex
constexpr uint32_t kSpinning = 2;  // woken, and running: spinning for the mutex
constexpr uint32_t kHanded = 3;    // holds the mutex, handed over by its last holder

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Sleeps while `word` holds `value`; may return early, so callers loop.
void sleep_while(std::atomic<uint32_t>& word, uint32_t value) {
#if defined(_WIN32)
  WaitOnAddress(&word, &value, sizeof(value), INFINITE);
#else
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
#endif
}

// Wakes a thread sleeping on `word`. The word may belong to a waiter that
// has left already (a stale wake-up): every sleeper loops on its word's value.
void wake_one(std::atomic<uint32_t>& word) {
#if defined(_WIN32)
  WakeByAddressSingle(&word);
#else
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
#endif
}

}  // namespace

// One per thread (a thread waits for one mutex at a time), so that a stale
// wake-up lands on a waiter, never on freed memory.
struct ParkingMutex::Waiter {
  std::atomic<uint32_t> signal{kAsleep};
  uint32_t passed_over = 0;  // contended unlocks while this waiter was the head
  Waiter* next = nullptr;
};

ParkingMutex::Waiter& ParkingMutex::this_thread_waiter() {
  thread_local Waiter waiter;
  return waiter;
}

bool ParkingMutex::try_take() {
  uint32_t word = word_.load(std::memory_order_relaxed);
  while ((word & kLocked) == 0) {
    if (word_.compare_exchange_weak(word, word | kLocked, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void ParkingMutex::lock_queue() {
  for (;;) {
    uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kQueueLock) == 0 &&
        word_.compare_exchange_weak(word, word | kQueueLock, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    pause_briefly();
  }
}

void ParkingMutex::unlock_queue() {
  const uint32_t waiters = head_ != nullptr ? kHasWaiters : 0;
  uint32_t word = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(word, (word & ~(kQueueLock | kHasWaiters)) | waiters,
                                      std::memory_order_release, std::memory_order_relaxed)) {
  }
}

ParkingMutex::Waiter* ParkingMutex::remove_head() {
  head_ = head_->next;
  if (head_ == nullptr) {
    tail_ = nullptr;
    return nullptr;
  }
  // The new head starts on its wake-up while the mutex is still held, so
  // that it is spinning by the time the holder lets go.
  if (head_->signal.load(std::memory_order_relaxed) != kAsleep) return nullptr;
  head_->signal.store(kWoken, std::memory_order_relaxed);
  return head_;
}

void ParkingMutex::wake(Waiter* waiter) {
  if (waiter != nullptr) wake_one(waiter->signal);
}

void ParkingMutex::lock_contended() {
  if (spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
    const Spun spun = spin(nullptr);
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    if (spun == Spun::kTook) return;
  } else {
    spinners_.fetch_sub(1, std::memory_order_relaxed);
  }
  park(this_thread_waiter());
}

// kTook when this thread took the mutex, kHanded when it was handed it.
ParkingMutex::Spun ParkingMutex::spin(const Waiter* waiter) {
  for (int i = 0; i < kSpins; ++i) {
    if (waiter != nullptr && waiter->signal.load(std::memory_order_acquire) == kHanded) {
      return Spun::kHanded;
    }
    if ((word_.load(std::memory_order_relaxed) & kLocked) == 0 && try_take()) return Spun::kTook;
    pause_briefly();
  }
  return Spun::kNothing;
}

void ParkingMutex::park(Waiter& waiter) {
  waiter.signal.store(kAsleep, std::memory_order_relaxed);
  waiter.passed_over = 0;
  waiter.next = nullptr;
  lock_queue();
  if (try_take()) {  // released while this thread spun its last
    unlock_queue();
    return;
  }
  if (tail_ == nullptr) {
    head_ = &waiter;
  } else {
    tail_->next = &waiter;
  }
  tail_ = &waiter;
  unlock_queue();
  for (;;) {
    uint32_t signal = waiter.signal.load(std::memory_order_acquire);
    while (signal == kAsleep) {
      sleep_while(waiter.signal, kAsleep);
      signal = waiter.signal.load(std::memory_order_acquire);
    }
    if (signal == kHanded) return;
    // Woken as the head, to compete; it stays the head meanwhile.
    if (!waiter.signal.compare_exchange_strong(signal, kSpinning, std::memory_order_acquire,
                                               std::memory_order_acquire)) {
      return;  // handed over meanwhile
    }
    const Spun spun = spin(&waiter);
    if (spun == Spun::kHanded) return;
    if (spun == Spun::kTook) {
      lock_queue();
      Waiter* const next = remove_head();
      unlock_queue();
      wake(next);
      return;
    }
    if (sleep_again(waiter)) return;
  }
}

bool ParkingMutex::sleep_again(Waiter& waiter) {
  lock_queue();
  if (waiter.signal.load(std::memory_order_acquire) == kHanded) {  // no longer queued
    unlock_queue();
    return true;
  }
  if (try_take()) {
    Waiter* const next = remove_head();
    unlock_queue();
    wake(next);
    return true;
  }
  waiter.signal.store(kAsleep, std::memory_order_relaxed);
  unlock_queue();
  return false;
}

// The head is handed the mutex by the first unlock that finds it spinning for
// it (kHandoffAfter is 1); a head that is not running by then is handed it
// after kHandoffAlways, whatever it costs to wake it.
bool ParkingMutex::hands_over(const Waiter& head) {
  if (head.passed_over >= kHandoffAlways) return true;
  return head.passed_over >= kHandoffAfter &&
         head.signal.load(std::memory_order_relaxed) == kSpinning;
}

void ParkingMutex::unlock_contended() {
  lock_queue();
  Waiter* head = head_;
  if (head != nullptr) ++head->passed_over;
  if (head != nullptr && hands_over(*head)) {
    Waiter* const next = remove_head();
    const uint32_t was = head->signal.exchange(kHanded, std::memory_order_release);
    unlock_queue();  // kLocked stays set: the head holds the mutex now
    if (was == kAsleep) wake_one(head->signal);
    wake(next);
    return;
  }
  // Wake the head to compete, unless it is awake already. Its signal only
  // leaves kAsleep under kQueueLock, which this thread holds.
  const bool wake = head != nullptr && head->signal.load(std::memory_order_relaxed) == kAsleep;
  if (wake) head->signal.store(kWoken, std::memory_order_relaxed);
  const uint32_t waiters = head_ != nullptr ? kHasWaiters : 0;
  uint32_t word = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(word,
                                      (word & ~(kLocked | kQueueLock | kHasWaiters)) | waiters,
                                      std::memory_order_release, std::memory_order_relaxed)) {
  }
  if (wake) wake_one(head->signal);
}

}  // namespace zor
