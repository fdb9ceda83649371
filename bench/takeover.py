#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What players see when a relay is replaced while they play: a run with a
take-over in the middle beside one without, interleaved, as a Markdown
table.

    python3 bench/takeover.py [--build build] [--runs 3] [--duration 6]

Each run starts a relay with a control socket on free loopback ports and
the load generator at 60 Hz (rooms of 4, each client its own loopback
address). "take-over": a second `tarnwick --take-over` starts in the
middle of the measured window. "systemd restart": the relay gets SIGUSR2
with a stand-in for systemd's notify socket, and the next process is
started with the stored socket and state, as systemd starts it. "baseline":
the relay runs undisturbed. "longest wait" is the longest any client went
without a pose (a pose is due every 16.7 ms from each of 3 room-mates);
"max latency" the slowest pose; "most lost" the most poses one sender lost
to one receiver.
"""
import argparse
import array
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_matrix import free_udp_port, median, stop  # noqa: E402

KINDS = ["baseline", "take-over", "systemd restart"]


def relay_cmd(build, port, control, clients, extra=()):
    return [os.path.join(build, "tarnwick"), "--port", str(port), "--control-socket", control,
            "--max-clients", str(max(64, clients * 2)), "--status-interval", "0",
            "--verify-senders",
            # every simulated client comes from this host: no share per address
            "--max-per-address", "0", "--max-per-network", "0", *extra]


class FakeSystemd:
    """A notify socket that keeps what FDSTORE=1 messages store, by name."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)  # read once the relay has exited: all of it is there
        self.stored = {}

    def read(self):
        while True:
            try:
                msg, fds, _, _ = socket.recv_fds(self.sock, 4096, 4)
            except OSError:
                return
            text = msg.decode()
            name = dict(l.split("=", 1) for l in text.split("\n") if "=" in l).get("FDNAME")
            for fd in fds:
                if "FDSTORE=1" in text and name and name not in self.stored:
                    self.stored[name] = fd
                else:
                    os.close(fd)


def run_once(kind, build, clients, rooms, args):
    port = free_udp_port()
    work = tempfile.mkdtemp(prefix="tarnwick-bench-")
    control = os.path.join(work, "control")
    env = dict(os.environ)
    systemd = None
    if kind == "systemd restart":
        systemd = FakeSystemd(os.path.join(work, "notify"))
        env["NOTIFY_SOCKET"] = os.path.join(work, "notify")
    old = subprocess.Popen(relay_cmd(build, port, control, clients), env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    procs = [old]
    try:
        gen = subprocess.Popen(
            [os.path.join(build, "tarnwick-loadgen"), f"127.0.0.1:{port}", "-n", str(clients),
             "-r", str(rooms), "--rate", "60", "-d", str(args.duration),
             "--warmup", str(args.warmup), "--spread", "--gaps", "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The middle of the measured window (joining takes milliseconds).
        time.sleep(args.warmup + args.duration / 2)
        if kind == "take-over":
            procs.append(subprocess.Popen(relay_cmd(build, port, control, clients, ["--take-over"]),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        elif kind == "systemd restart":
            old.send_signal(signal.SIGUSR2)
            old.wait(timeout=5)
            systemd.read()
            udp, state = systemd.stored["udp"], systemd.stored["state"]

            def hand_back():  # in the child: the descriptors where systemd puts them
                u, s = os.dup(udp), os.dup(state)
                os.dup2(u, 3)
                os.dup2(s, 4)

            # LISTEN_PID must be the relay's own pid: the shell's, which exec keeps.
            env2 = dict(env, LISTEN_FDS="2", LISTEN_FDNAMES="udp:state")
            cmd = ["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"',
                   *relay_cmd(build, port, control, clients)]
            procs.append(subprocess.Popen(cmd, env=env2, pass_fds=(3, 4), preexec_fn=hand_back,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        out, err = gen.communicate(timeout=args.duration + args.warmup + 60)
        if gen.returncode != 0:
            sys.exit(f"loadgen failed ({kind}): {err.strip()}")
        return json.loads(out)
    finally:
        for p in procs:
            stop(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=float, default=6)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--clients", type=int, nargs="*", default=[64, 256])
    args = ap.parse_args()
    print("| clients/rooms | kind | longest wait ms | max latency ms | most lost | delivery | "
          "p99 us |")
    print("|---|---|---|---|---|---|---|")
    for clients in args.clients:
        rooms = clients // 4
        results = {k: [] for k in KINDS}
        for _ in range(args.runs):
            for kind in KINDS:
                results[kind].append(run_once(kind, args.build, clients, rooms, args))
        for kind in KINDS:
            rs = results[kind]
            worst_gap = max(r["largest_gap_ms"] for r in rs)
            worst_latency = max(r["latency_us"]["max"] for r in rs) / 1e3
            worst_lost = max(r["most_lost_per_pair"] for r in rs)
            worst_ratio = min(r["ratio"] for r in rs)
            print(f"| {clients}/{rooms} | {kind} | {worst_gap:.1f} | {worst_latency:.1f} | "
                  f"{worst_lost} | {worst_ratio:.6f} | {median(rs, 'latency_us', 'p99'):.0f} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
