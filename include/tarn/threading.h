// Plain, non-recursive mutexes of the base library.
#ifndef TARN_THREADING_H_
#define TARN_THREADING_H_

#include "tarn/export.h"

namespace Tarn::OS::Threading {

using MutexHandle = void*;

ZOR_API MutexHandle MutexCreate();  // null on failure
ZOR_API void MutexDestroy(MutexHandle mutex);
ZOR_API void MutexLock(MutexHandle mutex);
ZOR_API void MutexUnlock(MutexHandle mutex);

// Scoped lock over a handle; a null handle locks nothing.
class MutexLockGuard {
 public:
  explicit MutexLockGuard(MutexHandle mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) MutexLock(mutex_);
  }
  ~MutexLockGuard() {
    if (mutex_ != nullptr) MutexUnlock(mutex_);
  }
  MutexLockGuard(const MutexLockGuard&) = delete;
  MutexLockGuard& operator=(const MutexLockGuard&) = delete;

 private:
  MutexHandle mutex_;
};

}  // namespace Tarn::OS::Threading

#endif  // TARN_THREADING_H_
