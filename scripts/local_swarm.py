#!/usr/bin/python3
"""A swarm on 127.0.0.1 for one torrent: opentracker on the torrent's tracker port, a
python3-libtorrent seed of the data and an HTTP server of the metainfo, until SIGINT or SIGTERM.

Usage: local_swarm.py TORRENT DATA_PARENT [UPLOAD_BYTES_PER_SECOND]
DATA_PARENT holds the torrent's content under its name. Prints one "swarm ready" line once the
tracker answers and the seed has checked the data and announced, then "metainfo URL".
"""
import os
import signal
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop"))
from interop_util import LT_PEER, info_hash_of, lt_add, lt_session, served, start_opentracker, stop_all  # noqa: E402


def tracker_port(torrent):
    import libtorrent as lt
    trackers = lt.torrent_info(torrent).trackers()
    url = urllib.parse.urlsplit(next(iter(trackers)).url)
    if url.hostname != "127.0.0.1" or not url.port:
        sys.exit("the torrent's tracker must be http://127.0.0.1:PORT/announce")
    return url.port


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    torrent, parent = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with tempfile.TemporaryDirectory(prefix="plaveth-swarm-") as root:
        port = tracker_port(torrent)
        tracker = start_opentracker(root, port, [info_hash_of(torrent)])
        try:
            session = lt_session(**LT_PEER)
            seed = lt_add(session, torrent, parent, True)
            if len(sys.argv) == 4:
                seed.set_upload_limit(int(sys.argv[3]))
            seed.force_reannounce()
            server = served(os.path.dirname(os.path.abspath(torrent)))
            print("swarm ready: tracker 127.0.0.1:%d, libtorrent seed 127.0.0.1:%d" % (port, session.listen_port()),
                  flush=True)
            print("metainfo http://127.0.0.1:%d/%s" % (server.server_address[1], os.path.basename(torrent)), flush=True)
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
        finally:
            stop_all([tracker])


if __name__ == "__main__":
    main()
