#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh BUILD_DIR VERSION: cpack a .deb, unpack it into a scratch
# root, and check what it installs.
set -euo pipefail
build=$1
version=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB > "$root/cpack.log" 2>&1) || { cat "$root/cpack.log"; exit 1; }
deb=$(ls "$build"/tarnwick_"$version"_*.deb)
lib=$(ls "$build"/libtarnwick-client2_"$version"_*.deb)
dev=$(ls "$build"/libtarnwick-client-dev_"$version"_*.deb)
for d in "$deb" "$lib" "$dev"; do dpkg -x "$d" "$root/fs"; done

fail=0
check() { if "$@"; then echo "ok   $*"; else echo "FAIL $*"; fail=1; fi; }
got=$("$root/fs/usr/bin/tarnwick" --version)
check test "$got" = "tarnwick $version"
check test -x "$root/fs/usr/bin/tarnwick-probe"
check test -x "$root/fs/usr/bin/tarnwick-loadgen"
check test -x "$root/fs/usr/bin/tarnwick-token"
check test -f "$root/fs/usr/lib/systemd/system/tarnwick.service"
check grep -q "^ExecStart=/usr/bin/tarnwick " "$root/fs/usr/lib/systemd/system/tarnwick.service"
check test -s "$root/fs/usr/share/man/man8/tarnwick.8.gz"
for p in tarnwick-probe tarnwick-loadgen tarnwick-token; do
  check test -s "$root/fs/usr/share/man/man1/$p.1.gz"
done
man8="$root/fs/usr/share/man/man8/tarnwick.8.gz"
for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" SIGNALS ENVIRONMENT FILES EXAMPLES \
         "SEE ALSO"; do
  check zgrep -q "^.SH \"\?$s" "$man8"
done
# Every option of the relay is in its page, and the page names the unit's
# real place and every variable the unit reads.
for opt in $("$root/fs/usr/bin/tarnwick" --help | grep -o -- '--[a-z-]*' | sort -u); do
  check zgrep -q -- "$(sed 's/-/\\\\-/g' <<<"$opt")" "$man8"
done
check zgrep -q "/usr/lib/systemd/system/tarnwick.service" "$man8"
for v in $(grep -o 'TARNWICK_[A-Z]*' "$root/fs/usr/lib/systemd/system/tarnwick.service" | sort -u); do
  check zgrep -q "$v" "$man8"
done
check zgrep -q "^.SH SUBCOMMANDS" "$root/fs/usr/share/man/man1/tarnwick-probe.1.gz"
check zgrep -q "^.B rooms HOST" "$root/fs/usr/share/man/man1/tarnwick-probe.1.gz"
# Every page the shipped docs link is shipped too.
for f in README.md protocol.md operators.md clients.md fleet.md benchmarks.md copyright changelog.gz; do
  check test -f "$root/fs/usr/share/doc/tarnwick/$f"
done
docdir="$root/fs/usr/share/doc/tarnwick"
for md in "$docdir"/*.md; do
  for linked in $(grep -o '](\([a-z_-]*\)\.md' "$md" | sed 's/^](//' | sort -u); do
    check test -f "$docdir/$linked"
  done
done
for p in libtarnwick-client2 libtarnwick-client-dev; do
  check test -f "$root/fs/usr/share/doc/$p/copyright"
done
check test -f "$root/fs/etc/default/tarnwick"
check grep -qx "/etc/default/tarnwick" <(dpkg-deb -I "$deb" conffiles)
# Every option line in the default file is commented out; the unit verifies
# senders by default and can read the host's addresses.
check test -z "$(grep -v '^#' "$root/fs/etc/default/tarnwick" | grep -v '^$')"
unit="$root/fs/usr/lib/systemd/system/tarnwick.service"
check grep -q '"TARNWICK_VERIFY=--verify-senders"' "$unit"
check grep -q '^ExecStart=.* \$TARNWICK_VERIFY ' "$unit"
check grep -q '^RestrictAddressFamilies=.*AF_NETLINK' "$unit"
# Its own user, whose group may read /etc/tarnwick; reload rereads the keys,
# and a configuration error stops the unit rather than looping.
check grep -qx 'User=tarnwick' "$unit"
# A reload is a take-over by a new process, which then is the main one.
check grep -qx 'ExecReload=/usr/bin/tarnwick .* --reexec' "$unit"
check grep -q '"TARNWICK_HOLD=--restart-hold /run/tarnwick-hold.sock"' "$unit"
hold="$(dirname "$unit")/tarnwick-hold.service"
check grep -qx 'ExecStart=/usr/bin/tarnwick $TARNWICK_OPTS $TARNWICK_VERIFY $TARNWICK_CONTROL --hold' "$hold"
check grep -qx 'User=tarnwick' "$hold"
check grep -qx 'ListenStream=/run/tarnwick-hold.sock' "$(dirname "$unit")/tarnwick-hold.socket"
check grep -qx 'RestartPreventExitStatus=2' "$unit"
# systemctl restart keeps the players: the restart signal and the store.
check grep -qx 'RestartKillSignal=SIGUSR2' "$unit"
check grep -qx 'FileDescriptorStoreMax=4' "$unit"
check grep -q '"TARNWICK_CONTROL=--control-socket /run/tarnwick/control"' "$unit"
check grep -qx 'RuntimeDirectory=tarnwick' "$unit"
check grep -qx 'u tarnwick - "tarnwick relay" / -' "$root/fs/usr/lib/sysusers.d/tarnwick.conf"
check grep -qx 'd /etc/tarnwick 0750 root tarnwick -' "$root/fs/usr/lib/tmpfiles.d/tarnwick.conf"
# The maintainer scripts of the daemon, none for the libraries but the trigger.
for script in postinst prerm postrm; do
  check grep -q "deb-systemd-" <(dpkg-deb -I "$deb" "$script")
done
check grep -q "ldconfig" <(dpkg-deb -I "$lib" triggers)
check test "$(dpkg-deb -f "$dev" Depends)" = "libtarnwick-client2 (= $version), libsodium-dev"
check test -z "$(dpkg-deb -c "$deb" | grep -E 'libtarnwick|include/')"
check test -z "$(dpkg-deb -c "$lib" | grep -E '\.a$|include/|\.so$')"

# The client library as a game developer builds against it: pkg-config in
# the unpacked root, the C example compiled with it and linked.
libdir=$(dirname "$(find "$root/fs/usr/lib" -name libtarnwick-client.so.2 | head -1)")
check test -f "$libdir/libtarnwick-client.a"
check test -f "$root/fs/usr/include/tarnwick_client.h"
check test -f "$libdir/cmake/TarnwickClient/TarnwickClientConfig.cmake"
check test "$(objdump -p "$libdir/libtarnwick-client.so.2" | awk '/SONAME/ {print $2}')" = libtarnwick-client.so.2
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root/fs" \
        pkg-config --cflags --libs tarnwick-client)
here=$(cd "$(dirname "$0")" && pwd)
check cc -std=c99 -Wall -Werror "$here/../examples/c/ghosts.c" $flags -o "$root/ghosts"
# Statically: the program needs no libtarnwick-client.so at run time.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root/fs" \
        pkg-config --cflags --libs tarnwick-client-static)
check cc -std=c99 -Wall -Werror "$here/../examples/c/ghosts.c" $flags -o "$root/ghosts-static"
check test -z "$(objdump -p "$root/ghosts-static" | grep -F libtarnwick-client)"
# Nor libsodium, libstdc++ or libgcc: only the C library and its loader.
check test "$(objdump -p "$root/ghosts-static" | awk '/NEEDED/ {print $2}' | sort | tr '\n' ' ')" = \
  "ld-linux-x86-64.so.2 libc.so.6 "

# The static library carries no debug information.
check test -z "$(objdump -h "$libdir/libtarnwick-client.a" | grep -F .debug_info)"

# Debian's own checks: no errors and no warnings (none is explained away in
# docs/operators.md at present).
if command -v lintian > /dev/null; then
  lint=$(lintian --tag-display-limit 0 "$deb" "$lib" "$dev" 2>&1 || true)
  [ -n "$lint" ] && echo "$lint"
  check test -z "$(grep -E '^(E|W):' <<<"$lint")"
else
  echo "FAIL lintian is not installed (make deps)"; fail=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
check grep -q libmicrohttpd <<<"$depends"

# The unit as installed, checked against the installed binary; the scratch
# root borrows this machine's standard units so the targets resolve, and
# nothing else.
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$root/fs/etc/systemd"
  cp -an /usr/lib/systemd/system "$root/fs/usr/lib/systemd/"

  verify=$(systemd-analyze verify --root="$root/fs" --man=no "$unit" "$hold" \
    "$(dirname "$unit")/tarnwick-hold.socket" 2>&1) && ok=yes || ok=no
  check test "$ok:$verify" = "yes:"
  [ -n "$verify" ] && echo "$verify"
  systemd-analyze security --offline=true "$unit" 2>&1 | grep "Overall exposure" || true
fi
exit $fail
