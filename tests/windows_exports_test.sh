#!/usr/bin/env bash
# Checks the PE tables of the Windows binaries with mingw's objdump -p:
#   module=quill.dll  exports exactly Init and Uninit, unmangled, and imports
#                     only system DLLs and zor.dll;
#   base=zor.dll      imports only system DLLs;
#   host=quill.exe    imports only system DLLs and zor.dll: the module is
#                     loaded at run time, never linked.
# None may import a compiler runtime (libstdc++, libgcc, winpthread) or zlib:
# those are linked statically.
# Usage: windows_exports_test.sh OBJDUMP ROLE=PATH...
# Exits 1 with one line per fault.
set -uo pipefail

objdump=$1
shift

# System DLLs a mingw-w64 binary may import (compared in lower case).
system_dlls=" kernel32.dll msvcrt.dll ucrtbase.dll advapi32.dll ntdll.dll user32.dll shell32.dll
  ws2_32.dll bcrypt.dll ole32.dll "
faults=0

fault() {
  echo "FAIL: $*" >&2
  faults=$((faults + 1))
}

# Lower-case names of the DLLs `binary` imports, one a line.
imported_dlls() {
  "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | tr -d '\r'
}

# Names in the export name table of `binary`, one a line.
exported_names() {
  "$objdump" -p "$1" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | tr -d '\r'
}

# check_imports BINARY EXTRA_ALLOWED...
check_imports() {
  local binary=$1
  shift
  local allowed="$system_dlls $* "
  local dlls
  if ! dlls=$(imported_dlls "$binary") || [[ -z "$dlls" ]]; then
    fault "$binary: no import table read"
    return
  fi
  local dll
  for dll in $dlls; do
    if [[ "$allowed" != *" $dll "* && "$dll" != api-ms-win-* ]]; then
      fault "$binary imports $dll"
    fi
  done
  echo "$binary imports: $(echo $dlls)"
}

check_module_exports() {
  local binary=$1
  local names
  names=$(exported_names "$binary" | sort | tr '\n' ' ')
  if [[ "$names" != "Init Uninit " ]]; then
    fault "$binary exports [${names% }], expected exactly [Init Uninit]"
  fi
  echo "$binary exports: $names"
}

(($# > 0)) || { echo "usage: $0 OBJDUMP ROLE=PATH..." >&2; exit 2; }
for argument in "$@"; do
  role=${argument%%=*}
  binary=${argument#*=}
  if [[ ! -f "$binary" ]]; then
    fault "$role binary $binary is missing"
    continue
  fi
  case $role in
    module) check_module_exports "$binary"; check_imports "$binary" zor.dll ;;
    base) check_imports "$binary" ;;
    host) check_imports "$binary" zor.dll ;;
    *) fault "unknown role $role" ;;
  esac
done

((faults == 0)) || exit 1
echo "ok"
