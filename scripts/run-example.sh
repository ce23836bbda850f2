#!/usr/bin/env bash
# The main job: builds Quill and runs the bundled example requests through the
# host program twice on the same data folder, so the second run shows the IDs
# surviving a restart. A one-line header on standard error opens each run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >&2  # progress to stderr: stdout carries only the responses
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
for run in 1 2; do
  echo "== run $run of 2: quill run --data-dir $data < examples/requests.jsonl" >&2
  build/bin/quill run --data-dir "$data" < examples/requests.jsonl
done
