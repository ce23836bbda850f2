// The store's data model: construction, configuration, ID allocation,
// eviction and the filing and unfiling of records, each in a preparing half
// that may fail and a committing half that does not allocate.
#include "store/entity_store.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "store/map_room.h"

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
      records_(RecordMap::allocator_type(node_pool_)),
      staged_ids_(IdMap::allocator_type(node_pool_)),
      staged_record_(RecordMap::allocator_type(node_pool_)),
      staged_age_(AgeList::allocator_type(node_pool_)) {}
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
  if (designating_) return designated_ = id;
  auto record = records_.find(id);
  if (record != records_.end()) {
    const IEntity& entity = *record->second.entity;
    unfilings_.clear();
    prepare_unfiling(entity, id, /*refiled=*/false);
    free_ids_.reserve(entity.aliases.size());
    commit_removals();
    release_ids(entity, id);
  } else {
    id_map_.erase(id);
  }
  age_list_.pop_front();
  if (record != records_.end()) records_.erase(record);
  return id;
}

void EntityStore::store_record(std::unique_ptr<IEntity> entity, uint32_t id) {
  prepare_filing(*entity, id, /*leaving=*/0);
  commit_moves(id);
  commit_links(std::move(entity), id);
}

void EntityStore::unindex_record(const IEntity& entity, uint32_t id) {
  unfilings_.clear();
  prepare_unfiling(entity, id, /*refiled=*/false);
  commit_removals();
}

void EntityStore::prepare_filing(const IEntity& entity, uint32_t id, uint32_t leaving) {
  note_filed_hashes(entity, id);
  stage_ids(entity, id, leaving);
  stage_record(id);
}

void EntityStore::note_filed_hashes(const IEntity& entity, uint32_t id) {
  filed_hashes_.resize(field_count_);
  filed_indexes_.assign(field_count_, nullptr);
  const FieldSet& indexed = entity.get_indexed_fields();
  const uint32_t fields = std::min<uint32_t>(field_count_, entity.fields.size());
  for (uint32_t i = 0; i < field_count_; ++i) {
    HashList& hashes = filed_hashes_[i];
    hashes.clear();
    if (i >= fields || indexed.count(i) == 0) continue;
    HashIndex& index = field_index_[i];
    filed_indexes_[i] = &index;
    hashes = entity.fields[i]->get_hashes();
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    index.reserve(index.size() + hashes.size());
    for (uint64_t hash : hashes) index.reserve_move_to_back(hash, id);
  }
}

// A staged node goes back to the node pool's free list of its size, from
// which the commit's insertion takes it again without allocating.
void EntityStore::stage_ids(const IEntity& entity, uint32_t id, uint32_t leaving) {
  auto stage = [&](uint32_t key) {
    auto known = id_map_.find(key);
    if (known == id_map_.end() || (leaving != 0 && known->second == leaving)) {
      staged_ids_.try_emplace(key, id);
    }
  };
  for (uint32_t alias : entity.aliases) stage(alias);
  stage(id);
  const size_t count = staged_ids_.size();
  staged_ids_.clear();
  make_room_for(id_map_, count);
}

void EntityStore::stage_record(uint32_t id) {
  auto record = records_.find(id);
  if (record == records_.end()) {
    make_room_for(records_, 1);
    staged_record_.try_emplace(id);
    staged_record_.clear();
  }
  if (record == records_.end() || !is_linked(record->second)) {
    staged_age_.push_back(id);
    staged_age_.clear();
  }
}

void EntityStore::prepare_unfiling(const IEntity& entity, uint32_t id, bool refiled) {
  gather_hashes(entity, unindex_hashes_);
  for (uint32_t i = 0; i < field_count_; ++i) {
    if (unindex_hashes_[i].empty()) continue;
    HashIndex* index = &field_index_.find(i)->second;
    const HashList& filed = filed_hashes_[i];
    for (uint64_t hash : unindex_hashes_[i]) {
      if (refiled && std::binary_search(filed.begin(), filed.end(), hash)) continue;
      unfilings_.push_back(Unfiling{index, hash, id});
    }
  }
}

void EntityStore::commit_moves(uint32_t id) {
  for (uint32_t i = 0; i < filed_indexes_.size(); ++i) {
    if (filed_indexes_[i] == nullptr) continue;
    for (uint64_t hash : filed_hashes_[i]) filed_indexes_[i]->move_to_back(hash, id);
  }
}

void EntityStore::commit_removals() {
  for (const Unfiling& unfiling : unfilings_) unfiling.index->remove(unfiling.hash, unfiling.id);
}

// New entries take the nodes stage_ids and stage_record put on the pool's
// free lists, and the bucket room they made.
void EntityStore::commit_links(std::unique_ptr<IEntity> entity, uint32_t id) {
  for (uint32_t alias : entity->aliases) id_map_[alias] = id;
  id_map_[id] = id;
  StoreRecord& stored = records_[id];
  if (is_linked(stored)) {
    age_list_.splice(age_list_.end(), age_list_, stored.age_position);
  } else {
    age_list_.push_back(id);
  }
  stored.age_position = std::prev(age_list_.end());
  stored.entity = std::move(entity);
}

void EntityStore::release_ids(const IEntity& entity, uint32_t id) {
  for (uint32_t alias : entity.aliases) {
    id_map_.erase(alias);
    free_ids_.push_back(alias);
  }
  id_map_.erase(id);
}

void EntityStore::copy_entity(IEntity& destination, const IEntity& source) const {
  if (&destination == &source) return;
  destination.aliases = source.aliases;
  for (uint32_t i = 0; i < field_count_; ++i) destination.fields[i]->assign(*source.fields[i]);
}

bool EntityStore::is_linked(const StoreRecord& record) const {
  return record.entity != nullptr && record.age_position != age_list_.end();
}

// Unlinks the record's age_list entry, if it has one.
void EntityStore::unlink_age(StoreRecord& record) {
  if (!is_linked(record)) return;
  age_list_.erase(record.age_position);
  record.age_position = age_list_.end();
}

}  // namespace ZOR::Quill
