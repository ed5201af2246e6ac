#!/usr/bin/python3
"""Loopback throughput and CPU of one stream in one direction, per transport:

  libudt    UDT4 (Debian's libudt) at both ends: libudt-peer, the named reference
  ours      our UDT at both ends: udt-check
  tcp       kernel TCP at both ends: libudt-peer --tcp

Every row moves the same pattern bytes with the same program structure (one thread writing,
one reading and verifying each byte, the same write and read sizes), so the rows differ only in
the transport. Elapsed time runs from the connector's start to the end of both programs; CPU is
that of both programs (user + system, from getrusage of the children), per GiB moved.

Goal: ours at least as fast as libudt.
Usage: udt_bench.py [--bin DIR] [--mib N] [--runs N]   (defaults: build/bin of this tree, 256, 3;
       both programs are built with the tests)
Exit 77 when libudt-peer is missing (no libudt); ours is left out, with a note, while udt-check
is missing.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
GIB = 1 << 30
LIMIT = 600  # seconds per run


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def one_run(command, size):
    """Seconds and CPU seconds of one transfer, or an error text."""
    options = ["--limit", str(LIMIT), "--one-way"]
    server = subprocess.Popen([*command, *options, "serve", "0", str(size), "1"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    first = server.stdout.readline()
    if not first.startswith("listening "):
        server.kill()
        server.communicate()
        return "the server did not start: %r" % first
    cpu, started = children_cpu(), time.monotonic()
    connector = subprocess.run([*command, *options, "connect", "127.0.0.1", first.split()[1], str(size), "1"],
                               capture_output=True, text=True)
    out, err = server.communicate()
    elapsed, cpu = time.monotonic() - started, children_cpu() - cpu
    if server.returncode != 0 or connector.returncode != 0:
        return "failed: server %r, connector %r" % ((out + err).strip()[-200:],
                                                    (connector.stdout + connector.stderr).strip()[-200:])
    return elapsed, cpu


def measure(command, size, runs):
    """Median seconds and CPU seconds over the runs, or an error text."""
    results = []
    for _ in range(runs):
        result = one_run(command, size)
        if isinstance(result, str):
            return result
        results.append(result)
    return statistics.median(r[0] for r in results), statistics.median(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    peer, ours = os.path.join(options.bin, "libudt-peer"), os.path.join(options.bin, "udt-check")
    if not os.access(peer, os.X_OK):
        print("%s is missing (no libudt): no UDT benchmark" % peer)
        return 77
    size = options.mib * MIB
    rows = [("libudt", [peer]), ("ours", [ours]), ("tcp", [peer, "--tcp"])]
    print("%d MiB one way on loopback, median of %d runs" % (options.mib, options.runs))
    print("%-8s %10s %10s %14s" % ("", "seconds", "MB/s", "CPU s per GiB"))
    rates, failures = {}, 0
    for name, command in rows:
        if not os.access(command[0], os.X_OK):
            print("%-8s %s is missing" % (name, command[0]))
            continue
        result = measure(command, size, options.runs)
        if isinstance(result, str):
            print("%-8s %s" % (name, result))
            failures += 1
            continue
        elapsed, cpu = result
        rates[name] = size / elapsed / 1e6
        print("%-8s %10.2f %10.1f %14.2f" % (name, elapsed, rates[name], cpu / (size / GIB)))
    if "ours" in rates and rates["ours"] < rates["libudt"]:
        print("goal missed: ours is slower than libudt")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
