#!/bin/bash
# Checks that every quoted #include under src/, include/ and tools/ names a
# header of the including file's own layer or of a layer below it. Prints each
# offending line and exits 1 when there is one.
# A file generated into <build root>/<folder>/generated belongs to the layer
# of <folder>.
# Usage: layers_test.sh <source root> <build root>
set -u
root=${1:?usage: layers_test.sh <source root> <build root>}
build=${2:?usage: layers_test.sh <source root> <build root>}
build=$(cd "$build" && pwd) || exit 2
cd "$root" || exit 2

# The layers, lowest first. The log vocabulary (include/quill/log.h: the
# module's component number, the named levels, QUILL_LOG) sits with the base
# library's log it writes through, since every layer logs.
layer_names=(zor containers db interfaces fields entities store persistence module tools)

# Prints the rank in layer_names of a file given by its path from the root,
# or nothing when the path belongs to no layer.
rank_of() {
  case "$1" in
    src/zor/* | include/tarn/* | include/quill/log.h) echo 0 ;;
    src/containers/*) echo 1 ;;
    src/db/*) echo 2 ;;
    include/quill/iquill.h | include/quill/insight.h | include/quill/host.h | \
      include/quill/module_interface.h | include/quill/quill.h | include/quill/log_text.h | \
      include/quill/version.h | include/quill/database_file.h) echo 3 ;;
    include/quill/fields/*) echo 4 ;;
    include/quill/entities/*) echo 5 ;;
    src/store/*) echo 6 ;;
    src/persistence/*) echo 7 ;;
    src/module/*) echo 8 ;;
    tools/*) echo 9 ;;
  esac
}

# Prints the path from the root of the file an include of `name` in `from`
# names: the including file's folder first (then its generated files), then
# src/ and include/.
resolve() {
  local from=$1 name=$2 dir
  if [ -f "$build/$(dirname "$from")/generated/$name" ]; then
    echo "$(dirname "$from")/$name"
    return
  fi
  for dir in "$(dirname "$from")" src include; do
    if [ -f "$dir/$name" ]; then
      echo "$dir/$name"
      return
    fi
  done
}

files=0
faults=0
while IFS= read -r file; do
  files=$((files + 1))
  from_rank=$(rank_of "$file")
  if [ -z "$from_rank" ]; then
    echo "$file: in no layer"
    faults=$((faults + 1))
    continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    text=${hit#*:}
    name=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$text")
    target=$(resolve "$file" "$name")
    to_rank=${target:+$(rank_of "$target")}
    if [ -z "$to_rank" ]; then
      echo "$file:$line: $text  (names no header of a layer)"
      faults=$((faults + 1))
    elif [ "$to_rank" -gt "$from_rank" ]; then
      echo "$file:$line: $text  (${layer_names[$from_rank]} includes ${layer_names[$to_rank]}, a layer above it)"
      faults=$((faults + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find src include tools -type f \( -name '*.h' -o -name '*.cc' -o -name '*.inc' \) | sort)

echo "layers: $files files, $faults faults"
[ "$faults" -eq 0 ]
