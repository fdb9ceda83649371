#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs tarnwick with UDP members, WebSocket members and both in the same
rooms, interleaved, and prints a Markdown table of medians.

    python3 bench/websocket.py [--build build] [--runs 3] [--duration 5]

Four kinds per row (past 256 clients, the first and the last), each against a fresh relay on free loopback ports:
"udp" is the relay without --websocket and UDP clients only (the baseline);
"udp, door open" the same clients with --websocket given, to show that an
open door costs UDP members nothing; "websocket" every client over
WebSocket; "mixed" half of each, every room holding both. "CPU us/fwd" is
the relay's CPU time (all threads) per delivered pose, "ws thread" the part
spent on its WebSocket thread; "vs udp" compares with the baseline in the
same row. On loopback the receiver's TCP or UDP work is charged to the
sender, so each transport's figure includes delivering what it sends.
"""
import argparse
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_matrix import (add_run_options, free_udp_port, median, rows_of,  # noqa: E402
                        run_loadgen, stop, PING_INTERVAL)

# clients, rooms, Hz: game rates, where a browser player lives. At full
# speed a single-threaded generator, not the relay, is what gives out.
MATRIX = [(16, 4, 60), (128, 32, 60), (256, 64, 60), (512, 128, 60)]
KINDS = ["udp", "udp, door open", "websocket", "mixed"]
# Past this, WebSocket-only rows measure a generator and relay fighting
# over two cores rather than the relay: mixed rooms only.
MOST_WEBSOCKET = 256


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_once(kind, build, clients, rooms, rate, args):
    port, ws_port = free_udp_port(), free_tcp_port()
    cmd = [os.path.join(build, "tarnwick"), "--port", str(port),
           "--max-clients", str(max(64, clients * 2)), "--status-interval", "0",
           # every simulated client comes from this host: no share per address
           "--max-per-address", "0", "--max-per-network", "0"]
    if kind != "udp":
        cmd += ["--websocket", f"127.0.0.1:{ws_port}"]
    relay = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    if relay.poll() is not None:
        sys.exit(f"relay did not start: {' '.join(cmd)}")
    try:
        gen = [os.path.join(build, "tarnwick-loadgen"), f"127.0.0.1:{port}",
               "-n", str(clients), "-r", str(rooms), "--rate", str(rate),
               "-d", str(args.duration), "--warmup", str(args.warmup),
               "--spread", "--json", "--relay-pid", str(relay.pid),
               "--ping-interval", str(PING_INTERVAL), "--join-timeout", "60"]
        if kind in ("websocket", "mixed"):
            gen += ["--websocket", f"127.0.0.1:{ws_port}"]
        if kind == "mixed":
            gen += ["--websocket-clients", str(clients // 2)]
        return run_loadgen(gen, args, kind)
    finally:
        stop(relay)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_run_options(ap)
    args = ap.parse_args()
    print("| clients/rooms | Hz | members | fwd/s | CPU us/fwd | ws thread us/fwd | "
          "cores | ratio | worst path | p50 us | p99 us | loadgen us/fwd | vs udp |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for clients, rooms, rate in rows_of(args, MATRIX):
        kinds = KINDS if clients <= MOST_WEBSOCKET else ["udp", "mixed"]
        results = {k: [] for k in kinds}
        for _ in range(args.runs):  # interleaved, so drift hits every kind
            for kind in kinds:
                results[kind].append(run_once(kind, args.build, clients, rooms, rate, args))
        base = median(results["udp"], "relay_cpu_us_per_forward")
        for kind, rs in results.items():
            cpu = median(rs, "relay_cpu_us_per_forward")
            ws = median(rs, "relay_websocket_thread_cpu_us_per_forward")
            worst = min((min(r["delivery_by_path"].values(), default=r["ratio"])
                         for r in rs))
            print(f"| {clients}/{rooms} | {rate or 'full'} | {kind} | "
                  f"{median(rs, 'forwarded_per_sec'):.0f} | {cpu:.2f} | "
                  f"{'' if ws != ws else f'{ws:.2f}'} | "
                  f"{median(rs, 'relay_cpu_cores'):.2f} | {median(rs, 'ratio'):.4f} | "
                  f"{worst:.4f} | {median(rs, 'latency_us', 'p50'):.0f} | "
                  f"{median(rs, 'latency_us', 'p99'):.0f} | "
                  f"{median(rs, 'loadgen_cpu_us_per_forward'):.2f} | "
                  f"{'' if kind == 'udp' else f'{cpu / base:.2f}'} |", flush=True)


if __name__ == "__main__":
    main()
