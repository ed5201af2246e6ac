#!/usr/bin/python3
"""Throttled downloads from a libtorrent seed on loopback: per limit, the rate plaveth achieves with
--down-throttle, how far its 1-second windows stray from the limit, and the CPU the plaveth process
spends per second (utime + stime from /proc/PID/stat). The reference in the same run is a libtorrent
leech held to the same limit by its download_rate_limit, measured the same way (its CPU is not: it
shares its process with the seeds).

Goal: at 100 KB/s plaveth costs at most 1% of a core.
Usage: throttle_bench.py [--bin DIR] [--seconds N] [--limits KB,KB,...]
       (defaults: build/bin of this tree, 12, 100,1000,5000)
Exit 77 when python3-libtorrent is missing.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
try:
    import libtorrent  # noqa: F401
except ImportError:
    print("python3-libtorrent is missing: no throttle benchmark")
    sys.exit(77)
from interop_util import LT_PEER, Background, lt_add, lt_create, lt_session, write_tree  # noqa: E402

KB = 1024
LEAD_IN = 3.0
CPU_GOAL = 0.01  # of a core, at 100 KB/s
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def windows(counter, seconds):
    """Bytes per second in each 1-second window, after the lead-in from the first byte."""
    deadline = time.monotonic() + 60
    while counter() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(LEAD_IN)
    rates, last, at = [], counter(), time.monotonic()
    for _ in range(int(seconds)):
        time.sleep(max(0.0, at + 1 - time.monotonic()))
        now, value = time.monotonic(), counter()
        rates.append((value - last) / (now - at))
        last, at = value, now
    return rates


def summary(rates, limit):
    mean = statistics.mean(rates)
    spread = statistics.pstdev(rates) / limit * 100
    worst = max(abs(r - limit) for r in rates) / limit * 100
    return mean, spread, worst


def seed(torrent, data):
    session = lt_session(**LT_PEER)
    return session, lt_add(session, torrent, data, True)


def run_plaveth(program, torrent, data, work, limit, seconds):
    session, handle = seed(torrent, data)
    leech = Background(program, torrent, "--save", os.path.join(work, "plaveth%d" % limit), "--no-resume", "--no-port-mapping",
                       "--peer", "127.0.0.1:%d" % session.listen_port(), "--down-throttle", str(limit), cwd=work)
    try:
        counter = lambda: handle.status().total_payload_upload  # noqa: E731
        deadline = time.monotonic() + 60
        while counter() == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(LEAD_IN)
        cpu_before, at = cpu_seconds(leech.process.pid), time.monotonic()
        rates = windows(counter, seconds)
        cpu = (cpu_seconds(leech.process.pid) - cpu_before) / (time.monotonic() - at)
    finally:
        leech.stop()
    return rates, cpu


def run_reference(torrent, data, work, limit, seconds):
    session, handle = seed(torrent, data)
    leech_session = lt_session(**LT_PEER)
    leech = lt_add(leech_session, torrent, os.path.join(work, "lt%d" % limit), False)
    leech.set_download_limit(limit * KB)
    leech.connect_peer(("127.0.0.1", session.listen_port()))
    rates = windows(lambda: handle.status().total_payload_upload, seconds)
    leech_session.remove_torrent(leech)
    return rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--seconds", type=int, default=12)
    parser.add_argument("--limits", default="100,1000,5000")
    options = parser.parse_args()
    program = os.path.join(options.bin, "plaveth")
    limits = [int(text) for text in options.limits.split(",")]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="plaveth-throttle-bench-") as work:
        data = os.path.join(work, "data")
        size = int(max(limits) * KB * (options.seconds + 3 * LEAD_IN + 5))
        random_part = min(size, 32 << 20)  # the rest zeros: the pieces' contents do not matter here
        write_tree(data, {os.path.join("bench", "content.bin"): (random_part, size - random_part)}, seed=7)
        torrent = lt_create(data, "bench", 1 << 20, os.path.join(work, "bench.torrent"))
        print("%-10s %-9s %10s %12s %12s %12s" % ("limit KB/s", "client", "rate KB/s", "stdev 1s %",
                                                   "worst 1s %", "CPU %/core"))
        for limit in limits:
            rates, cpu = run_plaveth(program, torrent, data, work, limit, options.seconds)
            mean, spread, worst = summary(rates, limit * KB)
            print("%-10d %-9s %10.1f %12.1f %12.1f %12.2f" % (limit, "plaveth", mean / KB, spread, worst, cpu * 100))
            if limit == 100 and cpu > CPU_GOAL:
                print("  goal missed: more than %.0f%% of a core at 100 KB/s" % (CPU_GOAL * 100))
                failures += 1
            mean, spread, worst = summary(run_reference(torrent, data, work, limit, options.seconds), limit * KB)
            print("%-10d %-9s %10.1f %12.1f %12.1f %12s" % (limit, "libtorrent", mean / KB, spread, worst, "-"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
