// The cost per value of folding long lists, at 10k, 40k and 160k values,
// timed side by side in one run: a fold whose cost grows with the square of
// the length shows as a cost per value that grows with the length.
//
// Each kind of fold is one benchmark. An iteration times every length in
// turn, each on fresh lists (made outside the timing), with as many repeats
// of the shorter lengths as give each length the same number of values. The
// counters are the nanoseconds per value at each length and "ratio", the
// cost per value at 160k over that at 10k. Beside each fold the same run
// times its floor, a plain copy of the incoming values (the appending any
// fold does at least), whose growth with the length is the memory's:
// "floor_ratio" is its cost per value at 160k over that at 10k.
//
//   field_3, field_4, field_6: set_values of the incoming values into a new
//     list (as a caller builds one), then update of a list holding as many
//     values with it; half the incoming values are held already.
//   merge: EntityStore::merge_entities of two entities whose field_3,
//     field_4 and field_6 hold a third of the values each, half of them
//     shared.
//   resolve: a store holding one record whose field_6 holds the values
//     resolves an entity whose field_6 holds the incoming ones (pairs of a
//     user and a host of its own, so that nothing conflicts): field_6
//     decides, the record's pairs are checked against the entity's in place,
//     and the record is adopted, updated, encoded and filed again.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "persistence/store_lock.h"
#include "quill/entities/concrete_entity.h"
#include "quill/fields/field_types.h"
#include "store/entity_store.h"

namespace {

using ZOR::Quill::EntityStore;
using ZOR::Quill::Entities::ConcreteEntity;
namespace F = ZOR::Quill::Fields;

constexpr std::array<uint32_t, 3> kLengths = {10000, 40000, 160000};

// Value i of each kind: equal i give equal values. Pairs hold a user and
// one of eight domains, so that many pairs share their second string and
// conflict with one another, as the users of one domain do.
F::PrimitiveField number(uint32_t i) {
  F::PrimitiveField field;
  field.set_value(1000003u * i + 7);
  return field;
}

F::StringField text(uint32_t i) {
  F::StringField field;
  field.set_value("02:00:5e:" + std::to_string(i) + ":aa:bb");
  return field;
}

F::PairField pair(uint32_t i) {
  F::PairField field;
  field.elements[0].set_value("user" + std::to_string(i));
  field.elements[1].set_value("DOMAIN" + std::to_string(i % 8));
  return field;
}

// Values 0..n-1, and the incoming n values: every other one of those and as
// many new ones.
template <typename E>
std::vector<E> held_values(uint32_t n, E (*make)(uint32_t)) {
  std::vector<E> values;
  values.reserve(n);
  for (uint32_t i = 0; i < n; ++i) values.push_back(make(i));
  return values;
}

template <typename E>
std::vector<E> incoming_values(uint32_t n, E (*make)(uint32_t)) {
  std::vector<E> values;
  values.reserve(n);
  for (uint32_t i = 0; i < n; ++i) values.push_back(make(i % 2 == 0 ? i : n + i));
  return values;
}

// One timed run of a fold of `n` values and of its floor: prepare(n) is not
// timed, then the functions it gives are.
struct Run {
  std::function<void()> fold;
  std::function<void()> floor;
};
using Prepare = std::function<Run(uint32_t n)>;

template <typename Values>
std::function<void()> copy_of(std::shared_ptr<Values> values) {
  return [values] {
    Values copy = *values;
    benchmark::DoNotOptimize(copy.data());
  };
}

template <typename E>
Prepare list_fold(E (*make)(uint32_t)) {
  return [make](uint32_t n) {
    auto mine = std::make_shared<F::ListField<E>>();
    mine->elements = held_values(n, make);
    auto values = std::make_shared<std::vector<E>>(incoming_values(n, make));
    return Run{[mine, values] {
                 F::ListField<E> theirs;
                 theirs.set_values(*values);
                 mine->update(theirs);
                 benchmark::DoNotOptimize(mine->elements.data());
               },
               copy_of(values)};
  };
}

// The entity holding a third of `n` values in each list, as made by `pick`.
std::unique_ptr<ConcreteEntity> entity_of(uint32_t n, bool incoming) {
  auto entity = std::make_unique<ConcreteEntity>();
  const uint32_t each = n / 3;
  auto fill = [&](auto& list, auto make) {
    list.elements = incoming ? incoming_values(each, make) : held_values(each, make);
  };
  fill(entity->field<2>(), &number);
  fill(entity->field<3>(), &text);
  fill(entity->field<5>(), &pair);
  return entity;
}

// A copy of every field of `entity`.
std::unique_ptr<ConcreteEntity> copy_of(const ConcreteEntity& entity) {
  auto copy = std::make_unique<ConcreteEntity>();
  for (size_t f = 0; f < entity.fields.size(); ++f) copy->fields[f]->assign(*entity.fields[f]);
  return copy;
}

Prepare merge() {
  return [](uint32_t n) {
    auto store = std::make_shared<EntityStore>(false);
    store->configure(ConcreteEntity());
    std::shared_ptr<ConcreteEntity> a = entity_of(n, false);
    std::shared_ptr<ConcreteEntity> b = entity_of(n, true);
    return Run{[store, a, b] {
                 if (!store->merge_entities(*a, *b)) std::abort();
               },
               [b] {
                 const std::unique_ptr<ConcreteEntity> copy = copy_of(*b);
                 benchmark::DoNotOptimize(copy.get());
               }};
  };
}

// A pair of a user and a host of its own: no two such pairs conflict.
F::PairField pair_alone(uint32_t i) {
  F::PairField field;
  field.elements[0].set_value("user" + std::to_string(i));
  field.elements[1].set_value("host" + std::to_string(i));
  return field;
}

Prepare resolve() {
  return [](uint32_t n) {
    auto store = std::make_shared<EntityStore>(false);
    store->configure(ConcreteEntity());
    ConcreteEntity held;
    held.field<5>().elements = held_values(n, &pair_alone);
    auto entity = std::make_shared<ConcreteEntity>();
    entity->field<5>().elements = incoming_values(n, &pair_alone);
    {
      uint32_t id = 0;
      const ZOR::Quill::StoreLock lock(*store);
      if (!store->get_id_for_entity(held, id, {})) std::abort();
    }
    return Run{[store, entity] {
                 uint32_t id = 0;
                 const ZOR::Quill::StoreLock lock(*store);
                 if (!store->get_id_for_entity(*entity, id, {}) || id != 1) std::abort();
               },
               [entity] {
                 const std::unique_ptr<ConcreteEntity> copy = copy_of(*entity);
                 benchmark::DoNotOptimize(copy.get());
               }};
  };
}

// Seconds and values timed at each length.
struct Timings {
  std::array<double, kLengths.size()> seconds{};
  std::array<double, kLengths.size()> values{};

  double per_value(size_t k) const { return seconds[k] / values[k]; }
  double ratio() const { return per_value(kLengths.size() - 1) / per_value(0); }
};

double timed(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fold_scaling(benchmark::State& state, const Prepare& prepare) {
  Timings folds;
  Timings floors;
  for (auto _ : state) {
    double iteration = 0;
    for (size_t k = 0; k < kLengths.size(); ++k) {
      const uint32_t n = kLengths[k];
      const uint32_t repeats = kLengths.back() / n;
      for (uint32_t r = 0; r < repeats; ++r) {
        const Run run = prepare(n);
        const double fold = timed(run.fold);
        folds.seconds[k] += fold;
        folds.values[k] += n;
        floors.seconds[k] += timed(run.floor);
        floors.values[k] += n;
        iteration += fold;
      }
    }
    state.SetIterationTime(iteration);
  }
  for (size_t k = 0; k < kLengths.size(); ++k) {
    state.counters["ns_per_value_" + std::to_string(kLengths[k] / 1000) + "k"] =
        folds.per_value(k) * 1e9;
  }
  state.counters["ratio"] = folds.ratio();
  state.counters["floor_ratio"] = floors.ratio();
}

void BM_FoldField3(benchmark::State& state) { fold_scaling(state, list_fold(&number)); }
void BM_FoldField4(benchmark::State& state) { fold_scaling(state, list_fold(&text)); }
void BM_FoldField6(benchmark::State& state) { fold_scaling(state, list_fold(&pair)); }
void BM_FoldMerge(benchmark::State& state) { fold_scaling(state, merge()); }
void BM_FoldResolve(benchmark::State& state) { fold_scaling(state, resolve()); }

BENCHMARK(BM_FoldField3)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldField4)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldField6)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldMerge)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldResolve)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
