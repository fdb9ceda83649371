#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs tarnwick copying poses in user space and with --kernel-fanout, side
by side and interleaved, between two network namespaces, and prints a
Markdown table of medians. Needs root.

    python3 bench/kernel_fanout.py [--build build] [--runs 3] [--duration 5] [--sealed]

With --sealed every client speaks sealed sessions. The program cannot seal
a copy for each receiver, so the relay copies sealed rooms itself: the
kernel rows should then match user space's (the targets do not apply).

The relay runs in one namespace and tarnwick-loadgen in the other, joined
by a veth pair; the generator's clients are distinct hosts 198.19.y.z (a
local route for 198.19.0.0/16 on its side), the relay is 198.18.0.1. Both
namespaces are the bench's own and are removed when it ends: no traffic
leaves them.

The program's work is charged to whichever process was on the CPU when a
datagram arrived (on a veth pair, mostly the generator, whose sends run the
peer's receive path), so the relay's own CPU shows what it is spared, and
only a sum is a fair cost. Receive packet steering spreads that work over
every CPU, as a network card's queues would, so the single-threaded
generator is not made to carry the fan-out on its own core; work done on
an otherwise idle CPU is then charged to no process at all, so the fair sum
is the whole host's busy time (every process, interrupt and softirq, from
/proc/stat), shown beside relay + generator.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_matrix import (add_run_options, median, pinned, rows_of, run_loadgen,  # noqa: E402
                        stop, PING_INTERVAL)

# clients, rooms, Hz (0: full speed); the targets are set for these two.
MATRIX = [(1024, 256, 60), (64, 16, 0)]
TARGET_RELAY = 0.2  # the relay process, kernel over user space
TARGET_SUM = 0.6    # relay + generator, kernel over user space
PORT = 40001


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class Namespaces:
    def __init__(self):
        pid = os.getpid()
        self.relay, self.gen = f"twb-r-{pid}", f"twb-g-{pid}"
        self.rif, self.gif = f"twbr{pid}", f"twbg{pid}"

    def __enter__(self):
        r, g = f"ip -n {self.relay}", f"ip -n {self.gen}"
        sh(f"ip netns add {self.relay} && ip netns add {self.gen}")
        try:
            sh(f"ip link add {self.rif} netns {self.relay} type veth peer name {self.gif} "
               f"netns {self.gen}")
            sh(f"{r} link set lo up && {g} link set lo up")
            sh(f"{r} addr add 198.18.0.1/24 dev {self.rif} && {r} link set {self.rif} up")
            sh(f"{g} addr add 198.18.0.2/24 dev {self.gif} && {g} link set {self.gif} up")
            # The generator's hosts: any 198.19.y.z is local on its side,
            # and routed to it from the relay's.
            sh(f"{g} route add local 198.19.0.0/16 dev lo")
            sh(f"{r} route add 198.19.0.0/16 via 198.18.0.2")
            mask = format((1 << os.cpu_count()) - 1, "x")
            for ns, dev in ((self.relay, self.rif), (self.gen, self.gif)):
                sh(f"ip netns exec {ns} sh -c 'echo {mask} > "
                   f"/sys/class/net/{dev}/queues/rx-0/rps_cpus'")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        subprocess.run(f"ip netns del {self.relay}; ip netns del {self.gen}", shell=True,
                       stderr=subprocess.DEVNULL)


def run_once(ns, kernel, build, clients, rooms, rate, args):
    cmd = ["ip", "netns", "exec", ns.relay, os.path.join(build, "tarnwick"),
           "--port", str(PORT), "--max-clients", str(max(64, clients * 2)),
           # every simulated client comes from the one generator host
           "--max-per-address", "0", "--max-per-network", "0"]
    if kernel:
        cmd.append("--kernel-fanout")
    # ip netns exec execs the relay in its own process: the pid is the relay's.
    relay = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, preexec_fn=pinned(0, rate, args))
    try:
        line = relay.stdout.readline()
        while line.startswith("[tarnwick] W"):
            print(f"<!-- {line.strip()} -->", file=sys.stderr)
            line = relay.stdout.readline()
        if "listening" not in line or ("(kernel fan-out)" in line) != kernel:
            sys.exit(f"the relay did not start as asked: {line.strip()}")
        gen = ["ip", "netns", "exec", ns.gen, os.path.join(build, "tarnwick-loadgen"),
               f"198.18.0.1:{PORT}", "-n", str(clients), "-r", str(rooms),
               "--rate", str(rate), "-d", str(args.duration), "--warmup", str(args.warmup),
               "--spread", "--spread-from", "198.19.0.0", "--json",
               "--relay-pid", str(relay.pid), "--ping-interval", str(PING_INTERVAL),
               "--join-timeout", "60"] + (["--sealed"] if args.sealed else [])
        r = run_loadgen(gen, args, "the relay", pinned(1, rate, args))
        r["sum_us"] = r["relay_cpu_us_per_forward"] + r["loadgen_cpu_us_per_forward"]
        return r
    finally:
        stop(relay)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_run_options(ap)
    ap.add_argument("--sealed", action="store_true",
                    help="clients speak sealed sessions (tarnwick-loadgen --sealed)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("kernel_fanout.py needs root (network namespaces, BPF)")
    rows = rows_of(args, MATRIX)
    print("| clients/rooms | Hz | copies made | fwd/s | delivery | relay us/fwd | "
          "relay+gen us/fwd | host us/fwd | relay vs user | relay+gen vs user | "
          "host vs user |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    with Namespaces() as ns:
        time.sleep(0.2)
        for clients, rooms, rate in rows:
            res = {False: [], True: []}
            for _ in range(args.runs):  # interleaved, so drift hits both
                for kernel in (False, True):
                    res[kernel].append(run_once(ns, kernel, args.build, clients, rooms,
                                                rate, args))
            relay = {k: median(v, "relay_cpu_us_per_forward") for k, v in res.items()}
            total = {k: median(v, "sum_us") for k, v in res.items()}
            host = {k: median(v, "host_cpu_us_per_forward") for k, v in res.items()}
            for kernel in (False, True):
                rs = res[kernel]
                vs = [f"{m[True] / m[False]:.3f}" if kernel else "" for m in (relay, total, host)]
                print(f"| {clients}/{rooms} | {rate or 'full'} | "
                      f"{'in the kernel' if kernel else 'user space'} | "
                      f"{median(rs, 'forwarded_per_sec'):.0f} | {median(rs, 'ratio'):.4f} | "
                      f"{relay[kernel]:.3f} | {total[kernel]:.2f} | {host[kernel]:.2f} | "
                      f"{' | '.join(vs)} |", flush=True)
            ok_relay = relay[True] <= TARGET_RELAY * relay[False]
            ok_sum = host[True] <= TARGET_SUM * host[False]
            delivered = min(median(res[k], "ratio") for k in res)
            if args.sealed:
                verdicts.append(f"{clients}/{rooms}@{rate or 'full'} sealed: relay process "
                                f"{relay[True] / relay[False]:.3f} of user space, host "
                                f"{host[True] / host[False]:.2f}, delivery {min(median(res[k], 'ratio') for k in res):.4f}")
                continue
            verdicts.append(f"{clients}/{rooms}@{rate or 'full'}: relay process "
                            f"{relay[True] / relay[False]:.3f} of user space "
                            f"({'within' if ok_relay else 'OVER'} {TARGET_RELAY}); host "
                            f"{host[True] / host[False]:.2f} "
                            f"({'within' if ok_sum else 'OVER'} {TARGET_SUM}); delivery "
                            f"{delivered:.4f}")
    print()
    for v in verdicts:
        print(f"- {v}")


if __name__ == "__main__":
    main()
