#!/usr/bin/python3
"""`plaveth-meta FILE --peer HOST:PORT` against real peers on 127.0.0.1.

A libtorrent seed, a libtorrent peer holding part of the data, an aria2 seed and a
transmission-cli seed must complete the handshake and be reported with the piece count they
hold; libtorrent must see the pieces we offer from --check DIR exactly. A peer of another torrent
and a dead port fail with one stderr line within the handshake time-out.
Usage: peer_interop.py PLAVETH_META
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import libtorrent as lt

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import (LT_PEER, OUR_PEER_ID_PREFIX, Checks, free_port, lt_add, lt_create, lt_session,  # noqa: E402
                          start_aria2, start_transmission, stop_all)

PIECE = 32 * 1024
SIZE = 40 * PIECE + 1234  # 41 pieces, the last one short
HANDSHAKE_TIMEOUT = 20
LT_PREFIX = b"-LT"


def make_torrent(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    return lt_create(folder, name, PIECE, os.path.join(folder, name + ".torrent"))


def damaged_copy(folder, name, data, pieces):
    """The data with one byte changed in each of the given pieces."""
    damaged = bytearray(data)
    for piece in pieces:
        damaged[piece * PIECE + 100] ^= 0x5A
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(damaged)


def run_peer(meta, torrent, port, *extra):
    start = time.monotonic()
    done = subprocess.run([meta, torrent, "--peer", "127.0.0.1:%d" % port, *extra], capture_output=True,
                          timeout=120)
    return done, time.monotonic() - start


def report(done):
    """The peer_* lines as a dictionary."""
    out = done.stdout.decode("ascii", "replace")
    return dict(line.split(": ", 1) for line in out.splitlines() if line.startswith("peer_"))


def unescape(text):
    return re.sub(rb"\\x([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode("ascii"))


class PeerChecks(Checks):
    def peer_report(self, label, done, count, total, prefix):
        """A completed handshake: exit 0, the piece count, a printable 20-byte peer id."""
        fields = report(done)
        detail = "exit %d, stdout %r, stderr %r" % (done.returncode, done.stdout[-400:], done.stderr[-400:])
        self.expect(done.returncode == 0 and fields.get("peer_pieces") == "%d/%d" % (count, total),
                    "%s: reports %d/%d pieces" % (label, count, total), detail)
        raw = done.stdout.split(b"peer_id: ", 1)[-1].split(b"\n", 1)[0]
        printable = all(0x20 <= byte < 0x7F for byte in raw)
        peer_id = unescape(raw.decode("ascii", "replace"))
        self.expect(printable and len(peer_id) == 20 and peer_id.startswith(prefix),
                    "%s: peer id %r printed escaped" % (label, raw), detail)
        return fields


def check_libtorrent(checks, meta, work, torrent, data, count):
    seed_session, partial_session = lt_session(**LT_PEER), lt_session(**LT_PEER)
    seed = lt_add(seed_session, torrent, os.path.dirname(torrent), True)
    missing = {0, 7, 19, count - 1}
    damaged_copy(os.path.join(work, "partial"), "data.bin", data, missing)
    partial = lt_add(partial_session, torrent, os.path.join(work, "partial"), False)
    held = sum(partial.status(lt.status_flags_t.query_pieces).pieces)
    checks.expect(held == count - len(missing), "libtorrent partial peer holds %d pieces" % held)

    done, _ = run_peer(meta, torrent, seed_session.listen_port())
    fields = checks.peer_report("libtorrent seed", done, count, count, LT_PREFIX)
    checks.expect(fields.get("peer_fast") == "1", "libtorrent seed: Fast extension in use", str(fields))

    done, _ = run_peer(meta, torrent, partial_session.listen_port())
    checks.peer_report("libtorrent partial peer", done, held, count, LT_PREFIX)

    # What libtorrent learns of our pieces, from the BitField of a partial check and from HaveAll.
    ours = os.path.join(work, "ours")
    offered = {2, 3, 30}
    damaged_copy(ours, "data.bin", data, offered)
    for label, folder, lacking in (("partial --check", ours, offered),
                                   ("complete --check", os.path.dirname(torrent), set())):
        seen = watch_our_pieces(partial, lambda: run_peer(meta, torrent, partial_session.listen_port(),
                                                          "--check", folder))
        expected = [i not in lacking for i in range(count)]
        checks.expect(seen == expected, "libtorrent sees the pieces of a %s" % label,
                      "seen %s, expected all but %s" % (None if seen is None else
                                                        [i for i, p in enumerate(seen) if not p], sorted(lacking)))
    del seed, partial, seed_session, partial_session


def watch_our_pieces(handle, run):
    """Runs the command while polling libtorrent's view of our connection; our last piece list."""
    seen = []
    result = {}
    worker = threading.Thread(target=lambda: result.update(done=run()))
    worker.start()
    while worker.is_alive():
        for info in handle.get_peer_info():
            if bytes(info.pid.to_bytes()).startswith(OUR_PEER_ID_PREFIX) and any(info.pieces):
                seen = list(info.pieces)
        time.sleep(0.02)
    worker.join()
    done = result["done"][0]
    return seen if done.returncode == 0 else None


def check_aria2(checks, meta, work, torrent, count):
    port = free_port()
    process = start_aria2(torrent, os.path.dirname(torrent), port, os.path.join(work, "aria2.out"), seed=True)
    try:
        done, _ = run_peer(meta, torrent, port)
        checks.peer_report("aria2 seed", done, count, count, b"A2-")
    finally:
        stop_all([process])


def check_transmission(checks, meta, work, torrent, count):
    """transmission-cli verifies the data first and tells nothing while it does: the peer is asked
    again until it shows every piece."""
    port = free_port()
    config = os.path.join(work, "transmission")
    process = start_transmission(torrent, os.path.dirname(torrent), port, config)
    try:
        deadline = time.monotonic() + 60
        tries = 0
        while True:
            tries += 1
            done, _ = run_peer(meta, torrent, port)
            if report(done).get("peer_pieces") == "%d/%d" % (count, count) or time.monotonic() > deadline:
                break
            if process.poll() is not None:
                raise RuntimeError("transmission-cli ended: %s" % open(os.path.join(config, "transmission.out")).read()[-500:])
            time.sleep(0.5)
        checks.peer_report("transmission-cli seed (asked %d times)" % tries, done, count, count, b"-TR")
    finally:
        stop_all([process])


def check_failures(checks, meta, work, torrent):
    other = make_torrent(os.path.join(work, "other"), "other.bin", os.urandom(5 * PIECE))
    session = lt_session(**LT_PEER)
    handle = lt_add(session, other, os.path.join(work, "other"), True)
    cases = [("peer of another torrent", session.listen_port()), ("dead port", free_port())]
    for label, port in cases:
        done, seconds = run_peer(meta, torrent, port)
        lines = done.stderr.decode("utf-8", "replace").strip().splitlines()
        checks.expect(done.returncode == 1 and len(lines) == 1 and not done.stdout,
                      "%s: exit 1 with one line: %s" % (label, lines[:1]),
                      "exit %d, stdout %r, stderr %r" % (done.returncode, done.stdout, done.stderr))
        checks.expect(seconds < HANDSHAKE_TIMEOUT + 5,
                      "%s: fails within the handshake time-out (%.1f s)" % (label, seconds))
    del handle, session


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    meta = os.path.abspath(sys.argv[1])
    checks = PeerChecks()
    with tempfile.TemporaryDirectory(prefix="plaveth-peer-") as work:
        data = os.urandom(SIZE)
        torrent = make_torrent(os.path.join(work, "seed"), "data.bin", data)
        count = lt.torrent_info(torrent).num_pieces()
        groups = [lambda: check_libtorrent(checks, meta, work, torrent, data, count),
                  lambda: check_aria2(checks, meta, work, torrent, count),
                  lambda: check_transmission(checks, meta, work, torrent, count),
                  lambda: check_failures(checks, meta, work, torrent)]
        for group in groups:
            try:
                group()
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                checks.expect(False, "case group stopped", str(error))
    checks.finish()


if __name__ == "__main__":
    main()
