// The store's data model: configure, the hand-out of IDs (counting, released
// IDs, eviction), filing and unfiling records, copying entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quill/fields/fnv1a.h"
#include "support/store_invariants.h"

namespace QuillTest {
namespace {

using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;
using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

// A type-0 entity with its own field sets and largest ID.
class ShapedEntity : public ConcreteEntity {
 public:
  ShapedEntity(FieldSet compared, FieldSet indexed, uint32_t max_ids = kMaxIds)
      : compared_(std::move(compared)), indexed_(std::move(indexed)), max_ids_(max_ids) {}
  uint32_t get_max_ids() const override { return max_ids_; }
  const FieldSet& get_compared_fields() const override { return compared_; }
  const FieldSet& get_indexed_fields() const override { return indexed_; }

 private:
  FieldSet compared_;
  FieldSet indexed_;
  uint32_t max_ids_;
};

struct ConfigureCase {
  const char* name;
  FieldSet compared;
  FieldSet indexed;
  bool accepted;
};

class ConfigureTest : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(ConfigureTest, ChecksFieldSetsAndKeepsNumbers) {
  const ConfigureCase& c = GetParam();
  EntityStore store(true);
  ShapedEntity prototype(c.compared, c.indexed, 40);
  EXPECT_EQ(store.configure(prototype), c.accepted);
  // The numbers are taken whatever the checks decide.
  EXPECT_EQ(store.entity_type(), 0u);
  EXPECT_EQ(store.entity_version(), 1u);
  EXPECT_EQ(store.max_ids(), 40u);
  EXPECT_EQ(store.field_count(), 6u);
  EXPECT_EQ(store.last_id(), 0u);
  EXPECT_TRUE(store.host_flag());
  if (c.accepted) {
    EXPECT_EQ(store.field_index().size(), c.indexed.size());
    for (uint32_t field : c.indexed) EXPECT_EQ(store.field_index().count(field), 1u);
  } else {
    EXPECT_TRUE(store.field_index().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prototypes, ConfigureTest,
    ::testing::Values(ConfigureCase{"Module", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, true},
                      ConfigureCase{"IndexedSubset", {0, 1, 2}, {1}, true},
                      ConfigureCase{"NoCompared", {}, {0}, false},
                      ConfigureCase{"NoIndexed", {0}, {}, false},
                      ConfigureCase{"ComparedBeyondFields", {0, 6}, {0}, false},
                      ConfigureCase{"IndexedBeyondFields", {0, 1, 2, 3, 4, 5}, {0, 6}, false},
                      ConfigureCase{"IndexedNotCompared", {0, 1}, {0, 2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

EntityStore SmallStore(uint32_t max_ids) {
  EntityStore store(false);
  EXPECT_TRUE(store.configure(ShapedEntity({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, max_ids)));
  return store;
}

uint32_t Resolve(EntityStore& store, const Values& values) {
  uint32_t id = 0;
  EXPECT_TRUE(store.get_id_for_entity(*MakeEntity(values), id, {}));
  EXPECT_TRUE(StoreInvariantsHold(store));
  return id;
}

Values Num(uint32_t n) { return Values{.has_number = true, .number = n}; }

TEST(AllocateIdTest, CountsFromOneAndWrapsAfterLargest) {
  EntityStore store = SmallStore(3);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(store.allocate_id());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 1, 2}));
}

// With every ID in use (records and their aliases) but the store not full,
// the hand-out evicts without counting, and leaves last_id where a full round
// of counting would have left it: where it was, or at max_ids when it was 0.
struct EveryIdInUseCase {
  const char* name;
  uint32_t counted;  // IDs handed out by counting before the store fills up
  uint32_t last_id_after;
};

class EveryIdInUseTest : public ::testing::TestWithParam<EveryIdInUseCase> {};

TEST_P(EveryIdInUseTest, EvictsAndLeavesLastIdWhereTheRoundWould) {
  constexpr uint32_t kMaxIds = 3;
  const EveryIdInUseCase& c = GetParam();
  EntityStore store = SmallStore(kMaxIds);
  for (uint32_t i = 0; i < c.counted; ++i) ASSERT_EQ(store.allocate_id(), i + 1);
  // Record 1 holds every other ID as an alias.
  store.store_record(MakeEntity({.aliases = {2, 3}, .has_number = true, .number = 1}), 1);
  ASSERT_EQ(store.record_count(), 1u);
  ASSERT_EQ(store.id_map().size(), kMaxIds);
  EXPECT_EQ(store.allocate_id(), 1u);
  EXPECT_EQ(store.last_id(), c.last_id_after);
  EXPECT_EQ(store.record_count(), 0u);
  EXPECT_EQ(std::vector<uint32_t>(store.free_ids().begin(), store.free_ids().end()),
            (std::vector<uint32_t>{2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryIdInUseTest,
                         ::testing::Values(EveryIdInUseCase{"NothingCountedYet", 0, 3},
                                           EveryIdInUseCase{"CountedOnce", 1, 1},
                                           EveryIdInUseCase{"CountedToLargest", 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row resolves `steps` in turn into a store of `max_ids` and expects the
// IDs they get, and what free_ids holds afterwards.
struct HandOutCase {
  const char* name;
  uint32_t max_ids;
  std::vector<Values> steps;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> free_after;
};

class HandOutTest : public ::testing::TestWithParam<HandOutCase> {};

TEST_P(HandOutTest, GivesIdsInOrder) {
  const HandOutCase& c = GetParam();
  EntityStore store = SmallStore(c.max_ids);
  std::vector<uint32_t> ids;
  for (const Values& step : c.steps) ids.push_back(Resolve(store, step));
  EXPECT_EQ(ids, c.ids);
  EXPECT_EQ(std::vector<uint32_t>(store.free_ids().begin(), store.free_ids().end()), c.free_after);
  EXPECT_LE(store.record_count(), c.max_ids);
}

const Values kMerge12 = {.has_number = true, .number = 1, .text = "b"};

INSTANTIATE_TEST_SUITE_P(
    Stores, HandOutTest,
    ::testing::Values(
        // A full store evicts the least recent record and reuses its ID.
        HandOutCase{"FullStoreEvictsLeastRecent",
                    3,
                    {Num(1), Num(2), Num(3), Num(2), Num(4), Num(5)},
                    {1, 2, 3, 2, 1, 3},
                    {}},
        // The evicted record's aliases are handed out, oldest first, before
        // counting resumes.
        HandOutCase{"EvictedAliasesComeFirst",
                    4,
                    {Num(1),
                     {.text = "b"},
                     {.texts = {"c"}},
                     {.has_number = true, .number = 1, .text = "b", .texts = {"c"}},
                     Num(4),
                     Num(5),
                     Num(6),
                     Num(7),
                     Num(8),
                     Num(9)},
                    {1, 2, 3, 1, 4, 1, 2, 3, 4, 1},
                    {}},
        // Counting skips IDs held as aliases; with none free the least recent
        // record is evicted even though the store is not full.
        HandOutCase{"CountingSkipsAliasesThenEvicts",
                    5,
                    {Num(1), {.text = "b"}, kMerge12, Num(3), Num(4), Num(5), Num(6), Num(7)},
                    {1, 2, 1, 3, 4, 5, 1, 2},
                    {}},
        // Counting passes over an ID that an incoming entity brought as an alias.
        HandOutCase{"CountingSkipsIncomingAlias",
                    6,
                    {Num(1), {.aliases = {3}, .has_number = true, .number = 5}, Num(6)},
                    {1, 2, 4},
                    {}},
        // A released ID that an incoming entity took as an alias meanwhile is
        // dropped from free_ids.
        HandOutCase{"ReleasedIdTakenAgainIsDropped",
                    5,
                    {Num(1),
                     {.text = "b"},
                     kMerge12,
                     Num(3),
                     Num(4),
                     Num(5),
                     Num(6),
                     {.aliases = {2}, .has_number = true, .number = 5},
                     Num(10)},
                    {1, 2, 1, 3, 4, 5, 1, 5, 3},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EvictOldestTest, ReleasesAliasesAndForgetsTheRecord) {
  EntityStore store = SmallStore(10);
  Resolve(store, Num(1));
  Resolve(store, {.text = "b"});
  Resolve(store, {.numbers = {5}});
  ASSERT_EQ(Resolve(store, {.has_number = true, .number = 1, .text = "b", .texts = {"z"}}), 1u);
  ASSERT_EQ(Resolve(store, {.numbers = {5}, .texts = {"z"}}), 3u);  // absorbs 1 and its alias 2
  ASSERT_EQ(store.records().at(3).entity->aliases, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(store.evict_oldest(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(store.free_ids().begin(), store.free_ids().end()),
            (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(store.id_map().empty());
  EXPECT_EQ(store.record_count(), 0u);
  for (const auto& [field, hashes] : store.field_index()) EXPECT_TRUE(hashes.empty()) << field;
  EXPECT_TRUE(StoreInvariantsHold(store));
  EXPECT_EQ(store.allocate_id(), 2u);
  EXPECT_EQ(store.allocate_id(), 1u);
  EXPECT_EQ(store.allocate_id(), 4u);
}

TEST(StoreRecordTest, RepeatedHashListsIdOnceAndLastRemovalDropsHash) {
  EntityStore store = MakeStore();
  auto entity = MakeEntity({.pairs = {{"a", "b"}, {"a", "c"}}});  // hash of "a" twice
  const auto hashes = entity->fields[5]->get_hashes();
  ASSERT_EQ(hashes.size(), 4u);
  ASSERT_EQ(hashes[0], hashes[2]);
  store.store_record(std::move(entity), 7);
  EXPECT_TRUE(StoreInvariantsHold(store));
  EXPECT_EQ(store.field_index().at(5).size(), 3u);
  ASSERT_NE(store.field_index().at(5).find(hashes[0]), nullptr);
  EXPECT_EQ(store.field_index().at(5).find(hashes[0])->size(), 1u);

  store.unindex_record(*store.records().at(7).entity, 7);
  EXPECT_EQ(store.field_index().count(5), 1u);
  EXPECT_TRUE(store.field_index().at(5).empty());
}

TEST(StoreRecordTest, IndexListsFollowStoreOrder) {
  EntityStore store = MakeStore();
  for (uint32_t id : {4u, 2u, 9u}) store.store_record(MakeEntity({.text = "s"}), id);
  // Storing 4 again moves it to the back of the list and of age_list.
  auto again = MakeEntity({.text = "s"});
  store.unindex_record(*store.records().at(4).entity, 4);
  std::vector<uint32_t> order;
  store.store_record(std::move(again), 4);
  const uint64_t hash = store.records().at(2).entity->fields[1]->get_hashes()[0];
  store.field_index().at(1).find(hash)->for_each([&](uint32_t id) { order.push_back(id); });
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 9, 4}));
  EXPECT_EQ(std::vector<uint32_t>(store.age_list().begin(), store.age_list().end()),
            (std::vector<uint32_t>{2, 9, 4}));
  EXPECT_TRUE(StoreInvariantsHold(store));
}

// On a list of the pair field, a record carries the digest of position 0 of
// its first pair that holds both positions and gives the list's hash at
// position 1 (0 without one), whether its filing walks its pairs for each
// hash (a few pairs) or looks them up (many). (The list's first ID, filed
// while it was alone on the list, carries no keys.)
TEST(StoreRecordTest, PairListsCarryTheFirstFullPairsPartner) {
  using ZOR::Quill::WalkKeys;
  using ZOR::Quill::Fields::fnv1a_64;
  auto digest = [](const std::string& text) {
    return WalkKeys::digest_of_hash(fnv1a_64(text.data(), text.size()));
  };
  for (uint32_t filler : {0u, 40u}) {
    EntityStore store = MakeStore();
    for (uint32_t id : {1u, 2u, 3u}) {
      const std::string n = std::to_string(id);
      Values values;
      for (uint32_t p = 0; p < filler; ++p) {
        values.pairs.push_back(
            {"u" + n + "-" + std::to_string(p), "h" + n + "-" + std::to_string(p)});
      }
      for (const char* first : {"", "first", "second"}) {
        values.pairs.push_back({first[0] == 0 ? "" : first + n, "shared"});
      }
      values.pairs.push_back({"", "lone"});
      store.store_record(MakeEntity(values), id);
    }
    const std::string shared = "shared";
    const std::string lone = "lone";
    const auto& index = store.field_index().at(5);
    for (const auto& [second, first] : {std::pair{shared, std::string("first")}, {lone, ""}}) {
      const auto* list = index.find(fnv1a_64(second.data(), second.size()) + 1);
      ASSERT_NE(list, nullptr) << second;
      std::map<uint32_t, uint16_t> partners;
      list->for_each_entry(
          [&](uint32_t id, const WalkKeys& keys) { partners[id] = keys.tuple[0]; });
      const auto expected = [&](const char* n) -> uint16_t {
        return first.empty() ? 0 : digest(first + n);
      };
      EXPECT_EQ(partners,
                (std::map<uint32_t, uint16_t>{{1, 0}, {2, expected("2")}, {3, expected("3")}}))
          << second << " after " << filler << " other pairs";
    }
  }
}

TEST(CopyEntityTest, CopiesAliasesAndEveryFieldAndKeepsSelf) {
  EntityStore store = MakeStore();
  auto source = MakeEntity({.aliases = {3, 4}, .has_number = true, .number = 9, .texts = {"t"}});
  auto destination = MakeEntity({.aliases = {8}, .text = "old", .numbers = {1}});
  store.copy_entity(*destination, *source);
  EXPECT_EQ(Describe(*destination), Describe(*source));
  store.copy_entity(*destination, *destination);
  EXPECT_EQ(Describe(*destination), Describe(*source));
}

TEST(EntityStoreTest, MovedStoreKeepsRecordsAndWorks) {
  EntityStore first = MakeStore();
  Resolve(first, Num(1));
  Resolve(first, Num(2));
  EntityStore moved(std::move(first));
  EXPECT_NE(moved.mutex(), nullptr);
  EXPECT_EQ(moved.record_count(), 2u);
  EXPECT_EQ(Resolve(moved, Num(1)), 1u);
  EXPECT_EQ(Resolve(moved, Num(3)), 3u);
  EXPECT_EQ(std::vector<uint32_t>(moved.age_list().begin(), moved.age_list().end()),
            (std::vector<uint32_t>{2, 1, 3}));
}

// A store with no record, configured or not, shows empty views that iterate
// no entry.
TEST(EntityStoreTest, StoreWithoutRecordsShowsEmptyViews) {
  EntityStore unconfigured(false);
  EntityStore configured = MakeStore();
  for (const EntityStore* store : {&unconfigured, &configured}) {
    EXPECT_TRUE(store->records().empty());
    EXPECT_EQ(store->records().begin(), store->records().end());
    EXPECT_EQ(store->records().count(1), 0u);
    EXPECT_TRUE(store->id_map().empty());
    EXPECT_EQ(store->id_map().find(1), store->id_map().end());
    EXPECT_EQ(store->age_list().begin(), store->age_list().end());
  }
  EXPECT_TRUE(StoreInvariantsHold(configured));
}

// Entities that records give up (replaced by an update, or evicted) are
// reused for later results: a result shows only its own values, however much
// the entity it was built in held before.
TEST(EntityStoreTest, ResultsShowNothingOfEntitiesRecordsGaveUp) {
  const Values rich{.has_number = true,
                    .number = 1,
                    .text = "rich",
                    .numbers = {1, 2, 3},
                    .texts = {"a", "b"},
                    .triple = {"x", "y", "z"},
                    .pairs = {{"k", "v"}, {"k2", "v2"}}};
  struct Step {
    Values entity;
    uint32_t id;
    Values stored;  // what record `id` holds afterwards
  };
  const Step steps[] = {
      {rich, 1, rich},
      {{.texts = {"other"}}, 2, {.texts = {"other"}}},
      // An update: record 1 gives up its entity, and takes a new one.
      {{.has_number = true, .number = 1, .text = "richer"},
       1,
       {.has_number = true,
        .number = 1,
        .text = "richer",
        .numbers = {1, 2, 3},
        .texts = {"a", "b"},
        .triple = {"x", "y", "z"},
        .pairs = {{"k", "v"}, {"k2", "v2"}}}},
      // The store is full: record 2 is evicted, and its ID names the new one.
      {Num(7), 2, Num(7)},
      {{.text = "t"}, 1, {.text = "t"}},
      {{.numbers = {4}}, 2, {.numbers = {4}}},
  };
  EntityStore store = SmallStore(2);
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    ASSERT_EQ(Resolve(store, step.entity), step.id) << "step " << k;
    EXPECT_EQ(Describe(*store.records().at(step.id).entity), Describe(*MakeEntity(step.stored)))
        << "step " << k;
  }
}

TEST(EntityStoreTest, FactoryKnowsTypeZeroOnly) {
  auto entity = EntityStore::make_entity(0);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->fields.size(), 6u);
  EXPECT_EQ(EntityStore::make_entity(1), nullptr);
}

// Lists grow past the size at which they index their positions, leave holes
// and squeeze them, and fall back to a single inline ID; IDs move to the back;
// room made for a move that does not follow changes nothing a reader sees.
TEST(IdListTest, AgreesWithReferenceAcrossEveryShape) {
  for (uint32_t id_range : {2u, 20u, 80u}) {
    ZOR::Quill::IdList list;
    std::vector<uint32_t> reference;
    std::mt19937 random(id_range);
    for (int step = 0; step < 5000; ++step) {
      const uint32_t id = 1 + random() % id_range;
      const bool present = std::find(reference.begin(), reference.end(), id) != reference.end();
      ASSERT_EQ(list.contains(id), present);
      const uint32_t operation = random() % 6;
      if (operation < 2) {
        ASSERT_EQ(list.remove(id), present);
        reference.erase(std::remove(reference.begin(), reference.end(), id), reference.end());
      } else if (operation < 4) {
        if (!present) {
          list.append(id);
          reference.push_back(id);
        }
      } else if (operation == 4) {
        list.move_to_back(id);
        reference.erase(std::remove(reference.begin(), reference.end(), id), reference.end());
        reference.push_back(id);
      } else {
        list.reserve_move_to_back(id);
      }
      std::vector<uint32_t> copied{99};
      list.copy_to(copied);
      ASSERT_EQ(copied, reference) << "range " << id_range << " step " << step;
      ASSERT_EQ(list.size(), reference.size());
      ASSERT_EQ(list.empty(), reference.empty());
    }
    ZOR::Quill::IdList moved(std::move(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(moved.size(), reference.size());
  }
}

// The flat index against a reference map, with removals cutting through
// probe runs.
TEST(HashIndexTest, AgreesWithReferenceThroughGrowthAndRemoval) {
  ZOR::Quill::HashIndex index;
  std::map<uint64_t, std::vector<uint32_t>> reference;
  std::mt19937_64 random(7);
  auto check = [&]() -> ::testing::AssertionResult {
    if (index.size() != reference.size()) return ::testing::AssertionFailure() << "size";
    for (const auto& [hash, ids] : reference) {
      const ZOR::Quill::IdList* list = index.find(hash);
      if (list == nullptr) return ::testing::AssertionFailure() << "lost " << hash;
      std::vector<uint32_t> actual;
      list->copy_to(actual);
      if (actual != ids) return ::testing::AssertionFailure() << "order of " << hash;
    }
    return ::testing::AssertionSuccess();
  };
  for (int step = 0; step < 20000; ++step) {
    // Few IDs per hash and frequent removal, so that entries come and go
    // while the table runs near full and its probe runs are long.
    const uint64_t hash = random() % 2 ? random() % 200 : (random() % 200) << 56;
    const auto id = static_cast<uint32_t>(1 + random() % 2);
    std::vector<uint32_t>& ids = reference[hash];
    if (random() % 2 == 0) {
      index.remove(hash, id);
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    } else {
      index.move_to_back(hash, id);
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      ids.push_back(id);
    }
    if (ids.empty()) reference.erase(hash);
    if (step % 97 == 0) {
      ASSERT_TRUE(check()) << "step " << step;
    }
  }
  ASSERT_TRUE(check());
  EXPECT_EQ(index.find(12345678), nullptr);
}

}  // namespace
}  // namespace QuillTest
