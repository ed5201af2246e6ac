#!/usr/bin/python3
"""Compares plaveth-meta's reading of torrents with python3-libtorrent's.

Torrents come from mktorrent, transmission-create and hand-written non-canonical bencode.
Usage: metainfo_interop.py PLAVETH_META
"""
import hashlib
import os
import subprocess
import sys
import tempfile

import libtorrent as lt

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import run_meta, write_tree  # noqa: E402
from make_bad_corpus import bencode  # noqa: E402

KIB = 1024
MIB = 1024 * KIB

SINGLE = {"one.bin": 700001}
MULTI = {"a.bin": 300000, "sub/b.bin": 5000, "sub/deep/c.bin": 70001, "sub/empty": 0, "z.txt": 1234567}


def mktorrent(target, out, log2, trackers=(), seeds=(), private=False):
    """trackers: tiers, each a list of URLs."""
    args = ["mktorrent", "-l", str(log2), "-o", out]
    for tier in trackers:
        args += ["-a", ",".join(tier)]
    for seed in seeds:
        args += ["-w", seed]
    return args + (["-p"] if private else []) + [target]


def transmission(target, out, kib, trackers=(), private=False):
    args = ["transmission-create", "-s", str(kib), "-o", out]
    for url in trackers:
        args += ["-t", url]
    return args + (["-p"] if private else []) + [target]


def raw_torrent(root_pairs, info_raw):
    """Root dictionary written pair by pair in the given order; info_raw goes in as exact bytes."""
    body = b"".join(bencode(k) + (info_raw if k == "info" else bencode(v)) for k, v in root_pairs)
    return b"d" + body + b"e"


def hand_made_cases():
    """(label, torrent bytes, exact info bytes)."""
    pieces = b"6:pieces" + bencode(bytes(range(20)) * 3)
    unsorted_info = (b"d4:name7:odd.bin" + pieces + b"12:piece lengthi16384e6:lengthi40000e7:privatei1ee")
    leading_zeros = (b"d6:lengthi0040000e4:name5:z.bin12:piece lengthi016384e" + pieces + b"7:privatei01ee")
    sorted_info = b"d6:lengthi40000e4:name5:s.bin12:piece lengthi16384e" + pieces + b"e"
    extra_info = (b"d5:filesld4:pathl1:b1:ce6:lengthi39999eed6:lengthi1e4:pathl1:aeee4:name1:m"
                  + b"12:piece lengthi16384e" + pieces + b"6:x-nestd1:ald1:ki1eee1:zi-7eee")
    root = [("info", None), ("announce", "http://t1.example/a"), ("comment", "unsorted"),
            ("announce-list", [["http://t1.example/a", "http://t2.example/a"], ["http://t3.example/a"]]),
            ("url-list", ["http://seed.example/x/", "http://seed2.example/x/"])]
    sorted_root = [("announce", "http://t1.example/a"), ("info", None)]
    return [
        ("raw unsorted root and info keys", raw_torrent(root, unsorted_info), unsorted_info),
        ("raw leading zeros in info integers", raw_torrent(sorted_root, leading_zeros), leading_zeros),
        ("raw unsorted root keys only", raw_torrent(root, sorted_info), sorted_info),
        ("raw unsorted keys in file entries, extra info keys",
         raw_torrent([("url-list", "http://seed.example/m/")] + sorted_root, extra_info), extra_info),
    ]


def plaveth_view(program, path, cwd):
    rc, out, err = run_meta(program, path, cwd=cwd)
    if rc != 0 or err:
        return None, "exit code %d, stderr %r" % (rc, err[:600])
    view = {"tracker": [], "source": [], "file": []}
    for line in out.splitlines():
        label, _, value = line.partition(": ")
        if label == "file":
            size, _, name = value.partition(" ")
            view["file"].append((int(size), name))
        elif label in ("tracker", "source"):
            view[label].append(value)
        elif label in ("piece_length", "piece_count", "total_size", "private"):
            view[label] = int(value)
        else:
            view[label] = value
    return view, None


def libtorrent_view(path):
    ti = lt.torrent_info(path)
    files = ti.files()
    prefix = ti.name() + "/"
    paths = []
    for i in range(files.num_files()):
        name = files.file_path(i)
        paths.append((files.file_size(i), name[len(prefix):] if name.startswith(prefix) else name))
    # libtorrent shuffles trackers inside a tier and keeps duplicates: compare tiers as sets, first tier wins.
    tiers, seen = {}, set()
    for entry in sorted(ti.trackers(), key=lambda e: e.tier):
        if entry.url not in seen:
            seen.add(entry.url)
            tiers.setdefault(entry.tier, []).append(entry.url)
    return {
        "info_hash": str(ti.info_hashes().v1),
        "name": ti.name(),
        "piece_length": ti.piece_length(),
        "piece_count": ti.num_pieces(),
        "total_size": ti.total_size(),
        "private": int(ti.priv()),
        "tracker": [sorted(tiers[t]) for t in sorted(tiers)],
        "source": [seed["url"] for seed in ti.web_seeds()],
        "file": paths,
    }


def group_like(urls, tiers):
    """Cuts plaveth's flat tracker list into libtorrent's tier sizes."""
    grouped, at = [], 0
    for tier in tiers:
        grouped.append(sorted(urls[at:at + len(tier)]))
        at += len(tier)
    if at < len(urls):
        grouped.append(sorted(urls[at:]))
    return grouped


def compare(got, want):
    if "tracker" in want:
        got = dict(got, tracker=group_like(got["tracker"], want["tracker"]))
    return ["  %-12s plaveth: %r\n  %-12s libtorrent: %r" % (key, got.get(key), "", want[key])
            for key in want if got.get(key) != want[key]]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: metainfo_interop.py PLAVETH_META")
    program = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory(prefix="plaveth-interop-") as work:
        single, multi = os.path.join(work, "one.bin"), os.path.join(work, "pack")
        write_tree(work, SINGLE, 1)
        write_tree(multi, MULTI, 2)
        t1, t2, t3 = ("http://t%d.example/announce" % i for i in (1, 2, 3))
        tool_cases = [
            ("mktorrent single 32 KiB", lambda o: mktorrent(single, o, 15, [[t1]])),
            ("mktorrent multi 256 KiB tiers seeds",
             lambda o: mktorrent(multi, o, 18, [[t1, t2], [t3]], ["http://s1.example/p/", "http://s2.example/p/"])),
            ("mktorrent multi 4 MiB private", lambda o: mktorrent(multi, o, 22, [[t2]], private=True)),
            ("mktorrent single 16 MiB one seed",
             lambda o: mktorrent(single, o, 24, [[t1], [t2]], ["http://s1.example/one.bin"])),
            ("transmission single 16 KiB", lambda o: transmission(single, o, 16, [t1])),
            ("transmission multi 16 KiB private", lambda o: transmission(multi, o, 16, [t1], private=True)),
            ("transmission multi 256 KiB private trackers",
             lambda o: transmission(multi, o, 256, [t1, t2, t3], private=True)),
            ("transmission multi 4 MiB", lambda o: transmission(multi, o, 4096, [t3])),
            ("transmission single 16 MiB no tracker", lambda o: transmission(single, o, 16384)),
        ]
        cases = []
        for n, (label, command) in enumerate(tool_cases):
            out = os.path.join(work, "case%d.torrent" % n)
            subprocess.run(command(out), check=True, capture_output=True, timeout=120)
            cases.append((label, out, None))
        for n, (label, data, info) in enumerate(hand_made_cases()):
            out = os.path.join(work, "raw%d.torrent" % n)
            with open(out, "wb") as f:
                f.write(data)
            cases.append((label, out, info))

        for label, path, info in cases:
            got, error = plaveth_view(program, path, work)
            note = ""
            try:
                want = libtorrent_view(path)
            except RuntimeError as refused:
                if info is None:
                    raise
                # libtorrent refuses this encoding: only the info hash can be checked.
                want, note = {}, " (libtorrent refused: %s)" % refused
            if info is not None and got:
                # The info hash covers the exact bytes of "info", not a re-encoding.
                got["info_sha1"], want["info_sha1"] = got.get("info_hash"), hashlib.sha1(info).hexdigest()
            problems = [error] if error else compare(got, want)
            print("%s %s%s" % ("FAIL" if problems else "ok  ", label, note))
            for problem in problems:
                print(problem)
            failures += bool(problems)
    print("%d failure(s)" % failures)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
