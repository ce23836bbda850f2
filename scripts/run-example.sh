#!/usr/bin/env bash
# The main job: builds the host program and the module, then runs the devices
# example (examples/devices, doc/example.md): two files of sensor reports
# resolved with a restart between them, the record device 42's first two
# reports stand for (looked up by both of their IDs, one now an alias), and a
# check of the saved database. Headers go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# build/ stays the by-hand build of the README: tests on (a cached
# QUILL_BUILD_TESTS=OFF from an older run is reset), only the program built.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)" --target quill_host >&2
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
quill=build/bin/quill
reports=examples/devices

echo "== quill resolve $reports/reports-1.jsonl" >&2
"$quill" resolve --data-dir "$data" "$reports/reports-1.jsonl" >"$data/answers-1.jsonl"
echo "== quill resolve $reports/reports-2.jsonl (a new process: the store was saved and loaded)" >&2
"$quill" resolve --data-dir "$data" "$reports/reports-2.jsonl" >"$data/answers-2.jsonl"

id_on_line() {  # the ID of answer line $1 of file $2
  sed -n "${1}p" "$2" | sed -E 's/.*"id":([0-9]+).*/\1/'
}
dhcp_id=$(id_on_line 1 "$data/answers-1.jsonl")
agent_id=$(id_on_line 2 "$data/answers-1.jsonl")
echo "== quill get $dhcp_id (device 42 as its DHCP report first got it)" >&2
"$quill" get --data-dir "$data" "$dhcp_id"
echo "== quill get $agent_id (device 42 as its agent report first got it: now an alias)" >&2
"$quill" get --data-dir "$data" "$agent_id"
echo "== quill verify" >&2
"$quill" verify --data-dir "$data"
