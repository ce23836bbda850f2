// Entity store costs, each given as a ratio of two workloads timed side by
// side in one benchmark (one batch of each per iteration, alternately):
//   - scale: 65,535 against 1,000 stored records, both full (every new record
//     evicts the least recent one), with uniformly random access: new, repeat
//     and absorbing resolutions, lookups by a random ID and by a random alias,
//     and beside repeats and lookups the floor that memory sets under them;
//     and new records in the full store against new records in a store of
//     1,000 that is not full (so that the first side evicts and the second
//     does not); and new records in a store full by bytes (each evicting for
//     room) against new records in a store full by records;
//   - hub: devices sharing one triple position and one pair key, against the
//     same devices with nothing shared;
//   - mixed pools: realistic lines with pooled values against the same lines
//     made unique (bench/mixed_lines.h);
//   - tuple hubs: records that only a triple position or a pair position
//     tells apart, sharing one value, against the same records with nothing
//     shared, and the time of one resolution against such a hub;
//   - the time of one resolution on a shared list spread across a full
//     store: candidates passed over by their scalar keys, and candidates
//     whose scalar keys prove nothing, on a list whose records all share a
//     triple position (against a list of one candidate);
//   - a repeat resolution of a six-field entity against its lower bound (its
//     11 FNV-1a hashes and 11 probes of an open-addressing table), and the
//     allocations a repeat makes;
//   - live bytes per record against snapshot bytes per record, and the walk
//     over a value that 10,000 records share.
// Larger sizes come from the environment: QUILL_BENCH_HUB_DEVICES (a second
// hub size, e.g. 65535) and QUILL_BENCH_MIXED_LINES (default 12,500).
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "full_entity.h"
#include "mixed_lines.h"
#include "partial_lines.h"
#include "quill/entities/concrete_entity.h"
#include "quill/fields/fnv1a.h"
#include "side_by_side.h"
#include "store/entity_store.h"
#include "store/large_table.h"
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

using QuillBench::AddString;
using QuillBench::FullEntity;
using QuillBench::Text;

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

// The length of the snapshot of `store`.
double SnapshotBytes(const EntityStore& store) {
  Tarn::Collections::Buffer snapshot;
  snapshot.Create(1 << 20, 0x7FFFFFFF, 100, true, 0);
  store.serialize(snapshot);
  return static_cast<double>(snapshot.Length());
}

double LiveOverSnapshotBytes(const EntityStore& store, int64_t live_bytes) {
  return static_cast<double>(live_bytes) / SnapshotBytes(store);
}

constexpr uint32_t kSmallStore = 1'000;
constexpr uint32_t kLargeStore = 65'535;
constexpr uint32_t kStoreSizes[2] = {kLargeStore, kSmallStore};  // side 0: large

// Uniformly random draws of the benchmarks, seeded.
QuillBench::Generator& random_draws() {
  static QuillBench::Generator generator(20261224);
  return generator;
}

using Batch = std::vector<std::unique_ptr<ConcreteEntity>>;

// Resolves every entity of `batch` in `store`, timed as one batch of `side`.
void TimeResolutions(QuillBench::SideBySide& timing, int side, EntityStore& store,
                     const Batch& batch) {
  timing.time(side, static_cast<int64_t>(batch.size()), [&] {
    for (const auto& entity : batch) benchmark::DoNotOptimize(Resolve(store, *entity));
  });
}

// Per iteration, for each side in turn: a batch made by make_batch(side)
// outside the timed region, then its resolutions in stores[side].
template <typename MakeBatch>
QuillBench::SideBySide ResolveSideBySide(benchmark::State& state,
                                         std::unique_ptr<EntityStore> (&stores)[2],
                                         MakeBatch make_batch) {
  QuillBench::SideBySide timing;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side)
      TimeResolutions(timing, side, *stores[side], make_batch(side));
    timing.finish_iteration(state);
  }
  return timing;
}

// An open-addressing table of 64-bit hashes, linear probing, at most half full.
class HashProbeTable {
 public:
  explicit HashProbeTable(size_t keys) {
    size_t capacity = 16;
    while (capacity < 2 * keys) capacity *= 2;
    slots_.assign(capacity, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }
  void insert(uint64_t hash) {
    for (size_t i = home(hash);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == hash) return;
      if (slots_[i] == 0) {
        slots_[i] = hash;
        return;
      }
    }
  }
  bool contains(uint64_t hash) const {
    for (size_t i = home(hash);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == hash) return true;
      if (slots_[i] == 0) return false;
    }
  }

 private:
  size_t home(uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift_; }
  // On the store's own table allocator, so that both sides get the same
  // pages.
  std::vector<uint64_t, ZOR::Quill::LargeTableAllocator<uint64_t>> slots_;
  unsigned shift_ = 0;
};

// The 11 values of a six-field entity, each hashed with FNV-1a as the fields
// hash them, and each hash probed once; the count of hashes found.
int ProbeValues(const ConcreteEntity& entity, const HashProbeTable& table) {
  using ZOR::Quill::Fields::fnv1a_64;
  using ZOR::Quill::Fields::fnv1a_64_u32;
  auto text = [](const std::string& value) { return fnv1a_64(value.data(), value.size()); };
  int found = table.contains(fnv1a_64_u32(entity.field<0>().value));
  found += table.contains(text(entity.field<1>().value));
  for (const auto& element : entity.field<2>().elements) {
    found += table.contains(fnv1a_64_u32(element.value));
  }
  for (const auto& element : entity.field<3>().elements)
    found += table.contains(text(element.value));
  for (const auto& element : entity.field<4>().elements)
    found += table.contains(text(element.value));
  for (const auto& pair : entity.field<5>().elements) {
    for (const auto& element : pair.elements) found += table.contains(text(element.value));
  }
  return found;
}

// A probe table holding the hashes of FullEntity(0 .. records-1), as a full
// store of that many records holds them.
std::unique_ptr<HashProbeTable> TableOfRecords(uint32_t records) {
  auto table = std::make_unique<HashProbeTable>(size_t{records} * 11);
  for (uint32_t n = 0; n < records; ++n) {
    const auto entity = FullEntity(n);
    for (const auto& field : entity->fields) {
      for (uint64_t hash : field->get_hashes()) table->insert(hash);
    }
  }
  return table;
}

// `count` heap blocks of a record's typical size, allocated one by one as a
// store's records are, each holding the address of the next in a random
// cycle: walking it reads one block a step in an order the processor cannot
// foresee, each read waiting for the one before.
class BlockCycle {
 public:
  explicit BlockCycle(uint32_t count) : blocks_(count) {
    for (auto& block : blocks_) block = std::make_unique<Block>();
    std::vector<uint32_t> order(count);
    for (uint32_t k = 0; k < count; ++k) order[k] = k;
    for (uint32_t k = count - 1; k > 0; --k)
      std::swap(order[k], order[random_draws().below(k + 1)]);
    for (uint32_t k = 0; k < count; ++k) {
      blocks_[order[k]]->next = blocks_[order[(k + 1) % count]].get();
    }
    at_ = blocks_[0].get();
  }
  // Takes `steps` steps along the cycle.
  void walk(uint32_t steps) {
    for (uint32_t k = 0; k < steps; ++k) at_ = at_->next;
    benchmark::DoNotOptimize(at_);
  }

 private:
  struct Block {
    Block* next = nullptr;
    char bytes[120] = {};
  };
  std::vector<std::unique_ptr<Block>> blocks_;
  Block* at_ = nullptr;
};

// `count` repeats of records drawn uniformly from a full store of side
// `side`, made outside any timed region.
Batch RepeatBatch(int side, uint32_t count) {
  Batch batch;
  for (uint32_t k = 0; k < count; ++k) {
    batch.push_back(FullEntity(random_draws().below(kStoreSizes[side])));
  }
  return batch;
}

// New entities, made outside the timed region in batches.
void BM_ScaleNew(benchmark::State& state) {
  constexpr uint32_t kBatch = 512;
  std::unique_ptr<EntityStore> stores[2] = {FullStore(kLargeStore), FullStore(kSmallStore)};
  uint32_t next = kLargeStore;
  ResolveSideBySide(state, stores, [&](int) {
    Batch batch;
    for (uint32_t k = 0; k < kBatch; ++k) batch.push_back(FullEntity(next++));
    return batch;
  }).report(state, "large", "small");
}

// New entities in a full store of 65,535 records, each evicting the least
// recent record, against new entities in a store of 1,000 records that is
// not full (made afresh outside the timed region for every batch, so that it
// never fills).
void BM_ScaleNewEvicting(benchmark::State& state) {
  constexpr uint32_t kBatch = 512;
  auto large = FullStore(kLargeStore);
  uint32_t next = kLargeStore;
  QuillBench::SideBySide timing;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      std::unique_ptr<EntityStore> small;
      if (side == 1) small = FullStore(kSmallStore, kLargeStore - kSmallStore);
      Batch batch;
      for (uint32_t k = 0; k < kBatch; ++k) batch.push_back(FullEntity(next++));
      TimeResolutions(timing, side, side == 0 ? *large : *small, batch);
    }
    timing.finish_iteration(state);
  }
  timing.report(state, "evicting", "not_full");
}

// New entities in a store full by bytes (64,535 records, its byte limit at
// its snapshot's size, so that each new record evicts the least recent ones
// for room) against new entities in a store full by records (65,535, each
// new record evicting the least recent one for its ID).
void BM_ScaleNewEvictingForRoom(benchmark::State& state) {
  constexpr uint32_t kBatch = 512;
  std::unique_ptr<EntityStore> stores[2] = {FullStore(kLargeStore - kSmallStore, kSmallStore),
                                            FullStore(kLargeStore)};
  stores[0]->set_byte_limit(stores[0]->snapshot_size());
  uint32_t next = kLargeStore;
  ResolveSideBySide(state, stores, [&](int) {
    Batch batch;
    for (uint32_t k = 0; k < kBatch; ++k) batch.push_back(FullEntity(next++));
    return batch;
  }).report(state, "for_room", "for_id");
  state.counters["records_for_room"] = stores[0]->record_count();
}

// Repeats of records drawn uniformly from the whole store.
void BM_ScaleRepeat(benchmark::State& state) {
  constexpr uint32_t kBatch = 512;
  std::unique_ptr<EntityStore> stores[2] = {FullStore(kLargeStore), FullStore(kSmallStore)};
  ResolveSideBySide(state, stores, [&](int side) {
    return RepeatBatch(side, kBatch);
  }).report(state, "large", "small");
}

// The floor that memory sets under BM_ScaleRepeat, in a run of its own so
// that its walks leave the stores' caches alone there: repeats in the small
// store; for each store size, the repeats' values hashed and probed in a table
// holding as many records' hashes (the lower bound of BM_RepeatVsLowerBound),
// and a walk over as many blocks as it has records, one dependent read a
// step (as for lookups). `floor_ratio` is the ratio a repeat in the large
// store would have if it cost the small store's repeat plus only the extra
// waits of those probes and of one such read: the lowest ratio a repeat that
// finds its record through its hashes and reads its bytes can reach on this
// machine.
void BM_ScaleRepeatFloor(benchmark::State& state) {
  constexpr uint32_t kBatch = 512;
  auto small = FullStore(kSmallStore);
  std::unique_ptr<HashProbeTable> tables[2] = {TableOfRecords(kLargeStore),
                                               TableOfRecords(kSmallStore)};
  BlockCycle cycles[2] = {BlockCycle(kStoreSizes[0]), BlockCycle(kStoreSizes[1])};
  QuillBench::SideBySide repeats, probes, reads;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const Batch batch = RepeatBatch(side, kBatch);
      if (side == 1) TimeResolutions(repeats, side, *small, batch);
      probes.time(side, kBatch, [&] {
        for (const auto& entity : batch)
          benchmark::DoNotOptimize(ProbeValues(*entity, *tables[side]));
      });
      reads.time(side, kBatch, [&] { cycles[side].walk(kBatch); });
    }
    probes.finish_iteration(state);
  }
  const double extra_wait = probes.nanoseconds_per_operation(0) -
                            probes.nanoseconds_per_operation(1) +
                            reads.nanoseconds_per_operation(0) - reads.nanoseconds_per_operation(1);
  state.counters["small_ns"] = repeats.nanoseconds_per_operation(1);
  state.counters["probe_large_ns"] = probes.nanoseconds_per_operation(0);
  state.counters["probe_small_ns"] = probes.nanoseconds_per_operation(1);
  state.counters["read_large_ns"] = reads.nanoseconds_per_operation(0);
  state.counters["read_small_ns"] = reads.nanoseconds_per_operation(1);
  state.counters["floor_ratio"] = 1 + extra_wait / repeats.nanoseconds_per_operation(1);
}

// Record A holds field_1, B field_2 and C field_4 of one value set; resolving
// the full set adopts A and absorbs B and C. Only that resolution is timed.
// Each absorbed ID lives on as an alias, so each store has room for two
// aliases per record beyond its records.
void BM_ScaleAbsorbingTwo(benchmark::State& state) {
  constexpr uint32_t kBatch = 64;
  std::unique_ptr<EntityStore> stores[2] = {FullStore(kLargeStore, 2 * kLargeStore),
                                            FullStore(kSmallStore, 2 * kSmallStore)};
  uint32_t next = 10'000'000;
  ResolveSideBySide(state, stores, [&](int side) {
    Batch joined;
    for (uint32_t k = 0; k < kBatch; ++k) {
      const uint32_t n = next++;
      ConcreteEntity a, b, c;
      a.field<0>().set_value(n);
      b.field<1>().set_value(Text("host", n));
      AddString(c.field<3>(), Text("user", n));
      Resolve(*stores[side], a);
      Resolve(*stores[side], b);
      Resolve(*stores[side], c);
      auto all = std::make_unique<ConcreteEntity>();
      all->field<0>().set_value(n);
      all->field<1>().set_value(Text("host", n));
      AddString(all->field<3>(), Text("user", n));
      joined.push_back(std::move(all));
    }
    return joined;
  }).report(state, "large", "small");
}

// A full store of `records` records, `aliases` of which, drawn uniformly,
// have each absorbed a record; `alias_ids` receives the absorbed IDs.
std::unique_ptr<EntityStore> StoreWithAliases(uint32_t records, uint32_t aliases,
                                              std::vector<uint32_t>& alias_ids) {
  auto store = FullStore(records, aliases);
  for (uint32_t k = 0; k < aliases; ++k) {
    const uint32_t n = random_draws().below(records);
    ConcreteEntity extra, joined;
    AddString(extra.field<3>(), Text("extra", k));
    const uint32_t extra_id = Resolve(*store, extra);
    joined.field<0>().set_value(n);
    AddString(joined.field<3>(), Text("extra", k));
    const uint32_t kept = Resolve(*store, joined);
    if (kept != extra_id) alias_ids.push_back(extra_id);
  }
  return store;
}

// Lookups of IDs drawn uniformly from the records (by_alias: from the
// aliases), in batches of random draws made outside the timed region.
// Beside lookups by ID, the floor that memory sets: a walk over as many
// blocks as each store has records, one dependent read a step. `floor_ratio` is the
// ratio a lookup in the large store would have if it cost the small store's
// lookup plus only the extra wait of one such read: the lowest ratio a lookup
// that reads its record's bytes at all can reach on this machine.
void ScaleLookup(benchmark::State& state, bool by_alias) {
  constexpr uint32_t kBatch = 4096;
  std::vector<uint32_t> ids[2];
  std::unique_ptr<EntityStore> stores[2];
  for (int side = 0; side < 2; ++side) {
    stores[side] = StoreWithAliases(kStoreSizes[side], kStoreSizes[side] / 8, ids[side]);
    if (!by_alias) {
      ids[side].clear();
      for (const auto& record : stores[side]->records()) ids[side].push_back(record.first);
    }
  }
  BlockCycle cycles[2] = {BlockCycle(kStoreSizes[0]), BlockCycle(kStoreSizes[1])};
  ConcreteEntity out;
  QuillBench::SideBySide timing, floor;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      std::vector<uint32_t> batch;
      for (uint32_t k = 0; k < kBatch; ++k) {
        batch.push_back(ids[side][random_draws().below(static_cast<uint32_t>(ids[side].size()))]);
      }
      timing.time(side, kBatch, [&] {
        for (uint32_t id : batch)
          benchmark::DoNotOptimize(stores[side]->get_entity_for_id(id, out));
      });
      if (!by_alias) floor.time(side, kBatch, [&] { cycles[side].walk(kBatch); });
    }
    timing.finish_iteration(state);
  }
  timing.report(state, "large", "small");
  state.counters["large_aliases"] = by_alias ? static_cast<double>(ids[0].size()) : 0;
  if (by_alias) return;
  const double extra_wait = floor.nanoseconds_per_operation(0) - floor.nanoseconds_per_operation(1);
  state.counters["read_large_ns"] = floor.nanoseconds_per_operation(0);
  state.counters["read_small_ns"] = floor.nanoseconds_per_operation(1);
  state.counters["floor_ratio"] = 1 + extra_wait / timing.nanoseconds_per_operation(1);
}

void BM_ScaleLookupById(benchmark::State& state) { ScaleLookup(state, false); }
void BM_ScaleLookupByAlias(benchmark::State& state) { ScaleLookup(state, true); }

// ---- Hub and mixed pools: whole inputs resolved one line after another ----

// Resolves every entity of `lines` into a fresh store of 65,535 IDs, timed as
// one batch of `side`.
void ResolveAll(QuillBench::SideBySide& timing, int side,
                const std::vector<QuillBench::Line>& lines) {
  Batch entities;
  entities.reserve(lines.size());
  for (const QuillBench::Line& line : lines) entities.push_back(QuillBench::to_entity(line));
  auto store = MakeStore(kLargeStore);
  TimeResolutions(timing, side, *store, entities);
}

// Per iteration: all of `first`, then all of `second`, each into a fresh store.
QuillBench::SideBySide ResolveInputsSideBySide(benchmark::State& state,
                                               const std::vector<QuillBench::Line>& first,
                                               const std::vector<QuillBench::Line>& second) {
  QuillBench::SideBySide timing;
  for (auto _ : state) {
    ResolveAll(timing, 0, first);
    ResolveAll(timing, 1, second);
    timing.finish_iteration(state);
  }
  return timing;
}

// N devices that share one triple position and one pair key, each with its
// own field_1 and field_2 (so none merge), against the same N with every
// value distinct.
void BM_Hub(benchmark::State& state) {
  const auto devices = static_cast<uint32_t>(state.range(0));
  std::vector<QuillBench::Line> hub, distinct;
  for (uint32_t n = 0; n < devices; ++n) {
    hub.push_back(QuillBench::hub_line(n, true));
    distinct.push_back(QuillBench::hub_line(n, false));
  }
  const QuillBench::SideBySide timing = ResolveInputsSideBySide(state, hub, distinct);
  timing.report(state, "hub", "distinct");
  state.counters["hub_total_s"] = timing.nanoseconds_per_operation(0) * devices / 1e9;
  state.counters["distinct_total_s"] = timing.nanoseconds_per_operation(1) * devices / 1e9;
}

uint32_t EnvironmentSize(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Pooled lines against the same lines made unique.
void BM_MixedPools(benchmark::State& state) {
  const uint32_t count = EnvironmentSize("QUILL_BENCH_MIXED_LINES", 12'500);
  const std::vector<QuillBench::Line> pooled = QuillBench::mixed_lines(count, 1, false);
  const std::vector<QuillBench::Line> unique = QuillBench::mixed_lines(count, 1, true);
  const QuillBench::SideBySide timing = ResolveInputsSideBySide(state, pooled, unique);
  timing.report(state, "pooled", "unique");
  state.counters["lines"] = count;
  state.counters["pooled_lines_per_s"] = 1e9 / timing.nanoseconds_per_operation(0);
  state.counters["unique_lines_per_s"] = 1e9 / timing.nanoseconds_per_operation(1);
}

// N records that only a tuple tells apart (bench/partial_lines.h), with no
// field_1 or field_2: their own serial and one model in a triple (range 1:
// 0), or their own user and one domain in a pair (range 1: 1). Every new
// record conflicts with every record on the shared value's list, by the
// priority rule. Against the same N records with nothing shared; then 256
// more of each resolved against the N already stored, timed apart:
// `hub_us_per_resolve` is the time of one resolution against a hub of N
// records.
void BM_TupleHub(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  const bool triple = state.range(1) == 0;
  constexpr uint32_t kMore = 256;
  std::vector<QuillBench::Line> lines[2], more[2];
  for (int side = 0; side < 2; ++side) {
    for (uint32_t n = 0; n < records; ++n) {
      lines[side].push_back(QuillBench::tuple_hub_line(n, triple, side == 0));
    }
    for (uint32_t n = records; n < records + kMore; ++n) {
      more[side].push_back(QuillBench::tuple_hub_line(n, triple, side == 0));
    }
  }
  QuillBench::SideBySide whole, against;
  double memory_ratio = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      Batch entities, extra;
      for (const auto& line : lines[side]) entities.push_back(QuillBench::to_entity(line));
      for (const auto& line : more[side]) extra.push_back(QuillBench::to_entity(line));
      const int64_t before = g_live_bytes.load();
      auto store = MakeStore(kLargeStore);
      TimeResolutions(whole, side, *store, entities);
      TimeResolutions(against, side, *store, extra);
      if (side == 0) memory_ratio = LiveOverSnapshotBytes(*store, g_live_bytes.load() - before);
    }
    whole.finish_iteration(state);
  }
  // Live bytes of the hub's store over its snapshot's bytes.
  state.counters["hub_memory_ratio"] = memory_ratio;
  whole.report(state, "hub", "own");
  state.counters["hub_us_per_resolve"] = against.nanoseconds_per_operation(0) / 1e3;
  state.counters["own_us_per_resolve"] = against.nanoseconds_per_operation(1) / 1e3;
}

// ---- Candidates on a shared list spread across a full store ----

// FullEntity(n), with its pair's key "ip" when `shared` (so that every record
// stands on the list of the pair's key position).
std::unique_ptr<ConcreteEntity> SpreadEntity(uint32_t n, bool shared) {
  auto entity = FullEntity(n);
  if (shared) entity->field<5>().elements[0].elements[0].set_value(std::string("ip"));
  return entity;
}

// Two full stores of 65,535 records, one where every record shares the key
// "ip", one with every key distinct. A new entity on the shared key walks
// the list twice (deciding, then absorbing; the record it evicts has left it
// before the second walk), and every candidate conflicts on field_1, which
// its keys prove: each is passed over unread, as the list's chains pass
// over them. The time of one resolution on the shared list is reported
// beside its ratio to the distinct store's.
void BM_SharedListCandidates(benchmark::State& state) {
  constexpr uint32_t kBatch = 8;
  std::unique_ptr<EntityStore> stores[2];
  for (int side = 0; side < 2; ++side) {
    // Filed directly: resolving them one by one would walk the growing list.
    stores[side] = MakeStore(kLargeStore);
    for (uint32_t n = 0; n < kLargeStore; ++n) {
      stores[side]->store_record(SpreadEntity(n, side == 0), n + 1);
    }
  }
  uint32_t next = kLargeStore;
  const QuillBench::SideBySide timing = ResolveSideBySide(state, stores, [&](int side) {
    Batch batch;
    for (uint32_t k = 0; k < kBatch; ++k) batch.push_back(SpreadEntity(next + k, side == 0));
    if (side == 1) next += kBatch;
    return batch;
  });
  timing.report(state, "shared", "distinct");
  state.counters["shared_us_per_resolve"] = timing.nanoseconds_per_operation(0) / 1e3;
}

// ---- Candidates on a shared list whose scalar keys prove nothing ----

constexpr const char* kSharedModel = "T14";

// FullEntity(n) as a stored record: its own field_1 and field_2, and a triple
// (serial, part, model) whose model is `model` when given (else its own).
std::unique_ptr<ConcreteEntity> ModelRecord(uint32_t n, const char* model) {
  auto entity = FullEntity(n);
  if (model != nullptr) entity->field<4>().elements[2].set_value(std::string(model));
  return entity;
}

// FullEntity(n) without field_1 and field_2, its triple's model `model`: a
// candidate's scalar keys then prove nothing. Every candidate on the model's
// list conflicts through its different serial number (position 0), which
// the digest of that position kept beside its ID shows once the walk knows
// that every record on the list holds the model: the candidates are passed
// over unread, though not by their scalar keys.
std::unique_ptr<ConcreteEntity> UnkeyedEntity(uint32_t n, const std::string& model) {
  auto entity = FullEntity(n);
  entity->field<0>().assign(std::remove_cvref_t<decltype(entity->field<0>())>());
  entity->field<1>().assign(std::remove_cvref_t<decltype(entity->field<1>())>());
  entity->field<4>().elements[2].set_value(model);
  return entity;
}

// A full store of 65,535 records; every record holds the model kSharedModel
// when `shared`, else a model of its own. Resolved one by one: each walk over
// the growing shared list passes over the records by their field_1 keys.
std::unique_ptr<EntityStore> ModelStore(bool shared) {
  auto store = MakeStore(kLargeStore);
  for (uint32_t n = 0; n < kLargeStore; ++n) {
    Resolve(*store, *ModelRecord(n, shared ? kSharedModel : nullptr));
  }
  return store;
}

// True when resolving `entity` gave it a new record instead of adopting one
// (an adopted record would keep its field_1).
bool ResolvesToNewRecord(EntityStore& store, const ConcreteEntity& entity) {
  uint32_t id = Resolve(store, entity);
  ConcreteEntity stored;
  return id != 0 && store.get_entity_for_id(id, stored) && !stored.field<0>().is_set();
}

// A new entity whose model every record of a full store shares, against the
// same entity whose model one record holds. The shared side walks the list
// twice (deciding, then absorbing; the record it evicts has left it before
// the second walk); no candidate is passed over by its scalar keys, and each
// conflicts on the triple's serial number. The list's proof that its records
// share the model is made by the first walk (outside the timed region) and
// kept as records are filed and evicted, so the timed walks pass over every
// candidate by its serial's digest. The reference walks one candidate twice.
// The time of one resolution on the shared list is reported beside the
// ratio.
void BM_SharedListCheckedCandidates(benchmark::State& state) {
  std::unique_ptr<EntityStore> stores[2] = {ModelStore(true), ModelStore(false)};
  uint32_t next = 2 * kLargeStore;
  // The reference's one candidate: record `target`, among the most recent, so
  // that no resolution of the run evicts it; each target serves once.
  uint32_t target = kLargeStore - 1;
  auto model_for = [&](int side) {
    return side == 0 ? std::string(kSharedModel) : Text("path", target-- * 3 + 2);
  };
  for (int side = 0; side < 2; ++side) {
    if (!ResolvesToNewRecord(*stores[side], *UnkeyedEntity(next++, model_for(side)))) {
      state.SkipWithError("a candidate was adopted: the candidates no longer all conflict");
      return;
    }
  }
  constexpr uint32_t kBatch = 8;
  uint32_t resolved = 1;
  const QuillBench::SideBySide timing = ResolveSideBySide(state, stores, [&](int side) {
    Batch batch;
    for (uint32_t k = 0; k < kBatch; ++k) batch.push_back(UnkeyedEntity(next + k, model_for(side)));
    if (side == 1) {
      next += kBatch;
      resolved += kBatch;
    }
    return batch;
  });
  if (target <= resolved + kBatch) {
    state.SkipWithError("the run outlasted the reference's targets");
    return;
  }
  timing.report(state, "shared", "one_candidate");
  state.counters["shared_us_per_resolve"] = timing.nanoseconds_per_operation(0) / 1e3;
}

// ---- A repeat resolution against its lower bound ----

// Repeats of records drawn uniformly from a full store of 65,535 records,
// against hashing and probing the same entities' values in a table that holds
// the hashes of every record.
void BM_RepeatVsLowerBound(benchmark::State& state) {
  constexpr uint32_t kBatch = 512;
  auto store = FullStore(kLargeStore);
  const auto table = TableOfRecords(kLargeStore);
  QuillBench::SideBySide timing;
  int64_t allocations = 0;
  int64_t repeats = 0;
  for (auto _ : state) {
    Batch batch;
    for (uint32_t k = 0; k < kBatch; ++k) {
      batch.push_back(FullEntity(random_draws().below(kLargeStore)));
    }
    const int64_t before = g_allocations.load();
    TimeResolutions(timing, 0, *store, batch);
    allocations += g_allocations.load() - before;
    repeats += kBatch;
    timing.time(1, kBatch, [&] {
      for (const auto& entity : batch) benchmark::DoNotOptimize(ProbeValues(*entity, *table));
    });
    timing.finish_iteration(state);
  }
  timing.report(state, "repeat", "lower_bound");
  state.counters["allocs_per_repeat"] = static_cast<double>(allocations) / repeats;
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
    snapshot_per_record = SnapshotBytes(*store) / records;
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

BENCHMARK(BM_ScaleNew)->UseManualTime();
BENCHMARK(BM_ScaleNewEvicting)->UseManualTime();
BENCHMARK(BM_ScaleNewEvictingForRoom)->UseManualTime();
BENCHMARK(BM_ScaleRepeat)->UseManualTime();
BENCHMARK(BM_ScaleRepeatFloor)->UseManualTime();
BENCHMARK(BM_ScaleAbsorbingTwo)->UseManualTime();
BENCHMARK(BM_ScaleLookupById)->UseManualTime();
BENCHMARK(BM_ScaleLookupByAlias)->UseManualTime();
BENCHMARK(BM_Hub)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(10'000);
      const uint32_t more = EnvironmentSize("QUILL_BENCH_HUB_DEVICES", 0);
      if (more != 0) b->Arg(more);
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TupleHub)
    ->ArgsProduct({{10'000, 60'000}, {0, 1}})
    ->ArgNames({"records", "pair"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedPools)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedListCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedListCheckedCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatVsLowerBound)->UseManualTime();
BENCHMARK(BM_MemoryPerRecord)->Arg(1000)->Arg(65535)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotValueNew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HotValueRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
