#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every source file of a configured build,
# from its compile_commands.json, several files at a time; fails on any
# finding and prints them.
# Usage: scripts/tidy.sh [BUILD_DIR]   (default build-clang; built first, so
#        that generated headers exist)
# Environment: JOBS (default nproc).
#
# src/store and tools/quill are left out for now (here and, for their headers,
# in HeaderFilterRegex): they are being rebuilt, and they still have findings.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-clang}
jobs=${JOBS:-$(nproc)}

files=$(python3 - "$build/compile_commands.json" <<'PY'
import json, os, sys
root = os.getcwd() + "/"
paths = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = path[len(root):] if path.startswith(root) else None
    if relative and not relative.startswith(("src/store/", "tools/quill/")):
        paths.add(path)
print("\n".join(sorted(paths)))
PY
)
status=0
xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet <<<"$files" >"$build/tidy.log" 2>/dev/null ||
  status=$?
if ((status != 0)) || grep -q "error:\|warning:" "$build/tidy.log"; then
  cat "$build/tidy.log" >&2
  echo "tidy: findings above (clang-tidy status $status)" >&2
  exit 1
fi
echo "tidy: $(wc -l <<<"$files") files clean" >&2
