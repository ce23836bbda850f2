// Plain mutexes over pthread_mutex_t, allocated with malloc.
#include <pthread.h>

#include <cstdlib>

#include "tarn/threading.h"

namespace Tarn::OS::Threading {

MutexHandle MutexCreate() {
  auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (mutex == nullptr) return nullptr;
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    std::free(mutex);
    return nullptr;
  }
  return mutex;
}

void MutexDestroy(MutexHandle mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
  std::free(mutex);
}

void MutexLock(MutexHandle mutex) {
  if (mutex != nullptr) pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
}

void MutexUnlock(MutexHandle mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

}  // namespace Tarn::OS::Threading
