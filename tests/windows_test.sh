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
for f in libtarnwick-client.dll libtarnwick-client.dll.a ghosts.exe; do
  [ -f "$build/$f" ] || { echo "the Windows build made no $f"; exit 1; }
done
export WINEPREFIX="$2/wine-prefix" WINEDEBUG=-all
for mode in "" --verify-senders; do
  echo "ghosts.exe under Wine, relay ${mode:-open}:"
  "$src/tests/with_relay.sh" "$relay" $mode -- wine "$build/ghosts.exe"
done
