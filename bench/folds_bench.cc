// The cost per value of folding long lists, at 10k, 40k and 160k values,
// timed side by side in one run: a fold whose cost grows with the square of
// the length shows as a cost per value that grows with the length.
//
// Each kind of fold is one benchmark, run on each shape of data. An
// iteration times every length in turn, each on fresh lists (made outside
// the timing), with as many repeats of the shorter lengths as give each
// length the same number of values. The counters are the nanoseconds per
// value at each length and "ratio", the cost per value at 160k over that at
// 10k. Beside each fold the same run times its floor, a plain copy of the
// incoming values (the appending any fold does at least), whose growth with
// the length is the memory's: "floor_ratio" is its cost per value at 160k
// over that at 10k. The list folds are timed beside a model of the best
// design too, "model_ratio" (see model_of): the memory work any fold of the
// same values does, without the fold's rules.
//
// Times are the processor time of the benchmark's thread.
//
// Shapes (the held list holds values 0..n-1, and n values come in):
//   0 half held: every other incoming value is held, the others are new.
//   1 repeats: incoming values drawn at random from 3n/2 values, so that
//     two thirds of the draws are held and many come in more than once.
//   2 without values: as 0, but every fourth incoming element holds no
//     value and, for pairs, every fourth holds one position only; an
//     eighth of the held pairs hold their first position only. The
//     incoming elements reach the fold as they are (no add rules).
//   3 all new: no incoming value is held, so the fold appends n values.
//
//   field_3, field_4, field_6: set_values of the incoming values into a new
//     list (as a caller builds one; shape 2 assigns them), then update of a
//     list holding n values with it.
//   merge: EntityStore::merge_entities of two entities whose field_3,
//     field_4 and field_6 hold a third of the values each, the first the
//     held ones and the second the incoming ones.
//   resolve: a store holding one record whose field_6 holds the values
//     resolves an entity whose field_6 holds the incoming ones (pairs of a
//     user and a host of its own, so that nothing conflicts): field_6
//     decides, the record's pairs are checked against the entity's in place,
//     and the record is adopted, updated, encoded and filed again. (For
//     shape 3 the entity's first pair is the record's first.)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

enum Shape : int64_t { kHalfHeld, kRepeats, kWithoutValues, kAllNew, kShapes };

// An element like `element` that holds less: nothing at all for `none`,
// else (pairs only) only its first or only its second position.
template <typename E>
E thinned(E element, bool none, bool keep_first) {
  if constexpr (E::kMaxHashes == 1) {
    static_cast<void>(keep_first);
    return none ? E() : element;
  } else {
    if (none) return E();
    element.elements[keep_first ? 1 : 0] = {};
    return element;
  }
}

// Values 0..n-1 (for shape 2, an eighth of the pairs with their first
// position only), and the incoming n values of `shape`.
template <typename E>
std::vector<E> held_values(uint32_t n, E (*make)(uint32_t), Shape shape = kHalfHeld) {
  std::vector<E> values;
  values.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const bool thin = shape == kWithoutValues && E::kMaxHashes > 1 && i % 8 == 3;
    values.push_back(thin ? thinned(make(i), false, true) : make(i));
  }
  return values;
}

template <typename E>
std::vector<E> incoming_values(uint32_t n, E (*make)(uint32_t), Shape shape = kHalfHeld) {
  std::vector<E> values;
  values.reserve(n);
  uint64_t draw = 0x9E3779B97F4A7C15ull;
  for (uint32_t i = 0; i < n; ++i) {
    switch (shape) {
      case kRepeats:
        draw = draw * 6364136223846793005ull + 1442695040888963407ull;
        values.push_back(make(static_cast<uint32_t>((draw >> 33) % (uint64_t{n} * 3 / 2))));
        break;
      case kAllNew:
        values.push_back(make(n + i));
        break;
      case kWithoutValues:
        if (i % 4 == 1) {
          values.push_back(thinned(make(n + i), true, false));
          break;
        }
        if (i % 4 == 3 && E::kMaxHashes > 1) {
          values.push_back(thinned(make(i % 8 == 3 ? i : n + i), false, i % 8 == 3));
          break;
        }
        [[fallthrough]];
      default:
        values.push_back(make(i % 2 == 0 ? i : n + i));
    }
  }
  return values;
}

// One timed run of a fold of `n` values and of its floor: prepare(n) is not
// timed, then the functions it gives are.
struct Run {
  std::function<void()> fold;
  std::function<void()> floor;
  std::function<void()> model;  // may be empty
};
using Prepare = std::function<Run(uint32_t n)>;

template <typename Values>
std::function<void()> copy_of(std::shared_ptr<Values> values) {
  return [values] {
    Values copy = *values;
    benchmark::DoNotOptimize(copy.data());
  };
}

// The model of a fold of `values` into `list`, a floor for the best design:
// the values of both hashed once, in order; the list's indexed in an
// open-addressed table by the hash of their hashes; then each incoming value
// looked up (its slot loading a few values ahead), and either the value it
// matches updated with it, or it appended and indexed. It keeps no rules of
// the fold's (conflicts, order of matches, absorption), so it does only the
// memory work of the values and one table.
template <typename E>
std::function<void()> model_of(std::shared_ptr<std::vector<E>> list,
                               std::shared_ptr<const std::vector<E>> values) {
  return [list, values] {
    using Hashes = F::InlineHashes<E::kMaxHashes>;
    namespace I = F::internal;
    std::vector<E>& held = *list;
    std::vector<uint64_t> wanted;
    wanted.reserve(values->size());
    for (const E& value : *values) wanted.push_back(I::hash_of(value.inline_hashes()));
    I::HashSlots slots(held.size() + values->size());
    std::vector<Hashes> known;
    known.reserve(held.size() + values->size());
    for (uint32_t i = 0; i < held.size(); ++i) {
      known.push_back(held[i].inline_hashes());
      slots.insert(I::hash_of(known.back()), i);
    }
    constexpr size_t kAhead = 8;
    for (size_t k = 0; k < values->size(); ++k) {
      if (k + kAhead < wanted.size()) slots.prefetch(wanted[k + kAhead]);
      const E& value = (*values)[k];
      const Hashes hashes = value.inline_hashes();
      const uint32_t match = slots.find(wanted[k], [&](uint32_t i) { return known[i] == hashes; });
      if (match == I::kNoIndex) {
        slots.insert(wanted[k], static_cast<uint32_t>(held.size()));
        held.push_back(value);
        known.push_back(hashes);
      } else {
        held[match].update(value);
      }
    }
    benchmark::DoNotOptimize(held.data());
  };
}

template <typename E>
Prepare list_fold(E (*make)(uint32_t), Shape shape) {
  return [make, shape](uint32_t n) {
    auto mine = std::make_shared<F::ListField<E>>();
    mine->elements = held_values(n, make, shape);
    auto values = std::make_shared<std::vector<E>>(incoming_values(n, make, shape));
    auto model_list = std::make_shared<std::vector<E>>(mine->elements);
    return Run{[mine, values, shape] {
                 F::ListField<E> theirs;
                 if (shape == kWithoutValues) {
                   theirs.elements = *values;
                 } else {
                   theirs.set_values(*values);
                 }
                 mine->update(theirs);
                 benchmark::DoNotOptimize(mine->elements.data());
               },
               copy_of(values), model_of<E>(model_list, values)};
  };
}

// The entity holding a third of `n` values in each list: the held ones, or
// the incoming ones of `shape`.
std::unique_ptr<ConcreteEntity> entity_of(uint32_t n, bool incoming, Shape shape) {
  auto entity = std::make_unique<ConcreteEntity>();
  const uint32_t each = n / 3;
  auto fill = [&](auto& list, auto make) {
    list.elements = incoming ? incoming_values(each, make, shape) : held_values(each, make, shape);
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

Prepare merge(Shape shape) {
  return [shape](uint32_t n) {
    auto store = std::make_shared<EntityStore>(false);
    store->configure(ConcreteEntity());
    std::shared_ptr<ConcreteEntity> a = entity_of(n, false, shape);
    std::shared_ptr<ConcreteEntity> b = entity_of(n, true, shape);
    return Run{[store, a, b] {
                 if (!store->merge_entities(*a, *b)) std::abort();
               },
               [b] {
                 const std::unique_ptr<ConcreteEntity> copy = copy_of(*b);
                 benchmark::DoNotOptimize(copy.get());
               },
               {}};
  };
}

// A pair of a user and a host of its own: no two such pairs conflict.
F::PairField pair_alone(uint32_t i) {
  F::PairField field;
  field.elements[0].set_value("user" + std::to_string(i));
  field.elements[1].set_value("host" + std::to_string(i));
  return field;
}

Prepare resolve(Shape shape) {
  return [shape](uint32_t n) {
    auto store = std::make_shared<EntityStore>(false);
    store->configure(ConcreteEntity());
    ConcreteEntity held;
    held.field<5>().elements = held_values(n, &pair_alone, shape);
    auto entity = std::make_shared<ConcreteEntity>();
    entity->field<5>().elements = incoming_values(n, &pair_alone, shape);
    // With nothing held coming in, the entity would make a record of its
    // own: its first pair is the record's first, so that it is adopted.
    if (shape == kAllNew) entity->field<5>().elements[0] = pair_alone(0);
    {
      uint32_t id = 0;
      if (!store->get_id_for_entity(held, id, {})) std::abort();
    }
    return Run{[store, entity] {
                 uint32_t id = 0;
                 if (!store->get_id_for_entity(*entity, id, {}) || id != 1) std::abort();
               },
               [entity] {
                 const std::unique_ptr<ConcreteEntity> copy = copy_of(*entity);
                 benchmark::DoNotOptimize(copy.get());
               },
               {}};
  };
}

// Seconds and values timed at each length.
struct Timings {
  std::array<double, kLengths.size()> seconds{};
  std::array<double, kLengths.size()> values{};

  double per_value(size_t k) const { return seconds[k] / values[k]; }
  double ratio() const { return per_value(kLengths.size() - 1) / per_value(0); }
};

// The processor time this thread spends in `run`, in seconds (its time in
// the kernel, such as page faults, included): on a busy machine the wall
// time of a run of a millisecond mostly measures who else was scheduled.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double timed(const std::function<void()>& run) {
  const double start = thread_seconds();
  run();
  return thread_seconds() - start;
}

void fold_scaling(benchmark::State& state, const Prepare& prepare) {
  Timings folds;
  Timings floors;
  Timings models;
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
        if (run.model) {
          models.seconds[k] += timed(run.model);
          models.values[k] += n;
        }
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
  if (models.values[0] != 0) state.counters["model_ratio"] = models.ratio();
}

Shape shape_of(const benchmark::State& state) { return static_cast<Shape>(state.range(0)); }

void BM_FoldField3(benchmark::State& state) {
  fold_scaling(state, list_fold(&number, shape_of(state)));
}
void BM_FoldField4(benchmark::State& state) {
  fold_scaling(state, list_fold(&text, shape_of(state)));
}
void BM_FoldField6(benchmark::State& state) {
  fold_scaling(state, list_fold(&pair, shape_of(state)));
}
void BM_FoldMerge(benchmark::State& state) { fold_scaling(state, merge(shape_of(state))); }
void BM_FoldResolve(benchmark::State& state) { fold_scaling(state, resolve(shape_of(state))); }

#define FOLD_BENCHMARK(name)       \
  BENCHMARK(name)                  \
      ->ArgName("shape")           \
      ->DenseRange(0, kShapes - 1) \
      ->UseManualTime()            \
      ->Iterations(2)              \
      ->Unit(benchmark::kMillisecond)
FOLD_BENCHMARK(BM_FoldField3);
FOLD_BENCHMARK(BM_FoldField4);
FOLD_BENCHMARK(BM_FoldField6);
FOLD_BENCHMARK(BM_FoldMerge);
FOLD_BENCHMARK(BM_FoldResolve);

}  // namespace

BENCHMARK_MAIN();
