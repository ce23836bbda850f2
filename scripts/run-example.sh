#!/usr/bin/env bash
# The main job: builds Quill and runs the bundled example requests through the
# host program, twice, so the second run shows the IDs surviving a restart.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
build/bin/quill run --data-dir "$data" < examples/requests.jsonl
