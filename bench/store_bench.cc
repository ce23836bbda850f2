// Entity store costs at 1,000 and 65,535 stored records, in full stores where
// every new record evicts the least recent one: resolving new entities,
// repeats and absorbing resolutions, lookups by ID and by alias, memory per
// record, and the walk over a value that 10,000 records share.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "store/entity_store.h"
#include "tarn/buffer.h"

// ---- Counting allocator: live bytes and allocation calls of this binary ----

namespace {
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_allocations{0};
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  g_live_bytes += static_cast<int64_t>(size);
  ++g_allocations;
  return static_cast<char*>(block) + kHeader;
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  g_live_bytes -= static_cast<int64_t>(*static_cast<size_t*>(block));
  std::free(block);
}
void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }

namespace {

using ZOR::Quill::EntityStore;
using ZOR::Quill::Entities::ConcreteEntity;
using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;
namespace F = ZOR::Quill::Fields;

class SizedEntity : public ConcreteEntity {
 public:
  explicit SizedEntity(uint32_t max_ids) : max_ids_(max_ids) {}
  uint32_t get_max_ids() const override { return max_ids_; }

 private:
  uint32_t max_ids_;
};

std::unique_ptr<EntityStore> MakeStore(uint32_t max_ids) {
  auto store = std::make_unique<EntityStore>(false);
  store->configure(SizedEntity(max_ids));
  return store;
}

std::string Text(const char* prefix, uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s-%07u", prefix, n);
  return text;
}

void AddString(F::StringListField& list, std::string text) {
  F::StringField element;
  element.set_value(std::move(text));
  list.add(std::move(element));
}

// An entity with all six fields set, every value derived from `n`.
std::unique_ptr<ConcreteEntity> FullEntity(uint32_t n) {
  auto entity = std::make_unique<ConcreteEntity>();
  entity->field<0>().set_value(n);
  entity->field<1>().set_value(Text("host", n));
  for (uint32_t k : {2 * n, 2 * n + 1}) {
    F::PrimitiveField element;
    element.set_value(k);
    entity->field<2>().add(element);
  }
  AddString(entity->field<3>(), Text("user", n));
  AddString(entity->field<3>(), Text("mail", n));
  for (size_t p = 0; p < 3; ++p) entity->field<4>().elements[p].set_value(Text("path", n * 3 + p));
  F::PairField pair;
  pair.elements[0].set_value(Text("key", n));
  pair.elements[1].set_value(Text("val", n));
  entity->field<5>().add(std::move(pair));
  return entity;
}

uint32_t Resolve(EntityStore& store, const ConcreteEntity& entity) {
  static const FieldSet kNoReset;
  uint32_t id = 0;
  store.get_id_for_entity(entity, id, kNoReset);
  return id;
}

// A full store of `records` records made from FullEntity(0 .. records-1).
std::unique_ptr<EntityStore> FullStore(uint32_t records, uint32_t spare_ids = 0) {
  auto store = MakeStore(records + spare_ids);
  for (uint32_t n = 0; n < records; ++n) Resolve(*store, *FullEntity(n));
  return store;
}

// New entities are made in batches outside the timed region.
void BM_ResolveNew(benchmark::State& state) {
  constexpr size_t kBatch = 4096;
  const auto records = static_cast<uint32_t>(state.range(0));
  auto store = FullStore(records);
  uint32_t next = records;
  std::vector<std::unique_ptr<ConcreteEntity>> batch;
  size_t used = kBatch;
  for (auto _ : state) {
    if (used == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (size_t k = 0; k < kBatch; ++k) batch.push_back(FullEntity(next++));
      used = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(Resolve(*store, *batch[used++]));
  }
  state.counters["records"] = store->record_count();
}

void BM_ResolveRepeat(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  auto store = FullStore(records);
  std::vector<std::unique_ptr<ConcreteEntity>> repeats;
  for (uint32_t n = 0; n < 256; ++n) repeats.push_back(FullEntity(n * (records / 256)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Resolve(*store, *repeats[i]));
    i = (i + 1) % repeats.size();
  }
  state.counters["records"] = store->record_count();
}

// Record A holds field_1, B field_2 and C field_4 of one value set; resolving
// the full set adopts A and absorbs B and C. Only that resolution is timed.
void BM_ResolveAbsorbingTwo(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  // Each absorbed ID lives on as an alias, so the store gets room for two
  // aliases per record to hold `records` records when it is full.
  auto store = FullStore(records, 2 * records);
  uint32_t next = 10'000'000;
  for (auto _ : state) {
    const uint32_t n = next++;
    ConcreteEntity a, b, c, all;
    a.field<0>().set_value(n);
    b.field<1>().set_value(Text("host", n));
    AddString(c.field<3>(), Text("user", n));
    all.field<0>().set_value(n);
    all.field<1>().set_value(Text("host", n));
    AddString(all.field<3>(), Text("user", n));
    Resolve(*store, a);
    Resolve(*store, b);
    Resolve(*store, c);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Resolve(*store, all));
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["records"] = store->record_count();
}

// `records` records, the last kAliases of which have each absorbed a record.
constexpr uint32_t kAliases = 512;
std::unique_ptr<EntityStore> StoreWithAliases(uint32_t records, std::vector<uint32_t>& aliases) {
  auto store = FullStore(records, kAliases);
  for (uint32_t k = 0; k < kAliases; ++k) {
    const uint32_t n = records - 1 - k;
    ConcreteEntity extra, joined;
    AddString(extra.field<3>(), Text("extra", n));
    aliases.push_back(Resolve(*store, extra));
    joined.field<0>().set_value(n);
    AddString(joined.field<3>(), Text("extra", n));
    Resolve(*store, joined);
  }
  return store;
}

// Both lookups visit the same kAliases records, so that they differ only in
// the extra step through the alias.
void BM_LookupById(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> aliases;
  auto store = StoreWithAliases(records, aliases);
  std::vector<uint32_t> ids;
  for (uint32_t alias : aliases) ids.push_back(store->id_map().at(alias));
  ConcreteEntity out;
  size_t i = 0;
  for (auto _ : state) {
    uint32_t id = ids[i];
    i = (i + 1) % ids.size();
    benchmark::DoNotOptimize(store->get_entity_for_id(id, out));
  }
  state.counters["records"] = store->record_count();
}

void BM_LookupByAlias(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> aliases;
  auto store = StoreWithAliases(records, aliases);
  ConcreteEntity out;
  size_t i = 0;
  for (auto _ : state) {
    uint32_t id = aliases[i];
    i = (i + 1) % aliases.size();
    benchmark::DoNotOptimize(store->get_entity_for_id(id, out));
  }
  state.counters["records"] = store->record_count();
}

// Live bytes per stored record, against the snapshot bytes per record.
void BM_MemoryPerRecord(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  double per_record = 0;
  double snapshot_per_record = 0;
  for (auto _ : state) {
    auto store = MakeStore(records);
    const int64_t before = g_live_bytes.load();
    for (uint32_t n = 0; n < records; ++n) Resolve(*store, *FullEntity(n));
    per_record = static_cast<double>(g_live_bytes.load() - before) / records;
    Tarn::Collections::Buffer snapshot;
    snapshot.Create(1 << 20, 0x7FFFFFFF, 100, true, 0);
    store->serialize(snapshot);
    snapshot_per_record = static_cast<double>(snapshot.Length()) / records;
  }
  state.counters["bytes_per_record"] = per_record;
  state.counters["snapshot_bytes_per_record"] = snapshot_per_record;
  state.counters["ratio"] = per_record / snapshot_per_record;
}

// 10,000 records share one string in field_4 and differ in field_1; the
// store is full, so each new record evicts one of them and the shared list
// stays at 10,000. Every resolution walks the whole list.
constexpr uint32_t kHotRecords = 10'000;
std::unique_ptr<ConcreteEntity> HotEntity(uint32_t n) {
  auto entity = std::make_unique<ConcreteEntity>();
  entity->field<0>().set_value(n);
  AddString(entity->field<3>(), "shared-value");
  return entity;
}

void BM_HotValueNew(benchmark::State& state) {
  auto store = MakeStore(kHotRecords);
  for (uint32_t n = 0; n < kHotRecords; ++n) Resolve(*store, *HotEntity(n));
  uint32_t next = kHotRecords;
  int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto entity = HotEntity(next++);
    const int64_t before = g_allocations.load();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Resolve(*store, *entity));
    allocations += g_allocations.load() - before;
  }
  state.counters["candidates"] = 2.0 * kHotRecords;  // the decision walk and the absorption walk
  state.counters["allocs_per_resolution"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_HotValueRepeat(benchmark::State& state) {
  auto store = MakeStore(kHotRecords);
  for (uint32_t n = 0; n < kHotRecords; ++n) Resolve(*store, *HotEntity(n));
  std::vector<std::unique_ptr<ConcreteEntity>> repeats;
  for (uint32_t n = 0; n < 64; ++n) repeats.push_back(HotEntity(n * 150));
  size_t i = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load();
    benchmark::DoNotOptimize(Resolve(*store, *repeats[i]));
    allocations += g_allocations.load() - before;
    i = (i + 1) % repeats.size();
  }
  state.counters["candidates"] = kHotRecords;  // the absorption walk
  state.counters["allocs_per_resolution"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ResolveNew)->Arg(1000)->Arg(65535);
BENCHMARK(BM_ResolveRepeat)->Arg(1000)->Arg(65535);
BENCHMARK(BM_ResolveAbsorbingTwo)->Arg(1000)->Arg(65535)->UseManualTime();
BENCHMARK(BM_LookupById)->Arg(1000)->Arg(65535);
BENCHMARK(BM_LookupByAlias)->Arg(1000)->Arg(65535);
BENCHMARK(BM_MemoryPerRecord)->Arg(1000)->Arg(65535)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotValueNew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HotValueRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
