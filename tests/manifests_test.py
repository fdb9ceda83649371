#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# manifests_test.py SOURCE_DIR: the deploy/ manifests hold to the rules the
# docs give them. No API server or schema package runs here, so the fields
# in use are checked by hand against the Agones and Kubernetes references:
# each kind's known fields, the capacity rule applied to the players counter,
# the rooms list, the relay's --max-clients and the allocation, draining
# relays never allocated, Guaranteed QoS and Pod Security "restricted".
import sys
import yaml

src = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def load(path):
    with open(f"{src}/{path}") as f:
        return [d for d in yaml.safe_load_all(f) if d]


def arg_after(args, flag):
    return args[args.index(flag) + 1] if flag in args else None


def restricted(container, where):
    sc = container.get("securityContext", {})
    check(sc.get("runAsNonRoot") is True and sc.get("runAsUser") == 10001,
          f"{where}: runs as the image's user 10001, not root")
    check(sc.get("allowPrivilegeEscalation") is False, f"{where}: no privilege escalation")
    check(sc.get("readOnlyRootFilesystem") is True, f"{where}: read-only root")
    check(sc.get("capabilities", {}).get("drop") == ["ALL"] and
          not sc.get("capabilities", {}).get("add"), f"{where}: every capability dropped")
    check(sc.get("seccompProfile", {}).get("type") == "RuntimeDefault",
          f"{where}: seccomp RuntimeDefault")
    res = container.get("resources", {})
    check(res.get("requests") == res.get("limits") and "cpu" in res.get("limits", {}),
          f"{where}: requests equal limits (Guaranteed QoS)")
    cpu = str(res.get("limits", {}).get("cpu", ""))
    check(cpu.isdigit(), f"{where}: whole cores, for the static CPU manager ({cpu})")
    image = container.get("image", "")
    check("/" in image.split(":")[0], f"{where}: a qualified image name ({image})")


def relay_key(pod, container, where):
    """The key file the relay is given comes from a Secret mounted read-only
    that the relay's user can read, so the key outlives every pod."""
    path = arg_after(container["args"], "--relay-key") or ""
    mounts = [m for m in container.get("volumeMounts", [])
              if path.startswith(m["mountPath"].rstrip("/") + "/")]
    check(len(mounts) == 1 and mounts[0].get("readOnly") is True,
          f"{where}: --relay-key {path} on a read-only mount")
    vols = {v["name"]: v for v in pod.get("volumes", [])}
    secret = vols.get(mounts[0]["name"], {}).get("secret") if mounts else None
    check(secret is not None and secret.get("secretName") == "tarnwick-relay-key",
          f"{where}: the key from the Secret tarnwick-relay-key")
    mode = (secret or {}).get("defaultMode", 0o644)
    readable = pod.get("securityContext", {}).get("fsGroup") == 10001 and mode & 0o040
    check(bool(readable) and not mode & 0o007,
          f"{where}: readable by the relay's group only (mode {mode:o})")


def known(obj, fields, where):
    extra = set(obj) - set(fields)
    check(not extra, f"{where}: only known fields ({', '.join(sorted(extra)) or 'none else'})")


# The Fleet.
fleet = load("deploy/agones/fleet.yaml")[0]
check(fleet["apiVersion"] == "agones.dev/v1" and fleet["kind"] == "Fleet", "fleet: a Fleet")
spec = fleet["spec"]
known(spec, ["replicas", "scheduling", "priorities", "strategy", "template",
             "allocationOverflow"], "fleet spec")
check(spec["scheduling"] == "Packed", "fleet: Packed")
check(spec.get("priorities") == [{"type": "Counter", "key": "players", "order": "Ascending"}],
      "fleet: relays ordered by the players counter")
gs = spec["template"]["spec"]
known(gs, ["ports", "health", "counters", "lists", "eviction", "template", "sdkServer",
           "scheduling", "container", "players"], "game server spec")
check(gs.get("eviction", {}).get("safe") in ("Always", "OnUpgrade"),
      "fleet: an eviction policy that lets the drain run")
pod = gs["template"]["spec"]
relay = pod["containers"][0]
args = relay["args"]
players = int(arg_after(args, "--max-clients"))
check(gs["counters"]["players"]["capacity"] == players,
      f"fleet: the players counter holds --max-clients ({players})")
check(gs["lists"]["rooms"]["capacity"] == players // 4,
      "fleet: the rooms list holds --max-clients / 4 rooms")
check(players <= 950, "fleet: no more players than a core carries (operators.md, Sizing)")
check(pod["terminationGracePeriodSeconds"] > int(arg_after(args, "--drain-seconds")),
      "fleet: the grace period outlasts the drain")
check("--verify-senders" in args and "--agones" in args, "fleet: verifying, with --agones")
restricted(relay, "fleet relay")
relay_key(pod, relay, "fleet relay")

# The allocation: every selector skips draining relays; a new room needs a
# room slot and its players' slots.
alloc = load("deploy/agones/allocation.yaml")[0]
check(alloc["kind"] == "GameServerAllocation", "allocation: a GameServerAllocation")
known(alloc["spec"], ["selectors", "scheduling", "priorities", "lists", "counters",
                      "metadata"], "allocation spec")
for i, sel in enumerate(alloc["spec"]["selectors"]):
    known(sel, ["matchLabels", "matchExpressions", "gameServerState", "lists", "counters",
                "players"], f"selector {i}")
    check({"key": "agones.dev/sdk-draining", "operator": "DoesNotExist"} in
          sel.get("matchExpressions", []), f"selector {i}: never a draining relay")
new_room = alloc["spec"]["selectors"][1]
check(new_room["lists"]["rooms"]["minAvailable"] >= 1 and
      new_room["counters"]["players"]["minAvailable"] == 4,
      "allocation: a free room slot and four player slots for a new room")
check(alloc["spec"].get("priorities") == spec["priorities"],
      "allocation: the same order as the Fleet")

# The autoscaler buffers whole relays' worth of rooms.
fas = load("deploy/agones/fleetautoscaler.yaml")[0]
lst = fas["spec"]["policy"]["list"]
check(lst["key"] == "rooms" and lst["bufferSize"] % (players // 4) == 0,
      "autoscaler: a buffer of whole relays' rooms")

# The plain Kubernetes relay.
dep, svc = load("deploy/kubernetes/relay.yaml")
check(dep["spec"]["replicas"] == 1 and dep["spec"]["strategy"]["type"] == "Recreate",
      "relay.yaml: one relay at a time (replicas split rooms)")
c = dep["spec"]["template"]["spec"]["containers"][0]
check(int(arg_after(c["args"], "--max-clients")) <= 950, "relay.yaml: a cap one core carries")
check(arg_after(c["args"], "--public-address") is not None, "relay.yaml: --public-address")
check("--verify-senders" in c["args"], "relay.yaml: verifying")
restricted(c, "relay.yaml relay")
relay_key(dep["spec"]["template"]["spec"], c, "relay.yaml relay")
check(svc["spec"]["externalTrafficPolicy"] == "Local", "relay.yaml: players' own addresses")

sys.exit(1 if failures else 0)
