// Identity resolution: turns an incoming entity into the ID of the record it
// describes, adopting the first matching record, absorbing every further one
// the entity shows to be the same, and filing the combined record.
#include <algorithm>
#include <bit>
#include <utility>

#include "quill/log.h"
#include "store/entity_store.h"

namespace ZOR::Quill {

struct EntityStore::Resolution {
  const FieldSet* fields_to_reset = nullptr;
  std::unique_ptr<IEntity> result;
  bool matched = false;
  bool qualified = false;
  uint32_t chosen = 0;
  uint32_t field = 0;  // the field whose held hash decided the match
};

bool EntityStore::get_id_for_entity(const IEntity& entity, uint32_t& id,
                                    const FieldSet& fields_to_reset) {
  if (!fits(entity)) {
    QUILL_LOG(kLogRefused, "entity does not fit the store", 0,
              {entity.get_type(), entity.get_version(), entity.fields.size()});
    return false;
  }
  mask_cache_ = {};
  Resolution r;
  r.fields_to_reset = &fields_to_reset;
  r.result = make_result_entity();
  if (r.result == nullptr) {
    QUILL_LOG(kLogRefused, "no entity for the store's type", 0, {entity_type_});
    return false;
  }
  search(entity, r);
  if (!r.qualified) {
    id = 0;
    return false;
  }
  if (!r.matched) make_new(entity, r);
  if (r.chosen == 0) {  // only a store whose largest ID is 0 has no ID to give
    QUILL_LOG(kLogRefused, "store has no ID to hand out");
    return false;
  }
  rewrite_aliases(*r.result, r.chosen);
  store_record(std::move(r.result), r.chosen);
  id = r.chosen;
  return true;
}

bool EntityStore::qualifies(const IEntity& entity, uint32_t i) const {
  return entity.fields[i]->is_set() && entity.get_indexed_fields().count(i) != 0;
}

const IdList* EntityStore::first_held_list(uint32_t i, const HashList& hashes) const {
  auto index = field_index_.find(i);
  if (index == field_index_.end()) return nullptr;
  for (uint64_t hash : hashes) {
    const IdList* list = index->second.find(hash);
    if (list != nullptr) return list;
  }
  return nullptr;
}

void EntityStore::gather_hashes(const IEntity& entity, std::vector<HashList>& hashes) const {
  hashes.resize(field_count_);
  const FieldSet& indexed = entity.get_indexed_fields();
  for (uint32_t i = 0; i < field_count_; ++i) {
    hashes[i].clear();
    if (i >= entity.fields.size() || indexed.count(i) == 0) continue;
    auto index = field_index_.find(i);
    if (index == field_index_.end()) continue;
    hashes[i] = entity.fields[i]->get_hashes();
    for (uint64_t hash : hashes[i]) index->second.prefetch(hash);
  }
}

// The lowest qualifying field with a held hash decides; decision and
// absorption then run from that field on.
void EntityStore::search(const IEntity& entity, Resolution& r) {
  gather_hashes(entity, incoming_hashes_);  // the entity does not change during the call
  for (uint32_t i = 0; i < field_count_ && !r.matched; ++i) {
    if (!qualifies(entity, i)) continue;
    r.qualified = true;
    const IdList* list = first_held_list(i, incoming_hashes_[i]);
    if (list == nullptr) continue;
    r.matched = true;
    r.field = i;
    list->copy_to(walk_scratch_);  // adopting edits the list
    decide(entity, r);
    absorb_all(entity, r);
  }
}

// Adopts the first candidate of walk_scratch_ that does not conflict with the
// entity in fields 0..r.field; with none, the entity makes a new record.
void EntityStore::decide(const IEntity& entity, Resolution& r) {
  for (uint32_t candidate : walk_scratch_) {
    auto record = records_.find(candidate);
    if (record == records_.end()) continue;
    if (has_conflict(entity, *record->second.entity, r.field)) continue;
    adopt(entity, candidate, record->second, r);
    return;
  }
  make_new(entity, r);
}

void EntityStore::adopt(const IEntity& entity, uint32_t candidate, StoreRecord& record,
                        Resolution& r) {
  IEntity& stored = *record.entity;
  unindex_record(stored, candidate);
  unlink_age(record);  // the record itself stays until it is stored again
  clear_fields(stored, *r.fields_to_reset);
  copy_entity(*r.result, stored);
  r.result->aliases.insert(r.result->aliases.end(), entity.aliases.begin(), entity.aliases.end());
  take_over_fields(*r.result, entity, /*fill=*/false);
  r.chosen = candidate;
}

void EntityStore::make_new(const IEntity& entity, Resolution& r) {
  copy_entity(*r.result, entity);
  r.chosen = allocate_id();
}

// Fields ascending from the deciding one, hashes in get_hashes order, IDs in
// list order; each list is copied first because absorbing edits it.
void EntityStore::absorb_all(const IEntity& entity, Resolution& r) {
  for (uint32_t j = r.field; j < field_count_; ++j) {
    if (!qualifies(entity, j)) continue;
    auto hashes = field_index_.find(j);
    if (hashes == field_index_.end()) continue;
    for (uint64_t hash : incoming_hashes_[j]) {
      const IdList* list = hashes->second.find(hash);
      if (list == nullptr) continue;
      list->copy_to(walk_scratch_);
      for (uint32_t candidate : walk_scratch_) {
        if (candidate == r.chosen) continue;
        auto record = records_.find(candidate);
        if (record == records_.end()) continue;
        if (has_conflict(*r.result, *record->second.entity, field_count_ - 1)) continue;
        absorb(record, r);
      }
    }
  }
}

void EntityStore::absorb(RecordMap::iterator record, Resolution& r) {
  const uint32_t candidate = record->first;
  IEntity& absorbed = *record->second.entity;
  unindex_record(absorbed, candidate);
  clear_fields(absorbed, *r.fields_to_reset);
  std::vector<uint32_t>& aliases = r.result->aliases;
  aliases.insert(aliases.end(), absorbed.aliases.begin(), absorbed.aliases.end());
  take_over_fields(*r.result, absorbed, /*fill=*/true);
  aliases.push_back(candidate);
  // id_map keeps pointing the absorbed IDs at `candidate` until the result is
  // stored, which points them at the chosen ID.
  unlink_age(record->second);
  records_.erase(record);
}

bool EntityStore::has_conflict(const IEntity& a, const IEntity& b, uint32_t last_field) {
  const uint32_t end = std::min<uint32_t>(last_field + 1, field_count_);
  const FieldSet& compared_a = a.get_compared_fields();
  const FieldSet& compared_b = b.get_compared_fields();
  if (field_count_ > kMaskedFields) {
    for (uint32_t m = 0; m < end; ++m) {
      if (compared_a.count(m) == 0 || compared_b.count(m) == 0) continue;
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
// two sets seen in a resolution keep their masks. The cache is cleared when a
// resolution starts: a set's content is only assumed to hold during one call.
uint64_t EntityStore::field_mask(const FieldSet& set) {
  for (const MaskEntry& entry : mask_cache_) {
    if (entry.set == &set) return entry.mask;
  }
  uint64_t mask = 0;
  for (uint32_t m : set) {
    if (m < kMaskedFields) mask |= uint64_t{1} << m;
  }
  mask_cache_[next_mask_entry_] = {&set, mask};
  next_mask_entry_ = (next_mask_entry_ + 1) % mask_cache_.size();
  return mask;
}

void EntityStore::clear_fields(IEntity& entity, const FieldSet& fields) {
  for (uint32_t m : fields) {
    if (m >= field_count_ || !entity.fields[m]->is_set()) continue;
    if (blank_ == nullptr) blank_ = make_result_entity();
    if (blank_ == nullptr) return;
    entity.fields[m]->assign(*blank_->fields[m]);
  }
}

void EntityStore::take_over_fields(IEntity& result, const IEntity& source, bool fill) const {
  const FieldSet& kept = result.get_kept_fields();
  for (uint32_t k = 0; k < field_count_; ++k) {
    IField& field = *result.fields[k];
    if (kept.count(k) != 0 && field.is_set()) continue;
    if (fill) {
      field.fill(*source.fields[k]);
    } else {
      field.update(*source.fields[k]);
    }
  }
}

// Keeps an alias only when filing it cannot take an ID from another live
// record: every ID id_map knows maps to a live record, so an alias it maps
// elsewhere than `chosen` is kept only when that record was erased (absorbed)
// in this resolution, which is exactly when it is no longer in records_.
void EntityStore::rewrite_aliases(IEntity& result, uint32_t chosen) {
  std::vector<uint32_t>& aliases = result.aliases;
  alias_scratch_.clear();
  if (!seen_scratch_.empty()) seen_scratch_.clear();
  for (uint32_t alias : aliases) {
    if (alias == 0 || alias > max_ids_ || alias == chosen) continue;
    auto known = id_map_.find(alias);
    if (known != id_map_.end() && known->second != chosen && records_.count(known->second) != 0) {
      continue;
    }
    if (already_kept(alias)) continue;
    alias_scratch_.push_back(alias);
  }
  aliases.assign(alias_scratch_.begin(), alias_scratch_.end());
}

// Short lists are searched; past kLinearAliases the kept IDs are also put in
// a set, so that a long list is rewritten in linear time.
bool EntityStore::already_kept(uint32_t alias) {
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
