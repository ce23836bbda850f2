// Plain mutexes: zor::ParkingMutex objects, each on a cache line of its own,
// allocated with _aligned_malloc.
#include <malloc.h>

#include <new>

#include "tarn/threading.h"
#include "zor/parking_mutex.h"

namespace Tarn::OS::Threading {

MutexHandle MutexCreate() {
  void* storage = _aligned_malloc(sizeof(zor::PaddedMutex), alignof(zor::PaddedMutex));
  if (storage == nullptr) return nullptr;
  return new (storage) zor::PaddedMutex();
}

// REQUIRES: the mutex is neither held nor waited for.
void MutexDestroy(MutexHandle mutex) {
  if (mutex == nullptr) return;
  static_cast<zor::PaddedMutex*>(mutex)->~PaddedMutex();
  _aligned_free(mutex);
}

void MutexLock(MutexHandle mutex) {
  if (mutex != nullptr) static_cast<zor::PaddedMutex*>(mutex)->mutex.lock();
}

void MutexUnlock(MutexHandle mutex) {
  if (mutex != nullptr) static_cast<zor::PaddedMutex*>(mutex)->mutex.unlock();
}

}  // namespace Tarn::OS::Threading
