#!/usr/bin/env bash
# Runs the whole test suite: the regular build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the threaded tests under
# ThreadSanitizer. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh

run_suite() {  # name, ctest label filter (may be empty), cmake args...
  local name=$1 label=$2
  shift 2
  echo "== $name build" >&2
  cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build-$name" -j "$jobs"
  local filter=()
  [[ -n "$label" ]] && filter=(-L "$label")
  (cd "build-$name" && ctest --output-on-failure -j "$jobs" "${filter[@]}")
}

run_suite asan "" -DQUILL_SANITIZE=address
run_suite tsan threads -DQUILL_SANITIZE=thread
run_suite release ""
