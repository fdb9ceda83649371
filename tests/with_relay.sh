#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# with_relay.sh RELAY_BIN [RELAY_ARGS...] -- COMMAND [ARGS...]
# Starts a relay on a port the kernel picks, runs COMMAND ARGS 127.0.0.1
# PORT against it (with the relay's key in TARNWICK_RELAY_KEY), stops the
# relay, and exits with COMMAND's status.
set -euo pipefail
relay=$1
shift
relay_args=()
while [ "$1" != "--" ]; do relay_args+=("$1"); shift; done
shift
out=$(mktemp)
"$relay" --port 0 "${relay_args[@]}" > "$out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^tarnwick: listening on UDP \([0-9]*\).*/\1/p' "$out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the relay did not start:"; cat "$out"; exit 1; }
# The relay's key, for clients that hold it to it.
for _ in $(seq 1 100); do
  TARNWICK_RELAY_KEY=$(sed -n 's/^tarnwick: relay key \([0-9a-f]*\).*/\1/p' "$out")
  [ -n "$TARNWICK_RELAY_KEY" ] && break
  sleep 0.05
done
export TARNWICK_RELAY_KEY
timeout 60 "$@" 127.0.0.1 "$port"
