#!/usr/bin/python3
"""plaveth-meta against real servers on 127.0.0.1.

nginx serves a torrent made by mktorrent: loaded by URL (directly and through a 301 redirect) it
must print exactly what the same file prints from disk; a missing URL fails with one line.
opentracker tracks that torrent: a second client announces by a raw HTTP GET, then
`plaveth-meta FILE --announce` must learn it, report the interval and leave the swarm again.
Usage: network_interop.py PLAVETH_META
"""
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import libtorrent as lt

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Checks, free_port, run_meta, start_nginx, start_opentracker  # noqa: E402

OTHER_PEER_PORT = 51413


def tracker_get(tracker_port, path, info_hash, **fields):
    query = "info_hash=" + urllib.parse.quote_from_bytes(info_hash, safe="")
    query += "".join("&%s=%s" % (k, v) for k, v in fields.items())
    with urllib.request.urlopen("http://127.0.0.1:%d/%s?%s" % (tracker_port, path, query), timeout=10) as answer:
        return answer.read()


def announce_other_peer(port, info_hash):
    """Announces until the tracker accepts the torrent: it refuses it until the whitelist is read."""
    for _ in range(100):
        answer = tracker_get(port, "announce", info_hash, peer_id="-XX0000-" + "1" * 12, port=OTHER_PEER_PORT,
                             uploaded=0, downloaded=0, left=100, compact=1, event="started")
        if b"failure reason" not in answer:
            return
        time.sleep(0.05)
    raise RuntimeError("opentracker never accepted the torrent")


def scrape_count(port, info_hash, key):
    answer = tracker_get(port, "scrape", info_hash)
    marker = b"%d:%si" % (len(key), key.encode())
    at = answer.find(marker)
    return int(answer[at + len(marker):answer.index(b"e", at + len(marker))]) if at >= 0 else -1


def check_url_loading(checks, meta, root, torrent, nginx_port):
    base = "http://127.0.0.1:%d" % nginx_port
    local_rc, local_out, local_err = run_meta(meta, torrent, timeout=120)
    checks.expect(local_rc == 0, "file loads", local_err)
    for url in (base + "/x.torrent", base + "/moved.torrent"):
        rc, out, err = run_meta(meta, url, timeout=120)
        checks.expect(rc == 0 and out == local_out, "same output by URL " + url,
                      "rc %d\n--- file\n%s--- url\n%s%s" % (rc, local_out, out, err))
    rc, _, err = run_meta(meta, base + "/missing.torrent", timeout=120)
    lines = err.strip().splitlines()
    checks.expect(rc == 1 and len(lines) == 1 and "404" in lines[0], "missing URL fails with one line", err)


def check_announce(checks, meta, root, torrent, tracker_port, info_hash):
    announce_other_peer(tracker_port, info_hash)
    rc, out, err = run_meta(meta, torrent, "--announce", timeout=120)
    lines = out.splitlines()
    checks.expect(rc == 0, "announce succeeds", err)
    checks.expect("peer: 127.0.0.1:%d" % OTHER_PEER_PORT in lines, "the other client is learnt", out)
    # opentracker lists the announcing client itself too: proof that "started" registered it.
    checks.expect("peer: 127.0.0.1:6881" in lines, "the tracker registered this client", out)
    intervals = [int(line.split(": ")[1]) for line in lines if line.startswith("interval: ")]
    checks.expect(len(intervals) == 1 and 30 <= intervals[0] <= 3600, "one interval between 30 s and an hour", out)
    checks.expect(scrape_count(tracker_port, info_hash, "incomplete") == 1, "stopped leaves the swarm",
                  str(tracker_get(tracker_port, "scrape", info_hash)))

    dead = os.path.join(root, "dead.torrent")
    subprocess.run(["mktorrent", "-a", "http://127.0.0.1:%d/announce" % free_port(), "-o", dead,
                    os.path.join(root, "data.bin")], check=True, capture_output=True)
    rc, _, err = run_meta(meta, dead, "--announce", timeout=120)
    lines = err.strip().splitlines()
    checks.expect(rc == 1 and len(lines) == 1, "unreachable tracker fails with one line", err)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    meta = sys.argv[1]
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-network-") as root:
        os.makedirs(os.path.join(root, "www"))
        data = os.path.join(root, "data.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(300000))
        tracker_port, nginx_port = free_port(), free_port()
        torrent = os.path.join(root, "www", "x.torrent")
        subprocess.run(["mktorrent", "-l", "15", "-a", "http://127.0.0.1:%d/announce" % tracker_port,
                        "-w", "http://127.0.0.1:%d/seed/" % nginx_port, "-o", torrent, data],
                       check=True, capture_output=True)
        info_hash = bytes(lt.torrent_info(torrent).info_hashes().v1.to_bytes())
        servers = [start_nginx(root, nginx_port, locations="location = /moved.torrent { return 301 /x.torrent; }"), start_opentracker(root, tracker_port, [info_hash])]
        try:
            check_url_loading(checks, meta, root, torrent, nginx_port)
            check_announce(checks, meta, root, torrent, tracker_port, info_hash)
        finally:
            for server in servers:
                server.terminate()
                server.wait()
    checks.finish()


if __name__ == "__main__":
    main()
