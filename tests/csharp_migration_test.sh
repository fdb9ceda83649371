#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C# client's own address changes under it: a relay in one network
# namespace, the player (and a watcher on an address that stays) in
# another, joined by a veth pair in 198.18.0.0/24; ClientTests.exe
# --migrate moves the player's address and checks the session stays.
# Exits 77 (skipped, with the reason) without root, ip or mono.
#   tests/csharp_migration_test.sh RELAY_BIN MONO CLIENT_TESTS_EXE
set -uo pipefail
relay=$1
mono=$2
exe=$3
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "SKIPPED: needs root and iproute2 for network namespaces"
  exit 77
fi
r="twm-r-$$"
p="twm-p-$$"
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  ip netns del "$r" 2>/dev/null
  ip netns del "$p" 2>/dev/null
  rm -f "${out:-}"
}
trap cleanup EXIT
if ! ip netns add "$r" 2>/dev/null || ! ip netns add "$p"; then
  echo "SKIPPED: cannot make network namespaces here"
  exit 77
fi
ip link add "twmr$$" netns "$r" type veth peer name "twmp$$" netns "$p" || exit 1
ip -n "$r" link set lo up && ip -n "$p" link set lo up || exit 1
ip -n "$r" addr add 198.18.0.1/24 dev "twmr$$" && ip -n "$r" link set "twmr$$" up || exit 1
ip -n "$p" addr add 198.18.0.4/24 dev "twmp$$" || exit 1   # the watcher's, first: it stays
ip -n "$p" addr add 198.18.0.2/24 dev "twmp$$" && ip -n "$p" link set "twmp$$" up || exit 1

out=$(mktemp)
ip netns exec "$r" "$relay" --port 40001 --verify-senders --status-interval 0 > "$out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "^tarnwick: listening" "$out" && break
  sleep 0.05
done
grep -q "^tarnwick: listening" "$out" || { cat "$out"; echo "the relay did not start"; exit 1; }
# The veth needs a moment before its first datagrams pass.
sleep 0.3
timeout 60 ip netns exec "$p" "$mono" "$exe" --migrate 198.18.0.1 40001 "twmp$$" \
  198.18.0.2 198.18.0.3 198.18.0.4
