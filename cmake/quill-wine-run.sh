#!/usr/bin/env bash
# Runs one Windows program of the cross build under Wine; the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR, so CTest runs the test programs through it.
# Usage: quill-wine-run.sh DLL_DIR PROGRAM.exe [ARGS...]
# DLL_DIR (build-win/bin: zor.dll, quill.dll) goes on Wine's search path.
# WINEPREFIX, when unset, is <build>/wine-prefix, created on first use.
# The exit status is the program's.
set -euo pipefail

dll_dir=$(cd "$1" && pwd)
shift
# Debian's wine64 package alone has no wine/wineserver in PATH (those come
# with the package wine): fall back to its own loader and server.
wine=${QUILL_WINE:-$(command -v wine || echo /usr/lib/wine/wine64)}
wineserver=${QUILL_WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver64)}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$(dirname "$dll_dir")/wine-prefix}

# One wineboot per prefix, even when CTest starts several programs at once;
# the others wait for it to finish (system.reg appears before it is done).
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [[ ! -f "$WINEPREFIX/.quill-booted" ]]; then
    # No Mono or Gecko installers (they would wait for a dialog).
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w
    touch "$WINEPREFIX/.quill-booted"
  fi
) 9>"$WINEPREFIX.lock"

# Wine maps the build machine's / to drive Z:.
export WINEPATH="Z:${dll_dir//\//\\}${WINEPATH:+;$WINEPATH}"
exec "$wine" "$@"
