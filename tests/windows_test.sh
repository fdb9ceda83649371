#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# windows_test.sh SOURCE_DIR BUILD_DIR RELAY_BIN
# Cross-builds the client library and the C example for Windows with
# MinGW-w64 (as make client-windows does) and runs ghosts.exe under Wine
# against a relay on loopback, open and verifying. Exits 77 (skipped, with
# the reason) where MinGW-w64 or Wine is missing.
set -euo pipefail
src=$1
build=$2/windows
relay=$3
for tool in x86_64-w64-mingw32-g++ wine; do
  if ! command -v "$tool" > /dev/null; then
    echo "skipped: $tool is missing (make deps installs it)"
    exit 77
  fi
done
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DTARNWICK_CLIENT_ONLY=ON -DCMAKE_BUILD_TYPE=Release > "$build.log" 2>&1 ||
  { cat "$build.log"; exit 1; }
cmake --build "$build" -j 2 >> "$build.log" 2>&1 || { cat "$build.log"; exit 1; }
for f in libtarnwick-client.dll libtarnwick-client.dll.a libtarnwick-client.lib ghosts.exe; do
  [ -f "$build/$f" ] || { echo "the Windows build made no $f"; exit 1; }
done
# MSVC's import library must name every function the header declares.
declared=$(grep -v "^#" "$src/src/client/tarnwick_client.h" | grep -o 'TARNWICK_API [^(]*(' |
  sed -E 's/.*[ *]([a-z_0-9]+)\($/\1/' | sort -u)
imported=$(x86_64-w64-mingw32-nm "$build/libtarnwick-client.lib" | awk '$3 ~ /^__imp_/ {sub(/^__imp_/, "", $3); print $3}' | sort -u)
if [ "$declared" != "$imported" ]; then
  echo "libtarnwick-client.lib does not import exactly the header's functions:"
  diff <(echo "$declared") <(echo "$imported") || true
  exit 1
fi
echo "libtarnwick-client.lib imports all $(echo "$declared" | wc -l) functions of the header"
export WINEPREFIX="$2/wine-prefix" WINEDEBUG=-all
for mode in "" --verify-senders; do
  echo "ghosts.exe under Wine, relay ${mode:-open}:"
  "$src/tests/with_relay.sh" "$relay" $mode -- wine "$build/ghosts.exe"
done
