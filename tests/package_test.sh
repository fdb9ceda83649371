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
check test -f "$root/fs/usr/lib/systemd/system/tarnwick.service"
for p in tarnwick tarnwick-probe tarnwick-loadgen; do
  check test -s "$root/fs/usr/share/man/man1/$p.1"
done
check test -f "$root/fs/usr/share/doc/tarnwick/README.md"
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
