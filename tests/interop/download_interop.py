#!/usr/bin/python3
"""plaveth downloads from real peers on 127.0.0.1 and serves them, checked byte for byte.

Scenarios (one per run):
  tracker       from a libtorrent seed found through opentracker (no --peer)
  udp_tracker   the same through opentracker's UDP side: the torrent names only a udp:// tracker
  dead_tiers    the first two tiers of the torrent's trackers are dead (UDP and HTTP on closed
                ports), the third is opentracker: the seed is found within 10 s all the same
  aria2         from an aria2 seed named with --peer (by host name); again with --seed
  transmission  from a transmission-cli seed named with --peer (it ignores loopback peers from a tracker)
  leechers      plaveth --seed serves a libtorrent leech, an aria2 leech (through opentracker) and a
                second plaveth
  damaged       a libtorrent seed of damaged pieces beside an honest one
  interrupt     SIGINT, and separately kill -9, during a download from a rate-limited seed; the same
                command run again completes it
  diskfull      the save folder's file system fills up mid-way: exit 1 (needs root)
  names         files named like our working names (x beside x.partial, report.partial beside a user's
                report, ..partial, ...partial), from a libtorrent seed; a file that cannot take its
                own name fails the run
  fast          a small torrent from a libtorrent seed that logs our handshake: the Fast extension
                is offered unless --no-fast, and the check's line tells what was there before
Usage: download_interop.py PLAVETH SCENARIO
Exit 77 (a skip) when a program the scenario needs is missing.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import (LT_PEER, Background, Checks, free_port, info_hash_of, lt_add, lt_create,  # noqa: E402
                          lt_session, make_multi_torrent, same_tree, start_aria2, start_opentracker,
                          start_transmission, stop_all, tracker_scrape, wait_for, write_tree)

NAME = "content"
# 12 MiB in 256 KiB pieces; file ends fall inside pieces; one file is empty.
FILES = {"video.bin": 8 * 2**20 + 12345, "sub/notes.bin": 3 * 2**20 + 777, "sub/empty.txt": 0,
         "sub/deeper/tail.bin": 2**20 - 5, "readme.txt": 300}
PIECE_LOG2 = 18
DOWNLOAD_SECONDS = 150
STOP_SECONDS = 10
NEEDS = {"tracker": ["opentracker"], "udp_tracker": ["opentracker"], "dead_tiers": ["opentracker"], "aria2": ["aria2c"], "transmission": ["transmission-cli"],
         "leechers": ["opentracker", "aria2c"], "damaged": [], "interrupt": [], "diskfull": ["unshare"], "names": [],
         "fast": [], "udt": []}


class Swarm:
    """The content, its torrent (announcing to a tracker port) and the peer programs started for it."""

    def __init__(self, work):
        self.work = work
        self.data = os.path.join(work, "data")
        write_tree(os.path.join(self.data, NAME), FILES, seed=11)
        self.tracker_port = free_port()
        self.torrent = make_multi_torrent(self.data, NAME, PIECE_LOG2, os.path.join(work, "content.torrent"),
                                          announce="http://127.0.0.1:%d/announce" % self.tracker_port)
        self.processes = []
        self.sessions = []

    def folder(self, label):
        path = os.path.join(self.work, label)
        os.makedirs(path, exist_ok=True)
        return path

    def start_tracker(self):
        root = self.folder("tracker")
        self.processes.append(start_opentracker(root, self.tracker_port, [info_hash_of(self.torrent)]))

    def lt_seed(self, folder=None, **settings):
        """A libtorrent seed of the data in folder (the original by default); its session."""
        session = lt_session(**LT_PEER, **settings)
        handle = lt_add(session, self.torrent, folder or self.data, True)
        self.sessions.append((session, handle))
        return session, handle

    def close(self):
        stop_all(self.processes)
        self.sessions.clear()


def downloaded(checks, swarm, run, label, save, timeout=DOWNLOAD_SECONDS):
    """Waits for a plaveth download: exit 0 and the files byte for byte."""
    code = run.wait(timeout)
    seconds = time.monotonic() - run.started
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(code == 0 and not problems, "%s: exit 0, byte for byte, in %.1f s" % (label, seconds),
                  "exit %s, %s, %s" % (code, problems[:5], run.detail()))
    return run


def plaveth(program, swarm, save, *args):
    return Background(program, swarm.torrent, "--save", save, *args, cwd=swarm.work)


def peer_of(port):
    return ["--peer", "127.0.0.1:%d" % port]


def scenario_tracker(checks, program, swarm):
    """Then the tracker has had our "completed" (its download count) and our "stopped" (nobody left
    incomplete)."""
    swarm.start_tracker()
    swarm.lt_seed()
    save = swarm.folder("from-tracker")
    downloaded(checks, swarm, plaveth(program, swarm, save), "libtorrent seed found through opentracker", save)
    counts = tracker_scrape(swarm.tracker_port, info_hash_of(swarm.torrent))
    checks.expect(counts.get("downloaded") == 1 and counts.get("incomplete") == 0,
                  "the tracker heard completed and stopped: %s" % counts)


def announcing(swarm, name, tiers):
    """A copy of the swarm's torrent (the same info hash) whose trackers are the given tiers."""
    import libtorrent as lt
    with open(swarm.torrent, "rb") as f:
        meta = lt.bdecode(f.read())
    meta[b"announce"] = tiers[0][0].encode()
    meta[b"announce-list"] = [[url.encode() for url in tier] for tier in tiers]
    if len(tiers) == 1 and len(tiers[0]) == 1:
        del meta[b"announce-list"]
    path = os.path.join(swarm.work, name)
    with open(path, "wb") as f:
        f.write(lt.bencode(meta))
    return path


def scenario_udp_tracker(checks, program, swarm):
    """Over UDP too the tracker hears completed and stopped, and its scrape counts the seed (debug
    lines on stdout with -window)."""
    swarm.start_tracker()
    swarm.lt_seed()
    torrent = announcing(swarm, "udp.torrent", [["udp://127.0.0.1:%d/announce" % swarm.tracker_port]])
    save = swarm.folder("from-udp-tracker")
    run = Background(program, torrent, "--save", save, "-window", cwd=swarm.work)
    downloaded(checks, swarm, run, "libtorrent seed found through opentracker over UDP", save)
    scrape = re.search(r"\] scrape: ([0-9]+) seeds, [0-9]+ leechers, [0-9]+ downloads", run.output()[0])
    checks.expect(scrape is not None and int(scrape.group(1)) >= 1, "the UDP scrape counted the seed",
                  scrape.group(0) if scrape else "no scrape line")
    counts = tracker_scrape(swarm.tracker_port, info_hash_of(swarm.torrent))
    checks.expect(counts.get("downloaded") == 1 and counts.get("incomplete") == 0,
                  "the UDP tracker heard completed and stopped: %s" % counts)


def scenario_dead_tiers(checks, program, swarm):
    """Measured from our start to the seed's first connection from us."""
    swarm.start_tracker()
    _, handle = swarm.lt_seed()
    dead_udp, dead_http = free_port(), free_port()
    torrent = announcing(swarm, "tiers.torrent", [["udp://127.0.0.1:%d/announce" % dead_udp],
                                                  ["http://127.0.0.1:%d/announce" % dead_http],
                                                  ["http://127.0.0.1:%d/announce" % swarm.tracker_port]])
    save = swarm.folder("from-third-tier")
    run = Background(program, torrent, "--save", save, cwd=swarm.work)
    found = None
    while found is None and run.process.poll() is None and time.monotonic() - run.started < 60:
        if handle.status().num_peers > 0:
            found = time.monotonic() - run.started
        time.sleep(0.05)
    checks.expect(found is not None and found < 10, "the seed behind two dead tiers is found within 10 s: %s s" % (
        "%.1f" % found if found is not None else "never"), run.detail())
    downloaded(checks, swarm, run, "libtorrent seed found through the third tier", save)


def scenario_aria2(checks, program, swarm):
    port = free_port()
    swarm.processes.append(start_aria2(swarm.torrent, swarm.data, port, os.path.join(swarm.work, "aria2.out"),
                                       seed=True))
    save = swarm.folder("from-aria2")
    downloaded(checks, swarm, plaveth(program, swarm, save, "--peer", "localhost:%d" % port),
               "aria2 seed named with --peer localhost:PORT", save)
    seeding_after_download(checks, program, swarm, port)


def seeding_after_download(checks, program, swarm, port):
    """With --seed the download goes on seeding once complete, until SIGTERM ends it with exit 0."""
    save = swarm.folder("then-seeding")
    run = plaveth(program, swarm, save, "--seed", *peer_of(port))
    deadline = time.monotonic() + DOWNLOAD_SECONDS
    while "seeding until interrupted" not in run.output()[0] and time.monotonic() < deadline:
        if run.process.poll() is not None:
            break
        time.sleep(0.1)
    code, seconds = run.stop(signal.SIGTERM, STOP_SECONDS + 10)
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(code == 0 and not problems and "seeding stopped" in run.output()[0],
                  "--seed: complete, then seeding until SIGTERM (exit 0 in %.1f s)" % seconds,
                  "exit %s, %s, %s" % (code, problems[:5], run.detail()))


def scenario_transmission(checks, program, swarm):
    port = free_port()
    swarm.processes.append(start_transmission(swarm.torrent, swarm.data, port, swarm.folder("transmission")))
    save = swarm.folder("from-transmission")
    downloaded(checks, swarm, plaveth(program, swarm, save, *peer_of(port)),
               "transmission-cli seed named with --peer", save)


def lt_trackerless(session, swarm, save):
    """The swarm's torrent added to the libtorrent session without its trackers."""
    import libtorrent as lt
    handle = session.add_torrent({"ti": lt.torrent_info(swarm.torrent), "save_path": save,
                                  "flags": lt.torrent_flags.paused})
    handle.replace_trackers([])
    handle.resume()
    return handle


def lt_pull(handle, port, timeout):
    """Contacts the peer on the port (again whenever none is connected) until the handle seeds or
    the time is up; the seconds it took."""
    start = time.monotonic()
    handle.connect_peer(("127.0.0.1", port))
    while not handle.status().is_seeding and time.monotonic() - start < timeout:
        time.sleep(0.1)
        if not handle.status().num_peers:
            handle.connect_peer(("127.0.0.1", port))
    return time.monotonic() - start


def lt_leech(checks, swarm, seed_port, timeout=DOWNLOAD_SECONDS):
    """Without its trackers, so that the aria2 leech that follows finds only plaveth there."""
    save = swarm.folder("lt-leech")
    session = lt_session(**LT_PEER)
    handle = lt_trackerless(session, swarm, save)
    seconds = lt_pull(handle, seed_port, timeout)
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(handle.status().is_seeding and not problems,
                  "libtorrent leech from plaveth --seed: byte for byte in %.1f s" % seconds, str(problems[:5]))
    session.remove_torrent(handle)


def aria2_fetch(swarm, timeout, options=()):
    """An aria2 leech (peers from the tracker) into a folder of its own: its exit code (killed after the
    time-out), the seconds it took, how its copy differs from the data, and its output."""
    save = swarm.folder("aria2-leech")
    out = os.path.join(swarm.work, "aria2-leech.out")
    start = time.monotonic()
    process = start_aria2(swarm.torrent, save, free_port(), out, seed=False, options=options)
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        code = process.wait()
    seconds = time.monotonic() - start
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    with open(out, errors="replace") as f:
        return code, seconds, problems, f.read()


def aria2_leech(checks, swarm, timeout=60):
    code, seconds, problems, out = aria2_fetch(swarm, timeout)
    checks.expect(code == 0 and not problems,
                  "aria2 leech (peers from opentracker) from plaveth --seed: byte for byte in %.1f s" % seconds,
                  "exit %s, %s, %s" % (code, problems[:5], out[-600:]))


def scenario_leechers(checks, program, swarm):
    swarm.start_tracker()
    port = free_port()
    seed = plaveth(program, swarm, swarm.data, "--seed", "--port", str(port))
    try:
        wait_for(port)
        lt_leech(checks, swarm, port)
        aria2_leech(checks, swarm)
        save = swarm.folder("second-plaveth")
        downloaded(checks, swarm, plaveth(program, swarm, save, *peer_of(port)), "second plaveth from plaveth --seed",
                   save)
        still = seed.process.poll() is None
        code, seconds = seed.stop(signal.SIGTERM, STOP_SECONDS + 10)
        checks.expect(still and code == 0 and seconds < STOP_SECONDS,
                      "plaveth --seed served them all and ends on SIGTERM with exit 0 in %.1f s" % seconds,
                      "running: %s, exit %s, %s" % (still, code, seed.detail()))
    finally:
        if seed.process.poll() is None:
            seed.process.kill()


def damaged_copy(swarm, pieces):
    """The data with bytes flipped in the given pieces of the content."""
    folder = swarm.folder("damaged")
    shutil.copytree(os.path.join(swarm.data, NAME), os.path.join(folder, NAME))
    offsets = [piece * 2**PIECE_LOG2 + 1000 for piece in pieces]
    start = 0
    for rel, size in FILES.items():
        path = os.path.join(folder, NAME, rel)
        with open(path, "r+b") as f:
            for offset in offsets:
                if start <= offset < start + size:
                    f.seek(offset - start)
                    byte = f.read(1)
                    f.seek(offset - start)
                    f.write(bytes([byte[0] ^ 0x5A]))
        start += size
    return folder


def scenario_damaged(checks, program, swarm):
    """The damaged seed skips its own hash checks, so it offers every piece and sends the bad ones. The
    honest one is held to a trickle until the damaged one has sent 16 pieces (a third of its pieces are
    bad: the chance that none of them is among 16 random ones is below 0.2%) or has been dropped (more
    corrupt pieces than good ones), then speeds up."""
    total = sum(FILES.values())
    count = (total + 2**PIECE_LOG2 - 1) // 2**PIECE_LOG2
    bad = list(range(0, count, 3))
    damaged, damaged_handle = swarm.lt_seed(damaged_copy(swarm, bad), disable_hash_checks=True)
    honest, honest_handle = swarm.lt_seed()
    honest_handle.set_upload_limit(1000)
    save = swarm.folder("beside-damaged")
    run = plaveth(program, swarm, save, *peer_of(damaged.listen_port()), *peer_of(honest.listen_port()))
    deadline = time.monotonic() + DOWNLOAD_SECONDS / 2
    connected = False
    while run.process.poll() is None and time.monotonic() < deadline:
        status = damaged_handle.status()
        connected = connected or status.num_peers > 0
        if status.total_payload_upload >= 16 * 2**PIECE_LOG2 or (connected and status.num_peers == 0):
            break
        time.sleep(0.05)
    honest_handle.set_upload_limit(2000 * 1000)
    run = downloaded(checks, swarm, run, "damaged seed (%d of %d pieces bad) beside an honest one" % (len(bad), count),
                     save)
    out, _ = run.output()
    corrupt = [line for line in out.splitlines() if "failed their check" in line]
    checks.expect(corrupt and " 0 in pieces that failed" not in corrupt[0],
                  "damaged blocks did arrive and were thrown away: %s" % corrupt[:1], run.detail())


def interrupted_then_resumed(checks, program, swarm, handle, number, label):
    """Stops a download mid-way with the signal, then runs the same command to the end."""
    save = swarm.folder("interrupted-" + label)
    total = sum(FILES.values())
    before = handle.status().total_payload_upload
    run = plaveth(program, swarm, save, *peer_of(swarm.sessions[0][0].listen_port()))
    deadline = time.monotonic() + DOWNLOAD_SECONDS
    while handle.status().total_payload_upload - before < total * 0.4 and time.monotonic() < deadline:
        if run.process.poll() is not None:
            break
        time.sleep(0.05)
    sent = handle.status().total_payload_upload - before
    code, seconds = run.stop(number, STOP_SECONDS + 10)
    expected = 5 if number != signal.SIGKILL else -signal.SIGKILL
    checks.expect(code == expected and sent < total,
                  "%s after %d of %d bytes: exit %s in %.1f s" % (label, sent, total, code, seconds),
                  "expected exit %d, %s" % (expected, run.detail()))
    rerun = downloaded(checks, swarm, plaveth(program, swarm, save, *peer_of(swarm.sessions[0][0].listen_port())),
                       "the same command after %s" % label, save)
    out, _ = rerun.output()
    present = [line for line in out.splitlines() if line.startswith("present: ")]
    if number != signal.SIGKILL:
        checks.expect(present and not present[0].startswith("present: 0/"),
                      "after %s the check finds the pieces already fetched: %s" % (label, present[:1]), out[:300])


def scenario_interrupt(checks, program, swarm):
    _, handle = swarm.lt_seed()
    handle.set_upload_limit(1500 * 1000)
    interrupted_then_resumed(checks, program, swarm, handle, signal.SIGINT, "SIGINT")
    interrupted_then_resumed(checks, program, swarm, handle, signal.SIGKILL, "kill -9")


def scenario_diskfull(checks, program, swarm):
    """The disk fills up mid-way (a small tmpfs in a mount namespace of the test's own, filled by
    another writer): exit 1 with one line naming the failure, soon after."""
    if os.geteuid() != 0:
        print("SKIP: a tmpfs mount needs root")
        sys.exit(77)
    _, handle = swarm.lt_seed()
    handle.set_upload_limit(1500 * 1000)
    total = sum(FILES.values())
    disk, flag, result = swarm.folder("small-disk"), os.path.join(swarm.work, "fill"), os.path.join(swarm.work, "rc")
    out, err = os.path.join(swarm.work, "plaveth.out"), os.path.join(swarm.work, "plaveth.err")
    script = """mount -t tmpfs -o size=%d plaveth-test "$1" || exit 90
"$2" "$3" --save "$1" --peer "$4" >"$5" 2>"$6" &
while [ ! -e "$7" ]; do sleep 0.05; done
dd if=/dev/zero of="$1/filler" bs=64k 2>/dev/null
wait $!
echo $? >"$8"
""" % (total + 2**20)
    namespace = Background("unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", disk, program,
                           swarm.torrent, "127.0.0.1:%d" % swarm.sessions[0][0].listen_port(), out, err, flag, result)
    while handle.status().total_payload_upload < total * 0.3 and namespace.process.poll() is None:
        time.sleep(0.05)
    open(flag, "w").close()
    filled = time.monotonic()
    shell = namespace.wait(DOWNLOAD_SECONDS)
    seconds = time.monotonic() - filled
    code = open(result).read().strip() if os.path.exists(result) else None
    lines = open(err).read().strip().splitlines() if os.path.exists(err) else []
    checks.expect(shell == 0 and code == "1" and len(lines) == 1 and "transfer failed: the disk is full" in lines[0],
                  "disk full mid-way: exit 1 in %.1f s with one line: %s" % (seconds, lines[:1]),
                  "shell %s, exit %s, stderr %r, stdout %r, %s" % (shell, code, lines, open(out).read()[-300:]
                                                                   if os.path.exists(out) else "", namespace.detail()))


def seeded_download(checks, program, work, torrent, data, save, label):
    """A libtorrent seed of the data in the folder data, and plaveth fetching it into save: exit 0."""
    session = lt_session(**LT_PEER)
    lt_add(session, torrent, data, True)
    run = Background(program, torrent, "--save", save, *peer_of(session.listen_port()), cwd=work)
    code = run.wait(DOWNLOAD_SECONDS)
    checks.expect(code == 0, "%s: exit 0" % label, "exit %s, %s" % (code, run.detail()))


def scenario_names(checks, program, swarm):
    """Names that end in the working names' extension are names like any other: each file keeps its own
    bytes under its own name, and a user's file of a name without the extension is left alone."""
    work = swarm.work
    data = swarm.folder("names-data")
    files = {"x": 70000, "x.partial": 50001, "x.partial.partial": 3000, "..partial": 20000, "...partial": 100,
             "y.partial": 40000, "notes.partial.txt": 17000, "sub.partial/z": 9000, "sub": 12345}
    write_tree(os.path.join(data, "names"), files, seed=23)
    torrent = make_multi_torrent(data, "names", 15, os.path.join(work, "names.torrent"))
    save = swarm.folder("names-save")
    seeded_download(checks, program, work, torrent, data, save, "x beside x.partial and other such names")
    problems = same_tree(os.path.join(data, "names"), os.path.join(save, "names"))
    checks.problems("every file byte for byte under its own name, nothing else left", problems)
    for index, name in enumerate(("report.partial", "..partial", "...partial")):
        write_tree(data, {name: 60000}, seed=index)
        single = lt_create(data, name, 2**14, os.path.join(work, "single%d.torrent" % index))
        save = swarm.folder("single%d" % index)
        beside = ["report"] if name == "report.partial" else []
        for user in beside:
            with open(os.path.join(save, user), "wb") as f:
                f.write(b"the user's own file")
        seeded_download(checks, program, work, single, data, save, "single file %s" % name)
        found = sorted(os.listdir(save))
        checks.expect(found == sorted([name] + beside) and file_bytes(os.path.join(save, name)) ==
                      file_bytes(os.path.join(data, name)),
                      "single file %s: byte for byte under its own name" % name, str(found))
        for user in beside:
            checks.expect(file_bytes(os.path.join(save, user)) == b"the user's own file",
                          "the user's %s beside it is untouched" % user)
    rename_blocked(checks, program, work, data)


def rename_blocked(checks, program, work, data):
    """A folder appears at a file's own name while it downloads: the file cannot take its name, which
    fails the run (exit 1, one line naming the file), never "complete"."""
    write_tree(os.path.join(data, "blocked"), {"a.bin": 600000, "b.bin": 300000}, seed=5)
    torrent = make_multi_torrent(data, "blocked", 15, os.path.join(work, "blocked.torrent"))
    session = lt_session(**LT_PEER)
    lt_add(session, torrent, data, True).set_upload_limit(200 * 1000)
    save = os.path.join(work, "blocked-save")
    run = Background(program, torrent, "--save", save, *peer_of(session.listen_port()), cwd=work)
    working = os.path.join(save, "blocked", "b.bin.partial")
    deadline = time.monotonic() + DOWNLOAD_SECONDS
    while not os.path.exists(working) and run.process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    os.makedirs(os.path.join(save, "blocked", "b.bin", "in the way"))
    code = run.wait(DOWNLOAD_SECONDS)
    out, err = run.output()
    lines = err.strip().splitlines()
    checks.expect(code == 1 and len(lines) == 1 and "transfer failed" in lines[0] and "b.bin" in lines[0] and
                  "complete" not in out and file_bytes(working) == file_bytes(os.path.join(data, "blocked", "b.bin")),
                  "a file that cannot take its own name: exit 1 with one line: %s" % lines[:1],
                  "exit %s, %s" % (code, run.detail()))


def file_bytes(path):
    """The file's bytes; None when there is none."""
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def received_extensions(session):
    """The reserved bytes of the handshakes the libtorrent session received, as its peer log says them."""
    import libtorrent as lt
    lines = []
    for alert in session.pop_alerts():
        if isinstance(alert, lt.peer_log_alert) and "<== EXTENSIONS" in alert.message():
            lines.append(alert.message())
    return lines


def scenario_fast(checks, program, swarm):
    """One file in two pieces, fetched in moments: each download completes, the check's line says
    nothing was there, and libtorrent sees the Fast bit in our handshake exactly when --no-fast is
    not given (no tracker of ours asks for it)."""
    import libtorrent as lt
    small = os.path.join(swarm.work, "small")
    write_tree(os.path.join(small, "tiny"), {"one.bin": 40000}, seed=5)
    torrent = make_multi_torrent(small, "tiny", 15, os.path.join(swarm.work, "tiny.torrent"))
    session = lt_session(**LT_PEER, alert_mask=lt.alert.category_t.peer_log_notification)
    lt_add(session, torrent, small, True)
    for label, args, fast in (("default", [], True), ("--no-fast", ["--no-fast"], False),
                              ("default, again", [], True)):
        session.pop_alerts()
        save = swarm.folder("fast-" + label.replace(" ", "").replace(",", "-"))
        run = Background(program, torrent, "--save", save, *args, *peer_of(session.listen_port()), cwd=swarm.work)
        code = run.wait(60)
        out, _ = run.output()
        problems = same_tree(os.path.join(small, "tiny"), os.path.join(save, "tiny"))
        checks.expect(code == 0 and not problems and "present: 0/2 pieces, 40000 of 40000 bytes to download" in out
                      and "nothing to download" not in out,
                      "%s: complete, and the check's line says nothing was there" % label,
                      "exit %s, %s, %s" % (code, problems, run.detail()))
        seen = received_extensions(session)
        checks.expect(seen and all(("ext: FAST" in line) == fast for line in seen),
                      "%s: libtorrent %s the Fast bit in our handshake" % (label, "sees" if fast else "does not see"),
                      "%s, %s" % (seen, run.detail()))


def scenario_udt(checks, program, swarm):
    """Two plaveth engines over UDT alone: the seed listens on no TCP port, and the leech's status
    counts its peer as a UDT one."""
    port = free_port()
    seed = Background(program, swarm.torrent, "--save", swarm.data, "--seed", "--port", str(port),
                      "--transport", "udt", cwd=swarm.work)
    try:
        deadline = time.monotonic() + 30
        while "seeding until interrupted" not in seed.output()[0] and time.monotonic() < deadline:
            time.sleep(0.1)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            tcp = "accepted"
        except OSError:
            tcp = "refused"
        checks.expect(tcp == "refused", "the UDT-only seed listens on no TCP port", tcp)
        save = swarm.folder("over-udt")
        run = downloaded(checks, swarm, plaveth(program, swarm, save, "--transport", "udt", *peer_of(port)),
                         "plaveth seed to plaveth leech over UDT", save)
        out = run.output()[0]
        checks.expect("(UDT 1)" in out, "the leech's status counts a UDT peer", out[-600:])
    finally:
        seed.stop()


def missing_programs(needs):
    missing = [name for name in needs if not shutil.which(name)]
    try:
        __import__("libtorrent")
    except ImportError:
        missing.append("python3-libtorrent")
    return missing


def run_scenario(usage, needs, scenarios, prefix, make_work=None):
    """A scenario script's main: PLAVETH SCENARIO on the command line; needs maps each scenario to the
    programs it runs, scenarios holds its function as scenario_NAME, which gets the checks, the
    program and make_work(folder) (a Swarm by default; closed after the scenario)."""
    if len(sys.argv) != 3 or sys.argv[2] not in needs:
        sys.exit(usage)
    program, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    missing = missing_programs(needs[scenario])
    if missing:
        print("SKIP: %s not installed (scripts/setup.sh installs it)" % ", ".join(missing))
        sys.exit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        place = (make_work or Swarm)(work)
        try:
            scenarios["scenario_" + scenario](checks, program, place)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            checks.expect(False, "scenario stopped", repr(error))
        finally:
            place.close()
    checks.finish()


def main():
    run_scenario(__doc__, NEEDS, globals(), "plaveth-download-")


if __name__ == "__main__":
    main()
