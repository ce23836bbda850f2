#!/usr/bin/env bash
# `quill resolve` over a seeded sweep of partial-report feeds
# (bench/partial_lines.h): for each setting, LINES lines against the same
# lines made unique, and against the first half of them, each run side by
# side in a fresh data folder (--check-memory on). Prints one table row per
# setting with the medians of RUNS runs: pooled / unique, and time(LINES) /
# time(LINES / 2); then the worst of each over the sweep.
#
# Usage: bench/partial_lines.sh [BUILD_DIR]   (default build-rel; needs targets
#        quill_host and gen_lines, built with -DQUILL_BUILD_BENCHMARKS=ON)
# Environment: LINES (default 200000), SETTINGS (default "1 2 ... 20"),
#              RUNS (default 3), TIMEOUT (seconds a run may take; one stopped
#              counts as taking TIMEOUT, and its row is marked).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
lines=${LINES:-200000}
half=$((lines / 2))
runs=${RUNS:-3}
read -r -a settings <<<"${SETTINGS:-$(seq -s ' ' 1 20)}"
source bench/resolve_common.sh
start_resolving "$build" partial-lines
echo "| setting | kinds | $lines lines, s | unique, s | pooled / unique | $half lines, s | time($lines) / time($half) |"
echo "|---|---|---|---|---|---|---|"
worst_ratio=0
worst_growth=0
for setting in "${settings[@]}"; do
  "$gen" partial "$lines" "$setting" >"$work/pooled.jsonl"
  "$gen" partial-unique "$lines" "$setting" >"$work/unique.jsonl"
  head -n "$half" "$work/pooled.jsonl" >"$work/half.jsonl"
  declare -A times=()
  for ((run = 1; run <= runs; run++)); do
    for kind in pooled unique half; do
      times[$kind]+="$(resolve_seconds "$work/$kind.jsonl") "
    done
  done
  declare -A med=()
  for kind in pooled unique half; do
    med[$kind]=$(tr ' ' '\n' <<<"${times[$kind]}" | grep . | median)
  done
  ratio=$(divide "${med[pooled]}" "${med[unique]}")
  growth=$(divide "${med[pooled]}" "${med[half]}")
  worst_ratio=$(awk -v a="$worst_ratio" -v b="$ratio" 'BEGIN {print (b > a) ? b : a}')
  worst_growth=$(awk -v a="$worst_growth" -v b="$growth" 'BEGIN {print (b > a) ? b : a}')
  stopped=""
  [[ -n "${TIMEOUT:-}" ]] && grep -qw "$TIMEOUT" <<<"${times[*]}" && stopped=" (a run stopped at ${TIMEOUT} s)"
  printf '| %s%s | %s | %.3f | %.3f | %.2f | %.3f | %.2f |\n' "$setting" "$stopped" \
    "$("$gen" describe 1 "$setting")" "${med[pooled]}" "${med[unique]}" "$ratio" "${med[half]}" \
    "$growth"
done
printf 'worst pooled / unique: %.2f (limit 3)\n' "$worst_ratio"
printf 'worst time(%s) / time(%s): %.2f (limit 2.3)\n' "$lines" "$half" "$worst_growth"
