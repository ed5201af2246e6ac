"""python3-libtorrent's side of download_bench, TCP only on 127.0.0.1.

  lt_seed.py make FOLDER MIB          FOLDER/data/payload.bin (MIB MiB of random bytes) and
                                      FOLDER/payload.torrent (v1, 1 MiB pieces); kept when already made
  lt_seed.py seed TORRENT DATA [rc4]        seeds DATA; prints its port once it seeds, then serves
                                            until its parent process ends
  lt_seed.py leech TORRENT DIR PORT [rc4]   downloads into DIR from the seed on 127.0.0.1:PORT; prints
                                            the seconds from add_torrent to seeding, the process's CPU
                                            seconds, and the seconds to the first and to the 16th
                                            verified piece
Without rc4 the session refuses the key exchange both ways (standard handshakes only, as a
connection that offered the exchange would otherwise settle on it); with rc4 it refuses standard
handshakes both ways and lets the key exchange settle on RC4 only.
"""
import os
import resource
import sys
import time

import libtorrent as lt

PIECE = 1 << 20
# No peer discovery, no uTP; the seed's send buffers and disk queue raised from 500 kB and 1 MiB so
# that they do not hold back a loopback transfer.
SETTINGS = {"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False, "enable_upnp": False,
            "enable_natpmp": False, "enable_incoming_utp": False, "enable_outgoing_utp": False}
SEED_SETTINGS = {"send_buffer_watermark": 8 << 20, "send_buffer_watermark_factor": 150,
                 "send_buffer_low_watermark": 1 << 20, "max_queued_disk_bytes": 16 << 20}
ENCRYPTION = {"": {"out_enc_policy": int(lt.enc_policy.disabled), "in_enc_policy": int(lt.enc_policy.disabled)},
              "rc4": {"out_enc_policy": int(lt.enc_policy.forced), "in_enc_policy": int(lt.enc_policy.forced),
                      "allowed_enc_level": int(lt.enc_level.rc4)}}


def settings(extra, encryption):
    if encryption not in ENCRYPTION:
        raise SystemExit("libtorrent: unknown encryption %r" % encryption)
    return {**SETTINGS, **extra, **ENCRYPTION[encryption]}


def make(folder, mib):
    data = os.path.join(folder, "data", "payload.bin")
    torrent = os.path.join(folder, "payload.torrent")
    if os.path.exists(torrent) and os.path.getsize(data) == mib << 20:
        return
    os.makedirs(os.path.dirname(data), exist_ok=True)
    with open(data, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    files = lt.file_storage()
    lt.add_files(files, data)
    creator = lt.create_torrent(files, PIECE, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(creator, os.path.dirname(data))
    with open(torrent + ".new", "wb") as f:
        f.write(lt.bencode(creator.generate()))
    os.replace(torrent + ".new", torrent)


def wait_until(handle, ready, seconds, progress=None):
    deadline = time.monotonic() + seconds
    while True:
        status = handle.status()
        if progress:
            progress(status)
        if ready(status):
            return
        if time.monotonic() > deadline:
            raise SystemExit("libtorrent: not ready in %d s (%s)" % (seconds, status.state))
        time.sleep(0.005)


def seed(torrent, data, encryption=""):
    parent = os.getppid()
    session = lt.session(settings(SEED_SETTINGS, encryption))
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": data})
    wait_until(handle, lambda status: status.is_seeding and not status.paused, 600)
    print(session.listen_port(), flush=True)
    while os.getppid() == parent:
        time.sleep(0.2)


def leech(torrent, folder, port, encryption=""):
    session = lt.session(settings({}, encryption))
    start = time.monotonic()
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
    handle.connect_peer(("127.0.0.1", int(port)))
    firsts = {}  # seconds to the first and to the 16th verified piece

    def progress(status):
        for count in (1, 16):
            if status.num_pieces >= count and count not in firsts:
                firsts[count] = time.monotonic() - start

    wait_until(handle, lambda status: status.is_seeding, 600, progress)
    seconds = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print("%.6f %.6f %.6f %.6f" % (seconds, usage.ru_utime + usage.ru_stime, firsts.get(1, seconds),
                                   firsts.get(16, seconds)), flush=True)


if __name__ == "__main__":
    commands = {"make": lambda folder, mib: make(folder, int(mib)), "seed": seed, "leech": leech}
    commands[sys.argv[1]](*sys.argv[2:])
