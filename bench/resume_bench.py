#!/usr/bin/python3
"""Starting plaveth on a complete download with its resume record, against the same start with
--no-resume (a check of every piece) in the same run, alternated, medians.

Each start runs with --seed so that its /proc/PID/io can be read once it says "complete": the time
to that line, and rchar (every byte the process read through read/pread, page cache or not). The
data (2 GiB, 1 GiB when /tmp has less than 3 GiB free; real bytes, not sparse) stays in /tmp between
runs; nothing is dropped from the page cache (that needs root), so the check's time is a warm-cache
figure, the most favourable to the reference.

Goals: with the record, under 1 MiB of reads and under a tenth of the check's time.
Usage: resume_bench.py [--bin DIR] [--rounds N]     (defaults: build/bin of this tree, 3)
Exit 77 when python3-libtorrent (which makes the torrent) is missing.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
try:
    import libtorrent  # noqa: F401
except ImportError:
    print("python3-libtorrent is missing: no resume benchmark")
    sys.exit(77)
from interop_util import lt_create  # noqa: E402

BENCH = os.path.join(tempfile.gettempdir(), "plaveth-resume-bench")
FILES = 8
CHUNK = 16 << 20
READ_GOAL = 1 << 20
TIME_GOAL = 0.1


def data_size():
    free = shutil.disk_usage(tempfile.gettempdir()).free
    if free >= (3 << 30) + (2 << 30):
        return 2 << 30, ""
    return 1 << 30, " (1 GiB: /tmp has %.1f GiB free)" % (free / 2**30)


def make_data(total):
    """FILES files of random bytes under BENCH/data/content, kept when already of the right size."""
    folder = os.path.join(BENCH, "data", "content")
    os.makedirs(folder, exist_ok=True)
    each = total // FILES
    for index in range(FILES):
        path = os.path.join(folder, "part%d.bin" % index)
        if os.path.exists(path) and os.path.getsize(path) == each:
            continue
        with open(path, "wb") as f:
            for _ in range(each // CHUNK):
                f.write(os.urandom(CHUNK))
    torrent = os.path.join(BENCH, "content-%d.torrent" % total)
    if not os.path.exists(torrent):
        lt_create(os.path.join(BENCH, "data"), "content", 4 << 20, torrent)
    return torrent


def io_counter(pid, name):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            key, value = line.split(":")
            if key == name:
                return int(value)
    return -1


def start_once(program, torrent, cache, *extra):
    """Seconds to "complete" and the bytes read by then."""
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    with tempfile.TemporaryFile() as out:
        began = time.monotonic()
        process = subprocess.Popen([program, torrent, "--save", os.path.join(BENCH, "data"), "--seed", "--no-port-mapping", *extra],
                                   stdout=out, stderr=subprocess.DEVNULL, env=env)
        seconds = rchar = None
        while process.poll() is None and time.monotonic() - began < 600:
            out.seek(0)
            if b"complete" in out.read():
                seconds = time.monotonic() - began
                rchar = io_counter(process.pid, "rchar")
                break
            time.sleep(0.005)
        process.send_signal(signal.SIGINT)
        code = process.wait(60)
        if seconds is None:
            out.seek(0)
            sys.exit("plaveth %s did not complete (exit %s): %r" % (" ".join(extra), code, out.read()[-400:]))
        return seconds, rchar


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("PLAVETH_BIN_DIR", os.path.join(ROOT, "build", "bin")))
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    program = os.path.join(options.bin, "plaveth")
    if not os.path.exists(program):
        sys.exit("no plaveth in %s (--bin DIR)" % options.bin)
    total, note = data_size()
    torrent = make_data(total)
    with tempfile.TemporaryDirectory(prefix="plaveth-resume-cache-") as cache:
        start_once(program, torrent, cache)  # checks once and writes the record
        record, scan = [], []
        for _ in range(options.rounds):
            scan.append(start_once(program, torrent, cache, "--no-resume"))
            record.append(start_once(program, torrent, cache))
    scan_seconds = statistics.median(s for s, _ in scan)
    record_seconds = statistics.median(s for s, _ in record)
    record_read = max(r for _, r in record)
    print("%d MiB%s, %d rounds (medians)" % (total >> 20, note, options.rounds))
    print("  check of every piece (--no-resume): %.3f s, %.1f MiB read (warm page cache)" %
          (scan_seconds, statistics.median(r for _, r in scan) / 2**20))
    print("  with the resume record:             %.3f s, %.1f KiB read at most" % (record_seconds, record_read / 1024))
    fast = record_seconds < TIME_GOAL * scan_seconds
    small = record_read < READ_GOAL
    print("  goals: reads < 1 MiB: %s; time < %.0f%% of the check's (%.1f%%): %s" %
          ("met" if small else "MISSED", TIME_GOAL * 100, 100 * record_seconds / scan_seconds,
           "met" if fast else "MISSED"))
    return 0 if fast and small else 1


if __name__ == "__main__":
    sys.exit(main())
