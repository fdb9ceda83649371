#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd_boot_test.sh BUILD_DIR VERSION: the packages as an operator has
# them, on Debian 12 booted with its own systemd as PID 1 (systemd-nspawn,
# private network): installed with apt, then what an operator does to a
# running relay while players play, each checked from the players' side.
# Players run in the container's network namespace from the build tree.
# Exit 77 (skipped) where a container cannot boot: no root, no nspawn, no
# debootstrap, or no Debian mirror for the first root.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v systemd-nspawn > /dev/null || skip "needs systemd-nspawn (systemd-container)"

# One Debian root, made once and kept (the container runs on a copy of it,
# --ephemeral, so every run starts from the same fresh system). It holds
# what the packages depend on, so apt installs them with no network.
base=${TARNWICK_BOOT_ROOT:-/var/tmp/tarnwick-bookworm}
if [ ! -f "$base/.tarnwick-ready" ]; then
  command -v debootstrap > /dev/null || skip "needs debootstrap"
  rm -rf "$base"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,libbpf1,libcurl4,libmicrohttpd12,libsodium23,libssl3,libsystemd0 \
    bookworm "$base" http://deb.debian.org/debian > "$base.log" 2>&1 ||
    { tail -5 "$base.log"; rm -rf "$base"; skip "debootstrap could not make a root"; }
  touch "$base/.tarnwick-ready"
fi

work=$(mktemp -d)
nspawn=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2> /dev/null; then
    kill -TERM "$nspawn"  # the container powers off; its copy goes with it
    for _ in $(seq 50); do kill -0 "$nspawn" 2> /dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/debs" > "$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
rm -rf "$work/debs/_CPack_Packages"

systemd-nspawn -D "$base" --ephemeral --boot --register=no --keep-unit --private-network \
  --console=passive --bind-ro="$work/debs:/debs" > "$work/nspawn.log" 2>&1 &
nspawn=$!
leader=""
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/nspawn.log"; echo "FAIL the container did not boot"; exit 1; }
in_ct() { nsenter -t "$leader" -a -- "$@"; }
in_net() { nsenter -t "$leader" -n -- "$@"; }
for _ in $(seq 100); do
  state=$(in_ct systemctl is-system-running 2> /dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
echo "booted: systemd $(in_ct systemctl --version | awk 'NR==1 {print $2}') ($state)"

fail=0
check() { if "$@"; then echo "ok   $*"; else echo "FAIL $*"; fail=1; fi; }
journal() { in_ct journalctl -u tarnwick --no-pager -o cat; }
wait_for() {  # wait_for PATTERN [SECONDS]: a journal line of the unit's
  local until=$((SECONDS + ${2:-10}))
  while [ $SECONDS -lt "$until" ]; do
    journal | grep -q -- "$1" && return 0
    sleep 0.2
  done
  return 1
}

in_ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  /debs/tarnwick_"$version"_amd64.deb > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; echo "FAIL apt-get install"; exit 1; }
check wait_for "listening on UDP 40001" 10
check test "$(in_ct systemctl is-active tarnwick)" = active
# It verifies senders by default.
check grep -q -- "--verify-senders" <(in_ct cat /proc/"$(in_ct systemctl show -p MainPID --value tarnwick)"/cmdline | tr '\0' ' ')

# Players: the load generator's sealed clients at 60 Hz, in one room, with
# the longest time any went without a pose.
play() {  # play SECONDS: JSON on standard output
  in_net "$build/tarnwick-loadgen" -n 4 -r 1 --rate 60 --warmup 1 -d "$1" --gaps --json \
    --sealed 127.0.0.1:40001
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# A SIGUSR2 that no systemctl restart sent: the relay hands its players to
# the restart hold and exits 3, and the unit starts it again on that status.
play 6 > "$work/stray.json" &
player=$!
sleep 3
restarts_before=$(in_ct systemctl show -p NRestarts --value tarnwick)
in_ct systemctl kill --kill-who=main -s SIGUSR2 tarnwick
wait "$player"
check wait_for "the players back from the hold (pid [0-9]*): 4 clients in 1 room" 10
check test "$(in_ct systemctl is-active tarnwick)" = active
check test "$(in_ct systemctl show -p NRestarts --value tarnwick)" -gt "$restarts_before"
ratio=$(field ratio < "$work/stray.json")
echo "a stray SIGUSR2: delivery $ratio, longest wait $(field largest_gap_ms < "$work/stray.json") ms, most lost per pair $(field most_lost_per_pair < "$work/stray.json")"
check python3 -c "import sys; sys.exit(0 if float('$ratio') >= 0.999 else 1)"

# /metrics on, as an operator turns it on, and a restart: process_start_time
# under the unit's sandbox (ProcSubset=pid hides /proc/stat) is Unix time.
in_ct sh -c 'echo "TARNWICK_OPTS=\"--port 40001 --metrics 127.0.0.1:9464\"" >> /etc/default/tarnwick'
in_ct systemctl restart tarnwick
check wait_for "metrics on" 10
started=$(in_net python3 -c '
import urllib.request
body = urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=5).read().decode()
print([l.split()[1] for l in body.splitlines() if l.startswith("process_start_time_seconds ")][0])')
echo "process_start_time_seconds $started, now $(date +%s)"
check python3 -c "import sys, time; sys.exit(0 if abs(float('$started') - time.time()) < 120 else 1)"

# A SIGHUP that cannot apply anything says so, as a warning.
in_ct systemctl kill --kill-who=main -s SIGHUP tarnwick
check wait_for "nothing to reload (no --join-keys" 5
check test "$(in_ct journalctl -u tarnwick -p warning --no-pager -o cat | grep -c 'nothing to reload')" -ge 1

# systemctl reload with players: the relay becomes the new command line in
# place, and stays the unit's main process (systemd's own child).
old_pid=$(in_ct systemctl show -p MainPID --value tarnwick)
play 6 > "$work/reload.json" &
player=$!
sleep 3
in_ct systemctl reload tarnwick
wait "$player"
new_pid=$(in_ct systemctl show -p MainPID --value tarnwick)
check wait_for "reloaded in place: 4 clients in 1 room" 10
check test "$new_pid" = "$old_pid"
check test "$(in_ct systemctl is-active tarnwick)" = active
echo "systemctl reload: delivery $(field ratio < "$work/reload.json"), longest wait $(field largest_gap_ms < "$work/reload.json") ms, most lost per pair $(field most_lost_per_pair < "$work/reload.json")"
check python3 -c "import sys; sys.exit(0 if float('$(field ratio < "$work/reload.json")') >= 0.999 else 1)"
# And a restart after it goes through the hold as any (no checkpoint).
served() { journal | grep -c "the players back from the hold"; }
before=$(served)
in_ct systemctl restart tarnwick
sleep 1
check test "$(served)" -gt "$before"

# systemctl restart with players: the same sessions, and the pause, three
# times; then without the hold (its socket stopped), from the store alone.
for i in 1 2 3; do
  play 5 > "$work/restart.json" &
  player=$!
  sleep 2.5
  in_ct systemctl restart tarnwick
  wait "$player"
  echo "systemctl restart $i: delivery $(field ratio < "$work/restart.json"), longest wait $(field largest_gap_ms < "$work/restart.json") ms, most lost per pair $(field most_lost_per_pair < "$work/restart.json")"
  check python3 -c "import sys; sys.exit(0 if float('$(field ratio < "$work/restart.json")') >= 0.999 else 1)"
  check python3 -c "import sys; sys.exit(0 if float('$(field largest_gap_ms < "$work/restart.json")') < 50 else 1)"
done
check test "$(in_ct systemctl is-failed tarnwick-hold.service)" != failed
in_ct systemctl stop tarnwick-hold.socket
play 5 > "$work/nohold.json" &
player=$!
sleep 2.5
in_ct systemctl restart tarnwick
wait "$player"
check wait_for "restarting without a hold" 5
check wait_for "restarted from systemd's descriptor store: 4 clients in 1 room" 5
echo "systemctl restart without the hold: delivery $(field ratio < "$work/nohold.json"), longest wait $(field largest_gap_ms < "$work/nohold.json") ms"
check python3 -c "import sys; sys.exit(0 if float('$(field ratio < "$work/nohold.json")') >= 0.999 else 1)"
in_ct systemctl start tarnwick-hold.socket
# A hold started for nothing (by hand here; a stray ring at its bell is the
# same) finds nothing to hold and takes nobody away.
in_ct systemctl start tarnwick-hold.service
sleep 1
check grep -q "nothing to hold" <(in_ct journalctl -u tarnwick-hold --no-pager -o cat)
check test "$(in_ct systemctl is-active tarnwick)" = active
check test "$(in_ct systemctl is-failed tarnwick-hold.service)" != failed

# A package upgrade, as apt does one and as dpkg -i does one (the same .deb
# again: dpkg runs the postinst as for an upgrade): the relay reloads in
# place into the binary just installed.
for how in apt-get dpkg; do
  play 6 > "$work/upgrade.json" &
  player=$!
  sleep 3
  if [ "$how" = apt-get ]; then
    in_ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall \
      /debs/tarnwick_"$version"_amd64.deb > "$work/upgrade.log" 2>&1 || cat "$work/upgrade.log"
  else
    in_ct dpkg -i /debs/tarnwick_"$version"_amd64.deb > "$work/upgrade.log" 2>&1 || cat "$work/upgrade.log"
  fi
  wait "$player"
  echo "$how upgrade: delivery $(field ratio < "$work/upgrade.json"), longest wait $(field largest_gap_ms < "$work/upgrade.json") ms, most lost per pair $(field most_lost_per_pair < "$work/upgrade.json")"
  check python3 -c "import sys; sys.exit(0 if float('$(field ratio < "$work/upgrade.json")') >= 0.999 else 1)"
  check python3 -c "import sys; sys.exit(0 if float('$(field largest_gap_ms < "$work/upgrade.json")') < 50 else 1)"
  check test "$(in_ct systemctl is-active tarnwick)" = active
done
check test "$(journal | grep -c 'reloaded in place: 4 clients in 1 room')" -ge 3

# A crash (SIGKILL of the main process): systemd starts it again and the
# next process serves the same players from the socket and the last
# checkpoint in the descriptor store.
play 6 > "$work/crash.json" &
player=$!
sleep 3
in_ct systemctl kill --kill-who=main -s SIGKILL tarnwick
wait "$player"
check wait_for "recovered from the last checkpoint" 10
in_ct journalctl -u tarnwick --no-pager -o cat | grep "recovered from the last checkpoint" | tail -1
echo "a crash: delivery $(field ratio < "$work/crash.json"), longest wait $(field largest_gap_ms < "$work/crash.json") ms, most lost per pair $(field most_lost_per_pair < "$work/crash.json")"
check python3 -c "import sys; sys.exit(0 if float('$(field ratio < "$work/crash.json")') >= 0.95 else 1)"

# A stop drains the players that are there.
play 4 > /dev/null &
player=$!
sleep 2
in_ct systemctl stop tarnwick &
stopper=$!
check wait_for "draining 4 client(s)" 10
wait "$player" || true
wait "$stopper" || true
check test "$(in_ct systemctl is-active tarnwick)" != active

# Purge forgets the relay's key and the operator's join keys, and says so.
in_ct sh -c 'mkdir -p /etc/tarnwick && head -c 32 /dev/urandom | od -An -tx1 | tr -d " \n" | sed "s/^/1 /" > /etc/tarnwick/join-keys'
in_ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarnwick > "$work/purge.log" 2>&1
check grep -q "purge removed /etc/tarnwick/join-keys" "$work/purge.log"
check in_ct test ! -e /var/lib/tarnwick
check in_ct test ! -e /etc/tarnwick/join-keys

exit $fail
