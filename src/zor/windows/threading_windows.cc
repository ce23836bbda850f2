// Plain mutexes over SRWLOCK (exclusive mode only), allocated with malloc.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

#include "tarn/threading.h"

namespace Tarn::OS::Threading {

MutexHandle MutexCreate() {
  auto* lock = static_cast<SRWLOCK*>(std::malloc(sizeof(SRWLOCK)));
  if (lock == nullptr) return nullptr;
  InitializeSRWLock(lock);
  return lock;
}

// REQUIRES: the mutex is not held.
void MutexDestroy(MutexHandle mutex) { std::free(mutex); }

void MutexLock(MutexHandle mutex) {
  if (mutex != nullptr) AcquireSRWLockExclusive(static_cast<SRWLOCK*>(mutex));
}

void MutexUnlock(MutexHandle mutex) {
  if (mutex != nullptr) ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(mutex));
}

}  // namespace Tarn::OS::Threading
