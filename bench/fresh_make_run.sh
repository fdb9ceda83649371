#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fresh_make_run.sh [CORES]: the README's first command on a fresh Debian 12,
# timed to the relay's listening line: a clean clone of this checkout in a
# throwaway container (systemd-nspawn --ephemeral) of a minimal Debian 12
# root with make added, apt included, on CORES cores (default 2). Needs
# root, systemd-nspawn and the Debian mirror; the root is debootstrap's,
# kept in /var/tmp/tarnwick-bookworm (tests/systemd_boot_test.sh makes it).
set -euo pipefail
cores=${1:-2}
root=${TARNWICK_BOOT_ROOT:-/var/tmp/tarnwick-bookworm}
[ -f "$root/.tarnwick-ready" ] || { echo "no Debian root at $root: run tests/systemd_boot_test.sh once"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$(git rev-parse --show-toplevel)" "$work/src"
cat > "$work/run.sh" <<'IN'
#!/bin/bash
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq > /dev/null 2>&1 && apt-get install -y -qq make > /dev/null 2>&1
cd /src
start=$(date +%s%N)
make run > /tmp/run.out 2>&1 &
for _ in $(seq 2400); do
  if grep -q "listening on UDP" /tmp/run.out; then
    echo "make run: the listening line after $(( ($(date +%s%N) - start) / 1000000 )) ms"
    break
  fi
  sleep 0.25
done
grep -q "listening on UDP" /tmp/run.out || { echo "no listening line in 10 minutes:"; tail -20 /tmp/run.out; }
pkill -INT -f build/tarnwick || true
IN
chmod +x "$work/run.sh"
taskset -c "0-$((cores - 1))" systemd-nspawn -q --register=no --keep-unit -D "$root" --ephemeral \
  --bind="$work/src:/src" --bind-ro="$work/run.sh:/run.sh" /run.sh 2>&1 |
  grep -v "Attempted to remove disk file system"
