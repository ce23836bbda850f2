#!/usr/bin/env bash
# The figures of the store's speed and memory targets, each the median of
# RUNS runs of its benchmark (every figure is a ratio measured side by side
# within one run), as a table.
#
# Usage: bench/targets.sh [BUILD_DIR]   (default build-rel; a Release build
#        with -DQUILL_BUILD_BENCHMARKS=ON)
# Environment: RUNS (default 5), LINES (default 200000, for the host program),
#              SWEEP=1 to add the partial-report sweep (bench/partial_lines.sh,
#              with its own table; long), TIMEOUT for its runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
runs=${RUNS:-5}
lines=${LINES:-200000}
work=$(mktemp -d "${TMPDIR:-/tmp}/quill-targets.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a benchmark program RUNS times as separate processes with the given
# filter, keeping Google Benchmark's JSON output of each run.
run_bench() {  # name, program, filter, [environment...]
  local name=$1 program=$2 filter=$3
  shift 3
  for ((k = 1; k <= runs; ++k)); do
    env "$@" "$build/bench/$program" --benchmark_filter="$filter" \
      --benchmark_out="$work/$name.$k.json" --benchmark_out_format=json >/dev/null 2>&1
  done
}

# The median over the runs of counter COUNTER of benchmark BENCHMARK.
median() {  # name, benchmark, counter
  python3 - "$work" "$1" "$2" "$3" "$runs" <<'PY'
import json, statistics, sys
work, name, bench, counter, runs = sys.argv[1:]
values = []
for k in range(1, int(runs) + 1):
    with open(f"{work}/{name}.{k}.json") as f:
        for b in json.load(f)["benchmarks"]:
            if b["name"] == bench:
                values.append(float(b[counter]))
print(f"{statistics.median(values):.3g}" if values else "n/a")
PY
}

run_bench store store_bench \
  'BM_Scale|BM_Hub/10000|BM_TupleHub|BM_RepeatVsLowerBound|BM_MemoryPerRecord/65535'
run_bench hub store_bench 'BM_Hub/65535' QUILL_BENCH_HUB_DEVICES=65535
run_bench persistence persistence_bench 'BM_SaveVsCompress2|BM_LoadVsUncompress' QUILL_BENCH_DIR="$work"
run_bench callers callers_bench 'BM_ManyCallers' QUILL_BENCH_DIR="$work"
run_bench folds folds_bench 'BM_Fold'

row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3"; }
echo "| target | median of $runs runs | limit |"
echo "|---|---|---|"
row "1. hub, 65,535 devices: hub / distinct" "$(median hub BM_Hub/65535/iterations:1/manual_time ratio)" "<= 2"
row "1. hub, 10,000 devices: hub / distinct" "$(median store BM_Hub/10000/iterations:1/manual_time ratio)" ""
for shape in 0 1; do
  name=$([[ $shape == 0 ]] && echo "triple (own serial, one model)" || echo "pair (own user, one domain)")
  row "tuple hub, $name, 60,000 records: hub / own" \
    "$(median store "BM_TupleHub/records:60000/pair:$shape/iterations:1/manual_time" ratio)" "<= 3"
  for n in 10000 60000; do
    row "tuple hub, $name: us per resolve against $n records" \
      "$(median store "BM_TupleHub/records:$n/pair:$shape/iterations:1/manual_time" hub_us_per_resolve)" ""
  done
done
row "new records: full evicting store of 65,535 / store of 1,000 not full" \
  "$(median store BM_ScaleNewEvicting/manual_time ratio)" "<= 1.5"
row "4. repeat / lower bound" "$(median store BM_RepeatVsLowerBound/manual_time ratio)" "<= 3"
row "4. allocations per repeat" \
  "$(median store BM_RepeatVsLowerBound/manual_time allocs_per_repeat)" "<= 4"
for kind in New Repeat AbsorbingTwo LookupById LookupByAlias; do
  row "5. scale 65,535 / 1,000: $kind" "$(median store BM_Scale$kind/manual_time ratio)" \
    "$([[ $kind == Lookup* ]] && echo '<= 2.5' || echo '<= 1.5')"
done
row "5. floor of a repeat: small repeat + the extra waits of its probes and one random read, over small" \
  "$(median store BM_ScaleRepeatFloor/manual_time floor_ratio)" ""
row "5. floor of a lookup by ID: small lookup + one random read, over small" \
  "$(median store BM_ScaleLookupById/manual_time floor_ratio)" ""
row "6. live bytes / snapshot bytes per record" \
  "$(median store BM_MemoryPerRecord/65535/iterations:1 ratio)" "<= 3"
row "7. load / uncompress" "$(median persistence BM_LoadVsUncompress/manual_time ratio)" "<= 2"
row "7. save / compress2" "$(median persistence BM_SaveVsCompress2/manual_time ratio)" "<= 1.1"
callers=BM_ManyCallers/iterations:1/manual_time
row "9. many callers: calls/s with 2 threads / with 1" "$(median callers $callers ratio_2)" ">= 1.2"
row "9. many callers: calls/s with 16 threads / with 1" "$(median callers $callers ratio_16)" ">= 2"
row "9. many callers: p99 with 16 threads / p50 with 1" "$(median callers $callers p99_over_p50)" \
  "<= 40"
row "9. many callers: p99.9 with 16 threads / p50 with 1" \
  "$(median callers $callers p999_over_p50)" "<= 100"
row "9. many callers: least share of the calls / fair share, 16 threads" \
  "$(median callers $callers min_share_16)" ">= 0.5"
shapes=("half held" "repeats" "without values" "all new")
for kind in Field3 Field4 Field6 Merge Resolve; do
  for shape in 0 1 2 3; do
    fold=BM_Fold$kind/shape:$shape/iterations:2/manual_time
    model=$([[ $kind == Field* ]] && echo ", model $(median folds $fold model_ratio)" || true)
    row "10. fold $kind, ${shapes[$shape]}: per value, 160k / 10k (floor: a copy$([[ -n $model ]] && echo '; model of the best design'))" \
      "$(median folds $fold ratio) (floor $(median folds $fold floor_ratio)$model)" "<= 2"
  done
done

# The host program: pooled against unique lines, and the distinct workload's
# throughput and tracking share (bench/resolve_lines.sh prints its medians).
pooled=$(RUNS=$runs LINES=$lines bench/resolve_lines.sh "$build" | sed -n 's/^ratio pooled \/ unique: //p')
row "2. mixed pools, $lines lines of quill resolve: pooled / unique" "$pooled" "<= 3"
distinct=$(KINDS=distinct RUNS=$runs LINES=$lines PERF=${PERF:-1} bench/resolve_lines.sh "$build")
row "8. distinct lines/s of quill resolve" \
  "$(sed -n 's/^median distinct .* \([0-9]*\) lines\/s.*/\1/p' <<<"$distinct")" ">= 100000"
row "8. allocation tracking share" \
  "$(sed -n 's/^perf (distinct): allocation tracking \([0-9.]*%\).*/\1/p' <<<"$distinct")" "<= 10%"
if [[ "${SWEEP:-0}" == 1 ]]; then
  echo
  RUNS=$runs LINES=$lines bench/partial_lines.sh "$build"
fi
