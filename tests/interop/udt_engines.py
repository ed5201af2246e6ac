#!/usr/bin/python3
"""Two plaveth engines over UDT alone, in a network namespace whose loopback drops 5% of the UDP
datagrams at random: a 50 MiB torrent passes from a seed to a leech byte for byte, and the download
never stalls once it has begun (every 15 s window after the first progress shows progress).

Usage: udt_engines.py PLAVETH [--inside]   (--inside: already in the lossy namespace)
Exit 77 when no lossy namespace can be made or mktorrent is missing.
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossy_loopback  # noqa: E402
from interop_util import Background, Checks, free_port, make_multi_torrent, same_tree, write_tree  # noqa: E402

LOSS_PERCENT = 5
NAME = "content"
FILES = {"movie.bin": 50 * 2**20}
PIECE_LOG2 = 20
DOWNLOAD_SECONDS = 400
STALL_SECONDS = 15
SKIP = 77


def progress_points(output):
    """(seconds since the start, percent) of every status line the leech printed (one every 5 s)."""
    points = []
    for index, match in enumerate(re.finditer(r"^\s*([\d.]+)%", output, re.MULTILINE)):
        points.append((5 * (index + 1), float(match.group(1))))
    return points


def longest_stall(points):
    """The longest time without progress once the download had begun."""
    started = [p for p in points if p[1] > 0]
    longest, last_time, last_percent = 0, None, None
    for seconds, percent in started:
        if last_percent is None or percent > last_percent:
            last_time, last_percent = seconds, percent
        longest = max(longest, seconds - last_time)
    return longest


def inside(program):
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-udt-engines-") as work:
        data = os.path.join(work, "data")
        write_tree(os.path.join(data, NAME), FILES, seed=23)
        torrent = make_multi_torrent(data, NAME, PIECE_LOG2, os.path.join(work, "content.torrent"))
        port = free_port()
        seed = Background(program, torrent, "--save", data, "--seed", "--port", str(port), "--transport", "udt",
                          "--no-port-mapping", cwd=work)
        try:
            deadline = time.monotonic() + 60
            while "seeding until interrupted" not in seed.output()[0] and time.monotonic() < deadline:
                time.sleep(0.2)
            save = os.path.join(work, "leech")
            leech = Background(program, torrent, "--save", save, "--transport", "udt", "--no-port-mapping",
                               "--peer", "127.0.0.1:%d" % port, cwd=work)
            code = leech.wait(DOWNLOAD_SECONDS)
            seconds = time.monotonic() - leech.started
            problems = same_tree(os.path.join(data, NAME), os.path.join(save, NAME))
            checks.expect(code == 0 and not problems,
                          "50 MiB over UDT with %d%% loss: exit 0, byte for byte, in %.1f s" % (LOSS_PERCENT, seconds),
                          "exit %s, %s, %s" % (code, problems[:5], leech.detail()))
            points = progress_points(leech.output()[0])
            stall = longest_stall(points)
            checks.expect(stall < STALL_SECONDS, "no stall once begun: at most %d s without progress" % stall,
                          repr(points))
            dropped = lossy_loopback.dropped()
            checks.expect(bool(dropped), "the loss rule dropped %s datagrams" % dropped)
        finally:
            seed.stop(signal.SIGINT)
    checks.finish()


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--inside"]):
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    if not shutil.which("mktorrent"):
        print("SKIP: mktorrent not installed (scripts/setup.sh installs it)")
        sys.exit(SKIP)
    if sys.argv[2:] == ["--inside"]:
        inside(program)
        return
    code = lossy_loopback.run(LOSS_PERCENT, [sys.executable, os.path.abspath(__file__), program, "--inside"],
                              timeout=DOWNLOAD_SECONDS + 120)
    sys.exit(code)


if __name__ == "__main__":
    main()
