// The insight interface, driven through Init as a host would: find and
// explain change nothing and foretell what resolve then does, the outcome's
// absorbed and released IDs agree with lookups made afterwards, and explain's
// verdicts follow every conflict rule of the fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "module/quill_module.h"
#include "persistence/store_lock.h"
#include "quill/insight.h"
#include "quill/module_interface.h"
#include "support/module_host.h"
#include "support/store_invariants.h"
#include "tarn/buffer.h"

namespace QuillTest {
namespace {

using ZOR::Comm::Interfaces::IQuill;
using ZOR::Comm::Interfaces::IQuillInsight;
using Insight = IQuillInsight;
using FieldSet = IQuill::FieldSet;

// The module's entity class in a store of 2,000 IDs.
class SmallEntity : public ConcreteEntity {
 public:
  // Both capacities of FindThenResolveTest use this number: as the limit on IDs for one, and for
  // the other as the record count at which the byte limit is drawn in.
  static constexpr uint32_t kIds = 2000;
  uint32_t get_max_ids() const override { return kIds; }
};

// Each test gets a module of its own. The fixture owns `module_`; `service_` and `insight_` are
// interfaces queried from it, so they must not be used once TearDown has deleted it.
class InsightTest : public ::testing::Test {
 protected:
  // The order matters: the data folder exists before the module starts, and the stores are there
  // only after the start, so Store() may be called only from then on.
  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    module_ = ::Init(nullptr);
    ASSERT_NE(module_, nullptr);
    ASSERT_TRUE(module_->initialize(&services_, &context_));
    ASSERT_TRUE(module_->start());
    service_ = static_cast<IQuill*>(module_->query_interface(IQuill::kInterfaceNumber));
    insight_ = static_cast<Insight*>(module_->query_interface(Insight::kInterfaceNumber));
    ASSERT_NE(insight_, nullptr);
  }
  // GoogleTest calls this even when SetUp stopped at a failed assertion; `module_` may then still
  // be null, which delete accepts. The module goes before Uninit.
  void TearDown() override {
    delete module_;
    ::Uninit();
  }

  // Looks the store up on each call, so it finds the new one after UseSmallStore. Take it afresh
  // rather than keep a reference across that call.
  EntityStore& Store() { return *Quill().service.registry.find(ConcreteEntity::kType); }
  ZOR::Module::Quill& Quill() { return *static_cast<ZOR::Module::Quill*>(module_); }

  // Replaces the module's store with an empty one of 2,000 IDs.
  void UseSmallStore() {
    EntityStore store(false);
    ASSERT_TRUE(store.configure(SmallEntity()));
    Quill().service.registry.put(ConcreteEntity::kType, std::move(store));
  }

  // The serialised store as bytes, so that one string comparison shows whether a call changed
  // anything that is saved.
  std::string Snapshot() {
    Tarn::Collections::Buffer out(true);
    if (!out.Create(1024, 0xFFFFFFFFu, 100, true, 1) || !Store().serialize(out)) return "<none>";
    // The length is passed because the bytes may contain zeros, at which a plain C string would
    // end.
    return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
  }

  // Goes through the plain IQuill operation, so it does change the store; tests use it to lay down
  // records before they ask the insight interface.
  uint32_t Resolve(const Values& values) {
    uint32_t id = 0;
    EXPECT_TRUE(service_->get_id_for_entity(*MakeEntity(values), id, {}));
    return id;
  }

  // The ID a lookup of `id` rewrites it to, or 0 when the lookup fails.
  uint32_t Lookup(uint32_t id) {
    // The lookup rewrites its by-reference argument, here this function's own copy. If 2 was
    // absorbed by 1, Lookup(2) gives 1, while the caller's variable keeps 2.
    ConcreteEntity entity;
    return service_->get_entity_for_id(id, entity) ? id : 0;
  }

  DataFolder folder_{"quill_insight_"};
  BareHostServices services_;
  int context_ = 0;
  ZOR::Module::Interface* module_ = nullptr;
  IQuill* service_ = nullptr;
  Insight* insight_ = nullptr;
};

// Flattens an outcome so that a single comparison covers its lists and their order, and a failure
// prints both sides legibly. ID 1 matched, with record 2 absorbed through field 1 at position 0,
// gives "id 1 matched absorbed 2 by 1:0".
std::string Text(const Insight::Outcome& outcome) {
  std::string text = "id " + std::to_string(outcome.id) +
                     (outcome.kind == Insight::Kind::kCreated ? " created" : " matched");
  for (const Insight::Absorption& absorbed : outcome.absorbed) {
    text += " absorbed " + std::to_string(absorbed.id) + " by";
    for (const Insight::Value& tie : absorbed.ties) {
      text += " " + std::to_string(tie.field) + ":" + std::to_string(tie.position);
    }
  }
  for (uint32_t id : outcome.evicted) text += " evicted " + std::to_string(id);
  for (uint32_t id : outcome.released) text += " released " + std::to_string(id);
  return text;
}

// Seeded lines over small pools of values, so that records match, conflict,
// absorb one another and, in a store of 2,000, are evicted.
Values SeededLine(std::mt19937& random) {
  // Gives 0 to n - 1. The standard fixes the output of mt19937 but not that of its distributions,
  // so taking the remainder keeps the lines the same with every standard library. Adding, dropping
  // or reordering a draw changes all later lines.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  Values values;
  if (pick(2) == 0) {
    values.has_number = true;
    values.number = 1 + pick(3000);
  }
  if (pick(5) < 2) values.text = "t" + std::to_string(pick(2500));
  // Three lines in ten carry a list, and half of those a second value, which may repeat the first.
  if (pick(10) < 3) {
    values.texts.push_back("l" + std::to_string(pick(4000)));
    if (pick(2) == 0) values.texts.push_back("l" + std::to_string(pick(4000)));
  }
  // Each position is left empty one time in three, so tuples overlap in part: some agree at one
  // position and differ at, or lack, another.
  if (pick(10) < 3) {
    for (int p = 0; p < 3; ++p)
      values.triple.push_back(pick(3) == 0 ? "" : std::to_string(pick(1500)));
  }
  if (pick(5) == 0)
    values.pairs.push_back({"a" + std::to_string(pick(800)), "b" + std::to_string(pick(800))});
  // An entity without values is refused, so such a line gets a number. The check looks at the
  // vectors, not their contents: a triple of three empty strings counts as present.
  if (!values.has_number && values.text.empty() && values.texts.empty() && values.triple.empty() &&
      values.pairs.empty()) {
    values.has_number = true;
    values.number = 1 + pick(3000);
  }
  return values;
}

// kIds fills a store configured for 2,000 IDs; kBytes keeps the module's usual store and lowers
// its byte limit once it holds 2,000 records.
enum class Capacity { kIds, kBytes };

class FindThenResolveTest : public InsightTest, public ::testing::WithParamInterface<Capacity> {};

// Each line is found, then resolved: the two agree, find leaves the
// snapshot as it was, resolve gives the ID get_id_for_entity gives a twin
// store, and every absorbed, evicted and released ID looks up as the
// outcome says. The store fills at 2,000 records, by IDs or by bytes.
TEST_P(FindThenResolveTest, FindForetellsResolveInAStoreThatEvicts) {
  if (GetParam() == Capacity::kIds) UseSmallStore();
  // The twin takes the same lines through the plain operation. It must have the same configuration
  // and limits as the module's store at every line, or the IDs drift apart.
  EntityStore twin(false);
  if (GetParam() == Capacity::kIds) {
    ASSERT_TRUE(twin.configure(SmallEntity()));
  } else {
    ASSERT_TRUE(twin.configure(ConcreteEntity()));
  }
  std::mt19937 random(2027);
  uint32_t created = 0, matched = 0, absorbed = 0, evicted = 0, released = 0;
  for (int line = 0; line < 10000; ++line) {
    // At 2,000 records the limit drops to the size the store has now, so further growth has to
    // evict. Both stores are limited before the same line. Should the size fall while the count is
    // again 2,000, the limit follows it down.
    if (GetParam() == Capacity::kBytes && Store().record_count() == SmallEntity::kIds &&
        Store().byte_limit() > Store().snapshot_size()) {
      Store().set_byte_limit(Store().snapshot_size());
      twin.set_byte_limit(twin.snapshot_size());
    }
    const auto entity = MakeEntity(SeededLine(random));
    const bool check_snapshot = line % 7 == 0;
    const std::string before = check_snapshot ? Snapshot() : "";
    Insight::Outcome found;
    uint32_t found_id = 0;
    // Find has to come first: resolve changes the store, and a find after it would see the entity
    // already recorded.
    const bool found_ok = insight_->find(*entity, found_id, {}, found);
    if (check_snapshot) {
      ASSERT_EQ(Snapshot(), before) << "find changed the store, line " << line;
    }

    Insight::Outcome outcome;
    uint32_t id = 0;
    ASSERT_EQ(insight_->resolve(*entity, id, {}, outcome), found_ok) << "line " << line;
    ASSERT_EQ(id, found_id) << "line " << line;
    ASSERT_EQ(Text(outcome), Text(found)) << "line " << line;
    uint32_t twin_id = 0;
    {
      // The service locks its store itself; the twin is called directly, so the test takes the
      // lock.
      const ZOR::Quill::StoreLock lock(twin);
      EXPECT_EQ(twin.get_id_for_entity(*entity, twin_id, {}), found_ok);
    }
    ASSERT_EQ(twin_id, id) << "line " << line;

    ASSERT_EQ(Lookup(id), id);
    for (const Insight::Absorption& a : outcome.absorbed) ASSERT_EQ(Lookup(a.id), id) << line;
    for (uint32_t e : outcome.evicted) {
      // An ID listed as evicted may be the very one this call returned. It then names a live
      // record, which the lookup of `id` above has already checked.
      if (e != id) {
        ASSERT_EQ(Lookup(e), 0u) << "evicted " << e << ", line " << line;
      }
    }
    for (uint32_t r : outcome.released)
      ASSERT_EQ(Lookup(r), 0u) << "released " << r << ", line " << line;
    created += outcome.kind == Insight::Kind::kCreated;
    matched += outcome.kind == Insight::Kind::kMatched;
    absorbed += static_cast<uint32_t>(outcome.absorbed.size());
    evicted += static_cast<uint32_t>(outcome.evicted.size());
    released += static_cast<uint32_t>(outcome.released.size());
  }
  EXPECT_TRUE(StoreInvariantsHold(Store()));
  // The lines reach every outcome.
  EXPECT_GT(created, 1000u);
  // These floors keep the test from passing emptily: the loops over absorbed, evicted and released
  // IDs check nothing when the lists are empty.
  EXPECT_GT(matched, 1000u);
  EXPECT_GT(absorbed, 100u);
  EXPECT_GT(evicted, 1000u);
  EXPECT_GT(released, 10u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, FindThenResolveTest,
                         ::testing::Values(Capacity::kIds, Capacity::kBytes));

// One visit the table expects: in walk `walk`, the first visit.
struct ExplainCase {
  const char* name;
  std::vector<Values> stored;  // resolved in turn, IDs 1, 2, ...
  Values incoming;
  Insight::Reason reason;
  uint32_t chosen;  // the record's ID; a new one is the next
  Insight::Verdict verdict;
  // Fields count from 0: the number is 0, the text 1, the triple 4 and the pairs 5.
  uint32_t field;     // of the decision's first visit, for a conflict
  // Counts within the incoming entity's field. In "a pair conflicts" the stored {a, b} clashes
  // with {z, b}, the second incoming pair, so it is 1.
  uint32_t position;  // likewise
  std::vector<uint32_t> absorbed;
};

// In most rows a shared value makes a stored record a candidate, and another field or position
// then decides. {p, q, r} and {P, q, ""} meet at q, but position 0 differs first, so a new record
// 2 results; {p, x} and {p, y} agree at position 0, and the later difference no longer counts.
const ExplainCase kExplainCases[] = {
    {"numbers differ",
     {{.has_number = true, .number = 5, .text = "s"}},
     {.has_number = true, .number = 6, .text = "s"},
     Insight::Reason::kAllConflict,
     2,
     Insight::Verdict::kConflict,
     0,
     0,
     {}},
    {"strings differ",
     {{.text = "a", .texts = {"x"}}},
     {.text = "b", .texts = {"x"}},
     Insight::Reason::kAllConflict,
     2,
     Insight::Verdict::kConflict,
     1,
     0,
     {}},
    {"lists never conflict",
     {{.texts = {"x", "y"}}},
     {.texts = {"x", "z"}},
     Insight::Reason::kMatch,
     1,
     Insight::Verdict::kMatch,
     0,
     0,
     {}},
    {"tuple differs before its agreement",
     {{.triple = {"p", "q", "r"}}},
     {.triple = {"P", "q", ""}},
     Insight::Reason::kAllConflict,
     2,
     Insight::Verdict::kConflict,
     4,
     0,
     {}},
    {"tuple agrees at its first position",
     {{.triple = {"p", "x", ""}}},
     {.triple = {"p", "y", ""}},
     Insight::Reason::kMatch,
     1,
     Insight::Verdict::kMatch,
     0,
     0,
     {}},
    {"a pair conflicts",
     {{.pairs = {{"a", "b"}}}},
     {.pairs = {{"c", "d"}, {"z", "b"}}},
     Insight::Reason::kAllConflict,
     2,
     Insight::Verdict::kConflict,
     5,
     1,
     {}},
    {"absorbs through a later field",
     {{.has_number = true, .number = 5}, {.text = "s"}},
     {.has_number = true, .number = 5, .text = "s"},
     Insight::Reason::kMatch,
     1,
     Insight::Verdict::kMatch,
     0,
     0,
     {2}},
    {"matches through an absorbed record's value",
     {{.has_number = true, .number = 5},
      {.text = "s"},
      {.has_number = true, .number = 5, .text = "s"}},
     {.text = "s"},
     Insight::Reason::kMatch,
     1,
     Insight::Verdict::kMatch,
     0,
     0,
     {}},
    {"no value held",
     {{.text = "s"}},
     {.text = "t"},
     Insight::Reason::kNoList,
     2,
     Insight::Verdict::kMatch,
     0,
     0,
     {}},
};

class ExplainTableTest : public InsightTest, public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(ExplainTableTest, VerdictsAgreeWithTheDecision) {
  const ExplainCase& c = GetParam();
  for (const Values& values : c.stored) Resolve(values);
  const std::string before = Snapshot();
  const auto entity = MakeEntity(c.incoming);
  Insight::Outcome outcome;
  Insight::Trace trace;
  uint32_t id = 0;
  ASSERT_TRUE(insight_->explain(*entity, id, {}, outcome, trace));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(trace.reason, c.reason);
  EXPECT_EQ(id, c.chosen);
  EXPECT_EQ(trace.chosen, c.chosen);
  std::vector<uint32_t> absorbed;
  for (const Insight::Absorption& a : outcome.absorbed) absorbed.push_back(a.id);
  EXPECT_EQ(absorbed, c.absorbed);
  // No stored record holds any of the values, so there is nothing to walk for a decision, and the
  // row's verdict, field and position go unused.
  if (c.reason == Insight::Reason::kNoList) {
    EXPECT_EQ(outcome.kind, Insight::Kind::kCreated);
    for (const Insight::Walk& walk : trace.walks) EXPECT_NE(walk.stage, Insight::Stage::kDecision);
  } else {
    ASSERT_FALSE(trace.walks.empty());
    const Insight::Walk& decision = trace.walks.front();
    EXPECT_EQ(decision.stage, Insight::Stage::kDecision);
    ASSERT_FALSE(decision.visits.empty());
    EXPECT_EQ(decision.visits[0].verdict, c.verdict);
    if (c.verdict == Insight::Verdict::kConflict) {
      EXPECT_EQ(decision.visits[0].field, c.field);
      EXPECT_EQ(decision.visits[0].position, c.position);
    }
    // A walk refers to its value by index into `trace.values`; the value whose records were walked
    // for the decision must belong to the deciding field.
    EXPECT_EQ(trace.values[decision.value].value.field, trace.deciding_field);
  }
  // Resolve does what explain said.
  Insight::Outcome resolved;
  uint32_t resolved_id = 0;
  // Explain left the store as it was, so resolve starts from the same state. Only now are the
  // absorbed IDs expected to lead to the chosen one.
  ASSERT_TRUE(insight_->resolve(*entity, resolved_id, {}, resolved));
  EXPECT_EQ(resolved_id, id);
  EXPECT_EQ(Text(resolved), Text(outcome));
  for (uint32_t a : c.absorbed) EXPECT_EQ(Lookup(a), id);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExplainTableTest, ::testing::ValuesIn(kExplainCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p) {
                             // GoogleTest does not allow spaces in parameter names, so "numbers
                             // differ" becomes "numbersdiffer"; names must still differ once
                             // stripped. The cast is needed because isalnum is undefined for
                             // negative char values.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// A hub of 300 records sharing one value: the trace keeps at most
// kTracedVisits visits a walk and counts the rest, and every candidate is
// either visited or passed over.
TEST_F(InsightTest, ExplainOfAHubIsBounded) {
  constexpr uint32_t kHub = 300;
  for (uint32_t n = 1; n <= kHub; ++n) {
    // Each record has its own number and text, so it conflicts with those before it despite the
    // shared "hub" and becomes a new one: IDs 1 to 300.
    Resolve({.has_number = true, .number = n, .text = "t" + std::to_string(n), .texts = {"hub"}});
  }
  for (const Values& incoming : {Values{.text = "new", .texts = {"hub"}},
                                 Values{.has_number = true, .number = 9999, .texts = {"hub"}}}) {
    const auto entity = MakeEntity(incoming);
    const std::string before = Snapshot();
    Insight::Outcome outcome;
    Insight::Trace trace;
    uint32_t id = 0;
    ASSERT_TRUE(insight_->explain(*entity, id, {}, outcome, trace));
    EXPECT_EQ(Snapshot(), before);
    ASSERT_FALSE(trace.walks.empty());
    for (const Insight::Walk& walk : trace.walks) {
      EXPECT_LE(walk.visits.size(), Insight::kTracedVisits);
      EXPECT_EQ(walk.visits.size(), std::min<size_t>(walk.visited, Insight::kTracedVisits));
      // The length is that of the value's full list of records, 300, not the number of visits
      // kept.
      EXPECT_EQ(trace.values[walk.value].length, kHub);
      EXPECT_EQ(walk.visited + walk.passed_over, kHub);
    }
    // The first conflicts with every record in field_2 and makes a new one;
    // the second too, in field_1.
    EXPECT_EQ(trace.reason, Insight::Reason::kAllConflict);
    // 301 for both entities, since explaining the first adds no record.
    EXPECT_EQ(id, kHub + 1);
    for (const Insight::Walk& walk : trace.walks) {
      for (const Insight::Visit& visit : walk.visits) {
        EXPECT_EQ(visit.verdict, Insight::Verdict::kConflict);
        EXPECT_EQ(visit.field, incoming.has_number ? 0u : 1u);
      }
    }
  }
}

TEST_F(InsightTest, RefusalsAreThoseOfResolve) {
  Insight::Outcome outcome;
  Insight::Trace trace;
  // 7 is a marker that shows whether a refusal writes the ID: an entity without values sets it to
  // 0, while a stopped module refuses before touching it.
  uint32_t id = 7;
  EXPECT_FALSE(insight_->explain(*MakeEntity({}), id, {}, outcome, trace));
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(trace.reason, Insight::Reason::kNoField);
  ASSERT_TRUE(module_->stop());
  id = 7;
  EXPECT_FALSE(insight_->find(*MakeEntity({.text = "s"}), id, {}, outcome));
  EXPECT_EQ(id, 7u);
}

}  // namespace
}  // namespace QuillTest
