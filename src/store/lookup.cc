// Lookup by ID and entity merge: the read side of the store.
#include "quill/log.h"
#include "store/entity_store.h"

namespace ZOR::Quill {

// Resolves `id` to its owner and fills `entity` from the owner's record; on success `id` becomes
// the owner's ID. Each refusal is logged and returns before the fill.
bool EntityStore::get_entity_for_id(uint32_t& id, IEntity& entity) const {
  if (!fits(entity)) {
    QUILL_LOG(kLogRefused, "entity does not fit the store", 0,
              {entity.get_type(), entity.get_version(), entity.fields.size()});
    return false;
  }
  const uint32_t owner = table_.owner_loading_block(id);
  // 0 is never an ID, so as an owner it means that none was found.
  if (owner == 0) {
    QUILL_LOG(kLogRefused, "ID is not known", 0, {id});
    return false;
  }
  const RecordBlock* stored = record(owner);
  // An owner without a record is refused apart from an unknown ID, and the log entry names both
  // IDs.
  if (stored == nullptr) {
    QUILL_LOG(kLogRefused, "ID maps to no record", 0, {id, owner});
    return false;
  }
  stored->prefetch();
  fill_entity(*stored, entity);  // first: a failure leaves `id` as it was
  id = owner;
  return true;
}

// Both entities must fit before take_over_fields runs, so an unfit `b` is refused before fields
// are taken over into `a`.
bool EntityStore::merge_entities(IEntity& a, const IEntity& b) const {
  if (!fits(a)) {
    QUILL_LOG(kLogRefused, "target entity does not fit the store", 0,
              {a.get_type(), a.get_version(), a.fields.size()});
    return false;
  }
  if (!fits(b)) {
    QUILL_LOG(kLogRefused, "source entity does not fit the store", 0,
              {b.get_type(), b.get_version(), b.fields.size()});
    return false;
  }
  take_over_fields(a, b, /*fill=*/false);
  return true;
}

}  // namespace ZOR::Quill
