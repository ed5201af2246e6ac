#!/usr/bin/python3
"""A python3-libtorrent peer beside our engine on 127.0.0.1, for the engine manager's tests.

Usage: engine_peer.py TORRENT FOLDER listen|connect [PORT]
Prints libtorrent's listening port on the first line. "connect PORT" makes libtorrent contact our
engine there; "listen" waits for our engine to contact it. Then it waits up to 30 s for a peer
whose id starts with -VC0081- to finish its handshake and prints libtorrent's view of that peer
as one JSON line ({} when none came), and exits.
"""
import json
import sys
import time

import libtorrent as lt

PREFIX = b"-VC0081-"


def client_text(client):
    return client.decode("latin-1") if isinstance(client, bytes) else client


def main():
    torrent, folder, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    session = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                          "enable_upnp": False, "enable_natpmp": False, "enable_incoming_utp": False,
                          "enable_outgoing_utp": False})
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
    # A new torrent starts paused (auto-managed) and refuses peers until the session resumes it.
    while True:
        status = handle.status()
        checking = status.state in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
        if not checking and not status.paused:
            break
        time.sleep(0.05)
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


main()
