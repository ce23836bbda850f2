#!/usr/bin/env bash
# The Windows leg of the test suite:
#  1. cross-builds build-win with mingw-w64 (cmake/mingw-w64-x86_64.cmake);
#  2. runs every Windows test program under Wine, in a fresh Wine prefix;
#  3. runs the same request scripts (and one `quill resolve` entity file)
#     through quill.exe under Wine and through the Linux host program, and
#     requires the same answers, byte-identical quill.db files and the same
#     `quill verify` and `quill dump` of them (directly and through the
#     database manager, from an empty folder and again on the file the first
#     run wrote).
# Environment: QUILL_LINUX_BIN  folder of the Linux quill, already built
#                               (default: build/bin, built or brought up to date)
#              QUILL_REQUESTS   one request script (default: examples/requests.jsonl
#                               and tests/data/windows_requests.jsonl)
#              QUILL_WINE       the wine program (default wine, else Debian's wine64 loader)
#              QUILL_WINESERVER its server (default wineserver, else wineserver64)
#              QUILL_BUILD_TYPE CMake build type of build-win (default RelWithDebInfo)
#              JOBS             parallel jobs (default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
# Debian's wine64 package alone has no wine/wineserver in PATH (those come
# with the package wine): fall back to its own loader and server.
wine=${QUILL_WINE:-$(command -v wine || echo /usr/lib/wine/wine64)}
wineserver=${QUILL_WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver64)}
export QUILL_WINE=$wine QUILL_WINESERVER=$wineserver  # for cmake/quill-wine-run.sh
build=build-win

fail() {
  echo "test-windows: FAILED: $*" >&2
  exit 1
}

step() { echo "== windows: $*" >&2; }

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || fail "$tool not found (run scripts/setup.sh --windows)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quill-windows.XXXXXX")
export WINEDEBUG=-all
export WINEPREFIX=$work/wine-prefix
cleanup() {
  # Only this run's prefix: its wineserver, then the folder.
  if [[ -d "$WINEPREFIX" ]]; then "$wineserver" -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "build ($build)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE="${QUILL_BUILD_TYPE:-RelWithDebInfo}" >/dev/null || fail "configure of $build"
cmake --build "$build" -j "$jobs" || fail "build of $build"
for binary in quill.dll zor.dll quill.exe; do
  [[ -f "$build/bin/$binary" ]] || fail "$build/bin/$binary was not built"
done

# The first start of a prefix takes a while (longer on a small machine); do it
# once, before any test program starts.
step "wine prefix $WINEPREFIX"
# (No Mono or Gecko: nothing here needs .NET or HTML, and their installers
# would wait for a dialog.)
WINEDLLOVERRIDES="mscoree,mshtml=" timeout 600 "$wine" wineboot --init >/dev/null 2>&1 ||
  fail "wineboot --init in $WINEPREFIX"
timeout 300 "$wineserver" -w || true
touch "$WINEPREFIX/.quill-booted"  # cmake/quill-wine-run.sh then boots no more

step "test programs under wine"
# A program that fails is run once more: a program spawned under Wine has been
# seen, rarely, to fail once and then pass. CTest prints both attempts.
if ! (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2); then
  failed=$(sed 's/^[0-9]*://' "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)
  programs=""
  for name in $failed; do
    program=$(find "$build/tests" "$build/bin" -maxdepth 1 -name "$name.exe" -print -quit)
    programs+=" ${program:-$name (not a Windows program)}"
  done
  fail "Windows test program(s) failed:${programs:- (see the CTest output above)}"
fi

# --- the same requests on Windows and on Linux -----------------------------
if [[ -n "${QUILL_LINUX_BIN:-}" ]]; then
  linux_bin=$QUILL_LINUX_BIN
else  # build/bin, brought up to date
  linux_bin=$root/build/bin
  step "Linux host program (build) for the comparison"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "configure of build"
  cmake --build build -j "$jobs" --target quill_host quill || fail "build of the Linux host"
fi
[[ -x "$linux_bin/quill" ]] || fail "no Linux host program in $linux_bin"
# The request scripts: QUILL_REQUESTS, else the example and our own.
scripts=()
if [[ -n "${QUILL_REQUESTS:-}" ]]; then
  scripts=("$QUILL_REQUESTS")
else
  [[ -f examples/requests.jsonl ]] && scripts+=("$root/examples/requests.jsonl")
  scripts+=("$root/tests/data/windows_requests.jsonl")
fi

# set_program SIDE: `program` (the caller's) becomes the command that runs
# that side's host program.
set_program() {
  if [[ "$1" == windows ]]; then
    program=("$wine" "$root/$build/bin/quill.exe")
  else
    program=("$linux_bin/quill")
  fi
}

# The data folder, named beyond ASCII: its UTF-8 name has to reach the file
# system unchanged on Windows (arguments, the host's folder, the base library).
data_dir='däta-日本'

# run_host SIDE CASE MODE ROUND REQUESTS: one `quill run` of REQUESTS in
# $work/CASE/SIDE-MODE (data folder $data_dir there), its output in
# ROUND.out and its exit status in ROUND.status.
run_host() {
  local side=$1 case=$2 mode=$3 round=$4 requests=$5
  local dir=$work/$case/$side-$mode
  local options=(run --data-dir "$data_dir" --check-memory)
  [[ "$mode" == manager ]] && options+=(--manager)
  mkdir -p "$dir"
  local program
  set_program "$side"
  local status=0
  (cd "$dir" && timeout 600 "${program[@]}" "${options[@]}" \
    <"$requests" >"$round.out" 2>"$round.err") || status=$?
  echo "$status" >"$dir/$round.status"
}

compare_round() {  # CASE MODE ROUND REQUESTS
  local case=$1 mode=$2 round=$3 requests=$4
  local linux=$work/$case/linux-$mode windows=$work/$case/windows-$mode
  local what="quill run ($mode), round $round, of $requests"
  [[ $(cat "$linux/$round.status") == 0 ]] ||
    fail "Linux $what exited $(cat "$linux/$round.status"): $(head -c 2000 "$linux/$round.err")"
  [[ $(cat "$windows/$round.status") == 0 ]] ||
    fail "quill.exe $what exited $(cat "$windows/$round.status"): $(head -c 2000 "$windows/$round.err")"
  [[ -s "$linux/$round.out" ]] || fail "Linux $what printed nothing"
  if ! diff -u "$linux/$round.out" "$windows/$round.out" >"$work/answers.diff"; then
    head -n 40 "$work/answers.diff" >&2
    fail "quill.exe and Linux quill answer differently: $what"
  fi
  local db=$data_dir/quill/quill.db
  [[ -f "$linux/$db" ]] || fail "Linux $what wrote no $db"
  [[ -f "$windows/$db" ]] || fail "quill.exe $what wrote no $db"
  cmp "$linux/$db" "$windows/$db" >&2 || fail "quill.db differs between Windows and Linux: $what"
  [[ ! -e "$windows/$db.temp" ]] || fail "quill.exe left $db.temp behind: $what"
  local command
  for command in verify dump; do
    local linux_view windows_view
    linux_view=$(file_view linux "$linux" "$command" "$db")
    windows_view=$(file_view windows "$windows" "$command" "$db")
    [[ "$linux_view" == "$windows_view" ]] ||
      fail "quill $command of $db differs between Windows and Linux: $what" \
        "$(diff <(echo "$linux_view") <(echo "$windows_view") | head -n 20)"
  done
}

# file_view SIDE DIR COMMAND FILE: `quill COMMAND FILE` run in DIR, its
# output and then its exit status.
file_view() {
  local side=$1 dir=$2 command=$3 file=$4
  local program
  set_program "$side"
  local status=0
  local output
  output=$(cd "$dir" && timeout 600 "${program[@]}" "$command" "$file" 2>/dev/null) || status=$?
  printf '%s\nexit status %s\n' "$output" "$status"
}

# Round 1 starts from an empty folder; round 2 loads the file round 1 wrote.
case_number=0
for requests in "${scripts[@]}"; do
  [[ -f "$requests" ]] || fail "request script $requests is missing"
  requests=$(realpath "$requests")
  case_number=$((case_number + 1))
  for mode in direct manager; do
    for round in 1 2; do
      step "$(basename "$requests") through quill.exe and Linux quill: $mode, round $round"
      run_host linux "$case_number" "$mode" "$round" "$requests"
      run_host windows "$case_number" "$mode" "$round" "$requests"
      compare_round "$case_number" "$mode" "$round" "$requests"
    done
  done
done

# `quill resolve` of an entity file whose name is beyond ASCII as well.
entities=$root/tests/data/windows_entities.jsonl
entity_file='entités.jsonl'
for mode in direct manager; do
  step "quill resolve of $(basename "$entities") through quill.exe and Linux quill: $mode"
  for side in linux windows; do
    dir=$work/resolve/$side-$mode
    mkdir -p "$dir"
    cp "$entities" "$dir/$entity_file"
    options=(resolve --data-dir "$data_dir" --check-memory)
    [[ "$mode" == manager ]] && options+=(--manager)
    set_program "$side"
    status=0
    (cd "$dir" && timeout 600 "${program[@]}" "${options[@]}" "$entity_file" >out 2>err) ||
      status=$?
    [[ $status == 0 ]] || fail "$side quill resolve ($mode) exited $status: $(head -c 2000 "$dir/err")"
    # The summary, less its time and rate, which differ from run to run.
    tr -d '\r' <"$dir/err" | sed -E 's/; [0-9.]+ s, [0-9,]+ lines\/s$/; (time)/' >>"$dir/out"
  done
  what="quill resolve ($mode) of $entities"
  diff -u "$work/resolve/linux-$mode/out" "$work/resolve/windows-$mode/out" >&2 ||
    fail "quill.exe and Linux quill answer differently: $what"
  cmp "$work/resolve/linux-$mode/$data_dir/quill/quill.db" \
    "$work/resolve/windows-$mode/$data_dir/quill/quill.db" >&2 ||
    fail "quill.db differs between Windows and Linux: $what"
done

echo "test-windows: all Windows tests passed; quill.exe and Linux quill agree" >&2
