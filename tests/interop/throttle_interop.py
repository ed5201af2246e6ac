"""Throttles against libtorrent on loopback: each rate is measured over at least 20 s of steady
transfer from libtorrent's own counters and must land within 5% of the limit.

usage: throttle_interop.py PLAVETH download|upload

download: three plaveth leeches at --down-throttle 16, 200 and 5000 KB/s, each from a libtorrent seed
of its own, side by side. upload: plaveth --seed at --up-throttle 300 to a libtorrent leech.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import LT_PEER, Background, Checks, free_port, lt_add, lt_create, lt_session, wait_for, write_tree  # noqa: E402

WINDOW = 20.0     # seconds of steady transfer measured
LEAD_IN = 3.0     # seconds after the first byte before the window opens
TOLERANCE = 0.05
KB = 1024


def make_content(work, name, size):
    write_tree(os.path.join(work, "data"), {os.path.join(name, "content.bin"): size}, seed=21)
    return lt_create(os.path.join(work, "data"), name, 1 << 20, os.path.join(work, name + ".torrent"))


def payload(handle, upload):
    status = handle.status()
    return status.total_payload_upload if upload else status.total_payload_download


def measure(counters):
    """Rates in bytes per second over the window, one per counter (a function of no argument),
    each counted from LEAD_IN seconds after its first byte."""
    deadline = time.monotonic() + 60
    while not all(counter() > 0 for counter in counters) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(LEAD_IN)
    start, before = time.monotonic(), [counter() for counter in counters]
    time.sleep(WINDOW)
    seconds = time.monotonic() - start
    return [(counter() - first) / seconds for counter, first in zip(counters, before)]


def expect_rate(checks, rate, limit_kb, label, detail):
    limit = limit_kb * KB
    checks.expect(abs(rate - limit) <= TOLERANCE * limit,
                  "%s: %.1f KB/s over %.0f s at a limit of %s KB/s" % (label, rate / KB, WINDOW, limit_kb), detail)


def scenario_download(checks, program, work):
    limits = [16, 200, 5000]
    torrent = make_content(work, "down", int(5000 * KB * (WINDOW + LEAD_IN + 8)))
    seeds, leeches = [], []
    try:
        for limit in limits:
            session = lt_session(**LT_PEER)
            handle = lt_add(session, torrent, os.path.join(work, "data"), True)
            seeds.append((session, handle))
            leeches.append(Background(program, torrent, "--save", os.path.join(work, "leech%d" % limit),
                                      "--peer", "127.0.0.1:%d" % session.listen_port(),
                                      "--down-throttle", str(limit), cwd=work))
        rates = measure([lambda h=handle: payload(h, True) for _, handle in seeds])
        for limit, rate, leech in zip(limits, rates, leeches):
            expect_rate(checks, rate, limit, "download from a libtorrent seed", leech.detail())
    finally:
        for leech in leeches:
            leech.stop()


def scenario_upload(checks, program, work):
    limit = 300
    torrent = make_content(work, "up", int(limit * KB * (WINDOW + LEAD_IN + 10)))
    port = free_port()
    seed = Background(program, torrent, "--save", os.path.join(work, "data"), "--seed", "--port", str(port),
                      "--up-throttle", str(limit), cwd=work)
    try:
        wait_for(port, 60)
        session = lt_session(**LT_PEER)
        handle = lt_add(session, torrent, os.path.join(work, "leech"), False)
        handle.connect_peer(("127.0.0.1", port))
        [rate] = measure([lambda: payload(handle, False)])
        expect_rate(checks, rate, limit, "upload to a libtorrent leech", seed.detail())
    finally:
        seed.stop()


def main():
    program, scenario = sys.argv[1], sys.argv[2]
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        print("python3-libtorrent missing: skipped")
        raise SystemExit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-throttle-") as work:
        {"download": scenario_download, "upload": scenario_upload}[scenario](checks, program, work)
    checks.finish()


if __name__ == "__main__":
    main()
