/*
 * Tests whether an EntityStore agrees with itself, and builds the stores and entities tests use.
 * The records are taken as the reference: the age list, ID map and field index are compared with
 * what the records imply, then the ranges and the serialized size are checked. Each check returns
 * a gtest AssertionResult whose text says what disagreed, and StoreInvariantsHold passes on the
 * first failure. The remaining functions make a configured store, fill an entity from plain values
 * and render an entity as text for comparison.
 */
#include "support/store_invariants.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "persistence/store_lock.h"
#include "tarn/buffer.h"

namespace QuillTest {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

namespace {

// Proves that the age list and the records hold the same IDs: no ID is listed twice, each listed
// ID has a record, and the two sizes match. It also rejects null entities, which the later checks
// dereference without testing.
AssertionResult CheckAgeList(const EntityStore& store) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : store.age_list()) {
    if (!seen.insert(id).second) return AssertionFailure() << "1: " << id << " twice in age_list";
    if (store.records().count(id) == 0)
      return AssertionFailure() << "1: " << id << " aged, no record";
  }
  // With records 1, 2, 3 and an age list of 1, 3, both listed IDs pass the loop above; only the
  // sizes, 2 against 3, reveal the missing one.
  if (seen.size() != store.records().size()) {
    return AssertionFailure() << "1: " << store.records().size() << " records, " << seen.size()
                              << " aged";
  }
  for (const auto& [id, record] : store.records()) {
    if (record.entity == nullptr) return AssertionFailure() << "1: record " << id << " empty";
    // The comparison with end() must come first, as end() cannot be dereferenced. Since IDs are
    // unique in the list by now, a matching value means the position is the right node.
    if (record.age_position == store.age_list().end() || *record.age_position != id) {
      return AssertionFailure() << "1: age_position of " << id << " is elsewhere";
    }
  }
  return AssertionSuccess();
}

AssertionResult CheckIdMap(const EntityStore& store) {
  // Counts the entries the ID map should have: one per record and one per alias. A record 1 with
  // aliases 5 and 6 gives 3.
  size_t expected = 0;
  std::unordered_map<uint32_t, uint32_t> owner;  // alias -> record
  for (const auto& [id, record] : store.records()) {
    auto self = store.id_map().find(id);
    if (self == store.id_map().end() || self->second != id) {
      return AssertionFailure() << "2: record " << id << " does not map to itself";
    }
    ++expected;
    for (uint32_t alias : record.entity->aliases) {
      // A record maps to itself and an alias to its holder, so one ID cannot be both.
      if (store.records().count(alias) != 0) {
        return AssertionFailure() << "alias " << alias << " of " << id << " is a record";
      }
      // emplace leaves an existing entry alone, so owner[alias] in the message is still the first
      // holder. An alias repeated within one record fails here too, with the same ID named twice.
      if (!owner.emplace(alias, id).second) {
        return AssertionFailure() << "alias " << alias << " held by " << owner[alias] << " and "
                                  << id;
      }
      auto mapped = store.id_map().find(alias);
      if (mapped == store.id_map().end() || mapped->second != id) {
        return AssertionFailure() << "2: alias " << alias << " does not map to " << id;
      }
      ++expected;
    }
  }
  // The expected keys were all found and are distinct, so an equal size rules out stray entries.
  if (store.id_map().size() != expected) {
    return AssertionFailure() << "2: id_map holds " << store.id_map().size() << " entries, "
                              << expected << " expected";
  }
  return AssertionSuccess();
}

// One ID filed under one hash of one field.
struct Filed {
  uint32_t field;
  uint64_t hash;
  uint32_t id;
  // Compares field, then hash, then ID, in declaration order. The defaulted form also supplies the
  // == that CheckIndex needs to compare the vectors.
  auto operator<=>(const Filed&) const = default;
};

// What the records say the index holds: each record once under each distinct
// hash of each indexed field, sorted.
AssertionResult ExpectedFilings(const EntityStore& store, std::vector<Filed>& expected) {
  std::vector<uint64_t> hashes;
  for (const auto& [id, record] : store.records()) {
    const IEntity& entity = *record.entity;
    // Must precede the loop below, which indexes fields up to field_count().
    if (entity.fields.size() != store.field_count()) {
      return AssertionFailure() << "record " << id << " has " << entity.fields.size() << " fields";
    }
    for (uint32_t i = 0; i < store.field_count(); ++i) {
      if (entity.get_indexed_fields().count(i) == 0) continue;
      hashes = entity.fields[i]->get_hashes();
      // Equal hashes must be adjacent for unique to drop them. Hashes 9, 4, 9 become 4, 9, so the
      // record is expected once under 9.
      std::sort(hashes.begin(), hashes.end());
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
      for (uint64_t h : hashes) expected.push_back(Filed{i, h, id});
    }
  }
  std::sort(expected.begin(), expected.end());
  return AssertionSuccess();
}

// Lists every filing of the index, checking each list on the way.
AssertionResult ActualFilings(const EntityStore& store, std::vector<Filed>& actual) {
  AssertionResult result = AssertionSuccess();
  for (const auto& filed_field : store.field_index()) {
    // Named, not bound: the lambdas below capture them.
    const auto& field = filed_field.first;
    const auto& hashes = filed_field.second;
    size_t entries = 0;
    hashes.for_each([&](uint64_t hash, const ZOR::Quill::IdList& ids) {
      ++entries;
      // The callback cannot end the walk, so after a failure the remaining entries are skipped
      // here.
      if (!result) return;
      if (ids.empty()) result = AssertionFailure() << "4: empty list, field " << field;
      uint32_t listed = 0;
      ids.for_each([&](uint32_t id) {
        ++listed;
        // A repeated ID is kept on purpose: the expected side has it once, so the final comparison
        // fails.
        actual.push_back(Filed{field, hash, id});
        if (store.records().count(id) == 0) {
          result = AssertionFailure() << "5: indexed ID " << id << " names no record";
        }
      });
      if (ids.size() != listed) result = AssertionFailure() << "4: list size is off";
      // Compares addresses: looking up the hash must lead to this very list, not to one with equal
      // contents.
      if (hashes.find(hash) != &ids) result = AssertionFailure() << "3: entry not found by hash";
    });
    if (!result) return result;
    if (entries != hashes.size()) return AssertionFailure() << "4: index size is off";
  }
  std::sort(actual.begin(), actual.end());
  return AssertionSuccess();
}

AssertionResult CheckIndex(const EntityStore& store) {
  std::vector<Filed> expected;
  std::vector<Filed> actual;
  AssertionResult result = ExpectedFilings(store, expected);
  if (result) result = ActualFilings(store, actual);
  if (!result || expected == actual) return result;
  // The vectors differ here, so at least one iterator is short of its end. If the expected filings
  // are IDs 1 and the actual ones 1, 2 under the same hash, want is at the end and have names the
  // extra ID 2.
  auto [want, have] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  const Filed& at = want != expected.end() ? *want : *have;
  return AssertionFailure() << "3: field " << at.field << " hash " << at.hash
                            << " lists other IDs than the records hold (near ID " << at.id << ")";
}

AssertionResult CheckRanges(const EntityStore& store) {
  const uint32_t max = store.max_ids();
  auto in_range = [max](uint32_t id) { return id >= 1 && id <= max; };
  if (store.records().size() > max) return AssertionFailure() << "6: too many records";
  // Has no lower bound, unlike record, alias and free IDs, so a last_id of 0 passes.
  if (store.last_id() > max) return AssertionFailure() << "6: last_id " << store.last_id();
  for (const auto& [id, record] : store.records()) {
    if (!in_range(id)) return AssertionFailure() << "6: record ID " << id;
    for (uint32_t alias : record.entity->aliases) {
      if (!in_range(alias)) return AssertionFailure() << "6: alias " << alias << " of " << id;
    }
  }
  for (uint32_t id : store.free_ids()) {
    if (!in_range(id)) return AssertionFailure() << "6: free ID " << id;
  }
  return AssertionSuccess();
}

// Catches an indexed field with no index entry at all. CheckIndex cannot see that when no record
// has a hash for the field, since both of its lists then lack it.
AssertionResult CheckFieldEntries(const EntityStore& store) {
  std::unique_ptr<IEntity> prototype = EntityStore::make_entity(store.entity_type());
  if (prototype == nullptr) return AssertionFailure() << "7: no entity for the store's type";
  for (uint32_t field : prototype->get_indexed_fields()) {
    if (store.field_index().count(field) == 0) {
      return AssertionFailure() << "7: no index entry for field " << field;
    }
  }
  return AssertionSuccess();
}

// The size the store keeps is that of what it writes, and within its limit.
AssertionResult CheckSnapshotSize(const EntityStore& store) {
  Tarn::Collections::Buffer out(true);
  if (!out.Create(1024, 0xFFFFFFFFu, 100, true, 1)) return AssertionFailure() << "10: no buffer";
  bool serialized = false;
  {
    // The inner block limits the lock to the serialize call.
    const ZOR::Quill::StoreLock lock(store);
    serialized = store.serialize(out);
  }
  if (!serialized) return AssertionFailure() << "10: not serialized";
  if (out.Length() != store.snapshot_size()) {
    return AssertionFailure() << "10: snapshot of " << out.Length() << " bytes, store keeps "
                              << store.snapshot_size();
  }
  if (store.snapshot_size() > store.byte_limit()) {
    return AssertionFailure() << "10: snapshot of " << store.snapshot_size()
                              << " bytes passes the limit of " << store.byte_limit();
  }
  return AssertionSuccess();
}

}  // namespace

AssertionResult StoreInvariantsHold(const EntityStore& store) {
  // CheckAgeList has to stay first because it rules out null entities. Serialization comes last,
  // once the structure has passed.
  for (auto check :
       {CheckAgeList, CheckIdMap, CheckIndex, CheckRanges, CheckFieldEntries, CheckSnapshotSize}) {
    AssertionResult result = check(store);
    if (!result) return result;
  }
  return AssertionSuccess();
}

EntityStore MakeStore() {
  EntityStore store(false);
  ConcreteEntity prototype;
  // A failed configure marks the test as failed, but the store is still returned.
  EXPECT_TRUE(store.configure(prototype));
  return store;
}

std::unique_ptr<ConcreteEntity> MakeEntity(const Values& values) {
  namespace F = ZOR::Quill::Fields;
  auto entity = std::make_unique<ConcreteEntity>();
  entity->aliases = values.aliases;
  // Zero is a valid number, so a flag tells whether it is set; for the text, empty means left
  // unset.
  if (values.has_number) entity->field<0>().set_value(values.number);
  if (!values.text.empty()) entity->field<1>().set_value(values.text);
  for (uint32_t number : values.numbers) {
    F::PrimitiveField element;
    element.set_value(number);
    entity->field<2>().add(element);
  }
  for (const std::string& text : values.texts) {
    F::StringField element;
    element.set_value(text);
    entity->field<3>().add(element);
  }
  // Values past the third are ignored, and missing ones leave their elements unset.
  for (size_t p = 0; p < values.triple.size() && p < 3; ++p) {
    entity->field<4>().elements[p].set_value(values.triple[p]);
  }
  for (const auto& pair : values.pairs) {
    F::PairField element;
    // Takes at most two values; an empty pair still adds an element with nothing set.
    for (size_t p = 0; p < pair.size() && p < 2; ++p) element.elements[p].set_value(pair[p]);
    entity->field<5>().add(element);
  }
  return entity;
}

// Aliases 4 and 7 give "aliases[4,7]", followed by the text of each field after a space. Aliases
// keep their stored order, so the same set in another order gives a different text.
std::string Describe(const IEntity& entity) {
  std::string text = "aliases[";
  for (size_t i = 0; i < entity.aliases.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(entity.aliases[i]);
  }
  text += "]";
  for (const auto& field : entity.fields) text += " " + field->to_string();
  return text;
}

}  // namespace QuillTest
