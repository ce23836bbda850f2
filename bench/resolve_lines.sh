#!/usr/bin/env bash
# `quill resolve` on seeded lines (bench/mixed_lines.h): pooled values against
# the same lines made unique, each run side by side (pooled, then unique, in a
# fresh data folder each), with --check-memory on. Prints the time and lines/s
# of every run, then the medians and the ratio pooled / unique.
#
# With PERF=1, one more run of the unique lines under `perf record` gives the
# share of the samples in the host program's allocation tracking (the tracker
# and the global operators that call it) and in malloc/free beneath it.
#
# Usage: bench/resolve_lines.sh [BUILD_DIR]   (default build-rel; needs targets
#        quill_host and gen_lines, built with -DQUILL_BUILD_BENCHMARKS=ON)
# Environment: LINES (default 200000), SEED (default 1), RUNS (default 3),
#              KINDS (default "pooled unique"; also hub, distinct), PERF.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
lines=${LINES:-200000}
seed=${SEED:-1}
runs=${RUNS:-3}
read -r -a kinds <<<"${KINDS:-pooled unique}"
source bench/resolve_common.sh
start_resolving "$build" resolve-lines

for kind in "${kinds[@]}"; do
  "$gen" "$kind" "$lines" "$seed" >"$work/$kind.jsonl"
done

declare -A times
for ((run = 1; run <= runs; run++)); do
  for kind in "${kinds[@]}"; do
    seconds=$(resolve_seconds "$work/$kind.jsonl")
    times[$kind]+="$seconds "
    printf 'run %d %-8s %9.3f s %10.0f lines/s\n' "$run" "$kind" "$seconds" \
      "$(divide "$lines" "$seconds")"
  done
done

declare -A medians
for kind in "${kinds[@]}"; do
  medians[$kind]=$(tr ' ' '\n' <<<"${times[$kind]}" | grep . | median)
  printf 'median %-8s %9.3f s %10.0f lines/s (%d lines)\n' "$kind" "${medians[$kind]}" \
    "$(divide "$lines" "${medians[$kind]}")" "$lines"
done
if [[ ${#kinds[@]} -eq 2 ]]; then
  printf 'ratio %s / %s: %.2f\n' "${kinds[0]}" "${kinds[1]}" \
    "$(divide "${medians[${kinds[0]}]}" "${medians[${kinds[1]}]}")"
fi

if [[ "${PERF:-0}" == 1 ]]; then
  last=${kinds[${#kinds[@]} - 1]}
  data=$(mktemp -d "$work/data.XXXXXX")
  perf record -q -F 2000 -o "$work/perf.data" -- \
    "$quill" resolve --data-dir "$data" --check-memory "$work/$last.jsonl" >/dev/null 2>&1
  # Self time per symbol, in percent of all samples of the host program.
  perf report -q -i "$work/perf.data" --no-children --sort symbol --comm quill 2>/dev/null |
    awk -v kind="$last" '
      /%/ {
        share = $1 + 0
        total += share
        if ($0 ~ /QuillTool::MemoryTracker|AddressSet|BlockCounts|host_new|host_delete|operator new|operator delete/) tracking += share
        else if ($0 ~ /[^_a-z](malloc|free|_int_malloc|_int_free|cfree|malloc_consolidate|unlink_chunk)/) heap += share
      }
      END {
        printf "perf (%s): allocation tracking %.1f%% of samples, malloc/free beneath it %.1f%% (of %.1f%% attributed)\n", kind, tracking, heap, total
      }'
fi
