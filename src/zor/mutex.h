// Internal to zor: a mutex (a zor::ParkingMutex) that clang's thread-safety
// analysis knows as a capability, and its scoped lock, so that state marked
// TARN_GUARDED_BY(mutex) is checked to be touched only under it.
// Thread-safety: a Mutex is shared by the threads it serialises; a MutexLock
// belongs to the thread that made it.
#ifndef ZOR_MUTEX_H_
#define ZOR_MUTEX_H_

#include "tarn/thread_annotations.h"
#include "zor/parking_mutex.h"

namespace zor {

class TARN_CAPABILITY("mutex") Mutex {
 public:
  void Lock() TARN_ACQUIRE() { mutex_.lock(); }
  void Unlock() TARN_RELEASE() { mutex_.unlock(); }

 private:
  ParkingMutex mutex_;
};

class TARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TARN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() TARN_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace zor

#endif  // ZOR_MUTEX_H_
