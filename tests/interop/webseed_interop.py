#!/usr/bin/python3
"""plaveth downloads from web seeds on 127.0.0.1 (no tracker), checked byte for byte.

Scenarios (one per run):
  single    a single-file torrent made by `mktorrent -w URL-of-the-file`, from nginx alone
  multi     a multi-file torrent (file ends inside pieces, an empty file) made by
            `mktorrent -w URL-of-the-folder/`, from nginx alone
  lt_seed   the multi-file torrent from nginx and a libtorrent seed at once: both send data
  damaged   two web seeds, one serving damaged data: it is dropped and the other completes the download
  no_ranges python's http.server, which ignores byte ranges: files are read whole
  busy      a server that answers 503 with Retry-After first: it is asked again only after the wait
Usage: webseed_interop.py PLAVETH SCENARIO
Exit 77 (a skip) when a program the scenario needs is missing.
"""
import functools
import http.server
import os
import shutil
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import run_scenario  # noqa: E402
from interop_util import (LT_PEER, NGINX, Background, free_port, lt_add, lt_session, same_tree,  # noqa: E402
                          start_nginx, stop_all, write_tree)

NAME = "content"
# About 6 MiB in 256 KiB pieces; file ends fall inside pieces; one file is empty.
FILES = {"video.bin": 4 * 2**20 + 12345, "sub/notes.bin": 2**20 + 777, "sub/empty.txt": 0,
         "sub/deeper/tail.bin": 2**20 - 5, "read me #1.txt": 300}
SINGLE = "single image.iso"
SINGLE_SIZE = 3 * 2**20 + 4321
PIECE_LOG2 = 18
DOWNLOAD_SECONDS = 120
RETRY_AFTER = 2
NEEDS = {"single": [NGINX, "mktorrent"], "multi": [NGINX, "mktorrent"], "lt_seed": [NGINX, "mktorrent"],
         "damaged": [NGINX, "mktorrent"], "no_ranges": ["mktorrent"], "busy": ["mktorrent"]}


def access_lines(root):
    try:
        with open(os.path.join(root, "access.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def mktorrent(path, torrent, seeds):
    command = ["mktorrent", "-l", str(PIECE_LOG2), "-o", torrent]
    for url in seeds:
        command += ["-w", url]
    subprocess.run(command + [path], check=True, capture_output=True)
    return torrent


def flip_every_piece(folder, total):
    """Flips one byte in every piece of the content laid out as FILES under folder."""
    start = 0
    offsets = range(1000, total, 2**PIECE_LOG2)
    for rel, size in FILES.items():
        with open(os.path.join(folder, rel), "r+b") as f:
            for offset in offsets:
                if start <= offset < start + size:
                    f.seek(offset - start)
                    byte = f.read(1)
                    f.seek(offset - start)
                    f.write(bytes([byte[0] ^ 0x5A]))
        start += size


class Work:
    """The data under www/ (served by nginx from there), the torrents and the programs started."""

    def __init__(self, root):
        self.root = root
        self.www = os.path.join(root, "www")
        write_tree(os.path.join(self.www, NAME), FILES, seed=21)
        write_tree(self.www, {SINGLE: SINGLE_SIZE}, seed=22)
        self.processes = []
        self.sessions = []
        self.port = free_port()

    def url(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def nginx(self, rate=""):
        self.processes.append(start_nginx(self.root, self.port, rate))

    def folder(self, label):
        path = os.path.join(self.root, label)
        os.makedirs(path, exist_ok=True)
        return path

    def close(self):
        stop_all(self.processes)
        self.sessions.clear()


def download(checks, program, work, torrent, label, expected, *args):
    save = work.folder("save-" + label.split()[0])
    run = Background(program, torrent, "--save", save, *args, cwd=work.root)
    code = run.wait(DOWNLOAD_SECONDS)
    seconds = time.monotonic() - run.started
    found = os.path.join(save, os.path.basename(expected))
    if os.path.isdir(expected):
        problems = same_tree(expected, found)
    else:
        with open(expected, "rb") as a:
            problems = [] if os.path.exists(found) and open(found, "rb").read() == a.read() else ["differs"]
    checks.expect(code == 0 and not problems, "%s: exit 0, byte for byte, in %.1f s" % (label, seconds),
                  "exit %s, %s, %s" % (code, problems[:5], run.detail()))
    return run


def scenario_single(checks, program, work):
    work.nginx()
    torrent = mktorrent(os.path.join(work.www, SINGLE), os.path.join(work.root, "single.torrent"),
                        [work.url("single%20image.iso")])
    download(checks, program, work, torrent, "single file from nginx", os.path.join(work.www, SINGLE))
    lines = access_lines(work.root)
    ranged = [line for line in lines if line.startswith("206 /single%20image.iso")]
    pieces = -(-SINGLE_SIZE // 2**PIECE_LOG2)
    checks.expect(0 < len(ranged) < pieces and len(ranged) == len(lines),
                  "pieces came in runs, each by a ranged request (%d requests for %d pieces)" % (len(ranged), pieces),
                  "\n".join(lines))


def multi_torrent(work, seeds):
    return mktorrent(os.path.join(work.www, NAME), os.path.join(work.root, "multi.torrent"), seeds)


def scenario_multi(checks, program, work):
    work.nginx()
    torrent = multi_torrent(work, [work.url()])
    download(checks, program, work, torrent, "multi-file from nginx", os.path.join(work.www, NAME))
    lines = access_lines(work.root)
    checks.expect(any(line.startswith("206 /content/read%20me%20%231.txt") for line in lines),
                  "a name with a blank and '#' went out escaped", "\n".join(lines[-5:]))
    checks.expect(all(line.startswith("206 ") for line in lines), "only ranged answers",
                  "\n".join(line for line in lines if not line.startswith("206 "))[:500])


def scenario_lt_seed(checks, program, work):
    work.nginx(rate="200k")  # slow enough that the seed's share shows
    torrent = multi_torrent(work, [work.url()])
    session = lt_session(**LT_PEER)
    handle = lt_add(session, torrent, work.www, True)
    work.sessions.append((session, handle))
    download(checks, program, work, torrent, "multi-file from nginx and a libtorrent seed",
             os.path.join(work.www, NAME), "--peer", "127.0.0.1:%d" % session.listen_port())
    from_lt = handle.status().total_payload_upload
    from_web = len([line for line in access_lines(work.root) if line.startswith("206 ")])
    checks.expect(from_lt > 0 and from_web > 0,
                  "both sent data: libtorrent %d bytes, nginx %d ranged answers" % (from_lt, from_web))


def scenario_damaged(checks, program, work):
    bad = os.path.join(work.www, "bad")
    shutil.copytree(os.path.join(work.www, NAME), os.path.join(bad, NAME))
    flip_every_piece(os.path.join(bad, NAME), sum(FILES.values()))
    work.nginx()
    torrent = multi_torrent(work, [work.url("bad/"), work.url()])
    download(checks, program, work, torrent, "damaged web seed beside an honest one", os.path.join(work.www, NAME))
    asked = [line for line in access_lines(work.root) if " /bad/" in line]
    checks.expect(0 < len(asked) <= 8, "the damaged seed was asked and then dropped (%d requests)" % len(asked))


class BusyHandler(http.server.SimpleHTTPRequestHandler):
    """python's file server (no byte ranges) that answers 503 with Retry-After to the first request."""
    times = []
    lock = threading.Lock()

    def do_GET(self):
        with BusyHandler.lock:  # requests arrive side by side: exactly one is the first
            BusyHandler.times.append(time.monotonic())
            first = len(BusyHandler.times) == 1
        if first:
            self.send_response(503)
            self.send_header("Retry-After", str(RETRY_AFTER))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *_):
        pass


def python_server(work, handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", work.port), functools.partial(handler, directory=work.www))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def scenario_no_ranges(checks, program, work):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        requests = 0

        def do_GET(self):
            Quiet.requests += 1
            super().do_GET()

        def log_message(self, *_):
            pass
    server = python_server(work, Quiet)
    try:
        torrent = multi_torrent(work, [work.url()])
        download(checks, program, work, torrent, "multi-file from a server without ranges",
                 os.path.join(work.www, NAME))
        checks.expect(Quiet.requests <= 2 * len(FILES) + 2, "each file read whole about once (%d requests)" % Quiet.requests)
    finally:
        server.shutdown()


def scenario_busy(checks, program, work):
    server = python_server(work, BusyHandler)
    try:
        torrent = mktorrent(os.path.join(work.www, SINGLE), os.path.join(work.root, "single.torrent"), [work.url()])
        download(checks, program, work, torrent, "single file from a busy server", os.path.join(work.www, SINGLE))
        # The requests out beside the one answered 503 came at once; the next only after Retry-After.
        later = [t - BusyHandler.times[0] for t in BusyHandler.times if t - BusyHandler.times[0] > 0.2]
        checks.expect(later and min(later) >= RETRY_AFTER - 0.05,
                      "asked again only after Retry-After (%s)" % ["%.2f" % t for t in later[:3]])
    finally:
        server.shutdown()


def main():
    run_scenario(__doc__, NEEDS, globals(), "plaveth-webseed-", Work)


if __name__ == "__main__":
    main()
