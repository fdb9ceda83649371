#!/usr/bin/env bash
# package_test.sh BUILD_DIR VERSION: cpack a .deb, unpack it into a scratch
# root, and check what it installs.
set -euo pipefail
build=$1
version=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

(cd "$build" && cpack -G DEB > "$root/cpack.log" 2>&1) || { cat "$root/cpack.log"; exit 1; }
deb=$(ls "$build"/tarnwick_"$version"_*.deb)
dpkg -x "$deb" "$root/fs"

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
for s in "EXIT STATUS" SIGNALS FILES ENVIRONMENT EXAMPLES "SEE ALSO"; do
  check zgrep -q "^.SH \"\?$s" "$root/fs/usr/share/man/man8/tarnwick.8.gz"
done
check zgrep -q "^.SH SUBCOMMANDS" "$root/fs/usr/share/man/man1/tarnwick-probe.1.gz"
check test -f "$root/fs/usr/share/doc/tarnwick/README.md"
check test -f "$root/fs/usr/share/doc/tarnwick/copyright"
check test -f "$root/fs/usr/share/doc/tarnwick/changelog.gz"
check test -f "$root/fs/etc/default/tarnwick"
check grep -qx "/etc/default/tarnwick" <(dpkg-deb -I "$deb" conffiles)
# Every option line in the default file is commented out.
check test -z "$(grep -v '^#' "$root/fs/etc/default/tarnwick" | grep -v '^$')"

# The client library as a game developer builds against it: pkg-config in
# the unpacked root, the C example compiled with it and linked.
libdir=$(dirname "$(find "$root/fs/usr/lib" -name libtarnwick-client.so.1 | head -1)")
check test -f "$libdir/libtarnwick-client.a"
check test -f "$root/fs/usr/include/tarnwick_client.h"
check test -f "$libdir/cmake/TarnwickClient/TarnwickClientConfig.cmake"
check test "$(objdump -p "$libdir/libtarnwick-client.so.1" | awk '/SONAME/ {print $2}')" = libtarnwick-client.so.1
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root/fs" \
        pkg-config --cflags --libs tarnwick-client)
here=$(cd "$(dirname "$0")" && pwd)
check cc -std=c99 -Wall -Werror "$here/../examples/c/ghosts.c" $flags -o "$root/ghosts"

# Debian's own checks: no errors (warnings are shown, not fatal).
if command -v lintian > /dev/null; then
  lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
  [ -n "$lint" ] && echo "$lint"
  check test -z "$(grep '^E:' <<<"$lint")"
else
  echo "FAIL lintian is not installed (make deps)"; fail=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
check grep -q libmicrohttpd <<<"$depends"

# The unit as installed, checked against the installed binary; the scratch
# root borrows this machine's standard units so the targets resolve.
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$root/fs/etc/systemd"
  cp -an /usr/lib/systemd/system "$root/fs/usr/lib/systemd/"
  unit="$root/fs/usr/lib/systemd/system/tarnwick.service"
  verify=$(systemd-analyze verify --root="$root/fs" --man=no "$unit" 2>&1) && ok=yes || ok=no
  check test "$ok:$verify" = "yes:"
  [ -n "$verify" ] && echo "$verify"
  systemd-analyze security --offline=true "$unit" 2>&1 | grep "Overall exposure" || true
fi
exit $fail
