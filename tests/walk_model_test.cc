// The store's candidate walk against a plain model of it: a seeded stream of
// entities drawn from small pools, so that long ID lists form whose records
// mostly conflict on field_1 or field_2, is resolved by the store; before each
// resolution the model walks the same lists one ID at a time, comparing every
// record in full, and predicts the adopted record, the absorbed records, in
// order, and the fields of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/store_invariants.h"
#include "support/store_locking.h"

namespace QuillTest {
namespace {

using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;
using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

// Compares a chosen subset of the fields, so that an unkeyed field_1 or
// field_2 shows on some records.
struct PartlyComparedEntity : ConcreteEntity {
  explicit PartlyComparedEntity(FieldSet set) : compared(std::move(set)) {}
  const FieldSet& get_compared_fields() const override { return compared; }
  FieldSet compared;
};

struct Outcome {
  uint32_t adopted = 0;  // 0: a new record
  std::vector<uint32_t> absorbed;
  std::string fields;  // of the result
};

std::string FieldsOf(const IEntity& entity) {
  std::string text;
  for (const auto& field : entity.fields) text += field->to_string() + " ";
  return text;
}

bool Conflicts(const IEntity& a, const IEntity& b, uint32_t last_field) {
  for (uint32_t m = 0; m <= last_field && m < a.fields.size(); ++m) {
    if (a.get_compared_fields().count(m) == 0 || b.get_compared_fields().count(m) == 0) continue;
    if (a.fields[m]->conflicts_with(*b.fields[m])) return true;
  }
  return false;
}

void TakeOver(IEntity& result, const IEntity& source, bool fill, const FieldSet* skipped) {
  for (uint32_t k = 0; k < result.fields.size(); ++k) {
    if (result.get_kept_fields().count(k) != 0 && result.fields[k]->is_set()) continue;
    if (skipped != nullptr && skipped->count(k) != 0) continue;
    if (fill) {
      result.fields[k]->fill(*source.fields[k]);
    } else {
      result.fields[k]->update(*source.fields[k]);
    }
  }
}

void CopyFields(IEntity& to, const IEntity& from) {
  for (size_t k = 0; k < to.fields.size(); ++k) to.fields[k]->assign(*from.fields[k]);
}

// The IDs filed under `hash` of field `i`, in list order, read one by one.
std::vector<uint32_t> ListOf(const EntityStore& store, uint32_t i, uint64_t hash) {
  std::vector<uint32_t> ids;
  const ZOR::Quill::IdList* list = store.field_index().at(i).find(hash);
  if (list != nullptr) list->for_each([&](uint32_t id) { ids.push_back(id); });
  return ids;
}

// The plain walk. REQUIRES: the store does not evict during the call.
Outcome Predict(const EntityStore& store, const IEntity& entity, const FieldSet& reset) {
  Outcome outcome;
  std::shared_ptr<const IEntity> adopted;
  uint32_t field = 0;
  bool matched = false;
  for (uint32_t i = 0; i < store.field_count() && !matched; ++i) {
    if (!entity.fields[i]->is_set() || entity.get_indexed_fields().count(i) == 0) continue;
    for (uint64_t hash : entity.fields[i]->get_hashes()) {
      const std::vector<uint32_t> ids = ListOf(store, i, hash);
      if (ids.empty()) continue;
      matched = true;
      field = i;
      for (uint32_t id : ids) {
        const auto record = store.records().at(id).entity;
        if (Conflicts(entity, *record, i)) continue;
        outcome.adopted = id;
        adopted = record;
        break;
      }
      break;
    }
  }
  ConcreteEntity result;
  if (adopted != nullptr) {
    CopyFields(result, *adopted);
    const ConcreteEntity blank;
    for (uint32_t k : reset) result.fields[k]->assign(*blank.fields[k]);
    TakeOver(result, entity, /*fill=*/false, nullptr);
  } else {
    CopyFields(result, entity);
  }
  for (uint32_t j = field; matched && j < store.field_count(); ++j) {
    if (!entity.fields[j]->is_set() || entity.get_indexed_fields().count(j) == 0) continue;
    for (uint64_t hash : entity.fields[j]->get_hashes()) {
      for (uint32_t id : ListOf(store, j, hash)) {
        const auto& gone = outcome.absorbed;
        if (id == outcome.adopted || std::find(gone.begin(), gone.end(), id) != gone.end()) {
          continue;
        }
        const auto held = store.records().at(id).entity;
        const IEntity& record = *held;
        if (Conflicts(result, record, store.field_count() - 1)) continue;
        TakeOver(result, record, /*fill=*/true, &reset);
        outcome.absorbed.push_back(id);
      }
    }
  }
  outcome.fields = FieldsOf(result);
  return outcome;
}

class Stream {
 public:
  // With `tuples`, the entities mostly hold triples drawn from small pools
  // (a model shared by many, parts and serial numbers) and seldom field_1 or
  // field_2, so that walks over long triple lists must tell records apart by
  // their triples.
  // With kPartial, partial reports: seldom field_1 or field_2, a list of
  // strings, triples sharing a model, and pairs of a user and one of a few
  // domains or of one of two words and a value, so that walks over long
  // lists of the pair field must tell records apart by their pairs.
  enum Shape { kMixed, kTuples, kPartial };
  explicit Stream(uint32_t seed, Shape shape = kMixed) : random_(seed), shape_(shape) {}

  std::unique_ptr<IEntity> next() {
    if (shape_ == kTuples) return next_tuple();
    if (shape_ == kPartial) return next_partial();
    std::unique_ptr<ConcreteEntity> entity = std::make_unique<ConcreteEntity>();
    if (pick(6) == 0) entity = std::make_unique<PartlyComparedEntity>(PartlyCompared());
    if (pick(5) != 0) entity->field<0>().set_value(pick(300));
    if (pick(4) != 0) entity->field<1>().set_value("user" + std::to_string(pick(300)));
    if (pick(3) == 0) entity->field<2>().elements.resize(1 + pick(2));
    for (auto& element : entity->field<2>().elements) element.set_value(pick(3));
    if (pick(2) == 0) entity->field<4>().elements[pick(3)].set_value(Word(3));
    if (pick(2) == 0) {
      entity->field<5>().elements.resize(1);
      entity->field<5>().elements[0].elements[0].set_value(std::string("ip"));
      if (pick(2) == 0) entity->field<5>().elements[0].elements[1].set_value(Word(60));
    }
    return entity;
  }

  FieldSet reset() {
    if (pick(5) != 0) return {};
    return {pick(2), pick(6)};
  }

 private:
  std::unique_ptr<IEntity> next_tuple() {
    std::unique_ptr<ConcreteEntity> entity = std::make_unique<ConcreteEntity>();
    if (pick(8) == 0) entity = std::make_unique<PartlyComparedEntity>(PartlyCompared());
    if (pick(6) == 0) entity->field<0>().set_value(pick(300));
    if (pick(8) == 0) entity->field<1>().set_value("user" + std::to_string(pick(300)));
    auto& triple = entity->field<4>().elements;
    if (pick(3) != 0) triple[0].set_value("serial" + std::to_string(pick(40)));
    if (pick(2) == 0) triple[1].set_value("part" + std::to_string(pick(4)));
    if (pick(6) != 0) triple[2].set_value("model" + std::to_string(pick(3)));
    if (pick(10) == 0) entity->field<3>().elements.resize(1);
    for (auto& element : entity->field<3>().elements) element.set_value(Word(4));
    return entity;
  }

  std::unique_ptr<IEntity> next_partial() {
    std::unique_ptr<ConcreteEntity> entity = std::make_unique<ConcreteEntity>();
    if (pick(8) == 0) entity = std::make_unique<PartlyComparedEntity>(PartlyCompared());
    if (pick(12) == 0) entity->field<0>().set_value(pick(300));
    if (pick(10) == 0) entity->field<1>().set_value("user" + std::to_string(pick(300)));
    if (pick(2) == 0) entity->field<3>().elements.resize(1 + pick(2));
    for (auto& element : entity->field<3>().elements) element.set_value(Word(30));
    if (pick(3) == 0) {
      auto& triple = entity->field<4>().elements;
      if (pick(3) != 0) triple[0].set_value("serial" + std::to_string(pick(200)));
      if (pick(2) == 0) triple[2].set_value("model" + std::to_string(pick(2)));
    }
    for (uint32_t n = pick(3); n > 0; --n) {
      entity->field<5>().elements.emplace_back();
      auto& pair = entity->field<5>().elements.back().elements;
      if (pick(2) == 0) {
        if (pick(8) != 0) pair[0].set_value("user" + std::to_string(pick(200)));
        if (pick(8) != 0) pair[1].set_value("domain" + std::to_string(pick(3)));
      } else {
        pair[0].set_value(std::string(pick(2) == 0 ? "ip" : "mac"));
        if (pick(6) != 0) pair[1].set_value(Word(40));
      }
    }
    return entity;
  }

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  std::string Word(uint32_t n) { return "w" + std::to_string(pick(n)); }
  FieldSet PartlyCompared() {
    FieldSet set{0, 1, 2, 3, 4, 5};
    set.erase(pick(2));
    return set;
  }

  std::mt19937 random_;
  Shape shape_;
};

uint32_t StepCount() {
  const char* text = std::getenv("QUILL_WALK_MODEL_STEPS");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : 3000;
}

// Resolves the stream of `seed` and checks every resolution against the
// plain walk.
void RunAgainstPlainWalk(uint32_t seed, Stream::Shape shape, const char* label) {
  EntityStore store = MakeStore();  // 65,535 IDs: the stream never fills it
  Stream stream(seed, shape);
  // Records filed directly, as a load would, share field_1 values that
  // resolution would have merged: long field_1 lists whose records differ in
  // field_2, which a walk deciding on field_1 must not compare.
  for (uint32_t id = 1; id <= 200; ++id) {
    store.store_record(MakeEntity({.has_number = true,
                                   .number = id % 5,
                                   .text = "user" + std::to_string(id),
                                   .triple = {"w0"}}),
                       id);
  }
  const uint32_t steps = StepCount();
  uint32_t failures = 0;
  uint32_t absorptions = 0;
  uint32_t adoptions = 0;
  for (uint32_t step = 0; step < steps; ++step) {
    const std::unique_ptr<IEntity> entity = stream.next();
    const FieldSet reset = stream.reset();
    const Outcome expected = Predict(store, *entity, reset);
    const std::vector<uint32_t> before = [&] {
      std::vector<uint32_t> ids;
      for (const auto& [id, record] : store.records()) ids.push_back(id);
      return ids;
    }();
    uint32_t id = 0;
    if (!LockedResolve(store, *entity, id, reset)) continue;  // nothing set
    Outcome actual;
    actual.adopted = std::find(before.begin(), before.end(), id) != before.end() ? id : 0;
    for (uint32_t known : before) {
      if (store.records().count(known) == 0) actual.absorbed.push_back(known);
    }
    actual.fields = FieldsOf(*store.records().at(id).entity);
    std::vector<uint32_t> expected_gone = expected.absorbed;
    std::sort(expected_gone.begin(), expected_gone.end());
    std::sort(actual.absorbed.begin(), actual.absorbed.end());
    const bool same = actual.adopted == expected.adopted && actual.absorbed == expected_gone &&
                      actual.fields == expected.fields;
    EXPECT_TRUE(same) << "step " << step << ": adopted " << actual.adopted << " not "
                      << expected.adopted << ", result " << actual.fields << " not "
                      << expected.fields;
    failures += same ? 0 : 1;
    adoptions += expected.adopted != 0 ? 1 : 0;
    absorptions += static_cast<uint32_t>(expected.absorbed.size());
    if (step % 250 == 0) {
      ASSERT_TRUE(StoreInvariantsHold(store)) << "after step " << step;
    }
  }
  EXPECT_TRUE(StoreInvariantsHold(store));
  // The stream must exercise both halves of the walk.
  EXPECT_GT(adoptions, steps / 10);
  EXPECT_GT(absorptions, steps / 50);
  std::printf("%s: %u cases, %u failures (%u adoptions, %u absorptions)\n", label, steps, failures,
              adoptions, absorptions);
}

class WalkModelTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WalkModelTest, StoreVisitsWhatThePlainWalkVisits) {
  RunAgainstPlainWalk(GetParam(), Stream::kMixed, "walk model");
}

TEST_P(WalkModelTest, StoreVisitsWhatThePlainWalkVisitsOnSharedTriples) {
  RunAgainstPlainWalk(GetParam(), Stream::kTuples, "walk model, shared triples");
}

TEST_P(WalkModelTest, StoreVisitsWhatThePlainWalkVisitsOnPartialReports) {
  RunAgainstPlainWalk(GetParam(), Stream::kPartial, "walk model, partial reports");
}

INSTANTIATE_TEST_SUITE_P(Seeds, WalkModelTest, ::testing::Values(1u, 20261224u, 77u));

}  // namespace
}  // namespace QuillTest
