// The whole store against a plain model of it. The model keeps the store's
// state in the plainest containers (an ordered index of ID vectors, records as
// entities, an ID map, a recency list, a free-ID queue) and follows the store's
// contract step by step, one ID at a time. A seeded stream of resolutions,
// repeats, lookups and merges, drawn from tiny value pools in stores small
// enough that eviction and ID wrap happen often, drives both; after every step
// the test compares the answer, the ID and every part of the state. Every few
// hundred steps the snapshot the store writes is compared with the one the
// model writes, and where the store's largest ID is the entity class's own the
// snapshot is loaded into a fresh store, which the stream then goes on with.
// Rows with a byte limit of their own keep the model's snapshot within it: a
// record filed past it evicts the least recent others, and one that cannot
// fit with every other record gone is refused, leaving the model as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

namespace QuillTest {
namespace {

using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;
using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;
using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFields = ConcreteEntity::kFieldCount;

// An entity of the store's type whose field sets and largest ID are chosen:
// callers may compare, index and keep other fields than the store's own
// records do, and a small largest ID makes a small store.
struct ShapedEntity : ConcreteEntity {
  const FieldSet& get_compared_fields() const override { return compared; }
  const FieldSet& get_indexed_fields() const override { return indexed; }
  const FieldSet& get_kept_fields() const override { return kept; }
  uint32_t get_version() const override { return version; }
  uint32_t get_max_ids() const override { return max_ids; }
  FieldSet compared{0, 1, 2, 3, 4, 5};
  FieldSet indexed{0, 1, 2, 3, 4, 5};
  FieldSet kept{0};
  uint32_t max_ids = kMaxIds;
  uint32_t version = kVersion;
};

// The destination takes the source's aliases and the value of every field.
void CopyEntity(IEntity& destination, const IEntity& source) {
  if (&destination != &source) destination.aliases = source.aliases;
  for (uint32_t k = 0; k < kFields; ++k) destination.fields[k]->assign(*source.fields[k]);
}

std::unique_ptr<ConcreteEntity> CopyOf(const IEntity& source) {
  auto copy = std::make_unique<ConcreteEntity>();
  CopyEntity(*copy, source);
  return copy;
}

// A copy of `source` that also has its shape: field sets and version.
std::unique_ptr<ShapedEntity> Mirror(const IEntity& source) {
  auto copy = std::make_unique<ShapedEntity>();
  copy->compared = source.get_compared_fields();
  copy->indexed = source.get_indexed_fields();
  copy->kept = source.get_kept_fields();
  copy->version = source.get_version();
  CopyEntity(*copy, source);
  return copy;
}

void Push32(Buffer& out, uint32_t value) {
  uint8_t encoded[4];
  Tarn::Coding::EncodeFixed32(encoded, value);
  out.PushBuffer(encoded, 4);
}

Bytes BytesOf(const Buffer& buffer) {
  return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// A growable buffer, empty.
struct GrowingBuffer : Buffer {
  GrowingBuffer() : Buffer(true) { EXPECT_TRUE(Create(256, 0xFFFFFFFFu, 100, true, 1)); }
};

// The aliases and the encoding of every field: two entities are the same
// record exactly when these are equal (the text form cannot tell a list with
// one element without a value from an empty list).
struct RecordImage {
  std::vector<uint32_t> aliases;
  Bytes fields;
  bool operator==(const RecordImage&) const = default;
};

RecordImage ImageOf(const IEntity& entity) {
  GrowingBuffer out;
  for (const auto& field : entity.fields) EXPECT_TRUE(field->serialize(out));
  return RecordImage{entity.aliases, BytesOf(out)};
}

// The plain model of one store of the module's entity type.
class Model {
 public:
  using IdVector = std::vector<uint32_t>;
  using Index = std::map<uint32_t, std::map<uint64_t, IdVector>>;

  // `byte_limit` 0: the file's, which the small stores of the table never reach.
  Model(uint32_t max_ids, uint32_t last_id, uint64_t byte_limit)
      : max_ids_(max_ids), last_id_(last_id), byte_limit_(byte_limit) {
    for (uint32_t i = 0; i < kFields; ++i) index_[i];
  }
  // A copy to go back to when a resolution is refused.
  Model(const Model& other);
  Model(Model&&) = default;
  Model& operator=(Model&&) = default;

  bool get_id_for_entity(const IEntity& entity, uint32_t& id, const FieldSet& reset);
  bool get_entity_for_id(uint32_t& id, IEntity& entity) const;
  static bool merge_entities(IEntity& a, const IEntity& b) {
    if (!Fits(a) || !Fits(b)) return false;
    TakeOver(a, b, /*fill=*/false);
    return true;
  }
  // The snapshot: configuration, last_id, free IDs, then the records from
  // the least recent on, each with its ID, its aliases and its fields.
  Bytes serialize() const;

  const std::map<uint32_t, std::unique_ptr<IEntity>>& records() const { return records_; }
  const std::map<uint32_t, uint32_t>& id_map() const { return id_map_; }
  const std::list<uint32_t>& age_list() const { return age_list_; }
  const std::deque<uint32_t>& free_ids() const { return free_ids_; }
  const Index& field_index() const { return index_; }
  uint32_t last_id() const { return last_id_; }
  uint32_t max_ids() const { return max_ids_; }

  uint32_t adoptions = 0;
  uint32_t absorptions = 0;
  uint32_t evictions = 0;
  uint32_t refusals = 0;        // resolutions of an entity of another layout
  uint32_t room_evictions = 0;  // records evicted to keep within the byte limit
  uint32_t too_large = 0;       // resolutions refused for the byte limit

 private:
  static bool HasConflict(const IEntity& a, const IEntity& b, uint32_t last_field) {
    for (uint32_t m = 0; m <= last_field; ++m) {
      if (a.get_compared_fields().count(m) == 0 || b.get_compared_fields().count(m) == 0) continue;
      if (a.fields[m]->conflicts_with(*b.fields[m])) return true;
    }
    return false;
  }
  // Field k of `result` takes field k of `source` by update or fill, unless
  // k is kept by the result and already holds a value there.
  static void TakeOver(IEntity& result, const IEntity& source, bool fill) {
    for (uint32_t k = 0; k < kFields; ++k) {
      if (result.get_kept_fields().count(k) != 0 && result.fields[k]->is_set()) continue;
      if (fill) {
        result.fields[k]->fill(*source.fields[k]);
      } else {
        result.fields[k]->update(*source.fields[k]);
      }
    }
  }
  static void ClearFields(IEntity& entity, const FieldSet& reset) {
    const ConcreteEntity blank;
    for (uint32_t m = 0; m < kFields; ++m) {
      if (reset.count(m) != 0 && entity.fields[m]->is_set()) {
        entity.fields[m]->assign(*blank.fields[m]);
      }
    }
  }
  static bool Fits(const IEntity& entity) {
    return entity.get_type() == ConcreteEntity::kType &&
           entity.get_version() == ConcreteEntity::kVersion && entity.fields.size() == kFields;
  }
  static bool Qualifies(const IEntity& entity, uint32_t i) {
    return entity.fields[i]->is_set() && entity.get_indexed_fields().count(i) != 0;
  }
  bool in_use(uint32_t id) const { return id_map_.count(id) != 0; }
  const IdVector* list_of(uint32_t field, uint64_t hash) const {
    const auto& hashes = index_.at(field);
    auto found = hashes.find(hash);
    return found == hashes.end() ? nullptr : &found->second;
  }
  static void RemoveFirst(IdVector& ids, uint32_t id) {
    for (auto it = ids.begin(); it != ids.end(); ++it) {
      if (*it == id) {
        ids.erase(it);
        return;
      }
    }
  }
  void unlink_age(uint32_t id) {
    age_list_.erase(age_position_.at(id));
    age_position_.erase(id);
  }

  uint32_t allocate_id();
  uint32_t evict_oldest();
  void store_record(std::unique_ptr<IEntity> entity, uint32_t id);
  void unindex_record(const IEntity& entity, uint32_t id);
  // The search's decision on the list copied from field `i`; gives the chosen ID.
  uint32_t decide(const IEntity& entity, const IdVector& ids, uint32_t i, const FieldSet& reset,
                  IEntity& result);
  void absorb_all(const IEntity& entity, uint32_t from_field, uint32_t chosen,
                  const FieldSet& reset, IEntity& result);
  // Keeps, in order, the first occurrence of each alias in 1..max_ids other
  // than `chosen` that the ID map does not know or maps to `chosen` or to a
  // record erased by this resolution.
  void rewrite_aliases(IEntity& result, uint32_t chosen) const;
  // Evicts the least recent records, releasing their IDs, until the snapshot
  // fits the byte limit; false when only record `filed`, the most recent,
  // would be left and still does not fit.
  bool fit_after_filing(uint32_t filed);

  uint32_t max_ids_;
  uint32_t last_id_;
  uint64_t byte_limit_;
  std::map<uint32_t, std::unique_ptr<IEntity>> records_;
  std::map<uint32_t, uint32_t> id_map_;
  std::list<uint32_t> age_list_;
  std::map<uint32_t, std::list<uint32_t>::iterator> age_position_;
  std::deque<uint32_t> free_ids_;
  Index index_;
  std::set<uint32_t> erased_;  // records absorbed by the resolution under way
};

Model::Model(const Model& other)
    : adoptions(other.adoptions),
      absorptions(other.absorptions),
      evictions(other.evictions),
      refusals(other.refusals),
      room_evictions(other.room_evictions),
      too_large(other.too_large),
      max_ids_(other.max_ids_),
      last_id_(other.last_id_),
      byte_limit_(other.byte_limit_),
      id_map_(other.id_map_),
      age_list_(other.age_list_),
      free_ids_(other.free_ids_),
      index_(other.index_) {
  for (const auto& [id, entity] : other.records_) records_[id] = CopyOf(*entity);
  for (auto at = age_list_.begin(); at != age_list_.end(); ++at) age_position_[*at] = at;
}

bool Model::fit_after_filing(uint32_t filed) {
  while (serialize().size() > byte_limit_) {
    if (age_list_.front() == filed) return false;
    free_ids_.push_back(evict_oldest());
    ++room_evictions;
  }
  return true;
}

uint32_t Model::allocate_id() {
  if (records_.size() >= max_ids_) return evict_oldest();
  while (!free_ids_.empty()) {
    const uint32_t id = free_ids_.front();
    free_ids_.pop_front();
    if (!in_use(id)) return id;
  }
  for (uint32_t step = 0; step < max_ids_; ++step) {
    last_id_ = last_id_ == max_ids_ ? 1 : last_id_ + 1;
    if (!in_use(last_id_)) return last_id_;
  }
  return evict_oldest();
}

uint32_t Model::evict_oldest() {
  const uint32_t id = age_list_.front();
  const IEntity& entity = *records_.at(id);
  unindex_record(entity, id);
  for (uint32_t alias : entity.aliases) {
    id_map_.erase(alias);
    free_ids_.push_back(alias);
  }
  id_map_.erase(id);
  unlink_age(id);
  records_.erase(id);
  ++evictions;
  return id;
}

void Model::store_record(std::unique_ptr<IEntity> entity, uint32_t id) {
  for (uint32_t alias : entity->aliases) id_map_[alias] = id;
  id_map_[id] = id;
  for (uint32_t i = 0; i < kFields; ++i) {
    if (entity->get_indexed_fields().count(i) == 0) continue;
    for (uint64_t hash : entity->fields[i]->get_hashes()) {
      IdVector& ids = index_[i][hash];
      RemoveFirst(ids, id);
      ids.push_back(id);
    }
  }
  age_list_.push_back(id);
  age_position_[id] = std::prev(age_list_.end());
  records_[id] = std::move(entity);
}

void Model::unindex_record(const IEntity& entity, uint32_t id) {
  for (uint32_t i = 0; i < kFields; ++i) {
    if (entity.get_indexed_fields().count(i) == 0) continue;
    auto& hashes = index_[i];
    for (uint64_t hash : entity.fields[i]->get_hashes()) {
      auto found = hashes.find(hash);
      if (found == hashes.end()) continue;
      RemoveFirst(found->second, id);
      if (found->second.empty()) hashes.erase(found);
    }
  }
}

uint32_t Model::decide(const IEntity& entity, const IdVector& ids, uint32_t i,
                       const FieldSet& reset, IEntity& result) {
  for (uint32_t candidate : ids) {
    IEntity& record = *records_.at(candidate);
    if (HasConflict(entity, record, i)) continue;
    unindex_record(record, candidate);
    unlink_age(candidate);
    ClearFields(record, reset);
    CopyEntity(result, record);
    result.aliases.insert(result.aliases.end(), entity.aliases.begin(), entity.aliases.end());
    TakeOver(result, entity, /*fill=*/false);
    ++adoptions;
    return candidate;
  }
  CopyEntity(result, entity);
  return allocate_id();
}

void Model::absorb_all(const IEntity& entity, uint32_t from_field, uint32_t chosen,
                       const FieldSet& reset, IEntity& result) {
  for (uint32_t j = from_field; j < kFields; ++j) {
    if (!Qualifies(entity, j)) continue;
    for (uint64_t hash : entity.fields[j]->get_hashes()) {
      const IdVector* held = list_of(j, hash);
      if (held == nullptr) continue;
      const IdVector ids = *held;
      for (uint32_t candidate : ids) {
        if (candidate == chosen) continue;
        IEntity& record = *records_.at(candidate);
        if (HasConflict(result, record, kFields - 1)) continue;
        unindex_record(record, candidate);
        ClearFields(record, reset);
        result.aliases.insert(result.aliases.end(), record.aliases.begin(), record.aliases.end());
        TakeOver(result, record, /*fill=*/true);
        result.aliases.push_back(candidate);
        unlink_age(candidate);
        records_.erase(candidate);
        erased_.insert(candidate);
        ++absorptions;
      }
    }
  }
}

void Model::rewrite_aliases(IEntity& result, uint32_t chosen) const {
  std::vector<uint32_t> kept;
  std::set<uint32_t> seen;
  for (uint32_t alias : result.aliases) {
    if (alias < 1 || alias > max_ids_ || alias == chosen || !seen.insert(alias).second) continue;
    auto mapped = id_map_.find(alias);
    if (mapped != id_map_.end() && mapped->second != chosen && erased_.count(mapped->second) == 0) {
      continue;
    }
    kept.push_back(alias);
  }
  result.aliases = std::move(kept);
}

bool Model::get_id_for_entity(const IEntity& entity, uint32_t& id, const FieldSet& reset) {
  if (!Fits(entity)) {
    ++refusals;
    return false;
  }
  std::optional<Model> before;
  if (byte_limit_ != 0) before.emplace(*this);
  auto result = std::make_unique<ConcreteEntity>();
  erased_.clear();
  bool matched = false;
  bool qualified = false;
  uint32_t chosen = 0;
  for (uint32_t i = 0; i < kFields && !matched; ++i) {
    if (!Qualifies(entity, i)) continue;
    qualified = true;
    for (uint64_t hash : entity.fields[i]->get_hashes()) {
      const IdVector* held = list_of(i, hash);
      if (held == nullptr) continue;
      matched = true;
      chosen = decide(entity, IdVector(*held), i, reset, *result);
      absorb_all(entity, i, chosen, reset, *result);
      break;
    }
  }
  if (!qualified) {
    id = 0;
    return false;
  }
  if (!matched) {
    CopyEntity(*result, entity);
    chosen = allocate_id();
  }
  rewrite_aliases(*result, chosen);
  store_record(std::move(result), chosen);
  if (before && !fit_after_filing(chosen)) {
    *this = std::move(*before);
    ++too_large;
    return false;
  }
  id = chosen;
  return true;
}

bool Model::get_entity_for_id(uint32_t& id, IEntity& entity) const {
  if (!Fits(entity)) return false;
  auto mapped = id_map_.find(id);
  if (mapped == id_map_.end()) return false;
  auto record = records_.find(mapped->second);
  if (record == records_.end()) return false;
  id = record->first;
  CopyEntity(entity, *record->second);
  return true;
}

Bytes Model::serialize() const {
  GrowingBuffer out;
  for (uint32_t n :
       {ConcreteEntity::kType, ConcreteEntity::kVersion, max_ids_, kFields, last_id_}) {
    Push32(out, n);
  }
  Push32(out, static_cast<uint32_t>(free_ids_.size()));
  for (uint32_t id : free_ids_) Push32(out, id);
  Push32(out, static_cast<uint32_t>(records_.size()));
  for (uint32_t id : age_list_) {
    const IEntity& entity = *records_.at(id);
    Push32(out, id);
    Push32(out, static_cast<uint32_t>(entity.aliases.size()));
    for (uint32_t alias : entity.aliases) Push32(out, alias);
    for (const auto& field : entity.fields) EXPECT_TRUE(field->serialize(out));
  }
  return BytesOf(out);
}

// Comparison of the store with the model, part by part; the first part that
// differs is named.
::testing::AssertionResult SameRecords(const EntityStore& store, const Model& model) {
  if (store.records().size() != model.records().size()) {
    return ::testing::AssertionFailure() << "store holds " << store.records().size()
                                         << " records, model " << model.records().size();
  }
  for (const auto& [id, expected] : model.records()) {
    if (store.records().count(id) == 0) return ::testing::AssertionFailure() << "no record " << id;
    const auto held = store.records().at(id).entity;
    if (!(ImageOf(*held) == ImageOf(*expected))) {
      return ::testing::AssertionFailure()
             << "record " << id << " is " << Describe(*held) << ", model " << Describe(*expected);
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename Sequence>
std::string Text(const Sequence& ids) {
  std::string text = "[";
  for (uint32_t id : ids) text += (text.size() > 1 ? "," : "") + std::to_string(id);
  return text + "]";
}

::testing::AssertionResult SameIds(const EntityStore& store, const Model& model) {
  const std::map<uint32_t, uint32_t> id_map(store.id_map().begin(), store.id_map().end());
  if (id_map != model.id_map()) return ::testing::AssertionFailure() << "id_map differs";
  const std::vector<uint32_t> age(store.age_list().begin(), store.age_list().end());
  const std::vector<uint32_t> expected_age(model.age_list().begin(), model.age_list().end());
  if (age != expected_age) {
    return ::testing::AssertionFailure()
           << "age_list " << Text(age) << ", model " << Text(expected_age);
  }
  const std::vector<uint32_t> free_ids(store.free_ids().begin(), store.free_ids().end());
  const std::vector<uint32_t> expected_free(model.free_ids().begin(), model.free_ids().end());
  if (free_ids != expected_free) {
    return ::testing::AssertionFailure()
           << "free_ids " << Text(free_ids) << ", model " << Text(expected_free);
  }
  if (store.last_id() != model.last_id()) {
    return ::testing::AssertionFailure()
           << "last_id " << store.last_id() << ", model " << model.last_id();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameIndex(const EntityStore& store, const Model& model) {
  if (store.field_index().size() != model.field_index().size()) {
    return ::testing::AssertionFailure()
           << "field_index has " << store.field_index().size() << " fields";
  }
  for (const auto& [field, expected] : model.field_index()) {
    auto entry = store.field_index().find(field);
    if (entry == store.field_index().end()) {
      return ::testing::AssertionFailure() << "no index of field " << field;
    }
    Model::Index::mapped_type lists;
    entry->second.for_each([&](uint64_t hash, const ZOR::Quill::IdList& ids) {
      ids.for_each([&](uint32_t id) { lists[hash].push_back(id); });
    });
    if (lists == expected) continue;
    for (const auto& [hash, ids] : expected) {
      auto held = lists.find(hash);
      if (held == lists.end() || held->second != ids) {
        return ::testing::AssertionFailure()
               << "field " << field << " hash " << hash << " lists "
               << (held == lists.end() ? "nothing" : Text(held->second)) << ", model " << Text(ids);
      }
    }
    return ::testing::AssertionFailure() << "field " << field << " lists hashes the model lacks";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameState(const EntityStore& store, const Model& model) {
  for (auto same : {SameRecords, SameIds, SameIndex}) {
    ::testing::AssertionResult result = same(store, model);
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

// One row of the table: a store and the pools its stream draws from.
struct ModelCase {
  const char* name;
  uint32_t seed;
  uint32_t max_ids;        // ConcreteEntity::kMaxIds: snapshots are loaded back too
  uint32_t first_last_id;  // counting has reached it before the stream starts
  uint32_t numbers;        // pool of field_1 values and field_3 elements
  uint32_t words;          // pool of strings
  // kMixed: every field often; kTuples: mostly triples and pairs; kPartial:
  // partial reports, seldom field_1 or field_2, with pairs of a user and one
  // of a few domains, and pairs keyed by one of two words.
  enum Shape { kMixed, kTuples, kPartial } shape;
  uint32_t list_length;     // the most elements of a list an entity brings
  uint32_t steps;           // at the default scale
  uint64_t byte_limit = 0;  // the store's snapshot limit; 0: the file's
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class Stream {
 public:
  Stream(const ModelCase& c, uint32_t seed) : c_(c), random_(seed) {}

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  bool chance(uint32_t percent) { return pick(100) < percent; }

  // A fresh entity over the pools; sometimes of a class that compares,
  // indexes or keeps other fields, sometimes with aliases.
  std::unique_ptr<ConcreteEntity> entity() {
    std::unique_ptr<ConcreteEntity> made = shaped();
    ConcreteEntity& e = *made;
    const bool tuples = c_.shape != ModelCase::kMixed;
    const uint32_t p = c_.shape == ModelCase::kPartial ? 12 : tuples ? 15 : 55;
    if (chance(p)) e.field<0>().set_value(pick(c_.numbers));
    if (chance(p - 10)) text(e.field<1>(), "s");
    // Elements without a value are rare.
    const bool valueless = chance(4);
    if (chance(25)) {
      for (uint32_t n = 1 + pick(c_.list_length); n > 0; --n) {
        e.field<2>().elements.emplace_back();
        if (!valueless || chance(50)) e.field<2>().elements.back().set_value(pick(c_.numbers));
      }
    }
    if (chance(25)) {
      for (uint32_t n = 1 + pick(c_.list_length); n > 0; --n) {
        e.field<3>().elements.emplace_back();
        if (!valueless || chance(50)) text(e.field<3>().elements.back(), "w");
      }
    }
    if (chance(tuples ? 80 : 35)) {
      auto& triple = e.field<4>().elements;
      if (chance(50)) triple[0].set_value("serial" + std::to_string(pick(c_.words * 3)));
      if (chance(40)) triple[1].set_value("part" + std::to_string(pick(c_.words)));
      if (chance(60)) triple[2].set_value("model" + std::to_string(pick(2)));
    }
    if (chance(tuples ? 60 : 30)) {
      for (uint32_t n = 1 + pick((c_.list_length + 1) / 2); n > 0; --n) {
        e.field<5>().elements.emplace_back();
        auto& pair = e.field<5>().elements.back().elements;
        if (c_.shape == ModelCase::kPartial && chance(50)) {
          if (!chance(10)) pair[0].set_value("user" + std::to_string(pick(c_.words * 4)));
          if (!chance(10)) pair[1].set_value("domain" + std::to_string(pick(3)));
          continue;
        }
        const bool key = !valueless || chance(50);
        if (key) pair[0].set_value("key" + std::to_string(pick(2)));
        if (!key || chance(60)) text(pair[1], "v");
      }
    }
    if (chance(12)) e.aliases = aliases();
    return made;
  }

  // Aliases in and just beyond the store's range, 0 included.
  std::vector<uint32_t> aliases() {
    std::vector<uint32_t> ids;
    for (uint32_t n = 1 + pick(3); n > 0; --n) ids.push_back(an_id());
    return ids;
  }
  uint32_t an_id() {
    if (c_.max_ids > 64) return pick(2) == 0 ? pick(40) : c_.max_ids - 48 + pick(52);
    return pick(c_.max_ids + 2);
  }

  FieldSet reset() {
    if (!chance(15)) return {};
    FieldSet set;
    for (uint32_t n = 1 + pick(2); n > 0; --n) set.insert(pick(kFields + 1));
    return set;
  }

  // Changes one value of `e`, or adds one to its string list.
  void change_one(ConcreteEntity& e) {
    switch (pick(4)) {
      case 0:
        e.field<0>().set_value(pick(c_.numbers));
        break;
      case 1:
        text(e.field<1>(), "s");
        break;
      case 2:
        e.field<4>().elements[pick(3)].set_value("serial" + std::to_string(pick(c_.words * 3)));
        break;
      default:
        e.field<3>().elements.emplace_back();
        text(e.field<3>().elements.back(), "w");
        break;
    }
  }

 private:
  // A string from the pool; now and then a value present with no text,
  // which only a field's own decoding or assign can make.
  void text(ZOR::Quill::Fields::StringField& field, const char* stem) {
    if (chance(3)) {
      field.value.clear();
      field.present = 1;
      return;
    }
    field.set_value(stem + std::to_string(pick(c_.words)));
  }

  std::unique_ptr<ConcreteEntity> shaped() {
    if (!chance(15)) return std::make_unique<ConcreteEntity>();
    auto e = std::make_unique<ShapedEntity>();
    if (chance(5)) e->version = ConcreteEntity::kVersion + 1;  // a layout the store refuses
    e->compared.erase(pick(kFields));
    e->indexed.erase(pick(kFields));
    if (chance(50)) e->kept = {pick(kFields), pick(kFields)};
    if (e->indexed.empty()) e->indexed.insert(0);
    return e;
  }

  const ModelCase& c_;
  std::mt19937 random_;
};

// QUILL_MODEL_STEPS sets the steps of every row and QUILL_MODEL_SEED varies
// their seeds; 0 or unset keeps the table's.
uint32_t FromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : 0;
}

Bytes Serialize(const EntityStore& store) {
  GrowingBuffer out;
  EXPECT_TRUE(LockedSerialize(store, out));
  return BytesOf(out);
}

// Drives one store and its model through the same calls.
class ModelRun {
 public:
  explicit ModelRun(const ModelCase& c)
      : c_(c),
        stream_(c, c.seed + FromEnvironment("QUILL_MODEL_SEED")),
        model_(c.max_ids, c.max_ids == ConcreteEntity::kMaxIds ? c.first_last_id : 0, c.byte_limit),
        store_(false) {
    ShapedEntity prototype;
    prototype.max_ids = c.max_ids;
    EXPECT_TRUE(store_.configure(prototype));
    if (c.byte_limit != 0) store_.set_byte_limit(c.byte_limit);
    if (c.max_ids == ConcreteEntity::kMaxIds) {
      // Start from the model's snapshot, whose last_id is near the end, so
      // that counting wraps soon.
      load(model_.serialize());
    } else {
      // Records of their own, outside the pools, count up to first_last_id.
      for (uint32_t n = 0; n < c.first_last_id; ++n) {
        uint32_t id = 0;
        auto entity = MakeEntity({.has_number = true, .number = 1000 + n});
        EXPECT_TRUE(store_.get_id_for_entity(*entity, id, {}));
        EXPECT_TRUE(model_.get_id_for_entity(*entity, id, {}));
      }
    }
  }

  // One step of the stream; false at the first difference.
  ::testing::AssertionResult step() {
    const uint32_t kind = stream_.pick(100);
    if (kind < 60) return resolve(*stream_.entity(), stream_.reset(), "resolve");
    if (kind < 75) return repeat();
    if (kind < 90) return lookup();
    return merge();
  }

  // Compares the snapshots; with the entity class's largest ID the store
  // is replaced by one loaded from its own snapshot.
  ::testing::AssertionResult snapshot() {
    ++snapshots_;
    const Bytes written = Serialize(store_);
    if (written != model_.serialize()) {
      return ::testing::AssertionFailure()
             << "snapshot of " << written.size() << " bytes differs from the model's";
    }
    if (c_.max_ids != ConcreteEntity::kMaxIds) return ::testing::AssertionSuccess();
    load(written);
    ::testing::AssertionResult same = SameState(store_, model_);
    if (!same) return same << " (after loading the snapshot)";
    if (Serialize(store_) != written) {
      return ::testing::AssertionFailure() << "a loaded store writes another snapshot";
    }
    return ::testing::AssertionSuccess();
  }

  const EntityStore& store() const { return store_; }
  const Model& model() const { return model_; }
  uint32_t lookups() const { return lookups_; }
  uint32_t merges() const { return merges_; }
  uint32_t snapshots() const { return snapshots_; }

 private:
  void load(const Bytes& bytes) {
    EntityStore loaded(false);
    if (c_.byte_limit != 0) loaded.set_byte_limit(c_.byte_limit);
    StreamBuffer in(bytes.data(), bytes.size());
    EXPECT_TRUE(loaded.deserialize(in));
    store_ = std::move(loaded);
  }

  ::testing::AssertionResult resolve(const IEntity& entity, const FieldSet& reset,
                                     const char* what) {
    uint32_t id = 7;
    uint32_t expected_id = 7;
    const bool found = LockedResolve(store_, entity, id, reset);
    const bool expected = model_.get_id_for_entity(entity, expected_id, reset);
    ::testing::AssertionResult same = SameState(store_, model_);
    if (found != expected || id != expected_id || !same) {
      return ::testing::AssertionFailure()
             << what << " " << Describe(entity) << " resetting "
             << Text(std::set(reset.begin(), reset.end())) << ": store " << found << " ID " << id
             << ", model " << expected << " ID " << expected_id << "; " << same.message();
    }
    return ::testing::AssertionSuccess();
  }

  // A record brought back: as stored, without its aliases, or with one
  // value changed.
  ::testing::AssertionResult repeat() {
    if (model_.records().empty()) return resolve(*stream_.entity(), {}, "resolve");
    auto at = model_.records().begin();
    std::advance(at, stream_.pick(static_cast<uint32_t>(model_.records().size())));
    std::unique_ptr<ConcreteEntity> entity = CopyOf(*at->second);
    const uint32_t how = stream_.pick(6);
    if (how < 3) entity->aliases.clear();
    if (how == 3) stream_.change_one(*entity);
    return resolve(*entity, how == 4 ? stream_.reset() : FieldSet{}, "repeat");
  }

  ::testing::AssertionResult lookup() {
    ++lookups_;
    const uint32_t requested =
        stream_.pick(4) == 0 || model_.id_map().empty()
            ? stream_.an_id()
            : std::next(model_.id_map().begin(),
                        stream_.pick(static_cast<uint32_t>(model_.id_map().size())))
                  ->first;
    std::unique_ptr<ConcreteEntity> filled = stream_.entity();  // earlier values must not survive
    const std::unique_ptr<ShapedEntity> expected = Mirror(*filled);
    uint32_t id = requested;
    uint32_t expected_id = requested;
    const bool found = LockedLookup(store_, id, *filled);
    const bool expected_found = model_.get_entity_for_id(expected_id, *expected);
    if (found != expected_found || id != expected_id || !(ImageOf(*filled) == ImageOf(*expected))) {
      return ::testing::AssertionFailure()
             << "lookup of " << requested << ": store " << found << " ID " << id << " "
             << Describe(*filled) << ", model " << expected_found << " ID " << expected_id << " "
             << Describe(*expected);
    }
    return SameState(store_, model_);
  }

  ::testing::AssertionResult merge() {
    ++merges_;
    std::unique_ptr<ConcreteEntity> a = stream_.entity();
    const std::unique_ptr<ConcreteEntity> b = stream_.entity();
    const std::unique_ptr<ShapedEntity> expected = Mirror(*a);
    const bool merged = store_.merge_entities(*a, *b);
    const bool expected_merged = Model::merge_entities(*expected, *b);
    if (merged != expected_merged || !(ImageOf(*a) == ImageOf(*expected))) {
      return ::testing::AssertionFailure()
             << "merge " << merged << " gives " << Describe(*a) << ", model " << expected_merged
             << " " << Describe(*expected);
    }
    return ::testing::AssertionSuccess();
  }

  const ModelCase& c_;
  Stream stream_;
  Model model_;
  EntityStore store_;
  uint32_t lookups_ = 0;
  uint32_t merges_ = 0;
  uint32_t snapshots_ = 0;
};

class StoreModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(StoreModelTest, StoreAnswersAndHoldsWhatTheModelDoes) {
  const ModelCase& c = GetParam();
  const uint32_t scale = FromEnvironment("QUILL_MODEL_STEPS");
  const uint32_t steps = scale != 0 ? scale : c.steps;
  constexpr uint32_t kSnapshotEvery = 300;
  ModelRun run(c);
  ASSERT_TRUE(SameState(run.store(), run.model()));
  uint32_t mismatches = 0;
  uint32_t done = 0;
  for (; done < steps && mismatches == 0; ++done) {
    ::testing::AssertionResult same = run.step();
    if (same && (done + 1) % kSnapshotEvery == 0) same = run.snapshot();
    if (!same) {
      ++mismatches;  // the two part ways here: the steps after it prove nothing
      ADD_FAILURE() << c.name << ", step " << done << ": " << same.message();
    }
  }
  EXPECT_TRUE(StoreInvariantsHold(run.store()));
  const Model& model = run.model();
  std::printf(
      "store model, %s: %u steps, %u adoptions, %u absorptions, %u evictions (%u for room), %u "
      "lookups, %u merges, %u refusals, %u too large, %u snapshots, %u records, last_id %u, %u "
      "mismatches\n",
      c.name, done, model.adoptions, model.absorptions, model.evictions, model.room_evictions,
      run.lookups(), run.merges(), model.refusals, model.too_large, run.snapshots(),
      static_cast<uint32_t>(model.records().size()), model.last_id(), mismatches);
}

// name, seed, max_ids, first last_id, numbers, words, shape, list_length, steps, byte limit
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreModelTest,
    ::testing::Values(
        ModelCase{"Tiny", 20261225, 6, 0, 4, 3, ModelCase::kMixed, 3, 8000},
        ModelCase{"Small", 7, 16, 10, 8, 5, ModelCase::kMixed, 3, 8000},
        ModelCase{"SharedTriples", 99, 24, 0, 6, 4, ModelCase::kTuples, 3, 8000},
        // Lists wider than the store's per-field masks.
        ModelCase{"WideLists", 31, 12, 0, 40, 40, ModelCase::kMixed, 70, 3000},
        ModelCase{"FullClassReloaded", 4242, ConcreteEntity::kMaxIds, ConcreteEntity::kMaxIds - 40,
                  12, 6, ModelCase::kMixed, 3, 6000},
        // Lists long enough for key chains and proofs, in a
        // store that evicts.
        ModelCase{"PartialReports", 515, 60, 0, 30, 12, ModelCase::kPartial, 2, 8000},
        ModelCase{"PartialReportsReloaded", 616, ConcreteEntity::kMaxIds,
                  ConcreteEntity::kMaxIds - 40, 30, 20, ModelCase::kPartial, 2, 6000},
        // Byte limits that evict and refuse often.
        ModelCase{"SmallBytes", 515, 16, 10, 8, 5, ModelCase::kMixed, 3, 8000, 500},
        ModelCase{"WideListsBytes", 77, 24, 0, 40, 40, ModelCase::kMixed, 70, 3000, 900},
        ModelCase{"FullClassReloadedBytes", 4343, ConcreteEntity::kMaxIds,
                  ConcreteEntity::kMaxIds - 40, 12, 6, ModelCase::kTuples, 3, 6000, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QuillTest
