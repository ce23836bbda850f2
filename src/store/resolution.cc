// Identity resolution: turns an incoming entity into the ID of the record it
// describes, adopting the first matching record, absorbing every further one
// the entity shows to be the same, and filing the combined record.
#include <algorithm>
#include <bit>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quill/log.h"
#include "store/entity_store.h"

namespace ZOR::Quill {

namespace {

// The in-place check of a walk's candidates against an entity exactly of the
// module's class, made by make() when the walk reads its first candidate:
// most walks over long lists read none. forget() after the entity's values
// change.
template <typename Make>
class LazyConflictCheck {
 public:
  explicit LazyConflictCheck(Make make) : make_(std::move(make)) {}
  bool operator()(const RecordBlock& block) {
    if (!check_) check_.emplace(make_());
    return (*check_)(block);
  }
  void forget() { check_.reset(); }

 private:
  Make make_;
  std::optional<RecordCodec::ConflictCheck> check_;
};

}  // namespace

struct EntityStore::Resolution {
  const FieldSet* fields_to_reset = nullptr;
  std::unique_ptr<ConcreteEntity> result;
  RecordBlockPtr block;  // the result's encoding, made by prepare_commit
  bool matched = false;
  bool qualified = false;
  uint32_t chosen = 0;
  uint32_t field = 0;      // the field whose held hash decided the match
  bool adopted = false;    // chosen is the record adopted
  uint32_t evicted = 0;    // the record allocate_id designated (then chosen), or 0
  bool unchanged = false;  // the adopted record's block is the result's as it is
  // The result is the adopted record exactly as stored, whose values are the
  // incoming entity's; `result` holds nothing yet.
  bool as_stored = false;
  // While as_stored: every list of the result's hashes is the chosen ID
  // alone, so that filing the result again moves nothing.
  bool alone_on_lists = true;
  // Whether the commit files the result under its hashes again.
  bool files_again() const { return !(as_stored && alone_on_lists); }
  std::vector<uint32_t> absorbed;  // in the order of absorption
  // The records evicted to keep the snapshot within the store's byte limit,
  // least recent first.
  std::vector<uint32_t> evicted_for_room;
  // The absorbed IDs as a set too, once there are more than kLinearAbsorbed.
  std::unordered_set<uint32_t> absorbed_set;
  static constexpr size_t kLinearAbsorbed = 8;

  bool absorbs(uint32_t id) const {
    if (absorbed.size() <= kLinearAbsorbed) {
      return std::find(absorbed.begin(), absorbed.end(), id) != absorbed.end();
    }
    return absorbed_set.count(id) != 0;
  }
  void add_absorbed(uint32_t id) {
    absorbed.push_back(id);
    if (absorbed.size() <= kLinearAbsorbed) return;
    if (absorbed_set.empty()) {
      absorbed_set.insert(absorbed.begin(), absorbed.end());
    } else {
      absorbed_set.insert(id);
    }
  }
};

// Between construction and keep(), evict_oldest designates instead of
// evicting; unless kept, the destructor takes back what allocate_id popped
// from free_ids and its step of last_id.
class EntityStore::IdReservation {
 public:
  explicit IdReservation(EntityStore& store)
      : store_(store), free_mark_(store.free_ids_.mark()), last_id_(store.last_id_) {
    store_.designating_ = true;
    store_.designated_ = 0;
  }
  IdReservation(const IdReservation&) = delete;
  IdReservation& operator=(const IdReservation&) = delete;
  ~IdReservation() {
    store_.designating_ = false;
    if (kept_) return;
    store_.free_ids_.rewind(free_mark_);
    store_.last_id_ = last_id_;
  }
  void keep() {
    kept_ = true;
    store_.designating_ = false;
  }

 private:
  EntityStore& store_;
  const size_t free_mark_;
  const uint32_t last_id_;
  bool kept_ = false;
};

// Everything up to commit only reads the store (and reserves the new ID), so
// a failure to allocate on the way leaves the store as it was.
bool EntityStore::fits_or_log(const IEntity& entity) const {
  if (!fits(entity)) {
    QUILL_LOG(kLogRefused, "entity does not fit the store", 0,
              {entity.get_type(), entity.get_version(), entity.fields.size()});
    return false;
  }
  if (!holds_records()) {
    QUILL_LOG(kLogRefused, "no entity for the store's type", 0, {entity_type_});
    return false;
  }
  return true;
}

bool EntityStore::prepare(const IEntity& entity, PreparedEntity& prepared) const {
  prepared.hashed_ = false;
  prepared.fits_ = fits_or_log(entity);
  if (!prepared.fits_ || field_count_ > PreparedEntity::kMaxFields) return prepared.fits_;
  constexpr size_t kTypicalHashes = 32;
  prepared.hashes_.clear();
  prepared.hashes_.reserve(kTypicalHashes);
  const FieldSet& indexed = entity.get_indexed_fields();
  for (uint32_t i = 0; i < field_count_; ++i) {
    prepared.starts_[i] = static_cast<uint32_t>(prepared.hashes_.size());
    if (indexed.count(i) != 0) RecordCodec::append_hashes(entity, i, prepared.hashes_);
  }
  prepared.starts_[field_count_] = static_cast<uint32_t>(prepared.hashes_.size());
  prepared.hashed_ = true;
  return true;
}

bool EntityStore::get_id_for_entity(const IEntity& entity, uint32_t& id,
                                    const FieldSet& fields_to_reset) {
  if (!fits_or_log(entity)) return false;
  mask_cache_ = {};
  gather_hashes(entity, incoming_hashes_);  // the entity does not change during the call
  return resolve(entity, id, fields_to_reset);
}

bool EntityStore::get_id_for_entity(const IEntity& entity, const PreparedEntity& prepared,
                                    uint32_t& id, const FieldSet& fields_to_reset) {
  if (!prepared.fits_) return false;
  mask_cache_ = {};
  gather_prepared_hashes(entity, prepared, incoming_hashes_);
  return resolve(entity, id, fields_to_reset);
}

bool EntityStore::resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset) {
  Resolution r;
  r.fields_to_reset = &fields_to_reset;
  scratch(result_);
  r.result = std::move(result_);
  IdReservation reservation(*this);
  search(entity, r);
  if (!r.qualified) {
    result_ = std::move(r.result);
    id = 0;
    return false;
  }
  if (!r.matched) make_new(entity, r);
  if (r.chosen == 0) {  // only a store whose largest ID is 0 has no ID to give
    QUILL_LOG(kLogRefused, "store has no ID to hand out");
    result_ = std::move(r.result);
    return false;
  }
  if (!r.as_stored) rewrite_aliases(*r.result, r);  // a stored record's are rewritten already
  if (!(dry_run() ? fits_byte_limit(r) : prepare_commit(entity, r))) {
    QUILL_LOG(kLogData, "record too large for the store's file: entity refused", r.chosen,
              {r.block->size(), byte_limit_});
    result_ = std::move(r.result);
    return false;
  }
  if (report_ != nullptr) report_resolution(r);
  if (dry_run()) {  // the reservation goes back, and nothing was prepared to commit
    result_ = std::move(r.result);
    id = r.chosen;
    return true;
  }
  reservation.keep();
  commit(r);
  result_ = std::move(r.result);
  id = r.chosen;
  return true;
}

bool EntityStore::qualifies(const IEntity& entity, uint32_t i) const {
  return entity.fields[i]->is_set() && contains(entity.get_indexed_fields(), i);
}

const IdList* EntityStore::first_held_list(uint32_t i, const HashList& hashes,
                                           uint64_t& held_hash) const {
  const HashIndex* index = index_for(i);
  if (index == nullptr) return nullptr;
  for (uint64_t hash : hashes) {
    const IdList* list = index->find(hash);
    if (list == nullptr) continue;
    held_hash = hash;
    return list;
  }
  return nullptr;
}

void EntityStore::gather_hashes(const IEntity& entity, std::vector<HashList>& hashes) const {
  hashes.resize(field_count_);
  const FieldSet& indexed = entity.get_indexed_fields();
  for (uint32_t i = 0; i < field_count_; ++i) {
    hashes[i].clear();
    if (i >= entity.fields.size() || !contains(indexed, i)) continue;
    const HashIndex* index = index_for(i);
    if (index == nullptr) continue;
    RecordCodec::append_hashes(entity, i, hashes[i]);
    for (uint64_t hash : hashes[i]) index->prefetch(hash);
  }
}

// A field the store has no index for keeps no hashes, as in gather_hashes.
void EntityStore::gather_prepared_hashes(const IEntity& entity, const PreparedEntity& prepared,
                                         std::vector<HashList>& hashes) const {
  if (!prepared.hashed_) {
    gather_hashes(entity, hashes);
    return;
  }
  hashes.resize(field_count_);
  for (uint32_t i = 0; i < field_count_; ++i) {
    hashes[i].clear();
    const HashIndex* index = index_for(i);
    if (index == nullptr) continue;
    const auto begin = prepared.hashes_.begin();
    hashes[i].assign(begin + prepared.starts_[i], begin + prepared.starts_[i + 1]);
    for (uint64_t hash : hashes[i]) index->prefetch(hash);
  }
}

// The lowest qualifying field with a held hash decides; decision and
// absorption then run from that field on.
void EntityStore::search(const IEntity& entity, Resolution& r) {
  for (uint32_t i = 0; i < field_count_ && !r.matched; ++i) {
    if (!qualifies(entity, i)) continue;
    r.qualified = true;
    uint64_t hash = 0;
    const IdList* list = first_held_list(i, incoming_hashes_[i], hash);
    if (list == nullptr) continue;
    r.matched = true;
    r.field = i;
    decide(entity, *list, hash, r);  // the lists only change at the commit
    absorb_all(entity, r);
  }
}

// Adopts the first candidate of `list` that does not conflict with the
// entity in fields 0..r.field; with none, the entity makes a new record. The
// candidates whose keys prove a conflict are passed over unread.
void EntityStore::decide(const IEntity& entity, const IdList& list, uint64_t hash, Resolution& r) {
  const bool module_entity = RecordCodec::is_module_entity(entity);
  // Worked out once, at the first candidate adopted, or at once for a lone
  // candidate, while its block loads.
  std::optional<bool> as_stored;
  auto may_adopt_as_is = [&] {
    if (!as_stored) {
      as_stored = module_entity && may_adopt_as_stored(static_cast<const ConcreteEntity&>(entity),
                                                       *r.fields_to_reset);
    }
    return *as_stored;
  };
  // A lone candidate is most often the one adopted: the whole of its block,
  // and its recency links, load at once, while the entity's own side of
  // adopting it as stored is worked out. (Every ID on a list is a record's,
  // within the table.)
  if (const uint32_t lone = list.lone_id(); lone != 0) {
    table_.prefetch_links(lone);
    if (const RecordBlock* stored = record(lone)) stored->prefetch();
    may_adopt_as_is();
  }
  if (report_ != nullptr) trace_walk(Insight::Stage::kDecision, r.field, hash);
  WalkKeys keys = walk_keys(entity, &incoming_hashes_, r.field);
  const bool in_place = module_entity && field_count_ <= kMaskedFields;
  uint32_t agreed = kNoAgreement;
  if (module_entity) {
    agreed = list_agreement(list, r.field, hash, static_cast<const ConcreteEntity&>(entity),
                            r.field, &incoming_hashes_[r.field], keys);
  }
  LazyConflictCheck check([&] { return in_place_check(entity, r.field); });
  auto adopts = [&](uint32_t candidate) {
    const RecordBlock* stored = record(candidate);
    if (stored == nullptr) return false;
    if (in_place ? check(*stored)
                 : conflicts_with_record(entity, module_entity, *stored, r.field)) {
      if (report_ != nullptr) trace_conflict(candidate, entity, *stored, r.field);
      return false;
    }
    if (report_ != nullptr) trace_visit(candidate, Insight::Verdict::kMatch);
    if (may_adopt_as_is() && RecordCodec::holds_fields(*stored, encoding_scratch_)) {
      adopt_as_stored(candidate, r);
      return true;
    }
    RecordCodec::decode(*stored, scratch(candidate_));  // the conflict test decodes only a part
    adopt(entity, candidate, r);
    return true;
  };
  if (!list.for_each_candidate(keys, adopts, agreed)) make_new(entity, r);
}

// A proof is sought only for a walk that tests the tuple field (it is
// compared by the walker, and records compare every field) and whose walker
// holds the value whose hash files the list.
uint32_t EntityStore::tuple_agreement(const IdList& list, uint32_t field, uint64_t hash,
                                      const ConcreteEntity& walker, uint32_t last_field) const {
  if (field != tuple_field_ || field > last_field || !list.is_long()) return kNoAgreement;
  if (!contains(walker.get_compared_fields(), field)) return kNoAgreement;
  const Fields::TripleField& tuple = walker.field<RecordCodec::kTripleField>();
  if (list.uniform() == nullptr) {
    for (uint32_t p = 0; p < RecordCodec::kTriplePositions; ++p) {
      const Fields::StringField& element = tuple.elements[p];
      if (!element.present || element.value_hash() + p != hash) continue;
      try {
        list.note_uniform(p, element.value, all_hold(list, p, element.value));
      } catch (const std::bad_alloc&) {
        return kNoAgreement;  // the walk reads its candidates, as without a proof
      }
      break;
    }
  }
  return list.agreement(held_value(tuple));
}

uint32_t EntityStore::list_agreement(const IdList& list, uint32_t field, uint64_t hash,
                                     const ConcreteEntity& walker, uint32_t last_field,
                                     const HashList* hashes, WalkKeys& keys) const {
  keys.tuple = {};
  uint32_t agreed = kNoAgreement;
  if (field == tuple_field_) {
    agreed = tuple_agreement(list, field, hash, walker, last_field);
  } else if (field == pair_field_) {
    agreed = pair_agreement(list, field, hash, walker, last_field);
  }
  if (agreed != kNoAgreement) aim_digests(field, list, walker, hashes, keys);
  return agreed;
}

void EntityStore::aim_digests(uint32_t field, const IdList& list, const ConcreteEntity& walker,
                              const HashList* hashes, WalkKeys& keys) const {
  if (field == tuple_field_) {
    digest_tuple(walker.field<RecordCodec::kTripleField>(), hashes, keys);
    return;
  }
  keys.tuple = {partner_of_value(walker.field<RecordCodec::kPairField>(), list.uniform()->value),
                0};
}

// As tuple_agreement: sought only for a walk that tests the pair field and
// whose walker holds, at position 1, a value whose hash files the list.
uint32_t EntityStore::pair_agreement(const IdList& list, uint32_t field, uint64_t hash,
                                     const ConcreteEntity& walker, uint32_t last_field) const {
  if (field > last_field || !list.is_long()) return kNoAgreement;
  if (!contains(walker.get_compared_fields(), field)) return kNoAgreement;
  const std::string* value = nullptr;
  for (const Fields::PairField& pair : walker.field<RecordCodec::kPairField>().elements) {
    const Fields::StringField& second = pair.elements[1];
    if (second.present && second.value_hash() + 1 == hash) {
      value = &second.value;
      break;
    }
  }
  if (value == nullptr) return kNoAgreement;
  if (list.uniform() == nullptr) {
    try {
      list.note_uniform(kPairAgreement, *value, all_pairs_hold(list, hash, *value));
    } catch (const std::bad_alloc&) {
      return kNoAgreement;  // the walk reads its candidates, as without a proof
    }
  }
  const UniformValue* proof = list.uniform();
  return proof->holds && proof->value == *value ? kPairAgreement : kNoAgreement;
}

bool EntityStore::all_pairs_hold(const IdList& list, uint64_t hash,
                                 const std::string& value) const {
  const bool some_differs = list.for_each_candidate(WalkKeys{}, [&](uint32_t id) {
    const RecordBlock* block = record(id);
    return block == nullptr || !pairs_hold(*block, hash, value);
  });
  return !some_differs;
}

bool EntityStore::all_hold(const IdList& list, uint32_t position, const std::string& value) const {
  const bool some_differs = list.for_each_candidate(WalkKeys{}, [&](uint32_t id) {
    const RecordBlock* block = record(id);
    if (block == nullptr) return true;
    const RecordCodec::TripleValues held = RecordCodec::triple_values(*block);
    return ((held.held >> position) & 1) == 0 || held.value[position] != value;
  });
  return !some_differs;
}

// The result starts as the stored record, decoded in candidate_, with the
// reset fields cleared; the record itself stays as it is until the commit
// replaces it.
void EntityStore::adopt(const IEntity& entity, uint32_t candidate, Resolution& r) {
  table_.prefetch_links(candidate);  // the commit makes it the most recent
  std::swap(r.result, candidate_);
  clear_fields(*r.result, *r.fields_to_reset);
  r.result->aliases.insert(r.result->aliases.end(), entity.aliases.begin(), entity.aliases.end());
  take_over_fields(*r.result, entity, /*fill=*/false);
  r.chosen = candidate;
  r.adopted = true;
}

bool EntityStore::may_adopt_as_stored(const ConcreteEntity& entity,
                                      const FieldSet& fields_to_reset) {
  if (!entity.aliases.empty()) return false;
  for (uint32_t m : fields_to_reset) {
    if (m < field_count_ && entity.fields[m]->is_set()) return false;
  }
  if (!RecordCodec::updates_to_itself(entity)) return false;
  RecordCodec::encode_fields(entity, encoding_scratch_);
  return true;
}

void EntityStore::adopt_as_stored(uint32_t candidate, Resolution& r) {
  table_.prefetch_neighbours(candidate);  // the commit makes it the most recent
  r.chosen = candidate;
  r.adopted = true;
  r.as_stored = true;
}

// The result as adopt would have made it: the stored record itself.
void EntityStore::decode_result(Resolution& r) {
  RecordCodec::decode(*record(r.chosen), *r.result);
  r.as_stored = false;
}

const ConcreteEntity& EntityStore::result_values(const IEntity& entity, const Resolution& r) const {
  return r.as_stored ? static_cast<const ConcreteEntity&>(entity) : *r.result;
}

void EntityStore::make_new(const IEntity& entity, Resolution& r) {
  copy_entity(*r.result, entity);
  r.chosen = allocate_id();
  r.evicted = std::exchange(designated_, 0);
  if (r.evicted != 0) __builtin_prefetch(record(r.evicted));  // its hashes are unfiled next
}

// Fields ascending from the deciding one, hashes in get_hashes order, IDs in
// list order. The lists still hold the records this resolution absorbs (and
// the one it adopts or evicts, which is the chosen one): they are passed over,
// as if already unfiled. Each absorption changes the result, so the walk's
// keys are worked out again from it, and the walk (for_each_candidate)
// chooses its chains again for the rest of the list: every candidate is
// judged against the result as it is when its turn comes.
void EntityStore::absorb_all(const IEntity& entity, Resolution& r) {
  const uint32_t last_field = field_count_ - 1;
  // The result's keys, and those of the walk under way: the same, with the
  // digests of the list walked when it knows of an agreement.
  WalkKeys keys = walk_keys(result_values(entity, r), nullptr, last_field);
  WalkKeys walking;
  const IdList* walked = nullptr;
  uint32_t walked_field = 0;
  uint32_t agreed = kNoAgreement;
  const bool in_place = field_count_ <= kMaskedFields;
  LazyConflictCheck check([&] {
    return in_place_check(result_values(entity, r), last_field);  // of the module's class
  });
  auto visit = [&](uint32_t candidate) {
    if (candidate == r.chosen || r.absorbs(candidate)) return false;
    const RecordBlock* stored = record(candidate);
    if (stored == nullptr) return false;
    if (in_place ? check(*stored)
                 : conflicts_with_record(result_values(entity, r), /*module_entity=*/true, *stored,
                                         last_field)) {
      if (report_ != nullptr)
        trace_conflict(candidate, result_values(entity, r), *stored, last_field);
      return false;
    }
    if (report_ != nullptr) trace_visit(candidate, Insight::Verdict::kAbsorbed);
    if (r.as_stored) decode_result(r);
    ConcreteEntity& absorbed = scratch(candidate_);
    RecordCodec::decode(*stored, absorbed);
    absorb(candidate, absorbed, r);
    refresh_walk_keys(*r.result, keys);
    walking = keys;
    if (agreed != kNoAgreement) aim_digests(walked_field, *walked, *r.result, nullptr, walking);
    check.forget();  // the result's values changed
    return false;
  };
  for (uint32_t j = r.field; j < field_count_; ++j) {
    if (!qualifies(entity, j)) continue;
    const HashIndex* index = index_for(j);
    if (index == nullptr) continue;
    for (uint64_t hash : incoming_hashes_[j]) {
      const IdList* list = index->find(hash);
      if (list == nullptr || !list->holds_only(r.chosen)) r.alone_on_lists = false;
      if (list == nullptr) continue;
      if (report_ != nullptr) trace_walk(Insight::Stage::kAbsorption, j, hash);
      walking = keys;
      walked = list;
      walked_field = j;
      agreed =
          list_agreement(*list, j, hash, result_values(entity, r), last_field, nullptr, walking);
      list->for_each_candidate(walking, visit, agreed);
    }
  }
}

// The absorbed record's reset fields are left out of the fill, as if cleared:
// a fill from an unset field changes nothing.
void EntityStore::absorb(uint32_t candidate, const IEntity& absorbed, Resolution& r) {
  std::vector<uint32_t>& aliases = r.result->aliases;
  aliases.insert(aliases.end(), absorbed.aliases.begin(), absorbed.aliases.end());
  take_over_fields(*r.result, absorbed, /*fill=*/true, r.fields_to_reset);
  aliases.push_back(candidate);
  r.add_absorbed(candidate);
}

// The adopted or evicted record (the chosen one) is unfiled from the lists its
// new entity leaves; every absorbed record from all of its lists.
// A record that stays as it is keeps the snapshot's size; any other result
// may need room.
bool EntityStore::prepare_commit(const IEntity& entity, Resolution& r) {
  unfilings_.clear();
  if (r.as_stored) {  // same aliases and values: the same index entries and ID map entries
    if (r.files_again()) prepare_filing(result_values(entity, r), r.chosen, &entity);
    r.unchanged = true;  // its neighbours' links are on their way since the adoption
    return true;
  }
  if (r.adopted || r.evicted != 0) table_.prefetch_neighbours(r.chosen);
  prepare_filing(*r.result, r.chosen, &entity);
  if (r.adopted && r.absorbed.empty() &&
      RecordCodec::encodes_as(*record(r.chosen), r.chosen, *r.result, encoding_scratch_)) {
    r.unchanged = true;  // same aliases and values: the same index entries and ID map entries
    return true;
  }
  r.block = RecordCodec::encode(r.chosen, *r.result);
  if (!choose_evictions_for_room(r)) return false;
  size_t released = 0;  // IDs the commit appends to free_ids
  if (r.adopted || r.evicted != 0) {
    const RecordBlock& old = *record(r.chosen);
    prepare_unfiling(old, r.chosen, /*refiled=*/true);
    if (r.evicted != 0) released += old.alias_count();
  }
  for (uint32_t absorbed : r.absorbed) {
    prepare_unfiling(*record(absorbed), absorbed, /*refiled=*/false);
  }
  for (uint32_t evicted : r.evicted_for_room) {
    const RecordBlock& block = *record(evicted);
    prepare_unfiling(block, evicted, /*refiled=*/false);
    released += block.alias_count() + size_t{1};
  }
  free_ids_.reserve(released);
  return true;
}

// The result's block takes the place of the chosen record's (a record
// evicted for its ID also releases its aliases), and the absorbed records'
// blocks go.
uint64_t EntityStore::snapshot_size_after(const Resolution& r) const {
  uint64_t size = snapshot_size() + r.block->size();
  if (r.adopted || r.evicted != 0) {
    const RecordBlock& old = *record(r.chosen);
    size -= old.size();
    if (r.evicted != 0) size += free_id_bytes(old.alias_count());
  }
  for (uint32_t absorbed : r.absorbed) size -= record(absorbed)->size();
  return size;
}

// An evicted record's block holds its ID and aliases and at least a byte per
// field, so releasing them to free_ids always takes less than it frees.
bool EntityStore::choose_evictions_for_room(Resolution& r) {
  uint64_t size = snapshot_size_after(r);
  if (size <= byte_limit_) return true;
  if (empty_snapshot_size() + r.block->size() > byte_limit_) return false;
  r.evicted_for_room.clear();
  for (uint32_t id = table_.least_recent(); id != 0 && size > byte_limit_; id = table_.newer(id)) {
    if (id == r.chosen || r.absorbs(id)) continue;
    const RecordBlock& block = *record(id);
    size = size - block.size() + free_id_bytes(block.alias_count() + uint64_t{1});
    r.evicted_for_room.push_back(id);
  }
  return size <= byte_limit_;
}

bool EntityStore::fits_byte_limit(Resolution& r) {
  if (r.as_stored) return true;
  r.block = RecordCodec::encode(r.chosen, *r.result);
  return choose_evictions_for_room(r);
}

void EntityStore::report_resolution(const Resolution& r) {
  Decided decided;
  decided.chosen = r.chosen;
  decided.matched = r.matched;
  decided.field = r.field;
  decided.adopted = r.adopted;
  decided.absorbed = &r.absorbed;
  decided.evicted = r.evicted;
  decided.evicted_for_room = &r.evicted_for_room;
  if (!r.as_stored) decided.kept_aliases = &r.result->aliases;
  report_outcome(decided);
}

// The evicted record's entry is reused for the result: its entity is
// replaced and its age_list entry moves to the back, as erasing it and
// filing a new record would leave them.
void EntityStore::commit(Resolution& r) {
  if (r.files_again()) commit_moves(r.chosen);
  if (r.unchanged) {
    table_.touch(r.chosen);
    return;
  }
  commit_removals();
  if (r.evicted != 0) release_ids(*record(r.evicted), r.evicted);
  for (uint32_t absorbed : r.absorbed) table_.take(absorbed);
  for (uint32_t evicted : r.evicted_for_room) {
    release_ids(*record(evicted), evicted);
    free_ids_.push_back(evicted);
    table_.take(evicted);
  }
  commit_links(std::move(r.block), r.chosen);
}

// A record decodes into the module's class, whose fields are all compared:
// an entity of that class too is compared with the encoding in place. For
// any other, the record's fields up to the last one tested are decoded.
bool EntityStore::conflicts_with_record(const IEntity& a, bool module_entity, const RecordBlock& b,
                                        uint32_t last_field) {
  if (!module_entity || field_count_ > kMaskedFields) {
    ConcreteEntity& decoded = scratch(candidate_);
    RecordCodec::decode_fields_through(b, decoded, last_field);
    return has_conflict(a, decoded, last_field);
  }
  return RecordCodec::conflicts(static_cast<const ConcreteEntity&>(a), b,
                                in_place_fields(a, last_field));
}

uint64_t EntityStore::in_place_fields(const IEntity& a, uint32_t last_field) const {
  const uint32_t end = std::min<uint32_t>(last_field + 1, field_count_);
  uint64_t both =
      field_mask(a.get_compared_fields()) & field_mask(ConcreteEntity::shared_sets().compared);
  if (end < kMaskedFields) both &= (uint64_t{1} << end) - 1;
  return both;
}

RecordCodec::ConflictCheck EntityStore::in_place_check(const IEntity& a,
                                                       uint32_t last_field) const {
  return RecordCodec::ConflictCheck(static_cast<const ConcreteEntity&>(a),
                                    in_place_fields(a, last_field));
}

bool EntityStore::has_conflict(const IEntity& a, const IEntity& b, uint32_t last_field) {
  const uint32_t end = std::min<uint32_t>(last_field + 1, field_count_);
  const FieldSet& compared_a = a.get_compared_fields();
  const FieldSet& compared_b = b.get_compared_fields();
  if (field_count_ > kMaskedFields) {
    for (uint32_t m = 0; m < end; ++m) {
      if (!contains(compared_a, m) || !contains(compared_b, m)) continue;
      if (a.fields[m]->conflicts_with(*b.fields[m])) return true;
    }
    return false;
  }
  uint64_t both = field_mask(compared_a) & field_mask(compared_b);
  if (end < kMaskedFields) both &= (uint64_t{1} << end) - 1;
  for (; both != 0; both &= both - 1) {
    const auto m = static_cast<uint32_t>(std::countr_zero(both));
    if (a.fields[m]->conflicts_with(*b.fields[m])) return true;
  }
  return false;
}

// Walks compare thousands of records that share one set object, so the last
// few sets seen in a resolution keep their masks. The cache is cleared when a
// resolution starts: a set's content is only assumed to hold during one call.
uint64_t EntityStore::field_mask(const FieldSet& set) const {
  for (const MaskEntry& entry : mask_cache_) {
    if (entry.set == &set) return entry.mask;
  }
  const uint64_t mask = mask_of(set);
  mask_cache_[next_mask_entry_] = {&set, mask};
  next_mask_entry_ = (next_mask_entry_ + 1) % mask_cache_.size();
  return mask;
}

uint64_t EntityStore::mask_of(const FieldSet& set) {
  uint64_t mask = 0;
  for (uint32_t m : set) {
    if (m < kMaskedFields) mask |= uint64_t{1} << m;
  }
  return mask;
}

bool EntityStore::contains(const FieldSet& set, uint32_t m) const {
  if (m >= kMaskedFields) return set.count(m) != 0;
  return ((field_mask(set) >> m) & 1) != 0;
}

void EntityStore::clear_fields(IEntity& entity, const FieldSet& fields) {
  for (uint32_t m : fields) {
    if (m >= field_count_ || !entity.fields[m]->is_set()) continue;
    if (blank_ == nullptr) blank_ = make_result_entity();
    if (blank_ == nullptr) return;
    entity.fields[m]->assign(*blank_->fields[m]);
  }
}

void EntityStore::take_over_fields(IEntity& result, const IEntity& source, bool fill,
                                   const FieldSet* skipped) const {
  const FieldSet& kept = result.get_kept_fields();
  const uint64_t kept_mask = mask_of(kept);
  const uint64_t skipped_mask = skipped != nullptr ? mask_of(*skipped) : 0;
  auto in = [](uint64_t mask, const FieldSet* set, uint32_t k) {
    return k < kMaskedFields ? ((mask >> k) & 1) != 0 : set != nullptr && set->count(k) != 0;
  };
  for (uint32_t k = 0; k < field_count_; ++k) {
    IField& field = *result.fields[k];
    if (in(kept_mask, &kept, k) && field.is_set()) continue;
    if (in(skipped_mask, skipped, k)) continue;
    if (fill) {
      field.fill(*source.fields[k]);
    } else {
      field.update(*source.fields[k]);
    }
  }
}

// Keeps an alias only when filing it cannot take an ID from another live
// record: every ID id_map knows maps to a live record, so an alias it maps
// elsewhere than the chosen ID is kept only when this resolution absorbs that
// record. An alias of a record allocate_id designated for eviction maps to
// the chosen ID, which that record's ID becomes.
void EntityStore::rewrite_aliases(IEntity& result, const Resolution& r) {
  const uint32_t chosen = r.chosen;
  std::vector<uint32_t>& aliases = result.aliases;
  alias_scratch_.clear();
  alias_scratch_.reserve(aliases.size());  // so that no mark is left set by a failure
  if (!seen_scratch_.empty()) seen_scratch_.clear();
  if (marks_kept_aliases() && kept_marks_.size() <= max_ids_ / 64) {
    kept_marks_.resize(max_ids_ / 64 + size_t{1});
  }
  for (uint32_t alias : aliases) {
    if (alias == 0 || alias > max_ids_ || alias == chosen) continue;
    const uint32_t owner = table_.owner(alias);
    if (owner != 0 && owner != chosen && !r.absorbs(owner) && table_.has_record(owner)) {
      continue;
    }
    if (already_kept(alias)) continue;
    alias_scratch_.push_back(alias);
  }
  if (marks_kept_aliases()) {
    for (uint32_t alias : alias_scratch_) kept_marks_[alias / 64] &= ~(uint64_t{1} << alias % 64);
  }
  aliases.assign(alias_scratch_.begin(), alias_scratch_.end());
}

// Marks a bit per ID (alias <= max_ids_) when the store's IDs are few enough;
// otherwise short lists are searched, and past kLinearAliases the kept IDs
// are also put in a set, so that a long list is rewritten in linear time.
bool EntityStore::already_kept(uint32_t alias) {
  if (marks_kept_aliases()) {
    uint64_t& word = kept_marks_[alias / 64];
    const uint64_t bit = uint64_t{1} << alias % 64;
    const bool kept = (word & bit) != 0;
    word |= bit;
    return kept;
  }
  constexpr size_t kLinearAliases = 16;
  if (alias_scratch_.size() < kLinearAliases) {
    return std::find(alias_scratch_.begin(), alias_scratch_.end(), alias) != alias_scratch_.end();
  }
  if (seen_scratch_.empty()) {
    for (uint32_t kept : alias_scratch_) seen_scratch_.emplace(kept, true);
  }
  return !seen_scratch_.emplace(alias, true).second;
}

}  // namespace ZOR::Quill
