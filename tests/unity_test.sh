#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# unity_test.sh SOURCE_DIR WORK_DIR VERSION
# Assembles the Unity package and checks it as Unity would read it: the
# manifest's name and version, the assembly definitions, a .meta with a
# GUID of its own for every file, the client the same file as
# clients/csharp's, and the runtime and the sample compiled with Mono (the
# sample against stubs of the UnityEngine types it uses).
set -euo pipefail
src=$1
work=$2/unity
version=$3
rm -rf "$work"
mkdir -p "$work"
tgz=$("$src/scripts/unity-package" "$src" "$work" "$version")
pkg=$work/unpacked/package
mkdir -p "$work/unpacked"
tar -xzf "$tgz" -C "$work/unpacked"
fail() { echo "FAIL: $*"; exit 1; }
python3 - "$pkg" "$version" <<'PY' || exit 1
import json, os, re, sys
pkg, version = sys.argv[1], sys.argv[2]
m = json.load(open(os.path.join(pkg, "package.json")))
assert m["name"] == "com.tarnwick.client" and m["version"] == version, m
assert re.fullmatch(r"\d{4}\.\d", m["unity"]), m["unity"]
for s in m["samples"]:
    assert os.path.isdir(os.path.join(pkg, s["path"])), s
rt = json.load(open(os.path.join(pkg, "Runtime/Tarnwick.Runtime.asmdef")))
sample = json.load(open(os.path.join(pkg, "Samples~/Ghosts/Tarnwick.Samples.Ghosts.asmdef")))
assert sample["references"] == [rt["name"]], sample
guids = {}
for root, dirs, files in os.walk(pkg):
    for name in files + [d for d in dirs if not d.endswith("~")]:
        if name.endswith(".meta"):
            continue
        path = os.path.join(root, name)
        meta = open(path + ".meta").read()
        g = re.search(r"^guid: ([0-9a-f]{32})$", meta, re.M)
        assert g, path + ".meta has no guid"
        assert g.group(1) not in guids, "guid shared by %s and %s" % (path, guids[g.group(1)])
        guids[g.group(1)] = path
print("ok   manifest, assembly definitions and %d .meta files with their own GUIDs" % len(guids))
PY
cmp "$pkg/Runtime/TarnwickClient.cs" "$src/clients/csharp/TarnwickClient.cs" ||
  fail "the package's client is not clients/csharp/TarnwickClient.cs"
mcs -langversion:6 -warnaserror -nologo -target:library -out:"$work/Tarnwick.Runtime.dll" \
  "$pkg"/Runtime/*.cs || fail "the runtime does not compile"
mcs -nologo -target:library -out:"$work/UnityEngine.dll" "$src/tests/unity/UnityStubs.cs" ||
  fail "the stubs do not compile"
mcs -warnaserror -nologo -target:library -out:"$work/Tarnwick.Samples.Ghosts.dll" \
  -r:"$work/Tarnwick.Runtime.dll" -r:"$work/UnityEngine.dll" "$pkg"/Samples~/Ghosts/*.cs ||
  fail "the sample does not compile against the runtime and UnityEngine"
echo "ok   the runtime and the sample compile; the package is $(basename "$tgz")"
# And as a WebGL build compiles them: the browser's client, the sample on it.
mkdir -p "$work/webgl"
mcs -langversion:6 -warnaserror -nologo -target:library -define:UNITY_WEBGL \
  -out:"$work/webgl/Tarnwick.Runtime.dll" "$pkg"/Runtime/*.cs || fail "the runtime does not compile for WebGL"
mcs -warnaserror -nologo -target:library -define:UNITY_WEBGL -out:"$work/webgl/Tarnwick.Samples.Ghosts.dll" \
  -r:"$work/webgl/Tarnwick.Runtime.dll" -r:"$work/UnityEngine.dll" "$pkg"/Samples~/Ghosts/*.cs ||
  fail "the sample does not compile for WebGL"
grep -q BrowserRelayClient "$work/webgl/Tarnwick.Runtime.dll" ||
  fail "the WebGL runtime has no BrowserRelayClient"
for f in Runtime/Plugins/WebGL/TarnwickBridge.jslib CHANGELOG.md Documentation~/index.md; do
  test -f "$pkg/$f" || fail "the package has no $f"
done
echo "ok   the runtime and the sample compile for WebGL, with the bridge, a changelog and documentation"
