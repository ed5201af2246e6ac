#!/usr/bin/python3
"""A python3-libtorrent peer beside our engine on 127.0.0.1, for the engine manager's tests.

Usage: engine_peer.py TORRENT FOLDER listen|connect [PORT]
Prints libtorrent's listening port on the first line. "connect PORT" makes libtorrent contact our
engine there; "listen" waits for our engine to contact it. Then it waits up to 30 s for a peer
whose id starts with -VC0081- to finish its handshake and prints libtorrent's view of that peer
as one JSON line ({} when none came), stays 2 s more so the caller can check its own side while
the connection still stands, and exits.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import OUR_PEER_ID_PREFIX as PREFIX, lt_add, lt_session  # noqa: E402


def client_text(client):
    return client.decode("latin-1") if isinstance(client, bytes) else client


def main():
    torrent, folder, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    session = lt_session(enable_incoming_utp=False, enable_outgoing_utp=False)
    handle = lt_add(session, torrent, folder, False)
    print(session.listen_port(), flush=True)
    if mode == "connect":
        handle.connect_peer(("127.0.0.1", int(sys.argv[4])))
    seen = {}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not seen:
        for peer in handle.get_peer_info():
            pid = peer.pid.to_bytes()
            if pid.startswith(PREFIX) and not peer.flags & (peer.connecting | peer.handshake):
                seen = {"pid": pid.hex(), "client": client_text(peer.client), "ip": peer.ip[0],
                        "outgoing": bool(peer.flags & peer.outgoing_connection),
                        "pieces_known": len(peer.pieces), "pieces_held": sum(peer.pieces)}
        time.sleep(0.05)
    # Our bitfield follows our handshake at once; give it a moment to arrive.
    if seen:
        time.sleep(0.5)
        for peer in handle.get_peer_info():
            if peer.pid.to_bytes().startswith(PREFIX):
                seen["pieces_known"] = len(peer.pieces)
                seen["pieces_held"] = sum(peer.pieces)
                seen["still_connected"] = True
    print(json.dumps(seen), flush=True)
    time.sleep(2)


main()
