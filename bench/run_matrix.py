#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs tarnwick and the baseline relay under tarnwick-loadgen, alternating,
over a fixed matrix, and prints a Markdown table of medians.

    python3 bench/run_matrix.py [--build build] [--runs 3] [--duration 5]

Everything stays on loopback; each relay is started on a free port and
stopped (by its pid) after each run. In the full-speed rows, with two or
more CPUs, the relay runs on the first and the load generator on the second,
so neither is moved about or shares a core with the other (--no-pin turns
that off); at game rates the scheduler places them, as it would on a host,
where waking a process on the CPU that just ran the sender is cheaper.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

# clients, rooms, poses per second per client (0: as fast as the relay
# takes them). Paced rows show delivery and latency at game rates; the
# full-speed rows show the cost per datagram at capacity.
MATRIX = [
    (2, 1, 60),
    (16, 4, 60),
    (64, 16, 60),
    (1024, 256, 60),
    (64, 16, 0),
    (64, 1, 0),
    (4096, 1024, 0),
]

# Keep-alive Pings every 6 s (poses keep clients alive anyway), so Hello
# replies stay a small share of the work at every size.
PING_INTERVAL = 6


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cpu, rate, args):
    """A preexec_fn that keeps the child on one CPU, or None."""
    if args.no_pin or rate != 0 or len(os.sched_getaffinity(0)) < 2:
        return None
    target = sorted(os.sched_getaffinity(0))[cpu]
    return lambda: os.sched_setaffinity(0, {target})


def start_relay(kind, build, port, clients, rate, args):
    if kind.startswith("tarnwick"):
        cmd = [os.path.join(build, "tarnwick"), "--port", str(port),
               "--max-clients", str(max(64, clients * 2))]
        if args.tarnwick:
            cmd[0] = args.tarnwick  # an older build may not know the shares' options
        else:
            # Every simulated client comes from this host: no share per address.
            cmd += ["--max-per-address", "0", "--max-per-network", "0"]
        if kind == "tarnwick-ipv4":  # the IPv4 socket the relay had before
            cmd += ["--bind", "0.0.0.0"]
        if kind == "tarnwick-no-gso":  # one datagram per message, as before
            cmd += ["--no-gso"]
        if kind == "tarnwick-verify":  # every datagram checked for its proof
            cmd += ["--verify-senders"]
        if kind == "tarnwick-agones":  # the SDK link on its thread (no sidecar:
            cmd += ["--agones"]        # it retries in the background)
        if kind == "tarnwick-tokens":  # join tokens checked at admission
            cmd += ["--join-keys", args.key_file]
    else:
        cmd = [os.path.join(build, "bench", "baseline_relay"), str(port)]
        if kind == "batched":  # the bare recvmmsg/sendmmsg forwarder
            cmd.append("--batched")
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            preexec_fn=pinned(0, rate, args))
    time.sleep(0.3)
    if proc.poll() is not None:
        sys.exit(f"{kind} did not start: {' '.join(cmd)}")
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_once(kind, build, clients, rooms, rate, args):
    port = free_udp_port()
    relay = start_relay(kind, build, port, clients, rate, args)
    try:
        cmd = [os.path.join(build, "tarnwick-loadgen"), f"127.0.0.1:{port}",
               "-n", str(clients), "-r", str(rooms), "--rate", str(rate),
               "-d", str(args.duration), "--warmup", str(args.warmup),
               "--spread", "--json", "--relay-pid", str(relay.pid),
               "--ping-interval", str(PING_INTERVAL),
               "--join-timeout", "60"]
        if kind == "tarnwick-tokens":
            cmd += ["--join-keys", args.key_file]
        if kind == "tarnwick-sealed":  # every client in a sealed session
            cmd += ["--sealed"]
        return run_loadgen(cmd, args, kind, pinned(1, rate, args))
    finally:
        stop(relay)


def run_loadgen(cmd, args, what, preexec=None):
    """Runs tarnwick-loadgen --json; its result, or the bench stops saying why."""
    out = subprocess.run(cmd, capture_output=True, text=True,
                         timeout=args.duration + args.warmup + 120, preexec_fn=preexec)
    if out.returncode != 0:
        sys.exit(f"loadgen failed against {what}: {out.stderr.strip()}")
    return json.loads(out.stdout)


def add_run_options(ap):
    """The options every bench script takes."""
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=float, default=5)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--only", help="run one row, as CLIENTS/ROOMS@HZ (any shape; "
                    "0 Hz: full speed)")
    ap.add_argument("--no-pin", action="store_true",
                    help="let the scheduler place the relay and the load "
                    "generator")


def rows_of(args, matrix):
    """The matrix, or the one row --only names, in the matrix or not."""
    if not args.only:
        return matrix
    shape, hz = args.only.split("@")
    clients, rooms = shape.split("/")
    return [(int(clients), int(rooms), int(hz))]


def median(rows, key, sub=None):
    vals = [r[key][sub] if sub else r[key] for r in rows]
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_run_options(ap)
    ap.add_argument("--tarnwick", help="another tarnwick binary to measure "
                    "(for example an older build)")
    ap.add_argument("--ipv4-socket", action="store_true",
                    help="also run tarnwick on a plain IPv4 socket (--bind "
                    "0.0.0.0), beside its default dual-stack one")
    ap.add_argument("--verify", action="store_true",
                    help="also run tarnwick --verify-senders, to show what "
                         "checking every datagram's proof costs")
    ap.add_argument("--agones", action="store_true",
                    help="also run tarnwick --agones, to show that the SDK link "
                         "costs the packet path nothing")
    ap.add_argument("--tokens", action="store_true",
                    help="also run tarnwick --join-keys, every client with a token")
    ap.add_argument("--no-gso", action="store_true",
                    help="also run tarnwick --no-gso, to show what "
                    "segmentation offload saves")
    ap.add_argument("--sealed", action="store_true",
                    help="also run tarnwick with every client in a sealed session "
                    "(tarnwick-loadgen --sealed), to show what sealing costs the relay")
    args = ap.parse_args()
    if args.tokens:  # a key file of the bench's own, private to it
        import tempfile
        fd, args.key_file = tempfile.mkstemp(prefix="tarnwick-bench-keys-")
        line = subprocess.run([os.path.join(args.build, "tarnwick-token"), "--new-key", "1"],
                              capture_output=True, text=True, check=True).stdout
        os.write(fd, line.encode())
        os.close(fd)

    rows = rows_of(args, MATRIX)
    print("| clients/rooms | Hz | relay | fwd/s | CPU us/fwd | cores | ratio | "
          "p99 us | loadgen us/fwd | CPU vs baseline | CPU vs batched | CPU vs tarnwick |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for clients, rooms, rate in rows:
        kinds = (["tarnwick", "baseline", "batched"] +
                 (["tarnwick-ipv4"] if args.ipv4_socket else []) +
                 (["tarnwick-no-gso"] if args.no_gso else []) +
                 (["tarnwick-verify"] if args.verify else []) +
                 (["tarnwick-agones"] if args.agones else []) +
                 (["tarnwick-tokens"] if args.tokens else []) +
                 (["tarnwick-sealed"] if args.sealed else []))
        results = {k: [] for k in kinds}
        for _ in range(args.runs):  # interleaved, so drift hits both
            for kind in kinds:
                results[kind].append(
                    run_once(kind, args.build, clients, rooms, rate, args))
        cpu = {k: median(v, "relay_cpu_us_per_forward") for k, v in results.items()}
        gen = {k: median(v, "loadgen_cpu_us_per_forward") for k, v in results.items()}
        for kind, rs in results.items():
            vs = f"{cpu[kind] / cpu['baseline']:.2f}" if kind != "baseline" else ""
            vs_b = (f"{cpu[kind] / cpu['batched']:.2f}"
                    if kind not in ("baseline", "batched") else "")
            vs_t = (f"{cpu[kind] / cpu['tarnwick']:.2f}"
                    if kind.startswith("tarnwick-") else "")
            print(f"| {clients}/{rooms} | {rate or 'full'} | {kind} | "
                  f"{median(rs, 'forwarded_per_sec'):.0f} | {cpu[kind]:.2f} | "
                  f"{median(rs, 'relay_cpu_cores'):.2f} | "
                  f"{median(rs, 'ratio'):.4f} | "
                  f"{median(rs, 'latency_us', 'p99'):.0f} | {gen[kind]:.2f} | "
                  f"{vs} | {vs_b} | {vs_t} |", flush=True)


if __name__ == "__main__":
    main()
