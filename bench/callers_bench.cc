// Many callers at once: the module loaded through Init, as a host loads it,
// with a malloc-backed host allocator whose counters are per thread (so the
// threads share nothing but the module), its store filled with 20,000
// six-field records, then driven by 1, 2, 4, 8 and 16 threads in turn, each
// for the same number of seconds, one after the other in one run. Each
// thread builds an entity outside the timing (70% repeats of the stored
// records, 30% new ones) and times one get_id_for_entity.
//
// BM_ManyCallers gives, per thread count T: calls per second over those of
// one thread (ratio_T), the latency percentiles p50, p99 and p99.9 in
// microseconds, and the smallest share of the calls any thread made over its
// fair share (min_share_T); and the tail targets p99 and p99.9 with 16
// threads over the p50 of one thread. Every thread count starts from a
// freshly loaded module with the same 20,000 records.
//
// BM_CallerModel/N runs model N of kModels over the same thread counts, for
// comparison: the store call under a lock of the driver's own (a ticket lock
// that hands over in arrival order to a spinning waiter, or a pthread mutex),
// the store call beside threads that only build entities, local work as long
// as the store call under each lock instead of the store call, and the
// building alone. Its tables also give each model's mean latency and the
// mean time the driver's own lock was held.
//
// Environment: QUILL_BENCH_CALLERS_SECONDS (default 2), seconds per thread
// count (half that for the models); QUILL_BENCH_CALLERS_THREADS (default
// 1,2,4,8,16), the thread counts, the first of which the ratios divide by;
// QUILL_BENCH_DIR (default the system's temporary folder), where the
// module's data folder is made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "full_entity.h"
#include "mixed_lines.h"
#include "module_loader.h"
#include "quill/entities/concrete_entity.h"
#include "quill/iquill.h"
#include "quill/module_interface.h"
#include "tarn/path.h"
#include "tarn/threading.h"

namespace {

using ZOR::Comm::Interfaces::IQuill;
using ZOR::Quill::Entities::ConcreteEntity;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStoredRecords = 20'000;
constexpr uint32_t kRepeatPercent = 70;
constexpr uint32_t kThreadCounts[] = {1, 2, 4, 8, 16};
constexpr uint32_t kMostThreads = 16;

// ---- The host's allocator ----

// Blocks from malloc; the counts are the calling thread's own.
class MallocAllocator final : public ZOR::Module::HostAllocator {
 public:
  void* allocate(uint64_t size) override {
    ++counts_.allocations;
    return std::malloc(size == 0 ? 1 : size);
  }
  void release(void* pointer, uint64_t* /*info*/) override {
    if (pointer != nullptr) ++counts_.releases;
    std::free(pointer);
  }

 private:
  struct Counts {
    uint64_t allocations = 0;
    uint64_t releases = 0;
  };
  static thread_local Counts counts_;
};

thread_local MallocAllocator::Counts MallocAllocator::counts_;

class BareServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// ---- Latencies ----

// Nanosecond latencies in buckets of 1/32 of a power of two (values below 64
// exactly), so that a percentile is within about 3% of the true one.
class LatencyHistogram {
 public:
  void add(uint64_t ns) {
    ++buckets_[bucket_of(ns)];
    total_ns_ += ns;
  }
  void merge(const LatencyHistogram& other) {
    for (size_t b = 0; b < kBuckets; ++b) buckets_[b] += other.buckets_[b];
    total_ns_ += other.total_ns_;
  }
  double mean_us() const {
    const uint64_t n = count();
    return n == 0 ? 0 : static_cast<double>(total_ns_) / static_cast<double>(n) / 1000.0;
  }
  uint64_t count() const {
    uint64_t total = 0;
    for (uint64_t n : buckets_) total += n;
    return total;
  }
  // The latency below which a fraction `q` of the calls lie, in microseconds.
  double percentile_us(double q) const {
    const uint64_t total = count();
    if (total == 0) return 0;
    const auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      seen += buckets_[b];
      if (seen > rank) return static_cast<double>(middle_of(b)) / 1000.0;
    }
    return 0;
  }

 private:
  static constexpr uint32_t kSubBits = 5;  // 32 sub-buckets per power of two
  static constexpr uint32_t kSub = 1u << kSubBits;
  static constexpr size_t kBuckets = 64 * kSub;

  static size_t bucket_of(uint64_t ns) {
    if (ns < 2 * kSub) return static_cast<size_t>(ns);
    const uint32_t octave = 63 - static_cast<uint32_t>(__builtin_clzll(ns));  // >= kSubBits + 1
    const uint64_t sub = (ns >> (octave - kSubBits)) & (kSub - 1);
    return static_cast<size_t>((octave - kSubBits + 1) * kSub + sub);
  }
  static uint64_t middle_of(size_t b) {
    if (b < 2 * kSub) return b;
    const uint32_t octave = static_cast<uint32_t>(b / kSub) + kSubBits - 1;
    const uint64_t sub = b % kSub;
    const uint64_t low = (uint64_t{1} << octave) | (sub << (octave - kSubBits));
    return low + (uint64_t{1} << (octave - kSubBits)) / 2;
  }

  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t total_ns_ = 0;
};

using QuillBench::FullEntity;

// ---- One loaded module ----

// The module library loaded, created through Init, initialized and started
// over a data folder of its own; stopped, destroyed and released at the end.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& folder) : folder_(folder) {
    std::string error;
    if (!library_.load(QUILL_BENCH_MODULE_PATH, error)) {
      std::fprintf(stderr, "callers_bench: %s\n", error.c_str());
      return;
    }
    std::filesystem::create_directories(folder_);
    Tarn::OS::Path::SetPlaceholderFolder(folder_.c_str());
    module_ = library_.init(&allocator_);
    if (module_ == nullptr || !module_->initialize(&services_, this) || !module_->start()) return;
    service_ = static_cast<IQuill*>(module_->query_interface(IQuill::kInterfaceNumber));
  }
  ~LoadedModule() {
    if (module_ != nullptr) {
      module_->stop();
      delete module_;
    }
    if (library_.uninit != nullptr) library_.uninit();
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  IQuill* service() const { return service_; }

 private:
  std::string folder_;
  QuillTool::ModuleLibrary library_;
  MallocAllocator allocator_;
  BareServices services_;
  ZOR::Module::Interface* module_ = nullptr;
  IQuill* service_ = nullptr;
};

std::string DataFolder() {
  const char* base = std::getenv("QUILL_BENCH_DIR");
  const std::filesystem::path root =
      base != nullptr ? base : std::filesystem::temp_directory_path();
  return (root / ("quill-callers-" + std::to_string(::getpid()))).string();
}

double PhaseSeconds() {
  const char* text = std::getenv("QUILL_BENCH_CALLERS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 2.0;
  return seconds > 0 ? seconds : 2.0;
}

// The thread counts of a run: QUILL_BENCH_CALLERS_THREADS (a comma-separated
// list) when set, every one of kThreadCounts otherwise.
std::vector<uint32_t> ThreadCounts() {
  std::vector<uint32_t> counts;
  if (const char* text = std::getenv("QUILL_BENCH_CALLERS_THREADS")) {
    for (char* end = nullptr;; text = end + 1) {
      const unsigned long n = std::strtoul(text, &end, 10);
      if (end == text) break;
      if (n > 0) counts.push_back(static_cast<uint32_t>(n));
      if (*end != ',') break;
    }
  }
  if (counts.empty()) counts.assign(std::begin(kThreadCounts), std::end(kThreadCounts));
  return counts;
}

// ---- One thread count ----

struct PhaseResult {
  double seconds = 0;
  std::vector<uint64_t> calls;  // per thread
  LatencyHistogram latencies;
  LatencyHistogram held;  // under the driver's own lock
  uint64_t failures = 0;

  uint64_t total_calls() const {
    uint64_t total = 0;
    for (uint64_t n : calls) total += n;
    return total;
  }
  double calls_per_second() const { return static_cast<double>(total_calls()) / seconds; }
  // The smallest thread's calls over the fair share, total / threads.
  double min_share() const {
    const uint64_t least = *std::min_element(calls.begin(), calls.end());
    return static_cast<double>(least) * static_cast<double>(calls.size()) /
           static_cast<double>(total_calls());
  }
};

// What caller `index` does with each entity it builds, timed: `act` returns
// whether it succeeded, and adds to `held` how long it held a lock of the
// driver's own, if it takes one.
using Action =
    std::function<bool(const ConcreteEntity& entity, uint32_t index, LatencyHistogram& held)>;

// The loop of caller `index` of `threads`: new records get numbers above the
// stored ones that no other caller uses.
class Caller {
 public:
  Caller(const Action& act, uint32_t index, uint32_t threads)
      : act_(act), index_(index), threads_(threads), draws_(index + 1) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::unique_ptr<ConcreteEntity> entity = FullEntity(next_number());
      const Clock::time_point start = Clock::now();
      const bool ok = act_(*entity, index_, held_);
      const Clock::time_point end = Clock::now();
      latencies_.add(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
      ++calls_;
      if (!ok) ++failures_;
    }
  }

  uint64_t calls() const { return calls_; }
  uint64_t failures() const { return failures_; }
  const LatencyHistogram& latencies() const { return latencies_; }
  const LatencyHistogram& held() const { return held_; }

 private:
  uint32_t next_number() {
    if (draws_.chance(kRepeatPercent)) return draws_.below(kStoredRecords);
    return kStoredRecords + (fresh_++) * threads_ + index_;
  }

  const Action& act_;
  const uint32_t index_;
  const uint32_t threads_;
  QuillBench::Generator draws_;
  uint32_t fresh_ = 0;
  uint64_t calls_ = 0;
  uint64_t failures_ = 0;
  LatencyHistogram latencies_;
  LatencyHistogram held_;
};

bool Fill(IQuill& service) {
  const IQuill::FieldSet no_reset;
  for (uint32_t n = 0; n < kStoredRecords; ++n) {
    uint32_t id = 0;
    if (!service.get_id_for_entity(*FullEntity(n), id, no_reset)) return false;
  }
  return true;
}

// ---- Models ----

// A ticket lock: waiters spin, and each unlock hands the lock to the next
// ticket, in arrival order (the handoff model).
class TicketLock {
 public:
  void lock() {
    const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
    while (serving_.load(std::memory_order_acquire) != ticket) Pause();
  }
  void unlock() {
    serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  static void Pause() { __builtin_ia32_pause(); }
  alignas(64) std::atomic<uint32_t> next_{0};
  alignas(64) std::atomic<uint32_t> serving_{0};
};

// The base library's mutex, the one each store holds.
class ZorMutex {
 public:
  ZorMutex() : handle_(Tarn::OS::Threading::MutexCreate()) {}
  ~ZorMutex() { Tarn::OS::Threading::MutexDestroy(handle_); }
  ZorMutex(const ZorMutex&) = delete;
  ZorMutex& operator=(const ZorMutex&) = delete;
  void lock() { Tarn::OS::Threading::MutexLock(handle_); }
  void unlock() { Tarn::OS::Threading::MutexUnlock(handle_); }

 private:
  Tarn::OS::Threading::MutexHandle handle_;
};

// What each call does: the store call as it is (kStore); the store call
// under the driver's own ticket lock or pthread mutex, so that the store's
// mutex is never contended; the store call by the first caller alone, while
// the others only build entities (whether the call slows down beside other
// busy cores, with no data moving between them); `work` of local work under
// the base library's mutex, a ticket lock or a pthread mutex instead of the
// store call (what the lock alone allows); or nothing at all (the driver's
// own building alone).
enum class Model {
  kStore,
  kStoreUnderTicket,
  kStoreUnderPthread,
  kStoreBesideBuilders,
  kWorkUnderZor,
  kWorkUnderTicket,
  kWorkUnderPthread,
  kBuildOnly
};

constexpr std::pair<Model, const char*> kModels[] = {
    {Model::kStore, "store call"},
    {Model::kStoreUnderTicket, "store call, driver's ticket lock around it"},
    {Model::kStoreUnderPthread, "store call, driver's pthread mutex around it"},
    {Model::kStoreBesideBuilders, "store call by one caller, the others only building"},
    {Model::kWorkUnderZor, "local work under the base library's mutex"},
    {Model::kWorkUnderTicket, "local work under a ticket lock"},
    {Model::kWorkUnderPthread, "local work under a pthread mutex"},
    {Model::kBuildOnly, "building the entity alone"},
};

bool UsesModule(Model model) {
  return model == Model::kStore || model == Model::kStoreUnderTicket ||
         model == Model::kStoreUnderPthread || model == Model::kStoreBesideBuilders;
}

// Busy for `work` on the calling thread's own data.
bool LocalWork(Clock::duration work) {
  thread_local uint64_t sink = 0;
  const Clock::time_point until = Clock::now() + work;
  do {
    for (int i = 0; i < 16; ++i) sink = sink * 6364136223846793005ull + 1442695040888963407ull;
  } while (Clock::now() < until);
  return sink != 1;
}

// The locks a phase's callers share.
struct PhaseLocks {
  TicketLock ticket;
  std::mutex pthread;
  ZorMutex zor;
};

// Holds `lock` around `body`, adding the time it held it to `held`.
template <typename Lock, typename Body>
bool Held(Lock& lock, LatencyHistogram& held, Body body) {
  const std::lock_guard<Lock> hold(lock);
  const Clock::time_point start = Clock::now();
  const bool ok = body();
  held.add(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
  return ok;
}

Action ActionOf(Model model, IQuill* service, PhaseLocks& locks, Clock::duration work) {
  const auto call = [service](const ConcreteEntity& entity) {
    const IQuill::FieldSet no_reset;
    uint32_t id = 0;
    return service->get_id_for_entity(entity, id, no_reset) && id != 0;
  };
  const auto local = [work] { return LocalWork(work); };
  switch (model) {
    case Model::kStore:
      return [call](const ConcreteEntity& entity, uint32_t, LatencyHistogram&) {
        return call(entity);
      };
    case Model::kStoreUnderTicket:
      return [&locks, call](const ConcreteEntity& entity, uint32_t, LatencyHistogram& held) {
        return Held(locks.ticket, held, [&] { return call(entity); });
      };
    case Model::kStoreUnderPthread:
      return [&locks, call](const ConcreteEntity& entity, uint32_t, LatencyHistogram& held) {
        return Held(locks.pthread, held, [&] { return call(entity); });
      };
    case Model::kStoreBesideBuilders:
      return [&locks, call](const ConcreteEntity& entity, uint32_t index, LatencyHistogram& held) {
        return index != 0 || Held(locks.ticket, held, [&] { return call(entity); });
      };
    case Model::kWorkUnderZor:
      return [&locks, local](const ConcreteEntity&, uint32_t, LatencyHistogram& held) {
        return Held(locks.zor, held, local);
      };
    case Model::kWorkUnderTicket:
      return [&locks, local](const ConcreteEntity&, uint32_t, LatencyHistogram& held) {
        return Held(locks.ticket, held, local);
      };
    case Model::kWorkUnderPthread:
      return [&locks, local](const ConcreteEntity&, uint32_t, LatencyHistogram& held) {
        return Held(locks.pthread, held, local);
      };
    case Model::kBuildOnly:
      break;
  }
  return [](const ConcreteEntity&, uint32_t, LatencyHistogram&) { return true; };
}

// `threads` callers for `seconds`, each call as `model` makes it; the store
// models on a freshly loaded, filled module. Empty calls when the module
// could not be loaded or filled.
PhaseResult RunPhase(uint32_t threads, double seconds, Model model = Model::kStore,
                     Clock::duration work = {}) {
  PhaseResult result;
  std::optional<LoadedModule> module;
  if (UsesModule(model)) {
    module.emplace(DataFolder());
    if (module->service() == nullptr || !Fill(*module->service())) return result;
  }
  PhaseLocks locks;
  const Action act = ActionOf(model, module ? module->service() : nullptr, locks, work);
  std::vector<std::unique_ptr<Caller>> callers;
  for (uint32_t t = 0; t < threads; ++t) {
    callers.push_back(std::make_unique<Caller>(act, t, threads));
  }
  std::atomic<uint32_t> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      callers[t]->run(stop);
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  const Clock::time_point end = Clock::now();
  for (std::thread& worker : workers) worker.join();
  result.seconds = std::chrono::duration<double>(end - start).count();
  for (const auto& caller : callers) {
    result.calls.push_back(caller->calls());
    result.latencies.merge(caller->latencies());
    result.held.merge(caller->held());
    result.failures += caller->failures();
  }
  return result;
}

void PrintTable(const std::vector<std::pair<uint32_t, PhaseResult>>& phases) {
  const double single = phases.front().second.calls_per_second();
  std::printf(
      "| threads | calls | calls/s / 1 thread | mean us | p50 us | p99 us | p99.9 us | min share "
      "| held mean us |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [threads, phase] : phases) {
    std::printf("| %u | %llu | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", threads,
                static_cast<unsigned long long>(phase.total_calls()),
                phase.calls_per_second() / single, phase.latencies.mean_us(),
                phase.latencies.percentile_us(0.5), phase.latencies.percentile_us(0.99),
                phase.latencies.percentile_us(0.999), phase.min_share(), phase.held.mean_us());
  }
}

void BM_ManyCallers(benchmark::State& state) {
  const double seconds = PhaseSeconds();
  for (auto _ : state) {
    std::vector<std::pair<uint32_t, PhaseResult>> phases;
    double timed = 0;
    for (uint32_t threads : ThreadCounts()) {
      PhaseResult phase = RunPhase(threads, seconds);
      if (phase.total_calls() == 0 || phase.failures != 0) {
        state.SkipWithError("the module could not be loaded, or a call failed");
        return;
      }
      timed += phase.seconds;
      phases.emplace_back(threads, std::move(phase));
    }
    state.SetIterationTime(timed);
    const PhaseResult& single = phases.front().second;
    const double single_p50 = single.latencies.percentile_us(0.5);
    for (const auto& [threads, phase] : phases) {
      const std::string t = std::to_string(threads);
      state.counters["ratio_" + t] = phase.calls_per_second() / single.calls_per_second();
      state.counters["p50_us_" + t] = phase.latencies.percentile_us(0.5);
      state.counters["p99_us_" + t] = phase.latencies.percentile_us(0.99);
      state.counters["p999_us_" + t] = phase.latencies.percentile_us(0.999);
      state.counters["min_share_" + t] = phase.min_share();
      if (threads != kMostThreads) continue;
      state.counters["p99_over_p50"] = phase.latencies.percentile_us(0.99) / single_p50;
      state.counters["p999_over_p50"] = phase.latencies.percentile_us(0.999) / single_p50;
    }
    PrintTable(phases);
  }
}

// One model (the benchmark's argument, an index into kModels) over every
// thread count, for comparing what the lock alone allows, what a handoff
// lock gives the store call, and whether the driver's own building scales.
// The local work lasts as long as the store call's mean with one thread,
// measured first in the same run.
void BM_CallerModel(benchmark::State& state) {
  const double seconds = PhaseSeconds() / 2;
  const auto& [model, name] = kModels[state.range(0)];
  for (auto _ : state) {
    const PhaseResult single = RunPhase(1, seconds);
    if (single.total_calls() == 0) {
      state.SkipWithError("the module could not be loaded");
      return;
    }
    const auto work =
        std::chrono::nanoseconds(static_cast<int64_t>(single.latencies.mean_us() * 1000));
    std::printf("%s (local work %lld ns):\n", name, static_cast<long long>(work.count()));
    std::vector<std::pair<uint32_t, PhaseResult>> phases;
    double timed = single.seconds;
    for (uint32_t threads : ThreadCounts()) {
      PhaseResult phase = RunPhase(threads, seconds, model, work);
      if (phase.total_calls() == 0 || phase.failures != 0) {
        state.SkipWithError("the module could not be loaded, or a call failed");
        return;
      }
      timed += phase.seconds;
      phases.emplace_back(threads, std::move(phase));
    }
    PrintTable(phases);
    state.SetIterationTime(timed);
  }
}

}  // namespace

BENCHMARK(BM_ManyCallers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallerModel)
    ->DenseRange(0, static_cast<int64_t>(std::size(kModels)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
