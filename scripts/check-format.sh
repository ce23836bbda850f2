#!/usr/bin/env bash
# Checks that every C++ source and header git tracks is formatted as the
# repository's .clang-format says; names each file that differs.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-format: the files above differ from .clang-format (clang-format -i FILE)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted" >&2
