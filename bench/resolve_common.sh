# Shared by the scripts that time `quill resolve` (source it).

# Sets $quill and $gen (the host program and bench/gen_lines of BUILD_DIR),
# exiting if either is not built, and $work, a scratch folder removed when
# the script exits.
start_resolving() {  # BUILD_DIR, name for messages and the folder
  quill=$1/bin/quill
  gen=$1/bench/gen_lines
  for program in "$quill" "$gen"; do
    [[ -x "$program" ]] || { echo "$2: $program not built" >&2; exit 2; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/quill-$2.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# Seconds of one `quill resolve --check-memory` of FILE into a fresh data
# folder; exits the script if the command fails. With TIMEOUT set, a run
# stopped after that many seconds gives TIMEOUT.
resolve_seconds() {
  local file=$1 data start end status=0
  data=$(mktemp -d "$work/data.XXXXXX")
  start=$(date +%s.%N)
  local limit=()
  [[ -n "${TIMEOUT:-}" ]] && limit=(timeout "$TIMEOUT")
  "${limit[@]}" "$quill" resolve --data-dir "$data" --check-memory "$file" >/dev/null \
    2>"$work/stderr" || status=$?
  if [[ $status -eq 124 && -n "${TIMEOUT:-}" ]]; then
    rm -rf "$data"
    echo "$TIMEOUT"
    return
  fi
  if [[ $status -ne 0 ]]; then
    echo "$(basename "$0"): quill resolve $file failed:" >&2
    tail -3 "$work/stderr" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  rm -rf "$data"
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

# A / B, in floating point.
divide() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
