// The store's data model: construction, configuration, ID allocation,
// eviction and the filing and unfiling of records.
#include "store/entity_store.h"

#include <algorithm>
#include <utility>

#include "quill/entities/concrete_entity.h"
#include "quill/log.h"

namespace ZOR::Quill {

namespace Threading = Tarn::OS::Threading;

StoreMutex::StoreMutex() : handle_(Threading::MutexCreate()) {}

StoreMutex::~StoreMutex() {
  if (handle_ != nullptr) Threading::MutexDestroy(handle_);
}

StoreMutex::StoreMutex(StoreMutex&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

StoreMutex& StoreMutex::operator=(StoreMutex&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) Threading::MutexDestroy(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

EntityStore::EntityStore(bool host_flag)
    : host_flag_(host_flag),
      node_pool_(std::make_shared<NodePool>()),
      id_map_(IdMap::allocator_type(node_pool_)),
      age_list_(AgeList::allocator_type(node_pool_)),
      records_(RecordMap::allocator_type(node_pool_)) {}
EntityStore::~EntityStore() = default;
EntityStore::EntityStore(EntityStore&&) noexcept = default;
EntityStore& EntityStore::operator=(EntityStore&&) noexcept = default;

std::unique_ptr<IEntity> EntityStore::make_entity(uint32_t type) {
  if (type != Entities::ConcreteEntity::kType) return nullptr;
  return std::make_unique<Entities::ConcreteEntity>();
}

bool EntityStore::configure(const IEntity& prototype) {
  last_id_ = 0;
  entity_type_ = prototype.get_type();
  entity_version_ = prototype.get_version();
  max_ids_ = prototype.get_max_ids();
  field_count_ = static_cast<uint32_t>(prototype.fields.size());
  if (!check_field_sets(prototype)) return false;
  create_field_index_entries(prototype.get_indexed_fields());
  return true;
}

bool EntityStore::check_field_sets(const IEntity& prototype) const {
  const FieldSet& compared = prototype.get_compared_fields();
  const FieldSet& indexed = prototype.get_indexed_fields();
  if (compared.empty()) {
    QUILL_LOG(kLogRefused, "compared field set is empty");
    return false;
  }
  if (indexed.empty()) {
    QUILL_LOG(kLogRefused, "indexed field set is empty");
    return false;
  }
  if (*std::max_element(compared.begin(), compared.end()) >= field_count_) {
    QUILL_LOG(kLogRefused, "compared field beyond field count");
    return false;
  }
  if (*std::max_element(indexed.begin(), indexed.end()) >= field_count_) {
    QUILL_LOG(kLogRefused, "indexed field beyond field count");
    return false;
  }
  for (uint32_t field : indexed) {
    if (compared.count(field) == 0) {
      QUILL_LOG(kLogRefused, "indexed field is not compared", field);
      return false;
    }
  }
  return true;
}

void EntityStore::create_field_index_entries(const FieldSet& indexed) {
  for (uint32_t field : indexed) field_index_[field];
}

bool EntityStore::fits(const IEntity& entity) const {
  return entity.get_type() == entity_type_ && entity.get_version() == entity_version_ &&
         entity.fields.size() == field_count_;
}

std::unique_ptr<IEntity> EntityStore::make_result_entity() const {
  std::unique_ptr<IEntity> entity = make_entity(entity_type_);
  if (entity != nullptr && entity->fields.size() != field_count_) entity.reset();
  return entity;
}

// In use means known to id_map, as a record or as an alias. A full store
// evicts; otherwise released IDs go first (dropping any taken again since),
// then counting, which skips IDs in use and gives up after one full round;
// with no ID left the least recent record makes room.
uint32_t EntityStore::allocate_id() {
  if (max_ids_ == 0) return 0;
  if (records_.size() >= max_ids_) return evict_oldest();
  while (!free_ids_.empty()) {
    const uint32_t id = free_ids_.front();
    free_ids_.pop_front();
    if (id != 0 && id <= max_ids_ && !is_in_use(id)) return id;
  }
  // id_map holds only IDs in 1..max_ids, so when it holds max_ids of them a
  // full round of counting would find none: skip it, leaving last_id where
  // the round ends (where it started, or at max_ids when it started at 0).
  if (id_map_.size() < max_ids_) {
    for (uint32_t step = 0; step < max_ids_; ++step) {
      last_id_ = last_id_ >= max_ids_ ? 1 : last_id_ + 1;
      if (!is_in_use(last_id_)) return last_id_;
    }
  } else if (last_id_ == 0) {
    last_id_ = max_ids_;
  }
  return age_list_.empty() ? 0 : evict_oldest();
}

uint32_t EntityStore::evict_oldest() {
  if (age_list_.empty()) return 0;
  const uint32_t id = age_list_.front();
  auto it = records_.find(id);
  if (it != records_.end()) {
    const IEntity& entity = *it->second.entity;
    unindex_record(entity, id);
    for (uint32_t alias : entity.aliases) {
      id_map_.erase(alias);
      free_ids_.push_back(alias);
    }
  }
  id_map_.erase(id);
  age_list_.pop_front();
  if (it != records_.end()) records_.erase(it);
  return id;
}

void EntityStore::store_record(std::unique_ptr<IEntity> entity, uint32_t id) {
  for (uint32_t alias : entity->aliases) id_map_[alias] = id;
  id_map_[id] = id;
  const FieldSet& indexed = entity->get_indexed_fields();
  const uint32_t fields = std::min<uint32_t>(field_count_, entity->fields.size());
  for (uint32_t i = 0; i < fields; ++i) {
    if (indexed.count(i) == 0) continue;
    HashIndex& hashes = field_index_[i];
    for (uint64_t hash : entity->fields[i]->get_hashes()) hashes.move_to_back(hash, id);
  }
  StoreRecord& record = records_[id];
  unlink_age(record);  // a record stored again without having been unlinked
  record.entity = std::move(entity);
  record.age_position = age_list_.insert(age_list_.end(), id);
}

// The hashes of all fields are gathered (and their slots prefetched) before
// any is removed, so that the cache misses of a cold record overlap.
void EntityStore::unindex_record(const IEntity& entity, uint32_t id) {
  gather_hashes(entity, unindex_hashes_);
  for (uint32_t i = 0; i < field_count_; ++i) {
    if (unindex_hashes_[i].empty()) continue;
    HashIndex& hashes = field_index_.find(i)->second;
    for (uint64_t hash : unindex_hashes_[i]) hashes.remove(hash, id);
  }
}

void EntityStore::copy_entity(IEntity& destination, const IEntity& source) const {
  if (&destination == &source) return;
  destination.aliases = source.aliases;
  for (uint32_t i = 0; i < field_count_; ++i) destination.fields[i]->assign(*source.fields[i]);
}

// Unlinks the record's age_list entry, if it has one.
void EntityStore::unlink_age(StoreRecord& record) {
  if (record.entity == nullptr) return;  // a new entry: never linked
  if (record.age_position == age_list_.end()) return;
  age_list_.erase(record.age_position);
  record.age_position = age_list_.end();
}

}  // namespace ZOR::Quill
