#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# maintscripts_test.sh SOURCE_DIR: the tarnwick package's maintainer
# scripts, run as dpkg runs them, against stand-ins for deb-systemd-helper,
# deb-systemd-invoke, systemctl, systemd-sysusers and systemd-tmpfiles
# that record their arguments. Runs in a
# mount namespace of its own with a scratch /run, so "systemd is running"
# can be pretended without touching the host (root, as in CI; skipped with
# a message elsewhere).
set -euo pipefail
src=$1
if [ "${INSIDE:-}" != 1 ]; then
  if ! unshare -m true 2> /dev/null; then
    echo "skipped: cannot make a mount namespace (needs root)"
    exit 77
  fi
  exec unshare -m env INSIDE=1 "$0" "$@"
fi
mount -t tmpfs none /run
mkdir -p /run/systemd/system
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-sysusers systemd-tmpfiles; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 0\n' "$tool" "$bin" > "$bin/$tool"
  chmod +x "$bin/$tool"
done
fail=0
run() {  # SCRIPT ARGS... : the calls it made, one per line
  rm -f "$bin/calls"
  PATH="$bin:$PATH" sh "$src/packaging/debian/$1" "${@:2}"
  [ -f "$bin/calls" ] && cat "$bin/calls" || true
}
expect() {  # WHAT GOT WANT
  if [ "$2" = "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "  got:"; sed 's/^/    /' <<<"$2"; echo "  want:"; sed 's/^/    /' <<<"$3"; fail=1
  fi
}
# postinst: a first install (no old version) makes the relay's user and
# /etc/tarnwick and starts the unit, an upgrade has the relay reload in
# place into the new binary (the unit's reload; a restart where that cannot
# be); both keep it and the restart hold's socket enabled, and start the
# socket first.
for c in "start:" "try-reload-or-restart:0.0.9"; do
  action=${c%%:*} old=${c#*:}
  expect "postinst configure ${old:-(first install)}: $action" "$(run postinst configure $old)" \
"systemd-sysusers tarnwick.conf
systemd-tmpfiles --create tarnwick.conf
deb-systemd-helper unmask tarnwick.service
deb-systemd-helper --quiet was-enabled tarnwick.service
deb-systemd-helper enable tarnwick.service
deb-systemd-helper unmask tarnwick-hold.socket
deb-systemd-helper --quiet was-enabled tarnwick-hold.socket
deb-systemd-helper enable tarnwick-hold.socket
systemctl --system daemon-reload
deb-systemd-invoke start tarnwick-hold.socket
deb-systemd-invoke $action tarnwick.service"
done
expect "removing stops it" "$(run prerm remove)" "deb-systemd-invoke stop tarnwick.service tarnwick-hold.socket"
expect "an upgrade's prerm leaves it running" "$(run prerm upgrade 0.1.0)" ""
# A systemctl restart signals the unit's RestartKillSignal: the relay
# stores its socket and state and the new binary serves the same players,
# with no drain to wait for (the relay's
# side of it is takeover_test's Restart.*). It exits 3 then, which the
# unit restarts on whatever sent the signal. A removal stops: a drain.
expect "the unit's restart signal is the hand-over's" \
  "$(grep -E '^(RestartKillSignal|FileDescriptorStoreMax|RestartForceExitStatus|SuccessExitStatus)=' "$src/packaging/tarnwick.service.in")" \
"FileDescriptorStoreMax=4
RestartKillSignal=SIGUSR2
SuccessExitStatus=3
RestartForceExitStatus=3"
expect "removal masks its state" "$(run postrm remove)" \
"systemctl --system daemon-reload
deb-systemd-helper mask tarnwick.service tarnwick-hold.socket"
expect "purge forgets it" "$(run postrm purge)" \
"systemctl --system daemon-reload
deb-systemd-helper purge tarnwick.service tarnwick-hold.socket
deb-systemd-helper unmask tarnwick.service tarnwick-hold.socket"
exit $fail
