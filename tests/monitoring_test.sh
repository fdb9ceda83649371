#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# monitoring_test.sh SOURCE_DIR TARNWICK PROBE: the alert rules pass
# promtool's check and their own unit tests, and every metric the rules and
# the dashboard query (with every label value they match exactly) is one a
# live relay, or the probe (tarnwick-probe serve) probing it, exports. Skipped, saying why, without promtool (Debian's
# prometheus package).
set -uo pipefail
src=$1 relay=$2 probe=$3
mon="$src/deploy/monitoring"
if ! command -v promtool > /dev/null; then
  echo "SKIPPED: promtool is not installed (the prometheus package; make deps)"
  exit 77
fi
promtool check rules "$mon/tarnwick-alerts.yml" "$mon/tarnwick-fleet-alerts.yml" \
  "$mon/tarnwick-slo.yml" || exit 1
(cd "$mon" && promtool test rules tarnwick-alerts.test.yml tarnwick-fleet-alerts.test.yml \
  tarnwick-slo.test.yml) || exit 1
# (Debian's promtool is built without Kubernetes discovery, so the fleet's
# scrape configuration is read as YAML: its job is the one the rules name.)
python3 -c '
import sys, yaml
c = yaml.safe_load(open(sys.argv[1]))
jobs = [j["job_name"] for j in c["scrape_configs"]]
assert jobs == ["tarnwick-fleet"] and "kubernetes_sd_configs" in c["scrape_configs"][0], jobs
p = yaml.safe_load(open(sys.argv[2]))
assert [j["job_name"] for j in p["scrape_configs"]] == ["tarnwick-probe"], p
' "$mon/prometheus-fleet-scrape.yml" "$mon/prometheus-probe-scrape.yml" || exit 1

free() { python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.$1); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"; }
port=$(free SOCK_STREAM) udp=$(free SOCK_DGRAM) probe_port=$(free SOCK_STREAM)
"$relay" --port "$udp" --status-interval 0 --metrics "127.0.0.1:$port" --websocket 127.0.0.1:0 \
  > /dev/null 2>&1 &
pid=$!
"$probe" serve "127.0.0.1:$udp" --listen "127.0.0.1:$probe_port" --every 200 > /dev/null 2>&1 &
probe_pid=$!
trap 'kill $pid $probe_pid 2>/dev/null; wait $pid $probe_pid 2>/dev/null' EXIT
exposition=""
for _ in $(seq 50); do
  exposition=$(curl -sf "http://127.0.0.1:$port/metrics") && break
  sleep 0.1
done
[ -n "$exposition" ] || { echo "no /metrics from the relay"; exit 1; }
probed=""
for _ in $(seq 50); do
  probed=$(curl -sf "http://127.0.0.1:$probe_port/metrics") &&
    grep -q '^tarnwick_probe_success{.*} 1$' <<<"$probed" && break
  sleep 0.1
done
grep -q '^tarnwick_probe_success{.*} 1$' <<<"$probed" ||
  { echo "the probe's rounds through the relay did not succeed:"; echo "$probed"; exit 1; }
exposition="$exposition
$probed"

EXPOSITION=$exposition python3 - "$mon" <<'PY'
import json, os, re, sys
mon = sys.argv[1]
series = [l.split(" ")[0] for l in os.environ["EXPOSITION"].splitlines()
          if l and not l.startswith("#")]
names = {s.split("{")[0] for s in series}
exprs = []
for rules in ("tarnwick-alerts.yml", "tarnwick-slo.yml"):
    for line in open(f"{mon}/{rules}"):
        m = re.match(r"\s*expr:\s*(.*)", line)
        if m: exprs.append((rules, m.group(1)))
dash = json.load(open(f"{mon}/tarnwick-dashboard.json"))
for p in dash["panels"]:
    for t in p["targets"]:
        exprs.append((p["title"], t["expr"]))
for v in dash["templating"]["list"]:
    if v["type"] == "query":
        exprs.append(("variable " + v["name"], v["definition"]))
bad, checked = [], 0
for where, e in exprs:
    for name, sel in re.findall(r"\b((?:tarnwick|process)_[a-z0-9_]+)(\{[^}]*\})?", e):
        checked += 1
        if name not in names:
            bad.append(f"{where}: {name} is not exported")
            continue
        for label, value in re.findall(r'(\w+)="([^"$]*)"', sel or ""):
            if label in ("job", "instance"):
                continue
            if not any(s.startswith(name + "{") and f'{label}="{value}"' in s for s in series):
                bad.append(f'{where}: {name} has no series with {label}="{value}"')
# Every rule has a runbook, and each is a heading of the operators' guide.
doc = open(os.path.join(mon, "../../docs/operators.md")).read()
anchors = {re.sub(r"[^a-z0-9 -]", "", h.lower()).replace(" ", "-")
           for h in re.findall(r"^#+ (.*)$", doc, re.M)}
text = "".join(open(f"{mon}/{f}").read()
               for f in ("tarnwick-alerts.yml", "tarnwick-fleet-alerts.yml", "tarnwick-slo.yml"))
rules = re.findall(r"- alert: (\w+)\n(?:.*\n)*?\s*runbook_url: \"docs/operators\.md#([a-z0-9-]+)\"", text)
alerts = re.findall(r"- alert: (\w+)", text)
if len(rules) != len(alerts):
    bad.append(f"{len(alerts) - len(rules)} rule(s) without a runbook_url")
for alert, anchor in rules:
    if anchor not in anchors:
        bad.append(f"{alert}: no heading for #{anchor} in docs/operators.md")
print("\n".join(bad) if bad else f"ok: {checked} metric references, all exported; {len(rules)} runbooks")
sys.exit(1 if bad else 0)
PY
