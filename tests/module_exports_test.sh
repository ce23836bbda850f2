#!/usr/bin/env bash
# Checks the module library's dynamic symbol table and its dependencies:
# exactly Init and Uninit are defined and exported, neither libstdc++ nor
# libgcc_s is needed, and thread-local data, if any, is placed when the library
# is loaded (the static TLS flag: glibc would otherwise obtain it with malloc at
# a thread's first access, and end the process when that fails).
# Usage: module_exports_test.sh path/to/libquill.so
set -euo pipefail
library=$1

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ "$exported" != "Init Uninit " ]]; then
  echo "exported symbols are: $exported (want: Init Uninit)" >&2
  exit 1
fi

needed=$(readelf -d "$library" | awk '/NEEDED/ {print $5}')
if grep -Eq 'libstdc\+\+|libgcc_s' <<<"$needed"; then
  echo "the module needs a shared C++ runtime: $needed" >&2
  exit 1
fi
if readelf -lW "$library" | grep -q ' TLS ' && ! readelf -d "$library" | grep -q 'STATIC_TLS'; then
  echo "the module has thread-local data that is not placed at load (no STATIC_TLS flag)" >&2
  exit 1
fi
echo "ok: exports Init and Uninit; needs $(tr '\n' ' ' <<<"$needed")"
