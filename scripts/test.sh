#!/usr/bin/env bash
# Runs the whole test suite: clang's lock-annotation check of the library
# targets, the AddressSanitizer + UndefinedBehaviorSanitizer build, the
# threaded tests under ThreadSanitizer, the Windows build under Wine (with its
# cross-platform file check against the Linux build), and last the regular
# build, whose CTest summary ends the output. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh --windows
scripts/check-format.sh

configure_and_build() {  # name, cmake args...
  local name=$1
  shift
  echo "== $name build" >&2
  cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build-$name" -j "$jobs"
}

run_ctest() {  # name, ctest label filter (may be empty)
  local name=$1 label=$2
  local filter=()
  [[ -n "$label" ]] && filter=(-L "$label")
  (cd "build-$name" && ctest --output-on-failure -j "$jobs" --output-junit ctest-junit.xml \
                             "${filter[@]}")
  print_sweep_counts "build-$name/ctest-junit.xml" "$name"
}

# The case counts the sweep tests print, from the run's JUnit report (CTest
# shows a passing test's output nowhere else).
print_sweep_counts() {  # junit file, build name
  grep -ohE "[A-Za-z][A-Za-z :-]*: [^<&]*[0-9]+ cases, [0-9]+ failures[^<&]*" "$1" |
    sed "s/^/$2: /" || true
}

# clang's thread-safety analysis over the library targets (the module and
# zor, with what they link), as errors; the tests are not annotated.
echo "== clang thread-safety build" >&2
cmake --preset clang-thread-safety >/dev/null
cmake --build build-clang -j "$jobs" --target quill zor

configure_and_build asan -DQUILL_SANITIZE=address
run_ctest asan ""
configure_and_build tsan -DQUILL_SANITIZE=thread
run_ctest tsan threads
configure_and_build release
if [[ -x scripts/test-windows.sh ]]; then
  QUILL_LINUX_BIN="$PWD/build-release/bin" scripts/test-windows.sh
fi

# examples/caller: a host built with find_package(Quill) against an installed
# copy of the release build, then run.
echo "== examples/caller against an installed prefix" >&2
prefix=$(mktemp -d)
cmake --install build-release --prefix "$prefix" >/dev/null
cmake -S examples/caller -B build-caller -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build-caller -j "$jobs"
build-caller/quill_caller "$prefix/data"
# The same host built with pkg-config alone, finding the module through
# $QUILL_MODULE, and the version the package names.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[[ "$(pkg-config --modversion quill)" == "$(sed -n 's/^#define QUILL_VERSION_STRING "\(.*\)"/\1/p' include/quill/version.h)" ]]
c++ -std=c++20 examples/caller/main.cc -o build-caller/quill_caller_pkg-config \
  $(pkg-config --cflags --libs quill) -ldl -Wl,-rpath,"$prefix/lib"
QUILL_MODULE="$(pkg-config --variable=module quill)" build-caller/quill_caller_pkg-config "$prefix/data-2"
unset PKG_CONFIG_PATH
rm -rf "$prefix"

run_ctest release ""
