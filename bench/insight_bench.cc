// find and explain against resolve, side by side, on a hub: N devices that
// share one triple position and one pair key (bench/mixed_lines.h). A probe
// is a new device, which conflicts with every record on the hub's lists and
// becomes a record (range 1: 0), or a known device, which matches its record
// by field_1 (range 1: 1). Each probe is found (or explained) and then
// resolved, so that both sides meet the same store.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "mixed_lines.h"
#include "side_by_side.h"
#include "store/entity_store.h"

namespace {

using ZOR::Quill::EntityStore;
using ZOR::Quill::Entities::ConcreteEntity;
using Insight = ZOR::Comm::Interfaces::IQuillInsight;

constexpr uint32_t kProbes = 256;

EntityStore HubStore(uint32_t devices) {
  EntityStore store(false);
  store.configure(ConcreteEntity());
  const ZOR::Quill::FieldSet none;
  for (uint32_t n = 0; n < devices; ++n) {
    uint32_t id = 0;
    store.get_id_for_entity(*QuillBench::to_entity(QuillBench::hub_line(n, true)), id, none);
  }
  return store;
}

void InsightAgainstResolve(benchmark::State& state, bool explain) {
  const auto devices = static_cast<uint32_t>(state.range(0));
  const bool known = state.range(1) != 0;
  QuillBench::SideBySide timing;
  const ZOR::Quill::FieldSet none;
  uint64_t visits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EntityStore store = HubStore(devices);
    std::vector<std::unique_ptr<ConcreteEntity>> probes;
    for (uint32_t k = 0; k < kProbes; ++k) {
      const uint32_t n = known ? k * (devices / kProbes) : devices + k;
      probes.push_back(QuillBench::to_entity(QuillBench::hub_line(n, true)));
    }
    state.ResumeTiming();
    Insight::Outcome outcome;
    Insight::Trace trace;
    for (const auto& probe : probes) {
      EntityStore::PreparedEntity prepared;
      store.prepare(*probe, prepared);
      uint32_t id = 0;
      timing.time(0, 1, [&] {
        benchmark::DoNotOptimize(
            store.find(*probe, prepared, id, none, outcome, explain ? &trace : nullptr));
      });
      for (const Insight::Walk& walk : trace.walks) visits += walk.visits.size();
      timing.time(1, 1, [&] {
        benchmark::DoNotOptimize(store.get_id_for_entity(*probe, prepared, id, none));
      });
    }
    timing.finish_iteration(state);
  }
  timing.report(state, explain ? "explain" : "find", "resolve");
  if (explain) state.counters["traced_visits_per_explain"] = static_cast<double>(visits) / kProbes;
}

void BM_FindOnHub(benchmark::State& state) { InsightAgainstResolve(state, false); }
void BM_ExplainOnHub(benchmark::State& state) { InsightAgainstResolve(state, true); }

BENCHMARK(BM_FindOnHub)
    ->ArgsProduct({{10'000}, {0, 1}})
    ->ArgNames({"devices", "known"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExplainOnHub)
    ->ArgsProduct({{10'000}, {0, 1}})
    ->ArgNames({"devices", "known"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
