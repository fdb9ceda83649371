#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the container image, loads its archive, runs it with podman on the
# host network and gets a Hello from it with the probe. Exits 77 (skipped,
# with the reason) where podman cannot run containers at all.
#   tests/image_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
here=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v podman >/dev/null || ! command -v buildah >/dev/null; then
  echo "SKIPPED: podman and buildah are not installed (make deps)"
  exit 77
fi
"$here/scripts/build-image" "$build" "$version" || exit 1
size=$(stat -c %s "$build/tarnwick-image-$version.tar")
[ "$size" -lt $((40 * 1024 * 1024)) ] || { echo "image archive of $size bytes"; exit 1; }
podman load -q -i "$build/tarnwick-image-$version.tar" >/dev/null || exit 1

# crun asks for more open files than root may set here, and refuses the
# hybrid cgroups: runc with explicit limits works.
run=(podman run --network host --runtime runc
     --ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
out=$("${run[@]}" --rm "tarnwick:$version" --version 2>&1)
rc=$?
if [ $rc -eq 125 ]; then
  echo "SKIPPED: podman cannot run containers here: $out"
  exit 77
fi
[ "$out" = "tarnwick $version" ] || { echo "the image's relay: $out (exit $rc)"; exit 1; }

# Licences travel with what the image carries: the project's and each
# library package's.
probe=$(podman create "tarnwick:$version") || exit 1
docs=$(podman cp "$probe:/usr/share/doc" - | tar -t)
podman rm "$probe" >/dev/null
for pkg in tarnwick libc6 libssl3 libsodium23 libstdc++6; do
  grep -qx "doc/$pkg/copyright" <<<"$docs" || { echo "no licence for $pkg in the image"; exit 1; }
done

# A public relay by default: the image's own arguments verify senders.
cmd=$(podman image inspect --format '{{.Config.Cmd}}' "tarnwick:$version")
grep -q -- "--verify-senders" <<<"$cmd" || { echo "the image's arguments: $cmd"; exit 1; }
# Metrics stay inside the container unless asked for.
grep -q -- "127.0.0.1:9100" <<<"$cmd" && ! grep -q "0.0.0.0" <<<"$cmd" ||
  { echo "the image's metrics: $cmd"; exit 1; }

name="tarnwick-image-test-$$"
"${run[@]}" -d --name "$name" "tarnwick:$version" --port 0 --verify-senders >/dev/null || exit 1
trap 'podman rm -f -t 2 "$name" >/dev/null 2>&1' EXIT
port=""
for _ in $(seq 50); do
  port=$(podman logs "$name" 2>&1 | sed -n 's/^tarnwick: listening on UDP \([0-9]*\).*/\1/p')
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { podman logs "$name"; echo "no listening line"; exit 1; }
# Its key was made in its volume, and the probe holds it to that key.
key=$(podman logs "$name" 2>&1 | sed -n 's|^tarnwick: relay key \([0-9a-f]*\) (new, kept in /var/lib/tarnwick/relay-key)$|\1|p')
[ -n "$key" ] || { podman logs "$name"; echo "no relay key kept in the volume"; exit 1; }
answer=$("$build/tarnwick-probe" ping "127.0.0.1:$port" -c 2 --relay-key "$key" 2>&1)
echo "$answer"
grep -q "^hello from" <<<"$answer" || exit 1
# The same volume in a new container: the same key.
podman rm -f -t 2 "$name" >/dev/null
"${run[@]}" -d --name "$name" -v "$name-state:/var/lib/tarnwick" "tarnwick:$version" --port 0 >/dev/null || exit 1
trap 'podman rm -f -t 2 "$name" >/dev/null 2>&1; podman volume rm -f "$name-state" >/dev/null 2>&1' EXIT
first=""
for _ in $(seq 50); do
  first=$(podman logs "$name" 2>&1 | sed -n 's/^tarnwick: relay key \([0-9a-f]*\) (new, kept in .*/\1/p')
  [ -n "$first" ] && break
  sleep 0.1
done
podman rm -f -t 2 "$name" >/dev/null
"${run[@]}" -d --name "$name" -v "$name-state:/var/lib/tarnwick" "tarnwick:$version" --port 0 >/dev/null || exit 1
again=""
for _ in $(seq 50); do
  again=$(podman logs "$name" 2>&1 | sed -n 's/^tarnwick: relay key \([0-9a-f]*\) (from .*/\1/p')
  [ -n "$again" ] && break
  sleep 0.1
done
[ -n "$first" ] && [ "$first" = "$again" ] || { echo "a named volume did not keep the key: '$first' then '$again'"; exit 1; }
# --agones loads libcurl, which the relay does not link: the image has it.
podman rm -f -t 2 "$name" >/dev/null
"${run[@]}" -d --name "$name" "tarnwick:$version" --port 0 --agones >/dev/null || exit 1
agones=""
for _ in $(seq 50); do
  agones=$(podman logs "$name" 2>&1)
  grep -q "listening on UDP\|--agones:" <<<"$agones" && break
  sleep 0.1
done
grep -q "listening on UDP" <<<"$agones" || { echo "the image's relay with --agones: $agones"; exit 1; }
echo "image tarnwick:$version ($size bytes) answered on UDP $port; --agones loads libcurl in it"
