// The store's locked operations for tests, benchmarks and fuzz targets that
// drive a store directly: each call holds the store's lock (a StoreLock) for
// its own length, as the identity service does. The thread-safety analysis
// checks them like any other caller.
//
// And the registry of an identity service, for a test that reads it.
#ifndef QUILL_TESTS_SUPPORT_STORE_LOCKING_H_
#define QUILL_TESTS_SUPPORT_STORE_LOCKING_H_

#include <cstdint>

#include "module/identity_service.h"
#include "persistence/store_lock.h"
#include "store/entity_store.h"
#include "store/type_registry.h"
#include "tarn/buffer.h"
#include "tarn/thread_annotations.h"

namespace QuillTest {

inline bool LockedResolve(ZOR::Quill::EntityStore& store, const ZOR::Quill::IEntity& entity,
                          uint32_t& id, const ZOR::Quill::FieldSet& fields_to_reset) {
  const ZOR::Quill::StoreLock lock(store);
  return store.get_id_for_entity(entity, id, fields_to_reset);
}

inline bool LockedLookup(const ZOR::Quill::EntityStore& store, uint32_t& id,
                         ZOR::Quill::IEntity& entity) {
  const ZOR::Quill::StoreLock lock(store);
  return store.get_entity_for_id(id, entity);
}

inline uint32_t LockedCount(const ZOR::Quill::EntityStore& store) {
  const ZOR::Quill::StoreLock lock(store);
  return store.get_entity_count();
}

inline bool LockedSerialize(const ZOR::Quill::EntityStore& store, Tarn::Collections::Buffer& out,
                            uint32_t spare = 0) {
  const ZOR::Quill::StoreLock lock(store);
  return store.serialize(out, spare);
}

// The registry of `service`. REQUIRES: the module is not running, or the
// caller only reads the registry while the module runs (nothing changes it
// then): what the service's own life-cycle and call checks assert.
inline ZOR::Quill::TypeRegistry& RegistryOf(ZOR::Quill::IdentityService& service)
    TARN_NO_THREAD_SAFETY_ANALYSIS {
  return service.registry;
}

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_STORE_LOCKING_H_
