// zor::ParkingMutex: the plain, non-recursive mutex behind the base library's
// mutex handles and zor::Mutex.
//
// A thread that finds it held spins a little (with a pause), since the
// holder is most often about to leave; only a few threads spin at once, the
// others park at once. A parked thread joins a queue and sleeps on a word of
// its own (futex on Linux, WaitOnAddress on Windows). An unlock with nobody
// parked is one compare-and-swap, and a spinning thread takes the mutex
// without any trip through the kernel.
//
// Parked threads queue in arrival order. The head of the queue is woken as
// soon as it becomes the head (while the mutex is still held, so that its
// wake-up overlaps the holder's work), or else by the first unlock that finds
// it asleep, and then spins for the mutex beside the spinning newcomers. The
// first unlock that finds it spinning hands it the mutex directly (the mutex
// stays held, and no newcomer can take it); the kHandoffAlways-th unlock
// while it is the head hands it over whatever it is doing. So a spinning
// newcomer cannot starve a parked thread: once at the head of the queue, it
// gets the mutex after at most kHandoffAlways other holders, and most often
// after one.
//
// The mutex is one word and two pointers. A mutex that many threads share
// is best given a cache line of its own (see PaddedMutex), so that threads
// spinning on it do not slow the holder's work on neighbouring data.
//
// Thread-safety: lock and unlock from any thread; unlock only by the holder.
// The mutex must not be held or waited for when it is destroyed.
#ifndef ZOR_PARKING_MUTEX_H_
#define ZOR_PARKING_MUTEX_H_

#include <atomic>
#include <cstdint>

namespace zor {

class ParkingMutex {
 public:
  // Other holders a parked thread at the head of the queue lets through
  // while it runs (kHandoffAfter), and at most (kHandoffAlways).
  static constexpr uint32_t kHandoffAfter = 1;
  static constexpr uint32_t kHandoffAlways = 64;

  ParkingMutex() = default;
  ParkingMutex(const ParkingMutex&) = delete;
  ParkingMutex& operator=(const ParkingMutex&) = delete;

  void lock() {
    uint32_t word = 0;
    if (word_.compare_exchange_weak(word, kLocked, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    lock_contended();
  }

  void unlock() {
    uint32_t word = kLocked;
    if (word_.compare_exchange_strong(word, 0, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      return;
    }
    unlock_contended();
  }

 private:
  struct Waiter;

  // Bits of word_.
  static constexpr uint32_t kLocked = 1;      // held
  static constexpr uint32_t kQueueLock = 2;   // the queue is being changed
  static constexpr uint32_t kHasWaiters = 4;  // the queue is not empty

  enum class Spun { kNothing, kTook, kHanded };

  // The calling thread's waiter.
  static Waiter& this_thread_waiter();

  void lock_contended();
  void unlock_contended();
  // Takes the mutex if it is free; false when it is held.
  bool try_take();
  // Spins a while for the mutex. A queued `waiter` (given) may be handed it.
  Spun spin(const Waiter* waiter);
  void lock_queue();
  // Clears kQueueLock, and sets kHasWaiters to whether the queue holds anyone.
  void unlock_queue();
  // Unlinks the head. The new head, if asleep, is marked woken and returned,
  // for the caller to wake once it has unlocked the queue.
  Waiter* remove_head();
  static void wake(Waiter* waiter);
  // Whether the unlock that has just passed `head` over hands it the mutex.
  static bool hands_over(const Waiter& head);
  // Queues `waiter` and sleeps until it holds the mutex. Under kQueueLock:
  // takes the mutex when it is free, otherwise goes to sleep, so that an
  // unlock either comes first (and the mutex is taken) or finds it asleep.
  void park(Waiter& waiter);
  // The head, woken, lost the mutex again: back to sleep unless the mutex
  // is free. True when it holds the mutex.
  bool sleep_again(Waiter& waiter);

  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> spinners_{0};
  // The parked threads, oldest first; changed only under kQueueLock.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// A ParkingMutex alone on its cache line.
struct alignas(64) PaddedMutex {
  ParkingMutex mutex;
};

}  // namespace zor

#endif  // ZOR_PARKING_MUTEX_H_
