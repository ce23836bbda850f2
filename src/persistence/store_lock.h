// StoreLock: holds a store's mutex for the scope it lives in. The store's
// calls that need the mutex held say so with TARN_REQUIRES, and a StoreLock
// is what clang's thread-safety analysis accepts as holding it:
//
//   const StoreLock lock(*store);
//   count = store->get_entity_count();
#ifndef QUILL_PERSISTENCE_STORE_LOCK_H_
#define QUILL_PERSISTENCE_STORE_LOCK_H_

#include "store/entity_store.h"
#include "tarn/thread_annotations.h"
#include "tarn/threading.h"

namespace ZOR::Quill {

// The store mutex's handle, as a type the analysis takes for a lock; the
// lock it names is the store's own (mutex() returns that capability).
using StoreMutexHandle TARN_CAPABILITY("mutex") = Tarn::OS::Threading::MutexHandle;

class TARN_SCOPED_CAPABILITY StoreLock {
 public:
  explicit StoreLock(const EntityStore& store)
      TARN_ACQUIRE(static_cast<StoreMutexHandle>(store.mutex()))
      : guard_(store.mutex()) {}
  ~StoreLock() TARN_RELEASE() {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  Tarn::OS::Threading::MutexLockGuard guard_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_PERSISTENCE_STORE_LOCK_H_
