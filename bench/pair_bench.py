#!/usr/bin/python3
"""Peer to peer on loopback: plaveth --seed to a plaveth leech against a python3-libtorrent seed to a
python3-libtorrent leech, the same torrent (one file of random bytes, v1, 1 MiB pieces), TCP,
defaults at both ends (plaveth offers only RC4 when it connects, so two plaveth peers encrypt;
libtorrent offers both and its receiver picks plaintext, which the leech reports). Both seeds start
once and keep running; the leeches alternate, one pair after the other in every round.

Medians of: each pair's speed and the ratio; CPU seconds per GiB of each end (a seed's CPU is what it
spent while its leech ran, read from /proc; a leech's from getrusage of the child).

Goal: plaveth's pair at least 1.5 times libtorrent's.
Usage: pair_bench.py [--bin DIR] [--mib N] [--rounds N] [--dir FOLDER]
       (defaults: build/bin of this tree, 512, 5, /tmp; the data is made once under
       FOLDER/plaveth-download-bench/MIB and kept, as download_bench does)
"""
import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LT_SEED = os.path.join(ROOT, "bench", "lt_seed.py")
TICKS = os.sysconf("SC_CLK_TCK")
LIMIT = 900  # seconds for any one transfer
# Loopback only, no peer discovery, no uTP; everything else at libtorrent's defaults.
LT_SETTINGS = {"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False, "enable_upnp": False,
               "enable_natpmp": False, "enable_incoming_utp": False, "enable_outgoing_utp": False}


def process_cpu(pid):
    """User and system seconds a running process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(process, marker, seconds):
    """Reads the process's output until a line holds marker; that line."""
    deadline = time.monotonic() + seconds
    for line in process.stdout:
        if marker in line:
            return line
        if time.monotonic() > deadline:
            break
    raise SystemExit("pair_bench: no %r from %s" % (marker, process.args[0]))


class Seed:
    def __init__(self, command, marker):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        errors="replace")
        self.first = read_line(self.process, marker, 600)
        # Drained so that a chatty seed never blocks on a full pipe.
        self.drain = threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True)
        self.drain.start()

    def cpu(self):
        return process_cpu(self.process.pid)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def lt_seed(torrent, data):
    import libtorrent as lt
    session = lt.session(LT_SETTINGS)
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": data})
    while not (handle.status().is_seeding and not handle.status().paused):
        time.sleep(0.01)
    print("port %d" % session.listen_port(), flush=True)
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)


def lt_leech(torrent, folder, port):
    """Downloads from the seed; prints how the connection was enciphered."""
    import libtorrent as lt
    session = lt.session(LT_SETTINGS)
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
    handle.connect_peer(("127.0.0.1", int(port)))
    seen = set()
    deadline = time.monotonic() + LIMIT
    while not handle.status().is_seeding:
        for peer in handle.get_peer_info():
            seen.add("rc4" if peer.flags & lt.peer_info.rc4_encrypted else
                     "plaintext after the exchange" if peer.flags & lt.peer_info.plaintext_encrypted else "in clear")
        if time.monotonic() > deadline:
            raise SystemExit("libtorrent leech: not done in %d s" % LIMIT)
        time.sleep(0.005)
    print("connection: %s" % ", ".join(sorted(seen)), flush=True)


def leech_round(command, seed):
    """Seconds, leech CPU, seed CPU and the leech's output of one transfer."""
    seed_cpu, cpu, started = seed.cpu(), children_cpu(), time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=LIMIT)
    seconds = time.monotonic() - started
    if run.returncode != 0:
        raise SystemExit("pair_bench: %s failed (exit %d): %s" % (command[0], run.returncode, run.stdout[-1500:]))
    return seconds, children_cpu() - cpu, seed.cpu() - seed_cpu, run.stdout


def same_file(a, b):
    with open(a, "rb") as left, open(b, "rb") as right:
        while True:
            x, y = left.read(1 << 20), right.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/tmp")
    args = parser.parse_args()
    plaveth = os.path.join(args.bin, "plaveth")
    root = os.path.join(args.dir, "plaveth-download-bench", str(args.mib))
    torrent, data = os.path.join(root, "payload.torrent"), os.path.join(root, "data")
    subprocess.run(["/usr/bin/python3", LT_SEED, "make", root, str(args.mib)], check=True)
    ours, theirs = os.path.join(root, "pair-ours"), os.path.join(root, "pair-theirs")
    gib = args.mib / 1024
    mb = args.mib * (1 << 20) / 1e6

    port = free_port()
    our_seed = Seed([plaveth, torrent, "--save", data, "--seed", "--port", str(port), "--no-port-mapping",
                     "-window"], "seed mode")
    their_seed = Seed(["/usr/bin/python3", __file__, "lt-seed", torrent, data], "port ")
    their_port = their_seed.first.split()[1]
    print("%d MiB (1 MiB pieces) on 127.0.0.1, TCP, defaults at both ends; %d cores, load %s"
          % (args.mib, os.cpu_count(), open("/proc/loadavg").read().split()[0]), flush=True)
    rows = {"plaveth": [], "libtorrent": []}
    connection = ""
    try:
        for round_number in range(1, args.rounds + 1):
            subprocess.run(["rm", "-rf", ours, theirs], check=True)
            our = leech_round([plaveth, torrent, "--save", ours, "--peer", "127.0.0.1:%d" % port,
                               "--no-port-mapping", "-window"], our_seed)
            if round_number == 1 and not same_file(os.path.join(data, "payload.bin"),
                                                   os.path.join(ours, "payload.bin")):
                raise SystemExit("pair_bench: plaveth's download differs from the data")
            their = leech_round(["/usr/bin/python3", __file__, "lt-leech", torrent, theirs, their_port], their_seed)
            connection = their[3].strip()
            rows["plaveth"].append(our[:3])
            rows["libtorrent"].append(their[:3])
            print("round %d: plaveth %.2f s (%.1f MB/s; CPU leech %.2f s, seed %.2f s); libtorrent %.2f s "
                  "(%.1f MB/s; CPU leech %.2f s, seed %.2f s)"
                  % (round_number, our[0], mb / our[0], our[1], our[2], their[0], mb / their[0], their[1], their[2]),
                  flush=True)
    finally:
        our_seed.stop()
        their_seed.stop()
        subprocess.run(["rm", "-rf", ours, theirs])

    medians = {name: [statistics.median(column) for column in zip(*runs)] for name, runs in rows.items()}
    for name, (seconds, leech_cpu, seed_cpu) in medians.items():
        print("%-10s %6.1f MB/s   CPU per GiB: leech %.2f s, seed %.2f s" % (name, mb / seconds, leech_cpu / gib,
                                                                           seed_cpu / gib))
    print("libtorrent pair's %s" % connection)
    print("ratio (plaveth pair / libtorrent pair): %.2f   (goal: 1.5)"
          % (medians["libtorrent"][0] / medians["plaveth"][0]))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["lt-seed"]:
        lt_seed(*sys.argv[2:])
    elif sys.argv[1:2] == ["lt-leech"]:
        lt_leech(*sys.argv[2:])
    else:
        sys.exit(main())
