// The host program's JSON line reader (JsonDocument) against the general
// JSON library it replaced (nlohmann::ordered_json, with the same check for
// a key given twice), side by side in one run: `ratio` is the library's time
// per line over the reader's.
//   BM_RequestLines: resolve requests of the benchmarks' pooled entities.
//   BM_ObjectOfManyKeys/N: one line, an object of N keys.

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_reader.h"
#include "mixed_lines.h"
#include "side_by_side.h"

namespace {

using json = nlohmann::ordered_json;

// The line as the library read it, every object checked for a key given
// twice as it is read.
bool library_reads(const std::string& line) {
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t check_keys = [&open_objects](int, json::parse_event_t event,
                                                             json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key &&
        !open_objects.back().insert(parsed.get<std::string>()).second) {
      throw std::runtime_error("given twice");
    }
    return true;
  };
  const json value = json::parse(line, check_keys);
  return value.is_object();
}

void compare(benchmark::State& state, const std::vector<std::string>& lines) {
  QuillBench::SideBySide sides;
  QuillTool::JsonDocument document;
  const auto count = static_cast<int64_t>(lines.size());
  for (auto _ : state) {
    sides.time(0, count, [&] {
      for (const std::string& line : lines) benchmark::DoNotOptimize(library_reads(line));
    });
    sides.time(1, count, [&] {
      for (const std::string& line : lines) benchmark::DoNotOptimize(document.parse(line));
    });
    sides.finish_iteration(state);
  }
  sides.report(state, "library", "reader");
}

void BM_RequestLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const QuillBench::Line& line : QuillBench::mixed_lines(2000, 17, false)) {
    lines.push_back("{\"op\":\"resolve\",\"entity\":" + QuillBench::to_json(line) + "}");
  }
  compare(state, lines);
}
BENCHMARK(BM_RequestLines)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ObjectOfManyKeys(benchmark::State& state) {
  std::string line = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    line += (i != 0 ? ",\"key-" : "\"key-") + std::to_string(i) + "\":" + std::to_string(i);
  }
  line += "}";
  compare(state, {line});
}
BENCHMARK(BM_ObjectOfManyKeys)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
