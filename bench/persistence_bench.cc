// Saving and loading a full type-0 store (65,535 records of typical
// entities) to and from a database file, against zlib's compress2 and
// uncompress of the same snapshot bytes, which bound what the file format
// costs. BM_SaveVsCompress2 and BM_LoadVsUncompress time both sides
// alternately in one benchmark and give their ratio as a counter; the
// program also prints the ratios of the separate benchmarks and the peak
// memory of a save over the snapshot size.
//
// Memory is counted by a global operator new and by the C allocation
// functions (the base library's buffers allocate with malloc): while a peak
// is measured, every block's usable size is added on allocation and taken
// off on release.
//
// The database file goes to $QUILL_BENCH_DIR, or the system's temporary
// folder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "persistence/serializer.h"
#include "persistence/store_lock.h"
#include "quill/entities/concrete_entity.h"
#include "side_by_side.h"
#include "store/entity_store.h"
#include "store/type_registry.h"
#include "tarn/buffer.h"
#include "tarn/path.h"

// ---- Allocation counting ----

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Counting is on only while a peak is measured, so that the timed runs pay
// for one extra call per allocation and nothing more.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

void count_in(void* block) {
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const int64_t now = g_current.fetch_add(static_cast<int64_t>(malloc_usable_size(block))) +
                      static_cast<int64_t>(malloc_usable_size(block));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void count_out(void* block) {
  if (block != nullptr && g_counting.load(std::memory_order_relaxed))
    g_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
}

void* counted_malloc(size_t size) {
  void* block = __libc_malloc(size);
  count_in(block);
  return block;
}

void counted_free(void* block) {
  count_out(block);
  __libc_free(block);
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return counted_malloc(size); }
void free(void* block) { counted_free(block); }
void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  count_in(block);
  return block;
}
void* realloc(void* block, size_t size) {
  count_out(block);
  void* moved = __libc_realloc(block, size);
  count_in(moved != nullptr ? moved : (size == 0 ? nullptr : block));
  return moved;
}
void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_in(block);
  return block;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out == nullptr ? ENOMEM : 0;
}
}

void* operator new(size_t size) {
  void* block = counted_malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, size_t) noexcept { counted_free(block); }
void operator delete[](void* block, size_t) noexcept { counted_free(block); }

namespace {

using ZOR::Quill::EntityStore;
using ZOR::Quill::Serializer;
using ZOR::Quill::TypeRegistry;
using ZOR::Quill::Entities::ConcreteEntity;

constexpr uint32_t kRecords = 0xFFFF;

// A typical entity: a number, a name, two numbers, two names, a triple and
// one pair, all distinct per record.
std::unique_ptr<ConcreteEntity> typical_entity(uint32_t i) {
  namespace F = ZOR::Quill::Fields;
  auto entity = std::make_unique<ConcreteEntity>();
  const std::string n = std::to_string(i);
  entity->field<0>().set_value(1000000 + i);
  entity->field<1>().set_value("host-" + n);
  for (uint32_t number : {i * 7 + 1, i * 7 + 2}) {
    F::PrimitiveField element;
    element.set_value(number);
    entity->field<2>().add(element);
  }
  for (const std::string& text : {"u" + n, "s" + n}) {
    F::StringField element;
    element.set_value(text);
    entity->field<3>().add(element);
  }
  entity->field<4>().elements[0].set_value("v" + n);
  entity->field<4>().elements[2].set_value("1." + n);
  F::PairField pair;
  pair.elements[0].set_value("k" + n);
  pair.elements[1].set_value("v");
  entity->field<5>().add(pair);
  return entity;
}

// The folder the files of this run go to, removed when the run ends.
std::filesystem::path& run_folder() {
  static std::filesystem::path folder;
  return folder;
}

void remove_run_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(run_folder(), ignored);
}

struct Fixture {
  TypeRegistry registry;
  ZOR::Quill::DatabaseFile database;
  std::vector<uint8_t> snapshot;
  std::vector<uint8_t> compressed;
  std::filesystem::path folder;

  Fixture() {
    EntityStore store(false);
    ConcreteEntity prototype;
    if (!store.configure(prototype)) std::abort();
    for (uint32_t id = 1; id <= kRecords; ++id) store.store_record(typical_entity(id), id);
    Tarn::Collections::Buffer out(true);
    if (!out.Create(1024, 0xFFFFFFFFu, 100, true, 1) || !store.serialize(out)) std::abort();
    snapshot.assign(out.Data(), out.Data() + out.Length());
    registry.put(0, std::move(store));
    compressed.resize(compressBound(snapshot.size()));
    uLongf size = compressed.size();
    if (compress2(compressed.data(), &size, snapshot.data(), snapshot.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      std::abort();
    }
    compressed.resize(size);
    const char* dir = std::getenv("QUILL_BENCH_DIR");
    // A folder of this run's own: runs side by side must not save over each
    // other's files.
    folder = std::filesystem::path(dir != nullptr ? dir : std::filesystem::temp_directory_path()) /
             ("quill_persistence_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    run_folder() = folder;
    std::atexit(remove_run_folder);
    Tarn::OS::Path::SetPlaceholderFolder(folder.string().c_str());
    if (!database.locate()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!Serializer(f.registry, f.database).serialize(nullptr)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot.size()));
}

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  if (!Serializer(f.registry, f.database).serialize(nullptr)) state.SkipWithError("save failed");
  for (auto _ : state) {
    TypeRegistry loaded;
    Serializer(loaded, f.database).deserialize(nullptr, false);
    const EntityStore* store = loaded.find(0);
    if (store == nullptr || store->record_count() != kRecords) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot.size()));
}

// The share of a save that is the store's own: encoding the snapshot.
void BM_EncodeSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  const EntityStore& store = *f.registry.find(0);
  const ZOR::Quill::StoreLock lock(store);
  for (auto _ : state) {
    Tarn::Collections::Buffer out(true);
    if (!out.Create(1024, 0xFFFFFFFFu, 100, true, 1) || !store.serialize(out)) {
      state.SkipWithError("encode failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot.size()));
}

// The share of a load that is the store's own: decoding the snapshot. The
// store is destroyed outside the timing, as in BM_LoadVsUncompress.
void BM_DecodeSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto store = std::make_unique<EntityStore>(false);
    Tarn::Collections::StreamBuffer in(f.snapshot.data(), f.snapshot.size());
    if (!store->deserialize(in)) state.SkipWithError("decode failed");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot.size()));
}

void BM_Compress(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> out(compressBound(f.snapshot.size()));
  for (auto _ : state) {
    uLongf size = out.size();
    if (compress2(out.data(), &size, f.snapshot.data(), f.snapshot.size(), Z_DEFAULT_COMPRESSION) !=
        Z_OK) {
      state.SkipWithError("compress2 failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot.size()));
}

void BM_Uncompress(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> out(f.snapshot.size());
  for (auto _ : state) {
    uLongf size = out.size();
    if (uncompress(out.data(), &size, f.compressed.data(), f.compressed.size()) != Z_OK) {
      state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot.size()));
}

// A save of the store to its file, against compress2 of its snapshot bytes.
void BM_SaveVsCompress2(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> out(compressBound(f.snapshot.size()));
  QuillBench::SideBySide timing;
  for (auto _ : state) {
    timing.time(0, 1, [&] {
      if (!Serializer(f.registry, f.database).serialize(nullptr))
        state.SkipWithError("save failed");
    });
    timing.time(1, 1, [&] {
      uLongf size = out.size();
      if (compress2(out.data(), &size, f.snapshot.data(), f.snapshot.size(),
                    Z_DEFAULT_COMPRESSION) != Z_OK) {
        state.SkipWithError("compress2 failed");
      }
      benchmark::DoNotOptimize(out.data());
    });
    timing.finish_iteration(state);
  }
  timing.report(state, "save", "compress2");
}

// A load of that file into a fresh registry, against uncompress of the same
// compressed bytes.
void BM_LoadVsUncompress(benchmark::State& state) {
  Fixture& f = fixture();
  if (!Serializer(f.registry, f.database).serialize(nullptr)) state.SkipWithError("save failed");
  std::vector<uint8_t> out(f.snapshot.size());
  QuillBench::SideBySide timing;
  for (auto _ : state) {
    auto loaded = std::make_unique<TypeRegistry>();  // made and destroyed outside the timing
    timing.time(0, 1, [&] { Serializer(*loaded, f.database).deserialize(nullptr, false); });
    const EntityStore* store = loaded->find(0);
    if (store == nullptr || store->record_count() != kRecords) state.SkipWithError("load failed");
    timing.time(1, 1, [&] {
      uLongf size = out.size();
      if (uncompress(out.data(), &size, f.compressed.data(), f.compressed.size()) != Z_OK) {
        state.SkipWithError("uncompress failed");
      }
      benchmark::DoNotOptimize(out.data());
    });
    timing.finish_iteration(state);
  }
  timing.report(state, "load", "uncompress");
}

BENCHMARK(BM_SaveVsCompress2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVsUncompress)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncompress)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run it reports.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Peak bytes allocated during `step` beyond what was allocated before it.
template <typename Step>
int64_t peak_during(Step step) {
  const int64_t before = g_current.load();
  g_peak.store(before);
  g_counting.store(true);
  step();
  g_counting.store(false);
  return g_peak.load() - before;
}

int64_t peak_of_one_save(Fixture& f) {
  return peak_during([&] {
    if (!Serializer(f.registry, f.database).serialize(nullptr)) std::abort();
  });
}

// The encoding alone, as the save does it.
int64_t peak_of_one_encoding(Fixture& f) {
  const EntityStore& store = *f.registry.find(0);
  return peak_during([&] {
    const ZOR::Quill::StoreLock lock(store);
    Tarn::Collections::Buffer out(true);
    if (!out.Create(1024, 0xFFFFFFFFu, 100, true, 1) || !store.serialize(out)) {
      std::abort();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Fixture& f = fixture();
  const auto& s = reporter.seconds;
  const double snapshot = static_cast<double>(f.snapshot.size());
  std::printf("snapshot: %u records, %.0f bytes (%.1f per record), zlib %.0f bytes\n", kRecords,
              snapshot, snapshot / kRecords, static_cast<double>(f.compressed.size()));
  if (s.count("BM_Save") && s.count("BM_Compress")) {
    std::printf("save / compress:    %.2f (target <= 1.2)\n",
                s.at("BM_Save") / s.at("BM_Compress"));
  }
  if (s.count("BM_Load") && s.count("BM_Uncompress")) {
    std::printf("load / uncompress:  %.2f (target <= 3)\n",
                s.at("BM_Load") / s.at("BM_Uncompress"));
  }
  const int64_t peak = peak_of_one_save(f);
  const int64_t encoding = peak_of_one_encoding(f);
  std::printf("save peak memory / snapshot: %.2f (%lld bytes; target <= 3)\n",
              static_cast<double>(peak) / snapshot, static_cast<long long>(peak));
  std::printf("  of which encoding the snapshot alone: %.2f (%lld bytes)\n",
              static_cast<double>(encoding) / snapshot, static_cast<long long>(encoding));
  std::filesystem::remove_all(f.folder);
  benchmark::Shutdown();
  return 0;
}
