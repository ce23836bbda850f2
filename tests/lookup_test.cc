// Lookup by ID (directly and through aliases), the record count, and the
// merge of two callers' entities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"

namespace QuillTest {
namespace {

using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

Values Num(uint32_t n) { return Values{.has_number = true, .number = n}; }

// Records: 1 = {1, "b"} with alias 2; 3 = {3}.
EntityStore MergedStore() {
  EntityStore store = MakeStore();
  uint32_t id = 0;
  for (const Values& values : {Num(1), Values{.text = "b"},
                               Values{.has_number = true, .number = 1, .text = "b"}, Num(3)}) {
    EXPECT_TRUE(LockedResolve(store, *MakeEntity(values), id, {}));
  }
  return store;
}

struct LookupCase {
  const char* name;
  uint32_t id;
  bool found;
  uint32_t id_after;
  std::string entity_after;
};

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

// Description of the entity that FillsEntityAndRewritesId prepares before each lookup. A failed
// lookup must leave exactly this text; a successful one must leave none of its values.
const char kStale[] = "aliases[7] 9 \"old\" [4] [] {, , } []";

TEST_P(LookupTest, FillsEntityAndRewritesId) {
  const LookupCase& c = GetParam();
  EntityStore store = MergedStore();
  const std::vector<uint32_t> age_before(store.age_list().begin(), store.age_list().end());
  auto entity =
      MakeEntity({.aliases = {7}, .has_number = true, .number = 9, .text = "old", .numbers = {4}});
  ASSERT_EQ(Describe(*entity), kStale);
  uint32_t id = c.id;
  LogCapture log;
  EXPECT_EQ(LockedLookup(store, id, *entity), c.found);
  EXPECT_EQ(id, c.id_after);
  EXPECT_EQ(Describe(*entity), c.entity_after);
  EXPECT_EQ(log.levels(), c.found ? std::vector<uint32_t>{} : std::vector<uint32_t>{5});
  // Lookup does not make a record more recent.
  EXPECT_EQ(std::vector<uint32_t>(store.age_list().begin(), store.age_list().end()), age_before);
}

// IDs 1 to 3 are taken, 2 as an alias, so 4 is the first ID with no record behind it. Only the
// alias case changes the ID: 2 goes in and 1 comes out, with the same entity as for ID 1.
INSTANTIATE_TEST_SUITE_P(
    Ids, LookupTest,
    ::testing::Values(
        LookupCase{"OwnId", 1, true, 1, "aliases[2] 1 \"b\" [] [] {, , } []"},
        LookupCase{"AliasGivesSurvivor", 2, true, 1, "aliases[2] 1 \"b\" [] [] {, , } []"},
        LookupCase{"RecordWithoutAliases", 3, true, 3, "aliases[] 3  [] [] {, , } []"},
        LookupCase{"Zero", 0, false, 0, kStale}, LookupCase{"NeverHandedOut", 4, false, 4, kStale}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LookupByIdTest, MisfitEntityIsRefused) {
  struct OtherType : ConcreteEntity {
    uint32_t get_type() const override { return 1; }
  };
  EntityStore store = MergedStore();
  OtherType entity;
  uint32_t id = 2;
  LogCapture log;
  EXPECT_FALSE(LockedLookup(store, id, entity));
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(log.levels(), std::vector<uint32_t>{5});
}

TEST(LookupByIdTest, EvictedAliasIsUnknownAndEvictedIdNamesNewRecord) {
  struct SmallEntity : ConcreteEntity {
    uint32_t get_max_ids() const override { return 3; }
  };
  EntityStore store(false);
  ASSERT_TRUE(store.configure(SmallEntity()));
  uint32_t id = 0;
  for (const Values& values : {Num(1), Values{.text = "b"},
                               Values{.has_number = true, .number = 1, .text = "b"}, Num(3)}) {
    ASSERT_TRUE(LockedResolve(store, *MakeEntity(values), id, {}));
  }
  // Counting finds 1, 2, 3 in use: record 1 is evicted and its ID reused.
  ASSERT_TRUE(LockedResolve(store, *MakeEntity(Num(8)), id, {}));
  ASSERT_EQ(id, 1u);
  ConcreteEntity entity;
  uint32_t alias = 2;
  EXPECT_FALSE(LockedLookup(store, alias, entity));
  uint32_t reused = 1;
  ASSERT_TRUE(LockedLookup(store, reused, entity));
  EXPECT_EQ(Describe(entity), "aliases[] 8  [] [] {, , } []");
  EXPECT_TRUE(StoreInvariantsHold(store));
}

TEST(RecordCountTest, CountsRecordsNotAliases) {
  EntityStore store = MakeStore();
  EXPECT_EQ(LockedCount(store), 0u);
  uint32_t id = 0;
  for (const Values& values :
       {Num(1), Values{.text = "b"}, Values{.numbers = {3}},
        Values{.has_number = true, .number = 1, .text = "b", .numbers = {3}}, Num(4), Num(5)}) {
    ASSERT_TRUE(LockedResolve(store, *MakeEntity(values), id, {}));
  }
  EXPECT_EQ(store.records().at(1).entity->aliases, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(LockedCount(store), 3u);
}

struct MergeCase {
  const char* name;
  Values a;
  Values b;
  std::string a_after;
};

class MergeEntitiesTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeEntitiesTest, UpdatesAllButKeptSetFields) {
  const MergeCase& c = GetParam();
  const EntityStore store = MakeStore();
  auto a = MakeEntity(c.a);
  auto b = MakeEntity(c.b);
  const std::string b_before = Describe(*b);
  EXPECT_TRUE(store.merge_entities(*a, *b));
  EXPECT_EQ(Describe(*a), c.a_after);
  EXPECT_EQ(Describe(*b), b_before);
}

// The first case shows the rules side by side: number 1 is kept since a has one, text "a" is
// replaced by "b", the lists join to "x", "y", and a's alias 4 stays without gaining 5. In the
// second, a has no number and takes 2. A field unset in b leaves a's value alone.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MergeEntitiesTest,
    ::testing::Values(
        MergeCase{"KeptFieldWithValueStays",
                  {.aliases = {4}, .has_number = true, .number = 1, .text = "a", .texts = {"x"}},
                  {.aliases = {5}, .has_number = true, .number = 2, .text = "b", .texts = {"y"}},
                  "aliases[4] 1 \"b\" [] [\"x\", \"y\"] {, , } []"},
        MergeCase{"UnsetKeptFieldIsTaken",
                  {.text = "a"},
                  {.has_number = true, .number = 2, .triple = {"", "q"}},
                  "aliases[] 2 \"a\" [] [] {, \"q\", } []"},
        MergeCase{"UnsetSourceChangesNothing",
                  {.has_number = true, .number = 1, .text = "a"},
                  {},
                  "aliases[] 1 \"a\" [] [] {, , } []"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeEntitiesTest, MisfitEitherSideIsRefusedAndTargetUnchanged) {
  struct OtherVersion : ConcreteEntity {
    uint32_t get_version() const override { return 9; }
  };
  const EntityStore store = MakeStore();
  auto fit = MakeEntity({.text = "a"});
  OtherVersion misfit;
  // Gives the misfit a text that differs from the other side's "a", so a merge in either direction
  // would show.
  misfit.field<1>().set_value(std::string("b"));
  LogCapture log;
  EXPECT_FALSE(store.merge_entities(*fit, misfit));
  EXPECT_EQ(Describe(*fit), "aliases[]  \"a\" [] [] {, , } []");
  EXPECT_FALSE(store.merge_entities(misfit, *fit));
  EXPECT_EQ(misfit.field<1>().get_value(), "b");
  EXPECT_EQ(log.levels(), (std::vector<uint32_t>{5, 5}));
}

}  // namespace
}  // namespace QuillTest
