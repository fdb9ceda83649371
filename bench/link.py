#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Players on an emulated link: the relay in one network namespace, the
players in another, between them bench/link_emulator (a fixed delay each
way, independent loss per direction, optional jitter: this kernel has no
netem). Runs the same load over each transport in turn, side by side,
and prints a Markdown table of delivery and latency from relay to player.

    sudo python3 bench/link.py [--build build] [--delay-ms 30] [--loss 0.02]
                               [--jitter-ms 0] [--duration 60] [--clients 4]

Transports: "udp" (the relay's own port) and "websocket" (the WebSocket
door, TCP: a lost segment holds back every pose behind it). Latency is a
pose's, from its sender's send to its receiver's arrival, one way twice
(the relay is in the middle), measured by tarnwick-loadgen on one clock.
Needs root (namespaces, TUN); everything it makes it removes.
"""
import argparse
import contextlib
import json
import os
import subprocess
import sys
import time

PLAYERS, RELAY = "tw-link-players", "tw-link-relay"
PLAYERS_IP, RELAY_IP = "198.18.0.1", "198.18.0.2"


def ip(*args):
    subprocess.run(["ip", *args], check=True)


@contextlib.contextmanager
def emulated_link(build, delay_ms, loss, jitter_ms=0.0, seed=1):
    """Two namespaces joined by the emulator; yields (players_ns, relay_ns, relay_ip)."""
    for ns in (PLAYERS, RELAY):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        ip("netns", "add", ns)
    emu = None
    try:
        emu = subprocess.Popen(
            [os.path.join(build, "bench", "link_emulator"), "--a", PLAYERS, "--b", RELAY,
             "--delay-ms", str(delay_ms), "--jitter-ms", str(jitter_ms), "--loss", str(loss),
             "--seed", str(seed)], stdout=subprocess.PIPE, text=True)
        if not emu.stdout.readline().startswith("ready"):
            raise RuntimeError("the link emulator did not start")
        for ns, mine, peer in ((PLAYERS, PLAYERS_IP, RELAY_IP), (RELAY, RELAY_IP, PLAYERS_IP)):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", mine, "peer", peer, "dev", "tlink0")
            ip("-n", ns, "link", "set", "tlink0", "up", "mtu", "1500")
        yield PLAYERS, RELAY, RELAY_IP
    finally:
        if emu is not None:
            emu.terminate()
            emu.wait(10)
        for ns in (PLAYERS, RELAY):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def run(args, transport):
    with emulated_link(args.build, args.delay_ms, args.loss, args.jitter_ms) as (players, relay, addr):
        relay_cmd = [os.path.join(args.build, "tarnwick"), "--port", "40001", "--status-interval",
                     "0", "--websocket", f"{addr}:40002"]
        r = subprocess.Popen(in_ns(relay, relay_cmd), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            load = [os.path.join(args.build, "tarnwick-loadgen"), f"{addr}:40001", "-n",
                    str(args.clients), "-r", str(max(1, args.clients // 4)), "--rate", "60",
                    "--warmup", "2", "-d", str(args.duration), "--json"]
            if transport == "websocket":
                load += ["--websocket", f"{addr}:40002"]
            out = subprocess.run(in_ns(players, load), capture_output=True, text=True,
                                 timeout=args.duration + 60)
            if out.returncode != 0 and not out.stdout.strip():
                raise RuntimeError(f"loadgen over {transport}: {out.stderr.strip()}")
            return json.loads(out.stdout)
        finally:
            r.terminate()
            r.wait(10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--delay-ms", type=float, default=30.0)
    ap.add_argument("--loss", type=float, default=0.02)
    ap.add_argument("--jitter-ms", type=float, default=0.0)
    ap.add_argument("--duration", type=int, default=60)
    # A room of 4: the WebSocket door lets one network open only 4 connections
    # at a time before they join, and the players here share one address.
    ap.add_argument("--clients", type=int, default=4)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/link.py needs root (network namespaces and TUN devices)")
    print(f"{args.delay_ms:g} ms each way, {args.loss:.1%} loss each way, jitter "
          f"{args.jitter_ms:g} ms, {args.clients} players at 60 Hz in rooms of 4, {args.duration} s\n")
    print("| transport | delivery | latency p50 ms | p99 ms | max ms |")
    print("|---|---|---|---|---|")
    for transport in ("udp", "websocket"):
        j = run(args, transport)
        lat = j["latency_us"]
        print(f"| {transport} | {j['ratio']:.4f} | {lat['p50'] / 1000:.1f} | "
              f"{lat['p99'] / 1000:.1f} | {lat['max'] / 1000:.1f} |", flush=True)


if __name__ == "__main__":
    main()
