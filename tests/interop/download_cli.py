#!/usr/bin/python3
"""The plaveth command line without any data transfer: refusals, unusable metainfo and folders,
data already complete, stop signals and resuming from data already there.

Usage: download_cli.py PLAVETH
"""
import http.server
import os
import pty
import shutil
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import (Background, Checks, free_port, make_multi_torrent, run_program,  # noqa: E402
                          same_tree, served, write_tree)
from make_bad_corpus import bencode  # noqa: E402

USAGE = "usage: plaveth"
STOP_SECONDS = 5  # a stop signal ends a run within this
SAMPLE = {"a.bin": 300000, "sub/b.bin": 70001, "sub/empty.txt": 0, "z.txt": 5}
TRACKER_PORT = free_port()  # nobody listens there


def usage_cases(checks, program, torrent, work):
    """Refused command lines: the reason and the usage on stderr, nothing on stdout, exit 2."""
    cases = [
        ([], ""),
        ([torrent, "--sead"], "unknown option '--sead'"),
        ([torrent, "other.torrent"], "unexpected argument 'other.torrent'"),
        ([torrent, "--save"], "missing folder after '--save'"),
        ([torrent, "--save", work, "--save", work], "repeated option '--save'"),
        ([torrent, "--seed", "--seed"], "repeated option '--seed'"),
        ([torrent, "--port", "1", "--port", "2"], "repeated option '--port'"),
        ([torrent, "--port"], "missing port after '--port'"),
        ([torrent, "--port", "65536"], "not a port number (0 to 65535) '65536'"),
        ([torrent, "--port", "-1"], "not a port number (0 to 65535) '-1'"),
        ([torrent, "--port", "8x"], "not a port number (0 to 65535) '8x'"),
        ([torrent, "--peer"], "missing HOST:PORT after '--peer'"),
        ([torrent, "--yes", "--yes"], "repeated option '--yes'"),
        ([torrent, "--no-fast", "--no-fast"], "repeated option '--no-fast'"),
        ([torrent, "--no-resume", "--no-resume"], "repeated option '--no-resume'"),
    ]
    cases += [([torrent, "--peer", bad], "not a peer address (HOST:PORT) '%s'" % bad)
              for bad in ("127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", ":80", "host:8x")]
    problems = []
    for args, reason in cases:
        rc, out, err = run_program(program, *args, cwd=work)
        if rc != 2 or out or USAGE not in err or reason not in err:
            problems.append("%r: exit %d, stdout %r, stderr %r" % (args, rc, out[:200], err[:300]))
    rc, out, err = run_program(program, "--help", cwd=work)
    if rc != 0 or USAGE not in out or "exit codes" not in out or err:
        problems.append("--help: exit %d, stdout %r, stderr %r" % (rc, out[:200], err[:300]))
    checks.problems("%d refused command lines exit 2 with the usage; --help exits 0" % len(cases), problems)


def one_line(checks, label, done, code, *wanted, absent=()):
    """A failure: the exit code and one stderr line holding the wanted texts and none of the absent."""
    rc, out, err = done
    lines = err.strip().splitlines()
    good = rc == code and len(lines) == 1 and all(w in err for w in wanted) and not any(a in err for a in absent)
    checks.expect(good, "%s: exit %d with one line: %s" % (label, code, lines[:1]),
                  "exit %d, stdout %r, stderr %r" % (rc, out[-300:], err[-300:]))


def metainfo_cases(checks, program, work):
    bad = os.path.join(work, "bad.torrent")
    with open(bad, "wb") as f:
        f.write(b"d4:infod6:lengthi5e")
    save = os.path.join(work, "unused")
    dead = "http://bob:secret@127.0.0.1:%d/x.torrent?passkey=hidden" % free_port()
    cases = [("missing file", os.path.join(work, "none.torrent"), ["none.torrent"]),
             ("cut bencode", bad, ["bad.torrent"]),
             ("URL nobody serves", dead, ["bob", "127.0.0.1"])]
    for label, source, wanted in cases:
        done = run_program(program, source, "--save", save, cwd=work)
        one_line(checks, label, done, 3, *wanted, absent=("secret", "hidden"))
    checks.expect(not os.path.exists(save), "unusable metainfo: the save folder is not made")


def fake_torrent(path, total, piece_length):
    """A metainfo of the given size whose hashes no data matches."""
    pieces = (total + piece_length - 1) // piece_length
    info = {"length": total, "name": "huge.bin", "piece length": piece_length, "pieces": b"\x33" * 20 * pieces}
    with open(path, "wb") as f:
        f.write(bencode({"info": info}))
    return path


def folder_cases(checks, program, torrent, work):
    plain = os.path.join(work, "plain-file")
    with open(plain, "w") as f:
        f.write("x")
    one_line(checks, "save folder below a file", run_program(program, torrent, "--save", os.path.join(plain, "sub")),
             4, "plain-file")
    locked = os.path.join(work, "locked")
    os.makedirs(locked)
    if os.geteuid() != 0:
        os.chmod(locked, 0o555)
        one_line(checks, "save folder without write permission", run_program(program, torrent, "--save", locked),
                 4, "locked")
    elif shutil.which("unshare"):
        # Root writes anywhere permissions allow nothing; a read-only mount in a namespace of our own stops it.
        readonly = 'mount -t tmpfs -o ro,size=1m plaveth-test "$1" && exec "$2" "$3" --save "$1"'
        one_line(checks, "save folder on a read-only file system",
                 run_program("unshare", "-m", "--propagation", "private", "sh", "-c", readonly, "sh", locked, program,
                             torrent), 4, "cannot", "locked")
    # More than the file system holds: refused before any file is made.
    free = shutil.disk_usage(work).free
    piece = 128 << 20
    huge = fake_torrent(os.path.join(work, "huge.torrent"), (free // piece + 8) * piece, piece)
    target = os.path.join(work, "huge-save")
    one_line(checks, "not enough free space", run_program(program, huge, "--save", target), 4, "free space")
    made = os.listdir(target) if os.path.exists(target) else []
    checks.expect(made == [], "not enough free space: no file made", str(made))
    # Names too long to be kept whole are refused, never cut to a shorter folder or file.
    deep = os.path.join(work, "d" * 200, "e" * 200)
    one_line(checks, "save folder name too long", run_program(program, torrent, "--save", deep), 2,
             "save folder name too long")
    settings = os.path.join(work, "long-torrent.xml")
    with open(settings, "w") as f:
        f.write("<Application><User><Torrent>%s</Torrent></User></Application>" % os.path.join(work, "t" * 1100))
    one_line(checks, "packed run: torrent setting too long",
             run_program(program, "--settings", settings, "--save", work), 3, "the settings name no torrent")
    one_line(checks, "packed run: save folder name too long",
             run_program(program, "--settings", settings, "--save", deep), 2, "value too long")


def settings_cases(checks, program, work):
    """A packed run's Torrent setting that names no source is the metainfo's fault (exit 3); its
    throttles must be rates in KB/s (exit 2 otherwise, before the settings are read)."""
    settings = os.path.join(work, "no-source.xml")
    for torrent in ('"', '""', '"unclosed name', '  '):
        with open(settings, "w") as f:
            f.write("<Application><User><Torrent>%s</Torrent></User></Application>" % torrent.replace('"', "&quot;"))
        one_line(checks, "Torrent setting %r" % torrent, run_program(program, "--settings", settings, "--save", work),
                 3, "Torrent setting names no metainfo" if torrent.strip() else "the settings name no torrent")
    problems = []
    for value, good in [("0", True), ("12", True), ("12.5", True), (".5", True), ("10000000", True),
                        ("abc", False), ("", False), ("-1", False), ("1e3", False), ("0x10", False), ("1.2.3", False),
                        (".", False), ("10000001", False), ("12 ", False), ("inf", False), ("nan", False)]:
        for option in ("--up-throttle", "/DownThrottle"):
            rc, out, err = run_program(program, "--settings", settings, option, value, cwd=work)
            refused = rc == 2 and ("not a rate in KB/s (0 to 10000000) '%s'" % value) in err and USAGE in err
            if refused == good or (good and rc != 3):
                problems.append("%s %r: exit %d, stderr %r" % (option, value, rc, err[:200]))
    checks.problems("throttles: rates from 0 to 10000000 KB/s are taken, anything else exits 2", problems)


def foreign_cases(checks, program, torrent, work):
    """A file of another length where a file of the torrent goes is the user's: kept, exit 4 with a
    line naming it, unless --yes; our own partial file of another length is resumed."""
    save = os.path.join(work, "foreign")
    victim = os.path.join(save, "sample", "sub", "b.bin")
    os.makedirs(os.path.dirname(victim))
    with open(victim, "w") as f:
        f.write("the user's own notes")
    run = Background(program, torrent, "--save", save, cwd=work)
    rc = run.wait(20)  # killed (None) when it goes on downloading
    one_line(checks, "a file of another length at a target name", (-9 if rc is None else rc, *run.output()), 4,
             victim, "--yes")
    with open(victim) as f:
        checks.expect(f.read() == "the user's own notes", "without --yes the user's file is kept as it was")
    for label, args in (("--yes", ["--yes"]), ("our partial file of another length", [])):
        if not args:
            os.remove(victim)
            with open(victim + ".partial", "wb") as f:
                f.write(b"x" * 5)
        run = Background(program, torrent, "--save", save, *args, cwd=work)
        deadline = time.monotonic() + 20
        while "present: " not in run.output()[0] and run.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        rc, _ = run.stop(signal.SIGINT)
        laid = victim if args else victim + ".partial"
        checks.expect(rc == 5 and os.path.getsize(laid) == SAMPLE["sub/b.bin"],
                      "%s: the download goes on over it (stopped by SIGINT, exit 5)" % label,
                      "exit %s, size %d, %s" % (rc, os.path.getsize(laid), run.detail()))


class Recorder(http.server.BaseHTTPRequestHandler):
    """Serves one metainfo and answers announces with no peers, keeping each request's path and
    User-Agent."""
    seen = []
    metainfo = b""

    def do_GET(self):
        Recorder.seen.append((self.path, self.headers.get("User-Agent")))
        if self.path.startswith("/announce"):
            body = bencode({"interval": 1800, "peers": b""})
        elif self.path == "/x.torrent":
            body = Recorder.metainfo
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def user_agent_case(checks, program, work):
    """The metainfo download and the tracker's announce go out with the engine's User-Agent."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    data = os.path.join(work, "agent-data")
    write_tree(os.path.join(data, "agent"), {"one.bin": 1000, "two.bin": 2000}, seed=3)
    made = make_multi_torrent(data, "agent", 15, os.path.join(work, "agent.torrent"),
                              announce="http://127.0.0.1:%d/announce" % port)
    with open(made, "rb") as f:
        Recorder.metainfo = f.read()
    run = Background(program, "http://127.0.0.1:%d/x.torrent" % port, "--save", os.path.join(work, "agent-save"),
                     cwd=work)
    deadline = time.monotonic() + 30
    while not any(path.startswith("/announce") for path, _ in Recorder.seen) and time.monotonic() < deadline:
        time.sleep(0.05)
    run.stop(signal.SIGINT)
    server.shutdown()
    agents = {path.split("?")[0]: agent for path, agent in Recorder.seen}
    checks.expect(agents.get("/x.torrent") == "Veltis Core/0.80" and agents.get("/announce") == "Veltis Core/0.80",
                  "the metainfo download and the announce say User-Agent: Veltis Core/0.80",
                  "%r, %s" % (Recorder.seen, run.detail()))


def unreachable_tracker_case(checks, program, torrent, work):
    """With no peer and the tracker refusing connections, the status line says both."""
    run = Background(program, torrent, "--save", os.path.join(work, "no-tracker"), cwd=work)
    deadline = time.monotonic() + 30
    while "refused" not in run.output()[0] and run.process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    run.stop(signal.SIGINT)
    out, _ = run.output()
    lines = [line for line in out.splitlines() if "refused" in line]
    tracker = "tracker http://127.0.0.1:%d/announce: " % TRACKER_PORT
    checks.expect(lines and "no peers (0 of 0 addresses tried)" in lines[0] and tracker in lines[0],
                  "no peers and an unreachable tracker: the status line names both: %s" % lines[:1], run.detail())


def complete_cases(checks, program, torrent, data_parent, work):
    """Data already complete: done at once without any peer, the metainfo from a file or a URL; with
    --seed, until a stop signal."""
    server = served(os.path.dirname(torrent))
    url = "http://127.0.0.1:%d/%s" % (server.server_address[1], os.path.basename(torrent))
    odd = os.path.join(work, 'odd "name" -Port 1.torrent')
    shutil.copyfile(torrent, odd)
    for source in (torrent, url, odd):
        start = time.monotonic()
        rc, out, err = run_program(program, source, "--save", data_parent, cwd=work, timeout=60)
        checks.expect(rc == 0 and out.count("complete") == 1 and not err,
                      "complete data, metainfo %s: exit 0 without peers in %.1f s" % (source, time.monotonic() - start),
                      "exit %d, stdout %r, stderr %r" % (rc, out, err))
    server.shutdown()
    # A save folder whose name fits only without the torrent's own folder after it.
    rest = 314 - len(work)  # 316 characters in all; with "/sample/" more than 319
    long_save = os.path.join(work, "L" * (rest // 2), "M" * (rest - rest // 2))
    shutil.copytree(data_parent, long_save)
    rc, out, err = run_program(program, torrent, "--save", long_save, cwd=work, timeout=60)
    checks.expect(rc == 0 and out.count("complete") == 1 and not err,
                  "complete data under a save folder of %d characters: exit 0 without peers" % len(long_save),
                  "exit %d, stdout %r, stderr %r" % (rc, out[-300:], err[-300:]))
    for number in (signal.SIGTERM, signal.SIGINT):
        run = Background(program, torrent, "--save", data_parent, "--seed", "--port", str(free_port()), cwd=work)
        time.sleep(2)
        still = run.process.poll() is None
        rc, seconds = run.stop(number)
        out, err = run.output()
        checks.expect(still and rc == 0 and out.count("complete") == 1 and "seeding stopped" in out and not err and
                      seconds < STOP_SECONDS,
                      "--seed on complete data: %s ends it with exit 0 in %.1f s" % (number.name, seconds),
                      "running after 2 s: %s, exit %s, %s" % (still, rc, run.detail()))
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = Background(program, torrent, "--save", data_parent, "--seed", "--port", str(port), cwd=work)
        time.sleep(2)
        rc, _ = run.stop(signal.SIGTERM)
        out, err = run.output()
        checks.expect(rc == 0 and ("port %d is in use" % port) in err,
                      "--port taken by another program: said on stderr, and the seed runs on another port",
                      "exit %s, %s" % (rc, run.detail()))


def piece_hashes(torrent):
    """The raw "pieces" value of a metainfo."""
    with open(torrent, "rb") as f:
        data = f.read()
    at = data.index(b"6:pieces") + len(b"6:pieces")
    colon = data.index(b":", at)
    return data[colon + 1:colon + 1 + int(data[at:colon])]


def debug_log_case(checks, program, torrent, data_parent, work):
    """-debug with the program in a folder it cannot write: the log goes to the state folder, says so
    on stderr, and is text: the piece hashes of the metainfo listing in hex, no other bytes."""
    folder = os.path.join(work, "read-only-program")
    os.makedirs(folder)
    copy = shutil.copy2(program, folder)
    state = os.path.join(work, "state")
    command = [copy, torrent, "--save", data_parent, "-debug"]
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
    elif shutil.which("unshare"):
        # Root writes anywhere permissions allow nothing: a read-only bind mount in a namespace of our own.
        readonly = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", readonly, "sh", folder] + command
    else:
        checks.expect(True, "-debug in a read-only folder: skipped (root without unshare)")
        return
    done = subprocess.run(command, cwd=work, capture_output=True, timeout=60, env=dict(os.environ, XDG_STATE_HOME=state))
    os.chmod(folder, 0o755)
    log = os.path.join(state, "plaveth", "plaveth.log")
    text = open(log, "rb").read() if os.path.exists(log) else b""
    hashes = piece_hashes(torrent).hex().upper().encode()
    outside = sorted(set(b for b in text if not (0x20 <= b <= 0x7E or b == 0x0A)))
    err = done.stderr.decode("utf-8", "replace")
    checks.expect(done.returncode == 0 and b"Listing of" in text and hashes in text and not outside and log in err,
                  "-debug, program folder read-only: the log in the state folder, said on stderr, hashes in hex",
                  "exit %d, log %d bytes, hashes there: %s, bytes outside printable ASCII: %r, stderr %r" %
                  (done.returncode, len(text), hashes in text, outside[:20], err[-300:]))


def interrupt_and_resume(checks, program, torrent, data_parent, name, work):
    """A download with no peer: a stop signal ends it with exit 5 and leaves partial files; with the
    data then put into them, the same command completes under the final names."""
    save = os.path.join(work, "resume")
    for number in (signal.SIGINT, signal.SIGTERM):
        run = Background(program, torrent, "--save", save, cwd=work)
        time.sleep(2)
        rc, seconds = run.stop(number)
        out, err = run.output()
        lines = err.strip().splitlines()
        checks.expect(rc == 5 and len(lines) == 1 and "present: 0/" in out and seconds < STOP_SECONDS,
                      "no peer, %s: exit 5 in %.1f s with one line: %s" % (number.name, seconds, lines[:1]),
                      "exit %s, %s" % (rc, run.detail()))
        checks.expect("\r" not in out and "peers 0" in out,
                      "%s: plain status lines when stdout is not a terminal" % number.name, run.detail())
    partial = os.path.join(save, name, "a.bin.partial")
    checks.expect(os.path.getsize(partial) == SAMPLE["a.bin"], "interrupted: a.bin laid out as a.bin.partial")
    for rel, size in SAMPLE.items():
        if size:
            shutil.copyfile(os.path.join(data_parent, name, rel), os.path.join(save, name, rel + ".partial"))
    rc, out, err = run_program(program, torrent, "--save", save, cwd=work, timeout=60)
    problems = same_tree(os.path.join(data_parent, name), os.path.join(save, name))
    checks.expect(rc == 0 and not problems and "present: 0/" not in out,
                  "resumed from data already there: exit 0, every file under its final name",
                  "exit %d, %s, stdout %r, stderr %r" % (rc, problems, out, err))


def holds_open(pid, path):
    """True once the process has the file open."""
    try:
        return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return False


def fifo_stop_cases(checks, program, work):
    """A metainfo path that is a FIFO nobody writes: the program waits for it, a first stop signal
    ends the wait and the run (exit 5), and two stop signals of either kind end it at once."""
    fifo = os.path.join(work, "waiting.torrent")
    os.mkfifo(fifo)
    orders = [(signal.SIGINT,), (signal.SIGTERM,), (signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)]
    for order in orders:
        run = Background(program, fifo, "--save", os.path.join(work, "fifo-save"), cwd=work)
        deadline = time.monotonic() + 10
        while not holds_open(run.process.pid, fifo) and time.monotonic() < deadline and run.process.poll() is None:
            time.sleep(0.05)
        sent = time.monotonic()
        for number in order:
            run.process.send_signal(number)
        rc = run.wait(STOP_SECONDS)
        seconds = time.monotonic() - sent
        _, err = run.output()
        label = " then ".join(number.name for number in order)
        ended = rc == 5 and "interrupted" in err and len(err.strip().splitlines()) == 1
        # Two signals sent together may be taken in either order: the one taken second ends it.
        checks.expect(ended or (len(order) == 2 and rc is not None and -rc in order),
                      "FIFO nobody writes, %s: ended in %.1f s (exit %s)" % (label, seconds, rc),
                      "exit %s, %s" % (rc, run.detail()))


def terminal_case(checks, program, torrent, work):
    """On a terminal the status line is redrawn in place about once a second, and ended before the
    program stops."""
    main_end, child_end = pty.openpty()
    process = subprocess.Popen([program, torrent, "--save", os.path.join(work, "on-terminal")], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=child_end, stderr=subprocess.PIPE)
    os.close(child_end)
    shown = b""
    deadline = time.monotonic() + 3.5
    while time.monotonic() < deadline:
        if select.select([main_end], [], [], 0.1)[0]:
            shown += os.read(main_end, 65536)
    process.send_signal(signal.SIGINT)
    rc = process.wait(timeout=STOP_SECONDS)
    while select.select([main_end], [], [], 0.2)[0]:
        try:
            shown += os.read(main_end, 65536)
        except OSError:
            break
    os.close(main_end)
    status = shown.split(b"to download\r\n", 1)[-1]  # the terminal writes a line feed as CR LF
    redraws = status.count(b"\r") - status.count(b"\r\n")
    checks.expect(rc == 5 and redraws >= 3 and status.count(b"\n") == 1 and status.endswith(b"\n"),
                  "terminal: one status line redrawn %d times in 3.5 s, ended before the stop" % redraws,
                  "exit %d, output %r" % (rc, shown[-400:]))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-cli-") as work:
        data_parent = os.path.join(work, "data")
        write_tree(os.path.join(data_parent, "sample"), SAMPLE, seed=7)
        torrent = make_multi_torrent(data_parent, "sample", 15, os.path.join(work, "sample.torrent"),
                                     announce="http://127.0.0.1:%d/announce" % TRACKER_PORT)
        usage_cases(checks, program, torrent, work)
        metainfo_cases(checks, program, work)
        folder_cases(checks, program, torrent, work)
        settings_cases(checks, program, work)
        foreign_cases(checks, program, torrent, work)
        user_agent_case(checks, program, work)
        unreachable_tracker_case(checks, program, torrent, work)
        complete_cases(checks, program, torrent, data_parent, work)
        debug_log_case(checks, program, torrent, data_parent, work)
        interrupt_and_resume(checks, program, torrent, data_parent, "sample", work)
        fifo_stop_cases(checks, program, work)
        terminal_case(checks, program, torrent, work)
    checks.finish()


if __name__ == "__main__":
    main()
