// Per-call cost of the field operations that every resolution runs:
// get_hashes, conflicts_with and update, for each field kind, with typical
// values (strings of 32 bytes, lists of 4 elements). The "allocs" counter is
// the number of heap allocations per call.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "quill/fields/field_types.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Kept out of line so that the compiler does not pair these operators with
// malloc and free across inlining.
[[gnu::noinline]] void* counted_allocate(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void counted_release(void* block) { std::free(block); }

void* operator new(size_t size) {
  if (void* block = counted_allocate(size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete(void* block, size_t) noexcept { counted_release(block); }

namespace ZOR::Quill::Fields {
namespace {

// A 32-byte string that differs from its neighbours in its first byte.
std::string text(int seed) {
  std::string value(32, 'x');
  value[0] = static_cast<char>('a' + seed);
  value[31] = static_cast<char>('A' + seed);
  return value;
}

PrimitiveField make_primitive(int seed) {
  PrimitiveField field;
  field.set_value(static_cast<uint32_t>(1000 + seed));
  return field;
}

StringField make_string(int seed) {
  StringField field;
  field.set_value(text(seed));
  return field;
}

TripleField make_triple(int seed) {
  TripleField field;
  for (int p = 0; p < 3; ++p) field.elements[p].set_value(text(seed + p));
  return field;
}

PairField make_pair(int seed) {
  PairField field;
  for (int p = 0; p < 2; ++p) field.elements[p].set_value(text(seed + p));
  return field;
}

template <typename E, typename Make>
ListField<E> make_list(Make make, int seed) {
  ListField<E> list;
  for (int i = 0; i < 4; ++i) list.elements.push_back(make(seed + 4 * i));
  return list;
}

// Builds the field of kind `Kind` from a seed; equal seeds give equal values.
struct Primitive {
  static PrimitiveField make(int seed) { return make_primitive(seed); }
};
struct String {
  static StringField make(int seed) { return make_string(seed); }
};
struct Triple {
  static TripleField make(int seed) { return make_triple(seed); }
};
struct UIntList {
  static UIntListField make(int seed) { return make_list<PrimitiveField>(make_primitive, seed); }
};
struct StringList {
  static StringListField make(int seed) { return make_list<StringField>(make_string, seed); }
};
struct PairList {
  static PairListField make(int seed) { return make_list<PairField>(make_pair, seed); }
};

void report_allocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

template <typename Kind>
void BM_GetHashes(benchmark::State& state) {
  const auto field = Kind::make(0);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(field.get_hashes());
  report_allocations(state, before);
}

// Against a field that shares nothing: every pair of values is compared.
template <typename Kind>
void BM_ConflictsWith(benchmark::State& state) {
  const auto field = Kind::make(0);
  const auto other = Kind::make(1);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(field.conflicts_with(other));
  report_allocations(state, before);
}

// With a field of the same values: for lists every incoming element matches
// one held element, so the list keeps its length from call to call.
template <typename Kind>
void BM_Update(benchmark::State& state) {
  auto field = Kind::make(0);
  const auto other = Kind::make(0);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    field.update(other);
    benchmark::ClobberMemory();
  }
  report_allocations(state, before);
}

#define QUILL_FIELD_BENCHMARKS(Kind)          \
  BENCHMARK_TEMPLATE(BM_GetHashes, Kind);     \
  BENCHMARK_TEMPLATE(BM_ConflictsWith, Kind); \
  BENCHMARK_TEMPLATE(BM_Update, Kind)

QUILL_FIELD_BENCHMARKS(Primitive);
QUILL_FIELD_BENCHMARKS(String);
QUILL_FIELD_BENCHMARKS(Triple);
QUILL_FIELD_BENCHMARKS(UIntList);
QUILL_FIELD_BENCHMARKS(StringList);
QUILL_FIELD_BENCHMARKS(PairList);

}  // namespace
}  // namespace ZOR::Quill::Fields

BENCHMARK_MAIN();
