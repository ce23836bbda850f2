// The store's data model: construction, configuration, ID allocation,
// eviction and the filing and unfiling of records, each in a preparing half
// that may fail and a committing half that does not allocate.
#include "store/entity_store.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "db/value_limit.h"
#include "quill/entities/concrete_entity.h"
#include "quill/fields/fnv1a.h"
#include "quill/fields/fold_index.h"
#include "quill/log.h"
#include "store/first_partners.h"

namespace ZOR::Quill {

namespace Threading = Tarn::OS::Threading;

namespace {

using Entities::ConcreteEntity;

// The partner digests of `pairs` by hash, in one pass over the list.
FirstPartners first_partners_of(const Fields::PairListField& pairs) {
  FirstPartners partners(pairs.elements.size());
  for (const Fields::PairField& pair : pairs.elements) {
    const Fields::StringField& first = pair.elements[0];
    const Fields::StringField& second = pair.elements[1];
    if (!first.present || !second.present) continue;
    partners.note(second.value_hash() + 1, WalkKeys::digest_of_hash(first.value_hash()));
  }
  return partners;
}

// A field class that holds at most one value and conflicts exactly when both
// hold one and the values differ.
template <typename F>
constexpr bool kSingleValued = std::is_base_of_v<Fields::BaseField<uint32_t>, F> ||
                               std::is_base_of_v<Fields::BaseField<std::string>, F>;

template <size_t... N>
constexpr uint64_t single_valued_fields(std::index_sequence<N...>) {
  return ((kSingleValued<ConcreteEntity::FieldClass<N>> ? uint64_t{1} << N : 0) | ...);
}

template <uint32_t N>
bool held_value_hash(const IEntity& entity, uint64_t& hash) {
  if constexpr (kSingleValued<ConcreteEntity::FieldClass<N>>) {
    const auto& field = static_cast<const ConcreteEntity::FieldClass<N>&>(*entity.fields[N]);
    if (!field.present) return false;
    hash = field.value_hash();
    return true;
  } else {
    return false;
  }
}

// The hash of the value single-valued field `field` holds; false when it
// holds none. REQUIRES: `entity` is a ConcreteEntity.
template <size_t... N>
bool single_value_hash(const IEntity& entity, uint32_t field, uint64_t& hash,
                       std::index_sequence<N...>) {
  bool held = false;
  ((field == N ? (void)(held = held_value_hash<N>(entity, hash)) : void()), ...);
  return held;
}

constexpr auto kConcreteFields = std::make_index_sequence<ConcreteEntity::kFieldCount>();

}  // namespace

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
    : host_flag_(host_flag), byte_limit_(Tarn::Collections::DB::LargestSavedValue()) {}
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
  for (uint32_t field : indexed) index_made_for(field);
  choose_key_fields();
}

HashIndex& EntityStore::index_made_for(uint32_t i) {
  if (HashIndex* index = index_for(i)) return *index;
  if (i >= indexes_.size()) indexes_.resize(i + size_t{1}, nullptr);
  HashIndex& index = field_index_[i];
  indexes_[i] = &index;
  return index;
}

// Only the module's own class is known to be single-valued field by field;
// a store of any other type keys no field, and so passes over no record.
void EntityStore::choose_key_fields() {
  key_fields_.fill(kNoKeyField);
  tuple_field_ = kNoKeyField;
  pair_field_ = kNoKeyField;
  if (entity_type_ != ConcreteEntity::kType) return;
  if (RecordCodec::kTripleField < field_count_) tuple_field_ = RecordCodec::kTripleField;
  if (RecordCodec::kPairField < field_count_) pair_field_ = RecordCodec::kPairField;
  uint64_t single = single_valued_fields(kConcreteFields);
  for (uint32_t k = 0; k < kWalkKeyFields && single != 0; single &= single - 1) {
    const auto field = static_cast<uint32_t>(std::countr_zero(single));
    if (field < field_count_) key_fields_[k++] = field;
  }
}

// With `hashes` given, a field without hashes is keyed 0, which proves
// nothing: the entity is then only read through its hashes, so that it may
// be of any class.
WalkKeys EntityStore::walk_keys(const IEntity& entity, const std::vector<HashList>* hashes,
                                uint32_t last_field) const {
  WalkKeys keys;
  const FieldSet& compared = entity.get_compared_fields();
  for (uint32_t k = 0; k < kWalkKeyFields; ++k) {
    const uint32_t field = key_fields_[k];
    if (field > last_field || !contains(compared, field)) continue;
    uint64_t hash = 0;
    if (hashes != nullptr) {
      if ((*hashes)[field].empty()) continue;
      hash = (*hashes)[field].front();
    } else if (!single_value_hash(entity, field, hash, kConcreteFields)) {
      continue;
    }
    keys.key[k] = WalkKeys::of_hash(hash);
  }
  return keys;
}

// A record of the module's class compares every field.
WalkKeys EntityStore::walk_keys_of(const RecordCodec::FieldHashes& hashes,
                                   const RecordBlock& block) const {
  WalkKeys keys;
  for (uint32_t k = 0; k < kWalkKeyFields; ++k) {
    const uint32_t field = key_fields_[k];
    if (field >= hashes.size() || hashes[field].empty()) continue;
    keys.key[k] = WalkKeys::of_hash(hashes[field].front());
  }
  if (tuple_field_ != kNoKeyField && !hashes[tuple_field_].empty()) {
    digest_tuple(RecordCodec::triple_values(block).held, hashes[tuple_field_], keys);
  }
  return keys;
}

uint32_t EntityStore::held_positions(const Fields::TripleField& tuple) {
  uint32_t held = 0;
  for (uint32_t p = 0; p < RecordCodec::kTriplePositions; ++p) {
    if (tuple.elements[p].present) held |= uint32_t{1} << p;
  }
  return held;
}

// The k-th hash belongs to the k-th position held.
void EntityStore::digest_tuple(uint32_t held, const HashList& hashes, WalkKeys& keys) {
  size_t next = 0;
  for (uint32_t p = 0; p < RecordCodec::kTriplePositions && next < hashes.size(); ++p) {
    if (((held >> p) & 1) == 0) continue;
    const uint64_t hash = hashes[next++];
    if (p < kTupleDigests) keys.tuple[p] = WalkKeys::digest_of_hash(hash);
  }
}

void EntityStore::digest_tuple(const Fields::TripleField& tuple, const HashList* hashes,
                               WalkKeys& keys) {
  const uint32_t held = held_positions(tuple);
  if (hashes != nullptr && hashes->size() == static_cast<size_t>(std::popcount(held))) {
    digest_tuple(held, *hashes, keys);
    return;
  }
  keys.tuple = {};
  for (uint32_t p = 0; p < kTupleDigests; ++p) {
    if (tuple.elements[p].present) {
      keys.tuple[p] = WalkKeys::digest_of_hash(tuple.elements[p].value_hash() + p);
    }
  }
}

void EntityStore::refresh_walk_keys(const IEntity& entity, WalkKeys& keys) const {
  for (uint32_t k = 0; k < kWalkKeyFields; ++k) {
    const uint32_t field = key_fields_[k];
    if (keys.key[k] != 0 || field == kNoKeyField || !entity.fields[field]->is_set()) continue;
    if (!contains(entity.get_compared_fields(), field)) continue;
    uint64_t hash = 0;
    if (single_value_hash(entity, field, hash, kConcreteFields)) {
      keys.key[k] = WalkKeys::of_hash(hash);
    }
  }
}

bool EntityStore::fits(const IEntity& entity) const {
  return entity.get_type() == entity_type_ && entity.get_version() == entity_version_ &&
         entity.fields.size() == field_count_;
}

bool EntityStore::holds_records() const {
  return entity_type_ == ConcreteEntity::kType && field_count_ == ConcreteEntity::kFieldCount;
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
  if (table_.record_count() >= max_ids_) return evict_oldest();
  while (!free_ids_.empty()) {
    const uint32_t id = free_ids_.front();
    free_ids_.pop_front();
    if (id != 0 && id <= max_ids_ && !is_in_use(id)) return id;
  }
  // id_map holds only IDs in 1..max_ids, so when it holds max_ids of them a
  // full round of counting would find none: skip it, leaving last_id where
  // the round ends (where it started, or at max_ids when it started at 0).
  if (table_.mapped() < max_ids_) {
    for (uint32_t step = 0; step < max_ids_; ++step) {
      last_id_ = last_id_ >= max_ids_ ? 1 : last_id_ + 1;
      if (!is_in_use(last_id_)) return last_id_;
    }
  } else if (last_id_ == 0) {
    last_id_ = max_ids_;
  }
  return table_.record_count() == 0 ? 0 : evict_oldest();
}

uint32_t EntityStore::evict_oldest() {
  const uint32_t id = table_.least_recent();
  if (id == 0) return 0;
  if (designating_) {
    // Its whole block is read next, to unfile its hashes; the record after
    // it is the next one a full store evicts.
    table_.prefetch_block(id);
    table_.prefetch_block(table_.newer(id));
    return designated_ = id;
  }
  const RecordBlock& block = *record(id);
  unfilings_.clear();
  prepare_unfiling(block, id, /*refiled=*/false);
  free_ids_.reserve(block.alias_count());
  commit_removals();
  release_ids(block, id);
  table_.take(id);
  return id;
}

void EntityStore::store_record(std::unique_ptr<IEntity> entity, uint32_t id) {
  mask_cache_ = {};
  // Only the module's exact classes are encoded as they are: a subclass may
  // hold fields of other classes.
  const ConcreteEntity* concrete = nullptr;
  if (RecordCodec::is_module_entity(*entity)) {
    concrete = static_cast<const ConcreteEntity*>(entity.get());
  } else {
    copy_entity(scratch(result_), *entity);
    concrete = result_.get();
  }
  forget_tuple_proofs(id);
  prepare_filing(*concrete, id);
  RecordBlockPtr block = RecordCodec::encode(id, *concrete);
  commit_moves(id);
  commit_links(std::move(block), id);
}

// The earlier record's index entries stay on lists that the new one may not
// be filed on, and so no longer hold what their proofs say of it.
void EntityStore::forget_tuple_proofs(uint32_t id) {
  const RecordBlock* earlier = record(id);
  if (earlier == nullptr) return;
  RecordCodec::field_hashes(*earlier, block_hashes_);
  for (uint32_t field : {tuple_field_, pair_field_}) {
    const HashIndex* index = field == kNoKeyField ? nullptr : index_for(field);
    if (index == nullptr) continue;
    for (uint64_t hash : block_hashes_[field]) {
      if (const IdList* list = index->find(hash)) list->forget_uniform();
    }
  }
}

void EntityStore::unindex_record(const IEntity& entity, uint32_t id) {
  mask_cache_ = {};
  unfilings_.clear();
  gather_hashes(entity, unindex_hashes_);
  prepare_unfiling(unindex_hashes_, id, /*refiled=*/false);
  commit_removals();
}

void EntityStore::prepare_filing(const ConcreteEntity& entity, uint32_t id,
                                 const IEntity* incoming) {
  note_filed_hashes(entity, id, incoming);
  reserve_slots(entity, id);
}

void EntityStore::note_filed_hashes(const ConcreteEntity& entity, uint32_t id,
                                    const IEntity* incoming) {
  if (incoming != nullptr &&
      !(RecordCodec::is_module_entity(entity) && RecordCodec::is_module_entity(*incoming))) {
    incoming = nullptr;
  }
  filed_hashes_.resize(field_count_);
  filed_indexes_.assign(field_count_, nullptr);
  const FieldSet& indexed = entity.get_indexed_fields();
  const uint32_t fields = std::min<uint32_t>(field_count_, entity.fields.size());
  WalkKeys tuple;
  for (uint32_t i = 0; i < field_count_; ++i) {
    HashList& hashes = filed_hashes_[i];
    hashes.clear();
    if (i >= fields || !contains(indexed, i)) continue;
    append_filed_hashes(entity, i, incoming, hashes);
    filed_indexes_[i] = &index_made_for(i);
    if (i == tuple_field_) digest_tuple(entity.field<RecordCodec::kTripleField>(), &hashes, tuple);
    if (files_distinct(i)) {
      std::sort(hashes.begin(), hashes.end());
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    }
  }
  filed_keys_ = walk_keys(entity, &filed_hashes_, field_count_);
  note_filed_tuple(entity, tuple);
  note_filed_pairs(entity);
  note_filed_moves(id);
}

// A list that holds `id` alone stays as it is when `id` moves to its back,
// so only the other lists are moved at the commit. A hash filed twice is
// moved twice: the second move finds `id` at the back with the same keys,
// and changes nothing.
void EntityStore::note_filed_moves(uint32_t id) {
  filed_moves_.clear();
  for (uint32_t i = 0; i < field_count_; ++i) {
    HashIndex* index = filed_indexes_[i];
    if (index == nullptr) continue;
    const HashList& hashes = filed_hashes_[i];
    index->reserve(index->size() + hashes.size());
    for (size_t k = 0; k < hashes.size(); ++k) {
      if (index->prepare_move_to_back(hashes[k], id, filed_keys_for(i, k))) {
        filed_moves_.push_back(FiledMove{i, static_cast<uint32_t>(k)});
      }
    }
  }
}

// A list of the pair field whose proof the entity holds keeps it when the
// entity is filed.
void EntityStore::note_filed_pairs(const ConcreteEntity& entity) {
  filed_partners_.clear();
  filed_pair_keeping_ = 0;
  if (pair_field_ == kNoKeyField || filed_indexes_[pair_field_] == nullptr) return;
  const Fields::PairListField& pairs = entity.field<RecordCodec::kPairField>();
  const HashList& hashes = filed_hashes_[pair_field_];
  if (uint64_t{pairs.elements.size()} * hashes.size() <= kWalkedPartnerPairs) {
    for (uint64_t hash : hashes) filed_partners_.push_back(partner_digest(pairs, hash));
  } else {
    const FirstPartners partners = first_partners_of(pairs);
    for (uint64_t hash : hashes) filed_partners_.push_back(partners.of(hash));
  }
  const size_t keeping = std::min(hashes.size(), kKeepingBits);
  for (size_t k = 0; k < keeping; ++k) {
    const IdList* list = filed_indexes_[pair_field_]->find(hashes[k]);
    const UniformValue* proof = list == nullptr ? nullptr : list->uniform();
    if (proof != nullptr && pairs_hold(pairs, hashes[k], proof->value)) {
      filed_pair_keeping_ |= uint32_t{1} << k;
    }
  }
}

bool EntityStore::pairs_hold(const Fields::PairListField& pairs, uint64_t hash,
                             std::string_view value) {
  for (const Fields::PairField& pair : pairs.elements) {
    const Fields::StringField& second = pair.elements[1];
    if (second.present && second.value_hash() + 1 == hash && second.value != value) return false;
  }
  return true;
}

bool EntityStore::pairs_hold(const RecordBlock& block, uint64_t hash, std::string_view value) {
  RecordCodec::PairReader reader(block);
  RecordCodec::PairValues pair;
  while (reader.next(pair)) {
    if ((pair.held & 2) == 0) continue;
    const std::string_view second = pair.value[1];
    if (Fields::fnv1a_64(second.data(), second.size()) + 1 == hash && second != value) return false;
  }
  return true;
}

uint16_t EntityStore::partner_digest(const Fields::PairListField& pairs, uint64_t hash) {
  for (const Fields::PairField& pair : pairs.elements) {
    const Fields::StringField& first = pair.elements[0];
    const Fields::StringField& second = pair.elements[1];
    if (first.present && second.present && second.value_hash() + 1 == hash) {
      return WalkKeys::digest_of_hash(first.value_hash());
    }
  }
  return 0;
}

uint16_t EntityStore::partner_digest(const RecordBlock& block, uint64_t hash) {
  RecordCodec::PairReader reader(block);
  RecordCodec::PairValues pair;
  while (reader.next(pair)) {
    if (pair.held != 3) continue;
    const std::string_view first = pair.value[0];
    const std::string_view second = pair.value[1];
    if (Fields::fnv1a_64(second.data(), second.size()) + 1 == hash) {
      return WalkKeys::digest_of_hash(Fields::fnv1a_64(first.data(), first.size()));
    }
  }
  return 0;
}

uint16_t EntityStore::partner_of_value(const Fields::PairListField& pairs,
                                       const std::string& value) {
  for (const Fields::PairField& pair : pairs.elements) {
    const Fields::StringField& first = pair.elements[0];
    const Fields::StringField& second = pair.elements[1];
    if (first.present && second.present && second.value == value) {
      return WalkKeys::digest_of_hash(first.value_hash());
    }
  }
  return 0;
}

// `tuple` holds the digests worked out from the hashes when the field is
// indexed; else they are worked out from the values. A list of the tuple
// field whose proof the entity holds keeps it when the entity is filed.
void EntityStore::note_filed_tuple(const ConcreteEntity& entity, const WalkKeys& tuple) {
  filed_keeping_ = 0;
  if (tuple_field_ == kNoKeyField) return;
  const Fields::TripleField& triple = entity.field<RecordCodec::kTripleField>();
  if (filed_indexes_[tuple_field_] == nullptr) {
    digest_tuple(triple, nullptr, filed_keys_);
    return;
  }
  filed_keys_.tuple = tuple.tuple;
  const HashList& hashes = filed_hashes_[tuple_field_];
  for (size_t k = 0; k < hashes.size(); ++k) {
    const IdList* list = filed_indexes_[tuple_field_]->find(hashes[k]);
    if (k < kKeepingBits && list != nullptr && list->matches_uniform(held_value(triple))) {
      filed_keeping_ |= uint32_t{1} << k;
    }
  }
}

// The incoming entity's hashes of field i were gathered when its index
// already existed as the resolution began: no index is made before filing.
void EntityStore::append_filed_hashes(const IEntity& entity, uint32_t i, const IEntity* incoming,
                                      HashList& out) const {
  if (incoming != nullptr && index_for(i) != nullptr &&
      RecordCodec::same_values(static_cast<const ConcreteEntity&>(entity),
                               static_cast<const ConcreteEntity&>(*incoming), i)) {
    out.insert(out.end(), incoming_hashes_[i].begin(), incoming_hashes_[i].end());
    return;
  }
  RecordCodec::append_hashes(entity, i, out);
}

// Aliases beyond max_ids are filed only by store_record's callers; the
// table grows for them too.
void EntityStore::reserve_slots(const IEntity& entity, uint32_t id) {
  uint32_t largest = id;
  for (uint32_t alias : entity.aliases) largest = std::max(largest, alias);
  table_.reserve(largest, std::max(largest, max_ids_));
}

void EntityStore::prepare_unfiling(const RecordBlock& block, uint32_t id, bool refiled) {
  RecordCodec::field_hashes(block, block_hashes_);
  unindex_hashes_.resize(field_count_);
  for (uint32_t i = 0; i < field_count_; ++i) {
    unindex_hashes_[i].clear();
    if (i < block_hashes_.size() && index_for(i) != nullptr) {
      unindex_hashes_[i].swap(block_hashes_[i]);
    }
  }
  prepare_unfiling(unindex_hashes_, id, refiled);
}

void EntityStore::prepare_unfiling(const std::vector<HashList>& hashes, uint32_t id, bool refiled) {
  for (uint32_t i = 0; i < field_count_; ++i) {
    if (hashes[i].empty()) continue;
    HashIndex* index = index_for(i);
    // Only a refiled record has filed hashes to keep (an evicted one may
    // have none at all).
    const HashList* filed = refiled ? kept_filed_hashes(i, hashes[i]) : nullptr;
    if (filed == &hashes[i]) continue;  // all of them filed again
    for (uint64_t hash : hashes[i]) {
      if (filed != nullptr && std::binary_search(filed->begin(), filed->end(), hash)) continue;
      index->prefetch_run(hash);  // the removal comes at the commit
      unfilings_.push_back(Unfiling{index, hash, id});
    }
  }
}

// Most often a record filed again keeps the hashes it had and gains a few
// at the end of its lists, so that its earlier hashes of field i are the
// first of those filed: all are kept, and none is searched for.
const HashList* EntityStore::kept_filed_hashes(uint32_t i, const HashList& earlier) {
  const HashList& filed = filed_hashes_[i];
  if (files_distinct(i)) return &filed;
  if (earlier.size() <= filed.size() && std::equal(earlier.begin(), earlier.end(), filed.begin())) {
    return &earlier;
  }
  sorted_filed_.assign(filed.begin(), filed.end());
  std::sort(sorted_filed_.begin(), sorted_filed_.end());
  return &sorted_filed_;
}

void EntityStore::commit_moves(uint32_t id) {
  for (const FiledMove& move : filed_moves_) {
    HashIndex* index = filed_indexes_[move.field];
    const uint64_t hash = filed_hashes_[move.field][move.k];
    const WalkKeys keys = filed_keys_for(move.field, move.k);
    if (keeps_proof(move.field, move.k)) {
      index->move_to_back_keeping(hash, id, keys);
    } else {
      index->move_to_back(hash, id, keys);
    }
  }
}

void EntityStore::commit_removals() {
  for (const Unfiling& unfiling : unfilings_) unfiling.index->remove(unfiling.hash, unfiling.id);
}

// Every slot written was reserved by reserve_slots.
void EntityStore::commit_links(RecordBlockPtr block, uint32_t id) {
  for (uint32_t k = 0; k < block->alias_count(); ++k) table_.map(block->alias(k), id);
  table_.map(id, id);
  table_.file(id, std::move(block));
}

void EntityStore::release_ids(const RecordBlock& block, uint32_t id) {
  for (uint32_t k = 0; k < block.alias_count(); ++k) {
    const uint32_t alias = block.alias(k);
    table_.unmap(alias);
    free_ids_.push_back(alias);
  }
  table_.unmap(id);
}

ConcreteEntity& EntityStore::scratch(std::unique_ptr<ConcreteEntity>& scratch) {
  if (scratch == nullptr) scratch = std::make_unique<ConcreteEntity>();
  return *scratch;
}

void EntityStore::fill_entity(const RecordBlock& block, IEntity& entity) const {
  if (RecordCodec::is_module_entity(entity)) {
    RecordCodec::decode(block, static_cast<ConcreteEntity&>(entity));
    return;
  }
  ConcreteEntity& decoded = scratch(lookup_);
  RecordCodec::decode(block, decoded);
  copy_entity(entity, decoded);
}

void EntityStore::copy_entity(IEntity& destination, const IEntity& source) const {
  if (&destination == &source) return;
  destination.aliases = source.aliases;
  for (uint32_t i = 0; i < field_count_; ++i) destination.fields[i]->assign(*source.fields[i]);
}

}  // namespace ZOR::Quill
