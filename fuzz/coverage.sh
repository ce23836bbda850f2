#!/usr/bin/env bash
# The region coverage that a fuzz target's seed corpus reaches: builds the
# target's replay with clang's source-based coverage, replays
# fuzz/corpus/<target>/ (or the folders given), and prints llvm-cov's report
# of the source files the target is about.
# Usage: fuzz/coverage.sh [TARGET [CORPUS...]]      (default: db_file_fuzz)
# Needs clang-16 and llvm-16 (apt-get install -y clang-16 llvm-16).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-db_file_fuzz}
shift || true
corpora=("$@")
((${#corpora[@]})) || corpora=("fuzz/corpus/$target")

# The files each target is about: the loader and what it reaches.
case $target in
  db_file_fuzz) files=(src/db/record_database.cc src/db/record_database_file.cc src/db/db_file.cc
                       src/db/db_verifier.cc src/db/binary_search.cc src/db/index_search.cc
                       src/db/linear_search.cc src/db/rbt_search.cc src/db/hash_map_search.cc
                       src/db/search_index_factory.cc src/zor/database_manager.cc) ;;
  *) files=() ;;
esac

build=build-coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUILL_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target "${target}_replay" >/dev/null

profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
LLVM_PROFILE_FILE="$profiles/replay-%p.profraw" "$build/tests/${target}_replay" "${corpora[@]}" \
  >/dev/null
llvm-profdata-16 merge -sparse -o "$profiles/replay.profdata" "$profiles"/*.profraw
objects=("$build/tests/${target}_replay")
[[ -f "$build/bin/libzor.so" ]] && objects+=(-object "$build/bin/libzor.so")
llvm-cov-16 report "${objects[@]}" -instr-profile="$profiles/replay.profdata" "${files[@]}"
