#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# js_pack.sh NPM CLIENT_DIR
# npm pack, offline, into a scratch directory: the tarball must hold the
# module, its declarations and its README, and nothing else of the tree.
set -euo pipefail
npm=$1 dir=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$dir" && "$npm" pack --offline --silent --pack-destination "$out" > "$out/name")
tarball="$out/$(tail -n 1 "$out/name")"
[ -f "$tarball" ] || { echo "npm pack made no tarball"; exit 1; }
files=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
want="package/README.md package/package.json package/tarnwick.d.ts package/tarnwick.js "
[ "$files" = "$want" ] || { echo "the package holds: $files"; echo "expected: $want"; exit 1; }
tar -xzf "$tarball" -C "$out"
node -e "import('$out/package/tarnwick.js').then(m => { if (typeof m.TarnwickClient !== 'function') process.exit(1); })"
echo "packed: $files"
