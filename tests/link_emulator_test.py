#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""link_emulator_test.py BUILD: the emulated link of bench/link.py delays
and drops as told. A UDP echo across it (the echo in one namespace, the
asker in the other): round trips are twice the delay, a jitter spreads
them within its bounds, and a loss each way lets (1 - loss)^2 of them back.
Exit 77 (skipped) without root or /dev/net/tun."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from link import emulated_link, in_ns  # noqa: E402

ECHO = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 9))
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)
"""

# COUNT datagrams 10 ms apart; prints the round trips in ms of those that came back.
ASK = """
import socket, struct, sys, time
host, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent, rtts = {}, []
def take(timeout):  # what comes back within timeout of the last
    s.settimeout(timeout)
    try:
        while True:
            data, _ = s.recvfrom(2048)
            rtts.append((time.monotonic() - sent[struct.unpack("!I", data[:4])[0]]) * 1000)
    except socket.timeout:
        pass
for i in range(count):
    sent[i] = time.monotonic()
    s.sendto(struct.pack("!I", i) + bytes(1400), (host, 9))
    take(0.01)
take(0.5)
print(" ".join(f"{r:.3f}" for r in rtts))
"""


def trips(build, count, **link):
    with emulated_link(build, **link) as (players, relay, addr):
        echo = subprocess.Popen(in_ns(relay, [sys.executable, "-c", ECHO]))
        try:
            out = subprocess.run(in_ns(players, [sys.executable, "-c", ASK, addr, str(count)]),
                                 capture_output=True, text=True, timeout=120, check=True)
        finally:
            echo.kill()
            echo.wait()
    return [float(x) for x in out.stdout.split()]


def main():
    build = sys.argv[1]
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun")
        return 77
    failures = []

    def check(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    r = sorted(trips(build, 100, delay_ms=20, loss=0.0))
    check(f"no loss: all 100 back ({len(r)})", len(r) == 100)
    check(f"20 ms each way: round trips 40-46 ms (min {r[0]:.1f}, median {r[len(r) // 2]:.1f})",
          r[0] >= 40 and r[len(r) // 2] < 46)
    r = sorted(trips(build, 200, delay_ms=10, jitter_ms=5, loss=0.0))
    check(f"10 +- 5 ms each way: round trips within 10-32 ms, spread over 5 ms "
          f"(min {r[0]:.1f}, max {r[-1]:.1f})", r[0] >= 10 and r[-1] < 32 and r[-1] - r[0] > 5)
    r = trips(build, 1000, delay_ms=1, loss=0.2)
    back = len(r) / 1000
    check(f"20% loss each way: 0.64 of round trips back, within 0.06 ({back:.3f})",
          abs(back - 0.64) < 0.06)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
