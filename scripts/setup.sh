#!/usr/bin/env bash
# Installs the Debian packages Quill builds with, when any is missing.
# Usage: scripts/setup.sh [--windows]
set -euo pipefail

packages=(cmake g++ make zlib1g-dev googletest libgtest-dev libbenchmark-dev
          nlohmann-json3-dev libcli11-dev clang clang-format clang-tidy)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 binutils-mingw-w64-x86-64)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
