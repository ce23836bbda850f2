// A store's id_map, records and age_list live in tables the store owns.
// These tests move stores (by construction, by assignment, and into the type
// registry), then assign to or destroy the store moved from, and check that
// the store moved to keeps its records and keeps working: resolving, looking
// up, evicting and filing anew, which reuses released slots and grows the
// tables. Under AddressSanitizer a slot in memory that went with another
// store fails the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/type_registry.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"

namespace QuillTest {
namespace {

using ZOR::Quill::TypeRegistry;

// Far more records than the pool's first slab holds.
constexpr uint32_t kRecords = 90;

uint32_t Resolve(EntityStore& store, const Values& values) {
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity(values), id, {}));
  return id;
}

Values Text(const std::string& tag, uint32_t k) { return {.text = tag + std::to_string(k)}; }

// A store with kRecords records of `tag`, every fifth one merged with a
// second record (so it holds an alias), and a few evicted.
EntityStore BusyStore(const std::string& tag) {
  EntityStore store = MakeStore();
  for (uint32_t k = 0; k < kRecords; ++k) {
    Resolve(store, Text(tag, k));
    if (k % 5 == 0) {
      const std::string other = tag + "-list" + std::to_string(k);
      Resolve(store, {.texts = {other}});
      Resolve(store, {.text = tag + std::to_string(k), .texts = {other}});
    }
  }
  for (int n = 0; n < 4; ++n) store.evict_oldest();
  EXPECT_TRUE(StoreInvariantsHold(store));
  EXPECT_GT(store.id_map().size(), store.record_count());  // aliases are held
  return store;
}

// What a store holds, in containers of the test's own.
struct Contents {
  std::map<uint32_t, std::string> records;
  std::map<uint32_t, uint32_t> id_map;
  std::vector<uint32_t> age_list;
  bool operator==(const Contents&) const = default;
};

Contents ContentsOf(const EntityStore& store) {
  Contents contents;
  for (const auto& [id, record] : store.records()) contents.records[id] = Describe(*record.entity);
  contents.id_map.insert(store.id_map().begin(), store.id_map().end());
  contents.age_list.assign(store.age_list().begin(), store.age_list().end());
  return contents;
}

// Uses `store` (built by BusyStore(tag)) in every way that takes or gives
// back nodes, checking its answers as it goes.
void Exercise(EntityStore& store, const std::string& tag) {
  ASSERT_TRUE(StoreInvariantsHold(store));
  // Known records match, by their own values and through an alias.
  const uint32_t count = store.record_count();
  const uint32_t id = Resolve(store, Text(tag, kRecords - 1));
  EXPECT_EQ(store.record_count(), count);
  EXPECT_EQ(store.age_list().back(), id);
  for (const auto& [alias, record] : store.id_map()) {
    if (alias == record) continue;
    uint32_t asked = alias;
    ConcreteEntity entity;
    ASSERT_TRUE(LockedLookup(store, asked, entity));
    EXPECT_EQ(asked, record);
  }
  // Evicting releases nodes; new records take them and then new slabs.
  for (int n = 0; n < 30; ++n) ASSERT_NE(store.evict_oldest(), 0u);
  const uint32_t before = store.record_count();
  for (uint32_t k = 0; k < 2 * kRecords; ++k) Resolve(store, Text(tag + "-new", k));
  EXPECT_EQ(store.record_count(), before + 2 * kRecords);
  ASSERT_TRUE(StoreInvariantsHold(store));
  // A resolution that merges two of the new records.
  const uint32_t kept = Resolve(store, {.text = tag + "-new0", .texts = {tag + "-tail"}});
  Resolve(store, {.texts = {tag + "-tail"}});
  EXPECT_EQ(Resolve(store, Text(tag + "-new", 0)), kept);
  EXPECT_TRUE(StoreInvariantsHold(store));
}

enum class Move { kConstruct, kAssignToBusy, kAssignToFresh, kRegistryPutNew, kRegistryPutOver };
enum class Fate { kDestroyed, kAssignedFresh, kAssignedBusy };

struct MoveCase {
  const char* name;
  Move move;
  Fate fate;
};

const MoveCase kMoveCases[] = {
    {"ConstructThenDestroySource", Move::kConstruct, Fate::kDestroyed},
    {"ConstructThenAssignSourceFresh", Move::kConstruct, Fate::kAssignedFresh},
    {"ConstructThenAssignSourceBusy", Move::kConstruct, Fate::kAssignedBusy},
    {"AssignToBusyThenDestroySource", Move::kAssignToBusy, Fate::kDestroyed},
    {"AssignToBusyThenAssignSourceBusy", Move::kAssignToBusy, Fate::kAssignedBusy},
    {"AssignToFreshThenAssignSourceFresh", Move::kAssignToFresh, Fate::kAssignedFresh},
    {"RegistryNewEntryThenDestroySource", Move::kRegistryPutNew, Fate::kDestroyed},
    {"RegistryOverStoreThenDestroySource", Move::kRegistryPutOver, Fate::kDestroyed},
    {"RegistryOverStoreThenAssignSourceBusy", Move::kRegistryPutOver, Fate::kAssignedBusy},
};

class MovedStoreTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MovedStoreTest, TargetKeepsRecordsAndWorksAfterSourceGoes) {
  const MoveCase& c = GetParam();
  std::optional<EntityStore> source(BusyStore("a"));
  const Contents expected = ContentsOf(*source);

  TypeRegistry registry;
  std::optional<EntityStore> target;
  switch (c.move) {
    case Move::kConstruct:
      target.emplace(std::move(*source));
      break;
    case Move::kAssignToBusy:
      target.emplace(BusyStore("old"));
      *target = std::move(*source);
      break;
    case Move::kAssignToFresh:
      target.emplace(false);
      *target = std::move(*source);
      break;
    case Move::kRegistryPutNew:
      registry.put(0, std::move(*source));
      break;
    case Move::kRegistryPutOver:
      registry.put(0, BusyStore("old"));
      registry.put(0, std::move(*source));
      break;
  }
  EntityStore* moved_to = target ? &*target : registry.find(0);
  ASSERT_NE(moved_to, nullptr);
  EXPECT_NE(moved_to->mutex(), nullptr);

  switch (c.fate) {
    case Fate::kDestroyed:
      source.reset();
      break;
    case Fate::kAssignedFresh:
      *source = MakeStore();
      break;
    case Fate::kAssignedBusy:
      *source = BusyStore("b");
      break;
  }
  // The store assigned to is a working store of its own.
  if (source) {
    Resolve(*source, Text("b", 500));
    EXPECT_TRUE(StoreInvariantsHold(*source));
  }

  EXPECT_TRUE(ContentsOf(*moved_to) == expected);
  Exercise(*moved_to, "a");
  if (source && c.fate == Fate::kAssignedBusy) Exercise(*source, "b");
  // The target outlives the source's new contents, and the other way round.
  source.reset();
  Resolve(*moved_to, Text("a", 999));
  EXPECT_TRUE(StoreInvariantsHold(*moved_to));
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedStoreTest, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A registry entry replaced again and again: each replacement destroys the
// store it held while the new one keeps working.
TEST(MovedStoreTest, RegistryEntryReplacedRepeatedly) {
  TypeRegistry registry;
  for (const char* tag : {"p", "q", "r"}) {
    EntityStore store = BusyStore(tag);
    const Contents expected = ContentsOf(store);
    registry.put(0, std::move(store));
    EntityStore* held = registry.find(0);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(ContentsOf(*held) == expected) << tag;
    Exercise(*held, tag);
  }
  EXPECT_EQ(registry.size(), 1u);
}

// The steps that build store `s` of several: step k of every store runs
// before step k + 1 of any, so that their nodes are taken in alternation.
void BuildStep(EntityStore& store, const std::string& tag, uint32_t k, size_t s) {
  Resolve(store, {.has_number = true, .number = k});
  Resolve(store, Text(tag, k));
  if (k % 3 == s) store.evict_oldest();
  if (k % 7 == s)
    Resolve(store, {.has_number = true, .number = k, .text = tag + std::to_string(k)});
}

// Stores alive together, built in alternation, hold exactly what each would
// hold built alone; destroying one leaves the others whole and working.
TEST(NodePoolTest, StoresAliveTogetherKeepTheirRecordsApart) {
  const std::vector<std::string> tags = {"x", "y", "z"};
  std::vector<Contents> alone;
  for (size_t s = 0; s < tags.size(); ++s) {
    EntityStore store = MakeStore();
    for (uint32_t k = 0; k < kRecords; ++k) BuildStep(store, tags[s], k, s);
    alone.push_back(ContentsOf(store));
  }

  std::vector<std::optional<EntityStore>> stores;
  for (size_t s = 0; s < tags.size(); ++s) stores.emplace_back(MakeStore());
  for (uint32_t k = 0; k < kRecords; ++k) {
    for (size_t s = 0; s < tags.size(); ++s) BuildStep(*stores[s], tags[s], k, s);
  }
  for (size_t s = 0; s < tags.size(); ++s) {
    ASSERT_TRUE(StoreInvariantsHold(*stores[s])) << tags[s];
    EXPECT_TRUE(ContentsOf(*stores[s]) == alone[s]) << tags[s];
  }
  // The stores do differ, so the comparison above tells them apart.
  EXPECT_FALSE(alone[0] == alone[1]);

  stores[1].reset();
  for (size_t s : {0u, 2u}) {
    EXPECT_TRUE(ContentsOf(*stores[s]) == alone[s]) << tags[s];
    for (int n = 0; n < 20; ++n) stores[s]->evict_oldest();
    for (uint32_t k = kRecords; k < 2 * kRecords; ++k) BuildStep(*stores[s], tags[s], k, s);
    EXPECT_TRUE(StoreInvariantsHold(*stores[s])) << tags[s];
  }
}

}  // namespace
}  // namespace QuillTest
