// Identity resolution: which ID a caller gets, which records are adopted and
// absorbed, the order of the resulting alias list, and fields_to_reset.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "tarn/buffer.h"

namespace QuillTest {
namespace {

using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;

struct Step {
  Values entity;
  FieldSet reset;
  uint32_t expected_id;  // 0: resolution fails with ID 0
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::map<uint32_t, std::string> records;  // ID -> Describe of its entity, the whole store
};

Values Num(uint32_t n) { return Values{.has_number = true, .number = n}; }

std::vector<Scenario> ResolutionScenarios() {
  return {
      {"NewEntitiesCountUpFromOne",
       {{Num(5), {}, 1}, {Num(6), {}, 2}},
       {{1, "aliases[] 5  [] [] {, , } []"}, {2, "aliases[] 6  [] [] {, , } []"}}},
      {"RepeatGivesSameIdAndUpdates",
       {{Num(5), {}, 1}, {{.has_number = true, .number = 5, .text = "s"}, {}, 1}},
       {{1, "aliases[] 5 \"s\" [] [] {, , } []"}}},
      {"SearchDecidesOnLowestFieldAndAbsorbsTheOther",
       {{Num(5), {}, 1},
        {{.text = "s"}, {}, 2},
        {{.has_number = true, .number = 5, .text = "s"}, {}, 1}},
       {{1, "aliases[2] 5 \"s\" [] [] {, , } []"}}},
      {"ConflictWithinSearchedFieldsMakesNewRecord",
       {{{.has_number = true, .number = 5, .text = "s"}, {}, 1},
        {{.has_number = true, .number = 6, .text = "s"}, {}, 2}},
       {{1, "aliases[] 5 \"s\" [] [] {, , } []"}, {2, "aliases[] 6 \"s\" [] [] {, , } []"}}},
      // A conflict beyond the deciding field does not stop the adoption.
      {"SearchComparesOnlyUpToDecidingField",
       {{{.has_number = true, .number = 1, .text = "a"}, {}, 1},
        {{.has_number = true, .number = 1, .text = "b"}, {}, 1}},
       {{1, "aliases[] 1 \"b\" [] [] {, , } []"}}},
      {"AllCandidatesConflictNewRecordStillAbsorbs",
       {{{.has_number = true, .number = 5, .text = "s"}, {}, 1},
        {{.texts = {"x"}}, {}, 2},
        {{.has_number = true, .number = 6, .text = "s", .texts = {"x"}}, {}, 3}},
       {{1, "aliases[] 5 \"s\" [] [] {, , } []"}, {3, "aliases[2] 6 \"s\" [] [\"x\"] {, , } []"}}},
      {"LeastRecentlyStoredCandidateWins",
       {{{.has_number = true, .number = 1, .text = "s"}, {}, 1},
        {{.has_number = true, .number = 2, .text = "s"}, {}, 2},
        {{.text = "s"}, {}, 1},
        {{.text = "s"}, {}, 2}},
       {{1, "aliases[] 1 \"s\" [] [] {, , } []"}, {2, "aliases[] 2 \"s\" [] [] {, , } []"}}},
      {"AbsorptionTestsAgainstCombinedResult",
       {{{.text = "s"}, {}, 1},
        {{.has_number = true, .number = 7, .texts = {"x"}}, {}, 2},
        {{.has_number = true, .number = 8, .texts = {"x"}}, {}, 3},
        {{.text = "s", .texts = {"x"}}, {}, 1}},
       {{1, "aliases[2] 7 \"s\" [] [\"x\"] {, , } []"}, {3, "aliases[] 8  [] [\"x\"] {, , } []"}}},
      {"AliasOrderAdoptedIncomingThenEachAbsorbedAliasesAndId",
       {{Num(1), {}, 1},
        {{.text = "b"}, {}, 2},
        {{.has_number = true, .number = 1, .text = "b"}, {}, 1},
        {{.numbers = {7}}, {}, 3},
        {{.texts = {"d"}}, {}, 4},
        {{.numbers = {7}, .texts = {"d"}}, {}, 3},
        {{.triple = {"e"}}, {}, 5},
        {{.aliases = {9}, .has_number = true, .number = 1, .numbers = {7}, .triple = {"e"}},
         {},
         1}},
       {{1, "aliases[2,9,4,3,5] 1 \"b\" [7] [\"d\"] {\"e\", , } []"}}},
      {"UpdateFoldsListsAbsorbFillsOnlyMissing",
       {{{.has_number = true, .number = 1, .texts = {"a", "b"}}, {}, 1},
        {{.triple = {"", "q"}, .pairs = {{"p", "r"}}}, {}, 2},
        {{.has_number = true, .number = 1, .texts = {"c"}, .triple = {"t", "q"}}, {}, 1}},
       {{1, "aliases[2] 1  [] [\"a\", \"b\", \"c\"] {\"t\", \"q\", } [{\"p\", \"r\"}]"}}},
      {"ResetFieldKeepsOnlyIncomingValue",
       {{{.has_number = true, .number = 1, .texts = {"a", "b"}}, {}, 1},
        {{.has_number = true, .number = 1, .texts = {"c"}}, {3}, 1}},
       {{1, "aliases[] 1  [] [\"c\"] {, , } []"}}},
      {"ResetFieldWithIncomingUnsetLeavesNothing",
       {{{.has_number = true, .number = 1, .texts = {"a"}}, {}, 1}, {Num(1), {3, 99}, 1}},
       {{1, "aliases[] 1  [] [] {, , } []"}}},
      {"ResetAppliesToAbsorbedRecords",
       {{Num(1), {}, 1},
        {{.text = "b", .texts = {"x"}}, {}, 2},
        {{.has_number = true, .number = 1, .text = "b"}, {3}, 1}},
       {{1, "aliases[2] 1 \"b\" [] [] {, , } []"}}},
      {"NoSetIndexedFieldFailsWithZeroAndChangesNothing",
       {{Num(1), {}, 1}, {{.aliases = {4}}, {}, 0}},
       {{1, "aliases[] 1  [] [] {, , } []"}}},
      {"SetButUnheldFieldsMakeNewRecord",
       {{Num(1), {}, 1}, {{.text = "z", .pairs = {{"p", ""}}}, {}, 2}},
       {{1, "aliases[] 1  [] [] {, , } []"}, {2, "aliases[]  \"z\" [] [] {, , } [{\"p\", }]"}}},
      // Aliases an incoming entity may not bring: 0, above max_ids, a live
      // record's ID, another record's alias, the chosen ID, repeats.
      {"IncomingAliasesAreRewritten",
       {{Num(1), {}, 1},
        {Num(2), {}, 2},
        {{.text = "c"}, {}, 3},
        {{.has_number = true, .number = 2, .text = "c"}, {}, 2},
        {{.aliases = {0, 65536, 2, 3, 1, 9, 9, 5}, .has_number = true, .number = 1}, {}, 1}},
       {{1, "aliases[9,5] 1  [] [] {, , } []"}, {2, "aliases[3] 2 \"c\" [] [] {, , } []"}}},
      {"IncomingAliasOfAbsorbedRecordIsKept",
       {{Num(1), {}, 1},
        {{.text = "b"}, {}, 2},
        {{.texts = {"c"}}, {}, 3},
        {{.text = "b", .texts = {"c"}}, {}, 2},
        {{.texts = {"c"}}, {}, 2},
        {{.aliases = {3}, .has_number = true, .number = 1, .text = "b"}, {}, 1}},
       {{1, "aliases[3,2] 1 \"b\" [] [\"c\"] {, , } []"}}},
      // A repeat updates the record with the values it already holds: pairs
      // that share a position without conflicting fold into one.
      {"RepeatFoldsPairsThatAgreeFirst",
       {{{.has_number = true, .number = 7, .pairs = {{"a", "b"}, {"a", "c"}}}, {}, 1},
        {{.has_number = true, .number = 7, .pairs = {{"a", "b"}, {"a", "c"}}}, {}, 1}},
       {{1, "aliases[] 7  [] [] {, , } [{\"a\", \"c\"}]"}}},
      {"RepeatKeepsPairsThatConflict",
       {{{.has_number = true, .number = 7, .pairs = {{"a", "b"}, {"x", "b"}}}, {}, 1},
        {{.has_number = true, .number = 7, .pairs = {{"a", "b"}, {"x", "b"}}}, {}, 1}},
       {{1, "aliases[] 7  [] [] {, , } [{\"a\", \"b\"}, {\"x\", \"b\"}]"}}},
      // A repeat that changes nothing still stores the record again: it moves
      // behind the other record on the shared list, which then wins.
      {"UnchangedRepeatMovesToBackOfSharedList",
       {{{.has_number = true, .number = 1, .texts = {"t"}}, {}, 1},
        {{.has_number = true, .number = 2, .texts = {"t"}}, {}, 2},
        {{.has_number = true, .number = 1, .texts = {"t"}}, {}, 1},
        {{.texts = {"t"}}, {}, 2}},
       {{1, "aliases[] 1  [] [\"t\"] {, , } []"}, {2, "aliases[] 2  [] [\"t\"] {, , } []"}}},
  };
}

class ResolutionScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ResolutionScenarioTest, GivesExpectedIdsAndRecords) {
  const Scenario& scenario = GetParam();
  EntityStore store = MakeStore();
  for (size_t s = 0; s < scenario.steps.size(); ++s) {
    const Step& step = scenario.steps[s];
    auto entity = MakeEntity(step.entity);
    const std::string before = Describe(*entity);
    uint32_t id = 12345;
    EXPECT_EQ(LockedResolve(store, *entity, id, step.reset), step.expected_id != 0) << "step " << s;
    EXPECT_EQ(id, step.expected_id) << "step " << s;
    EXPECT_EQ(Describe(*entity), before) << "the incoming entity changed at step " << s;
    ASSERT_TRUE(StoreInvariantsHold(store)) << "after step " << s;
  }
  std::map<uint32_t, std::string> records;
  for (const auto& [id, record] : store.records()) records[id] = Describe(*record.entity);
  EXPECT_EQ(records, scenario.records);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ResolutionScenarioTest,
                         ::testing::ValuesIn(ResolutionScenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResolutionTest, RepeatMovesRecordToBackOfAgeList) {
  EntityStore store = MakeStore();
  uint32_t id = 0;
  for (uint32_t n : {1u, 2u, 1u}) ASSERT_TRUE(LockedResolve(store, *MakeEntity(Num(n)), id, {}));
  EXPECT_EQ(std::vector<uint32_t>(store.age_list().begin(), store.age_list().end()),
            (std::vector<uint32_t>{2, 1}));
}

TEST(ResolutionTest, MisfitEntityIsRefusedAndIdUntouched) {
  struct OtherVersion : ConcreteEntity {
    uint32_t get_version() const override { return 2; }
  };
  struct FewerFields : ConcreteEntity {
    FewerFields() { fields.pop_back(); }
  };
  EntityStore store = MakeStore();
  OtherVersion version;
  version.field<0>().set_value(1);
  FewerFields fewer;
  fewer.field<0>().set_value(1);
  for (const ZOR::Comm::Interfaces::IQuill::IEntity* entity :
       std::initializer_list<const ZOR::Comm::Interfaces::IQuill::IEntity*>{&version, &fewer}) {
    uint32_t id = 77;
    EXPECT_FALSE(LockedResolve(store, *entity, id, {}));
    EXPECT_EQ(id, 77u);
  }
  EXPECT_EQ(store.record_count(), 0u);
}

// A field outside either entity's compared set never conflicts; the kept
// field of the adopted record keeps its value.
TEST(ResolutionTest, FieldsOutsideComparedSetDoNotConflict) {
  struct LooseEntity : ConcreteEntity {
    const FieldSet& get_compared_fields() const override { return compared; }
    FieldSet compared{1, 2, 3, 4, 5};
  };
  EntityStore store = MakeStore();
  uint32_t id = 0;
  ASSERT_TRUE(
      LockedResolve(store, *MakeEntity({.has_number = true, .number = 1, .text = "s"}), id, {}));
  LooseEntity loose;
  loose.field<0>().set_value(2);
  loose.field<1>().set_value(std::string("s"));
  ASSERT_TRUE(LockedResolve(store, loose, id, {}));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(store.record_count(), 1u);
  EXPECT_EQ(Describe(*store.records().at(1).entity), "aliases[] 1 \"s\" [] [] {, , } []");
  EXPECT_TRUE(StoreInvariantsHold(store));
}

// Fetching a record and resolving it again must not grow its alias list.
TEST(ResolutionTest, ResubmittedRecordKeepsItsAliasesOnce) {
  EntityStore store = MakeStore();
  uint32_t id = 0;
  ASSERT_TRUE(LockedResolve(store, *MakeEntity(Num(1)), id, {}));
  ASSERT_TRUE(LockedResolve(store, *MakeEntity({.text = "b"}), id, {}));
  ASSERT_TRUE(
      LockedResolve(store, *MakeEntity({.has_number = true, .number = 1, .text = "b"}), id, {}));
  for (int round = 0; round < 4; ++round) {
    ConcreteEntity fetched;
    uint32_t lookup = 2;
    ASSERT_TRUE(LockedLookup(store, lookup, fetched));
    ASSERT_EQ(lookup, 1u);
    ASSERT_TRUE(LockedResolve(store, fetched, id, {}));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(store.records().at(1).entity->aliases, (std::vector<uint32_t>{2}));
  }
  EXPECT_TRUE(StoreInvariantsHold(store));
}

// The snapshot bytes of `store`.
std::string SnapshotBytes(const EntityStore& store) {
  Tarn::Collections::Buffer out(true);
  EXPECT_TRUE(out.Create(1024, 0xFFFFFFFFu, 100, true, 1));
  EXPECT_TRUE(LockedSerialize(store, out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// A record whose lists hold elements without a value, fetched and resolved
// again as it comes back, changes no byte of the store, however often: the
// elements without a value match those already there. Lists long enough to
// be looked up by hash are among the cases.
TEST(ResolutionTest, ResolvingAFetchedRecordAgainChangesNoByte) {
  using ZOR::Quill::Fields::PairField;
  auto pair = [](const char* first, const char* second) {
    PairField element;
    if (*first != '\0') element.elements[0].set_value(std::string(first));
    if (*second != '\0') element.elements[1].set_value(std::string(second));
    return element;
  };
  struct Case {
    const char* name;
    std::function<void(ConcreteEntity&)> fill;
  };
  const Case cases[] = {
      {"numbers",
       [](ConcreteEntity& e) {
         e.field<2>().elements.resize(3);
         e.field<2>().elements[1].set_value(5u);
       }},
      {"strings and pairs",
       [&](ConcreteEntity& e) {
         e.field<0>().set_value(1u);
         e.field<3>().elements.resize(2);
         e.field<3>().elements[1].set_value(std::string("a"));
         e.field<5>().elements = {pair("", ""), pair("a", "b"), pair("", "")};
       }},
      {"only elements without a value, beside a number",
       [&](ConcreteEntity& e) {
         e.field<0>().set_value(1u);
         e.field<2>().elements.resize(2);
         e.field<5>().elements = {pair("", "")};
       }},
      {"long lists",
       [&](ConcreteEntity& e) {
         for (uint32_t i = 0; i < 200; ++i) {
           e.field<2>().elements.emplace_back();
           if (i % 7 != 0) e.field<2>().elements.back().set_value(i);
           e.field<3>().elements.emplace_back();
           if (i % 5 != 0) e.field<3>().elements.back().set_value("t" + std::to_string(i));
           const std::string user = "u" + std::to_string(i);
           const std::string host = "h" + std::to_string(i);
           e.field<5>().elements.push_back(i % 9 == 0 ? pair("", "")
                                                      : pair(user.c_str(), host.c_str()));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntityStore store = MakeStore();
    ConcreteEntity first;
    c.fill(first);
    uint32_t id = 0;
    ASSERT_TRUE(LockedResolve(store, first, id, {}));
    ASSERT_EQ(id, 1u);
    const std::string written = SnapshotBytes(store);
    for (int round = 0; round < 3; ++round) {
      ConcreteEntity fetched;
      uint32_t lookup = 1;
      ASSERT_TRUE(LockedLookup(store, lookup, fetched));
      ASSERT_TRUE(LockedResolve(store, fetched, id, {}));
      EXPECT_EQ(id, 1u);
      ASSERT_EQ(SnapshotBytes(store), written) << "round " << round;
    }
    EXPECT_TRUE(StoreInvariantsHold(store));
  }
}

struct RandomSequenceCase {
  const char* name;
  uint32_t list_length;  // the most elements of each list field
  uint32_t pool;         // the values each number and string is drawn from
};

class RandomSequenceTest : public ::testing::TestWithParam<RandomSequenceCase> {};

// Random resolutions and lookups over small value pools in a small store, so
// that matches, absorption, eviction and wrapping all happen often; lists
// grow to the case's length, past the widths of the store's masks.
TEST_P(RandomSequenceTest, KeepsInvariants) {
  struct SmallEntity : ConcreteEntity {
    uint32_t get_max_ids() const override { return 12; }
  };
  EntityStore store(false);
  ASSERT_TRUE(store.configure(SmallEntity()));
  std::mt19937 random(20261222);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint32_t pool = GetParam().pool;
  std::vector<std::string> strings;
  for (uint32_t k = 0; k < pool; ++k) strings.push_back(std::string(1, static_cast<char>('a' + k)));
  // Up to the case's length of draws from the pool, one list's values.
  auto some = [&](auto draw) {
    std::vector<decltype(draw())> values(1 + pick(GetParam().list_length));
    for (auto& value : values) value = draw();
    return values;
  };
  auto number = [&] { return pick(pool + 1); };
  auto text = [&] { return strings[pick(pool)]; };
  for (int step = 0; step < 4000; ++step) {
    if (pick(4) == 0) {
      uint32_t id = pick(16);
      const uint32_t requested = id;
      ConcreteEntity fetched;
      const bool found = LockedLookup(store, id, fetched);
      ASSERT_EQ(found, store.id_map().count(requested) != 0) << "step " << step;
      if (found) {
        ASSERT_EQ(id, store.id_map().at(requested));
      }
      if (found && pick(2) == 0) {  // resubmit what was fetched, perhaps changed
        if (pick(2) == 0) fetched.field<1>().set_value(text());
        uint32_t again = 0;
        ASSERT_TRUE(LockedResolve(store, fetched, again, {}));
      }
    } else {
      Values values;
      if (pick(2)) values = Num(number());
      if (pick(3) == 0) values.text = text();
      if (pick(3) == 0) values.numbers = some(number);
      if (pick(3) == 0) values.texts = some(text);
      if (pick(4) == 0) values.triple = {text(), text()};
      if (pick(4) == 0) {
        for (const std::string& key : some(text)) values.pairs.push_back({key, text()});
      }
      if (pick(5) == 0) values.aliases = {pick(16), pick(16)};
      FieldSet reset;
      if (pick(4) == 0) reset = {pick(6)};
      auto entity = MakeEntity(values);
      uint32_t id = 0;
      const bool qualifies = entity->field<0>().is_set() || entity->field<1>().is_set() ||
                             entity->field<2>().is_set() || entity->field<3>().is_set() ||
                             entity->field<4>().is_set() || entity->field<5>().is_set();
      ASSERT_EQ(LockedResolve(store, *entity, id, reset), qualifies) << "step " << step;
      if (qualifies) {
        ASSERT_EQ(store.records().count(id), 1u) << "step " << step;
      } else {
        ASSERT_EQ(id, 0u);
      }
    }
    ASSERT_TRUE(StoreInvariantsHold(store)) << "after step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, RandomSequenceTest,
                         ::testing::Values(RandomSequenceCase{"ShortListsOfFiveValues", 2, 5},
                                           RandomSequenceCase{"ListsLongerThanAMaskOfFortyValues",
                                                              70, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long list of triples that share their model, "T14", at position 2. An
// entity that holds the model and a serial number of its own (position 0)
// conflicts with every record on the list through its serial, which the
// walk may learn from the records' digests alone once it knows that every
// record on the list holds the model. Here record 5 is filed again without
// the model, directly: its entry stays on the model's list, so the list no
// longer proves that, and the walk has to read record 5, which it adopts.
constexpr uint32_t kModelRecords = 30;

EntityStore ModelStore() {
  EntityStore store = MakeStore();
  for (uint32_t id = 1; id <= kModelRecords; ++id) {
    const std::string n = std::to_string(id);
    store.store_record(MakeEntity({.has_number = true,
                                   .number = id,
                                   .text = "host" + n,
                                   .triple = {"serial" + n, "part" + n, "T14"}}),
                       id);
  }
  return store;
}

uint32_t ResolveModel(EntityStore& store, const std::string& serial) {
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.triple = {serial, "", "T14"}}), id, {}));
  return id;
}

struct RefiledCase {
  const char* name;
  bool walked_before;  // a walk over the model's list came before the refiling
};

class RefiledModelTest : public ::testing::TestWithParam<RefiledCase> {};

TEST_P(RefiledModelTest, AListWhoseRecordsNoLongerShareTheModelIsRead) {
  EntityStore store = ModelStore();
  if (GetParam().walked_before) {
    EXPECT_EQ(ResolveModel(store, "serial-new"), kModelRecords + 1);  // each conflicts
    EXPECT_EQ(ResolveModel(store, "serial-new"), kModelRecords + 1);  // the one just made
  }
  store.store_record(
      MakeEntity({.has_number = true, .number = 5, .text = "host5", .triple = {"", "", "Other"}}),
      5);
  EXPECT_EQ(ResolveModel(store, "serial-other"), 5u);
  ConcreteEntity adopted;
  uint32_t id = 5;
  ASSERT_TRUE(LockedLookup(store, id, adopted));
  EXPECT_EQ(adopted.field<4>().to_string(), "{\"serial-other\", , \"T14\"}");
}

INSTANTIATE_TEST_SUITE_P(Orders, RefiledModelTest,
                         ::testing::Values(RefiledCase{"RefiledBeforeAnyWalk", false},
                                           RefiledCase{"RefiledAfterAWalk", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that files more hashes of one field than a 32-bit mask has bits
// (here 33 numbers in field_3) is filed, found and filed again like any
// other; the sanitizers catch a shift past the mask's width.
TEST(ResolutionTest, ListOfMoreThan32ValuesResolvesAndRepeats) {
  EntityStore store = MakeStore();
  Values many;
  for (uint32_t n = 1; n <= 33; ++n) many.numbers.push_back(n);
  uint32_t id = 0;
  ASSERT_TRUE(LockedResolve(store, *MakeEntity(many), id, {}));
  uint32_t again = 0;
  ASSERT_TRUE(LockedResolve(store, *MakeEntity(many), again, {}));
  EXPECT_EQ(again, id);
}

}  // namespace

}  // namespace QuillTest
