#!/usr/bin/env bash
# The journal's size on the benchmarks' data: `quill resolve --journal` of
# seeded lines (bench/mixed_lines.h) into a fresh data folder, per kind of
# lines: the entries written per line, the journal's bytes per line resolved
# and per entry, and the time against the same resolve without --journal
# (the median of RUNS runs of each, side by side).
#
# Usage: bench/journal_bytes.sh [BUILD_DIR]   (default build-rel; needs targets
#        quill_host and gen_lines, built with -DQUILL_BUILD_BENCHMARKS=ON)
# Environment: LINES (default 200000), SEED (default 1), RUNS (default 3),
#              KINDS (default "pooled unique hub distinct").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
lines=${LINES:-200000}
seed=${SEED:-1}
runs=${RUNS:-3}
read -r -a kinds <<<"${KINDS:-pooled unique hub distinct}"
source bench/resolve_common.sh
start_resolving "$build" journal-bytes

# Seconds of one resolve of FILE into a fresh folder, with the extra options;
# leaves the journal's bytes and lines in $work/journal.
resolve_journal() {  # file, options...
  local file=$1 data start end
  shift
  data=$(mktemp -d "$work/data.XXXXXX")
  start=$(date +%s.%N)
  "$quill" resolve --data-dir "$data" "$@" "$file" >/dev/null 2>"$work/stderr" ||
    { tail -3 "$work/stderr" >&2; exit 1; }
  end=$(date +%s.%N)
  if [[ -f "$data/quill/journal.jsonl" ]]; then
    echo "$(wc -c <"$data/quill/journal.jsonl") $(wc -l <"$data/quill/journal.jsonl")" \
      >"$work/journal"
  fi
  rm -rf "$data"
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

printf '| lines | entries / line | journal bytes / line | bytes / entry | time with / without |\n'
printf '|---|---|---|---|---|\n'
for kind in "${kinds[@]}"; do
  "$gen" "$kind" "$lines" "$seed" >"$work/$kind.jsonl"
  with=() without=()
  for ((run = 1; run <= runs; run++)); do
    without+=("$(resolve_journal "$work/$kind.jsonl")")
    with+=("$(resolve_journal "$work/$kind.jsonl" --journal)")
  done
  read -r bytes entries <"$work/journal"
  t_with=$(printf '%s\n' "${with[@]}" | median)
  t_without=$(printf '%s\n' "${without[@]}" | median)
  printf '| %s %s | %.3f | %.1f | %.1f | %.3f |\n' "$kind" "$lines" \
    "$(divide "$entries" "$lines")" "$(divide "$bytes" "$lines")" \
    "$(divide "$bytes" "$((entries > 0 ? entries : 1))")" "$(divide "$t_with" "$t_without")"
done
