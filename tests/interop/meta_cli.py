#!/usr/bin/python3
"""The plaveth-meta command line as people type it: options, refusals and what reaches the terminal.

Usage: meta_cli.py PLAVETH_META
"""
import os
import socket
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import free_port, problems_exit, run_meta  # noqa: E402
from make_bad_corpus import bencode, multi, single  # noqa: E402


def option_cases(program, torrent, work):
    """Unknown or conflicting options print the usage and exit 2; --help exits 0."""
    problems = []
    cases = [
        (["--chek", work], 2, "unknown option '--chek'"),
        (["--announce", "--check", work], 2, "conflicting option '--check'"),
        (["--check", work, "--announce"], 2, "conflicting option '--announce'"),
        (["--check", work, "--check", work], 2, "conflicting option '--check'"),
        (["--check"], 2, "missing folder after '--check'"),
        (["-debgu"], 2, "unknown option '-debgu'"),
        (["--peer"], 2, "missing HOST:PORT after '--peer'"),
        (["--peer", "127.0.0.1:1", "--announce"], 2, "conflicting option '--announce'"),
        (["--announce", "--peer", "127.0.0.1:1"], 2, "conflicting option '--peer'"),
        (["--peer", "127.0.0.1:1", "--peer", "127.0.0.1:2"], 2, "conflicting option '--peer'"),
        (["--check", work, "--peer", "127.0.0.1:1", "--check", work], 2, "conflicting option '--check'"),
        ([torrent + ".other"], 2, "unexpected argument"),
    ]
    for extra, want_rc, want_err in cases:
        rc, out, err = run_meta(program, torrent, *extra, cwd=work)
        if rc != want_rc or want_err not in err or "usage: plaveth-meta" not in err or out:
            problems.append("%r: exit %d, stdout %r, stderr %r" % (extra, rc, out[:200], err[:300]))
    for args, want_rc in ([], 2), (["--help"], 0):
        rc, out, err = run_meta(program, *args, cwd=work)
        text = out if want_rc == 0 else err
        if rc != want_rc or "usage: plaveth-meta" not in text:
            problems.append("%r: exit %d, stdout %r, stderr %r" % (args, rc, out[:200], err[:300]))
    return problems


def peer_address_cases(program, torrent, work):
    """A peer address that is not HOST:PORT fails with one line before any contact; --check DIR
    combines with --peer (the check runs, then the contact, here to a port nobody listens on)."""
    problems = []
    for endpoint in ("127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:8x", ":80"):
        rc, out, err = run_meta(program, torrent, "--peer", endpoint, cwd=work)
        if rc != 1 or out or len(err.splitlines()) != 1 or "not a peer address" not in err:
            problems.append("--peer %r: exit %d, stdout %r, stderr %r" % (endpoint, rc, out[:200], err[:300]))
    dead = free_port()
    rc, out, err = run_meta(program, torrent, "--check", work, "--peer", "127.0.0.1:%d" % dead, cwd=work)
    # A refused connect ends there: no other handshake type is tried on an unreachable address.
    if (rc != 1 or "pieces_present: 0/" not in out or len(err.splitlines()) != 1
            or "connection failed with" not in err or "Connection refused" not in err or "Normal" in err):
        problems.append("--check with --peer to a dead port: exit %d, stdout %r, stderr %r" % (rc, out[:200], err[:300]))
    return problems


def huge_length_case(program, torrent, work):
    """A peer that answers the plain handshake, then announces a message of 0xFFFFFFFF bytes: the
    one line shows the length as it came, unsigned."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(30)

    def serve():
        try:
            while True:
                connection, _ = listener.accept()
                with connection:
                    greeting = connection.recv(68, socket.MSG_WAITALL)
                    if greeting[:20] != b"\x13BitTorrent protocol":
                        continue  # the key exchange: refused, so the plain handshake follows
                    connection.sendall(greeting[:48] + b"-XX0000-" + b"0" * 12 + b"\xff\xff\xff\xff")
                    connection.recv(4096)
        except OSError:
            pass

    threading.Thread(target=serve, daemon=True).start()
    rc, out, err = run_meta(program, torrent, "--peer", "127.0.0.1:%d" % listener.getsockname()[1], cwd=work)
    listener.close()
    if rc != 1 or len(err.splitlines()) != 1 or "Message too long (4294967295 > 131085)" not in err:
        return ["length 0xFFFFFFFF: exit %d, stdout %r, stderr %r" % (rc, out[:200], err[:400])]
    return []


def escape_cases(program, work):
    """Bidirectional overrides and C1 controls from a metainfo are printed escaped."""
    path = os.path.join(work, "bidi.torrent")
    name = "evil\u202egpj.exe"
    files = [{"length": 500, "path": ["a\u2066b"]}, {"length": 600, "path": ["c\u009bd"]}]
    with open(path, "wb") as f:
        f.write(bencode(multi(files=files, name=name)))
    rc, out, err = run_meta(program, path, cwd=work)
    expected = ["name: evil\\u202Egpj.exe", "file: 500 a\\u2066b", "file: 600 c\\u009Bd"]
    problems = ["missing %r in %r" % (line, out) for line in expected if line not in out.splitlines()]
    if rc != 0:
        problems.append("bidi torrent: exit %d, stderr %r" % (rc, err))
    return problems


def pad_cases(program, work):
    """BEP 47 pad files are listed as pads, not as files to fetch."""
    path = os.path.join(work, "pad.torrent")
    files = [{"length": 500, "path": ["x"]}, {"attr": "p", "length": 15884, "path": [".pad", "15884"]},
             {"length": 600, "path": ["y"]}]
    meta = multi(files=files)
    meta["info"]["pieces"] = b"\x22" * 40
    with open(path, "wb") as f:
        f.write(bencode(meta))
    rc, out, err = run_meta(program, path, cwd=work)
    lines = [line for line in out.splitlines() if line.startswith(("file:", "pad:"))]
    if rc != 0 or lines != ["file: 500 x", "pad: 15884 .pad/15884", "file: 600 y"]:
        return ["pad listing: exit %d, lines %r, stderr %r" % (rc, lines, err)]
    return []


def masking_cases(program, work):
    """A password or passkey in a metainfo URL never reaches the one stderr line."""
    rc, out, err = run_meta(program, "http://bob:secret@127.0.0.1:9/x.torrent?passkey=hidden", cwd=work)
    problems = []
    if rc != 1 or "secret" in err or "hidden" in err or "bob" not in err:
        problems.append("masked URL: exit %d, stderr %r" % (rc, err))
    path = os.path.join(work, "secret.torrent")
    meta = single()
    meta["announce"] = "http://alice:pw1@127.0.0.1/announce?passkey=pk1"
    meta["url-list"] = "http://carol:pw2@127.0.0.1/seed/"
    with open(path, "wb") as f:
        f.write(bencode(meta))
    rc, out, err = run_meta(program, path, cwd=work)
    if rc != 0 or any(secret in out + err for secret in ("pw1", "pk1", "pw2")) or "alice" not in out:
        problems.append("masked listing: exit %d, stdout %r, stderr %r" % (rc, out, err))
    return problems


def main():
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        torrent = os.path.join(work, "a.torrent")
        with open(torrent, "wb") as f:
            f.write(bencode(single()))
        problems = (option_cases(program, torrent, work) + peer_address_cases(program, torrent, work)
                    + escape_cases(program, work) + pad_cases(program, work) + masking_cases(program, work)
                    + huge_length_case(program, torrent, work))
    return problems_exit(problems)


if __name__ == "__main__":
    sys.exit(main())
