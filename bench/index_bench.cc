// Cost of the five search index kinds at 1,000 and 100,000 keys: a
// GetLocation that finds its key, one that misses, and an insert
// (GetLocation of the new key, then InsertNewElement), averaged while an
// index is filled from empty to the key count.
//
// The index holds N keys Key(0), Key(2), ... Key(2N - 2) in slots 0..N-1;
// misses look up Key(1), Key(3), ... Key(i) spreads i over the low seven
// bits of three bytes: the hash-map index's sign-extended key hash is
// one-to-one on such keys, and refuses keys whose hash another key holds.
// max_records is Key(2N) + 1, so the direct table covers every key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "db/search_interface.h"

namespace {

using Tarn::Collections::kNone;
using Tarn::Collections::UIntSlot;
using Tarn::Collections::DB::Base::CreateSearchIndex;
using Tarn::Collections::DB::Base::UIntSearchInterface;

uint32_t Key(uint32_t i) { return (i & 0x7F) | ((i >> 7) & 0x7F) << 8 | ((i >> 14) & 0x7F) << 16; }

struct Fixture {
  std::unique_ptr<UIntSearchInterface> index;
  std::vector<UIntSlot> slots;
  std::vector<uint32_t> keys;  // the keys in insertion order (shuffled)
};

// An index of `kind` initialised for `n` records, and the n keys in a
// random order, not yet inserted.
Fixture MakeEmpty(uint32_t kind, uint32_t n) {
  Fixture f;
  f.index = CreateSearchIndex(kind);
  f.index->Init(n, Key(2 * n) + 1, 0);
  f.slots.resize(n);
  f.keys.resize(n);
  for (uint32_t i = 0; i < n; ++i) f.keys[i] = Key(2 * i);
  std::shuffle(f.keys.begin(), f.keys.end(), std::mt19937(42));
  return f;
}

// Inserts every key of `f`, the way the database adds records.
bool Fill(Fixture& f) {
  for (uint32_t slot = 0; slot < f.keys.size(); ++slot) {
    if (f.index->GetLocation(f.keys[slot], f.slots.data()) != kNone) return false;
    if (!f.index->InsertNewElement(slot)) return false;
    f.slots[slot].key = f.keys[slot];
  }
  return true;
}

std::vector<uint32_t> Probes(uint32_t n, bool hits) {
  std::vector<uint32_t> probes(n);
  for (uint32_t i = 0; i < n; ++i) probes[i] = Key(2 * i + (hits ? 0 : 1));
  std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
  return probes;
}

void Lookup(benchmark::State& state, uint32_t kind, bool hits) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Fixture f = MakeEmpty(kind, n);
  if (!Fill(f)) {
    state.SkipWithError("fill failed");
    return;
  }
  std::vector<uint32_t> probes = Probes(n, hits);
  size_t i = 0;
  for (auto _ : state) {
    uint32_t slot = f.index->GetLocation(probes[i], f.slots.data());
    benchmark::DoNotOptimize(slot);
    if (++i == probes.size()) i = 0;
  }
  f.index->Uninitialize();
}

void Insert(benchmark::State& state, uint32_t kind) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f = MakeEmpty(kind, n);
    state.ResumeTiming();
    if (!Fill(f)) {
      state.SkipWithError("fill failed");
      return;
    }
    state.PauseTiming();
    f.index->Uninitialize();
    f.index.reset();
    state.ResumeTiming();
  }
  // Seconds per insert: the fill's time over its n inserts.
  state.counters["per_insert"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Register(const char* name, uint32_t kind) {
  std::string prefix = std::string(name) + "/";
  benchmark::RegisterBenchmark((prefix + "hit").c_str(), Lookup, kind, true)
      ->Arg(1000)
      ->Arg(100000);
  benchmark::RegisterBenchmark((prefix + "miss").c_str(), Lookup, kind, false)
      ->Arg(1000)
      ->Arg(100000);
  benchmark::RegisterBenchmark((prefix + "insert").c_str(), Insert, kind)
      ->Arg(1000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register("Binary", Tarn::Collections::DatabaseFlags::SearchBinary);
  Register("Index", Tarn::Collections::DatabaseFlags::SearchIndex);
  Register("Linear", Tarn::Collections::DatabaseFlags::SearchLinear);
  Register("Rbt", Tarn::Collections::DatabaseFlags::SearchRbt);
  Register("HashMap", Tarn::Collections::DatabaseFlags::SearchHashMap);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
