"""Helpers shared by the interop scripts: loopback ports, libtorrent sessions, data trees, results.

libtorrent is imported where it is used, so the scripts that run plaveth-meta alone do not need it.
"""
import os
import random
import socket
import subprocess
import time

OUR_PEER_ID_PREFIX = b"-VC0081-"
LT_SETTINGS = {"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
               "enable_upnp": False, "enable_natpmp": False}


def run_meta(program, *args, cwd=None, timeout=60):
    """Exit code, stdout and stderr (as text) of one plaveth-meta run."""
    done = subprocess.run([program, *args], cwd=cwd, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def free_port():
    """A free port below the system's ephemeral range: no outgoing connection (a probe of our own
    included) can take it between this choice and the server's bind."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    while True:
        port = random.randrange(10000, ephemeral_low) if ephemeral_low > 11000 else 0
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]


def wait_for(port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def write_tree(root, files, seed):
    """Files of random bytes; a (random, zeros) size pair makes a file that ends in zeros."""
    rng = random.Random(seed)
    for rel, size in files.items():
        data = rng.randbytes(size[0]) + bytes(size[1]) if isinstance(size, tuple) else rng.randbytes(size)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def lt_session(**extra):
    """A python3-libtorrent session on 127.0.0.1 with every way of finding peers off."""
    import libtorrent as lt
    return lt.session({**LT_SETTINGS, **extra})


def lt_create(parent, name, piece_length, torrent):
    """A v1 torrent of parent/name written to the path torrent."""
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(parent, name))
    creator = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(creator, parent)
    with open(torrent, "wb") as f:
        f.write(lt.bencode(creator.generate()))
    return torrent


def lt_add(session, torrent, folder, seeding, seconds=60):
    """Adds the torrent and waits until libtorrent has checked it and accepts peers for it."""
    import libtorrent as lt
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
    deadline = time.monotonic() + seconds
    while True:
        status = handle.status()
        checked = status.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
        # A new torrent starts paused (auto-managed) and refuses peers until the session resumes it.
        if checked and not status.paused and status.has_metadata and (status.is_seeding or not seeding):
            return handle
        if time.monotonic() > deadline:
            raise RuntimeError("libtorrent not ready: %s" % status.state)
        time.sleep(0.05)


class Checks:
    """Prints each check as ok/FAIL and counts the failures."""

    def __init__(self):
        self.failures = 0

    def expect(self, condition, label, detail=""):
        print(("ok   " if condition else "FAIL ") + label + ("" if condition else "\n     " + detail))
        self.failures += 0 if condition else 1

    def problems(self, label, problems):
        """A case that lists its problems: it passed when there are none."""
        self.expect(not problems, label, "\n     ".join(problems))

    def finish(self):
        print("%d failure(s)" % self.failures)
        raise SystemExit(1 if self.failures else 0)
