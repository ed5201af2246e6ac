#!/usr/bin/python3
"""Runs "plaveth-meta FILE --check DIR" on data laid out by mktorrent's and libtorrent's sources.

Expected piece counts and bytes left are worked out here from the piece geometry that
python3-libtorrent reads from the torrent; the check only reads, so the files on disk must be
left exactly as they were.
Usage: check_interop.py PLAVETH_META
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import libtorrent as lt

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Checks, lt_create, lt_session, run_meta, write_tree  # noqa: E402

KIB = 1024
PARTIAL = ".partial"

# c.bin ends in zeros: when the file is cut short, pieces of its missing zeros still count as missing.
MULTI = {"a.bin": 1000003, "docs/b.txt": 70001, "docs/deep/c.bin": (1200000, 300000),
         "docs/deep/d.bin": 40000, "z.bin": 777777}
SINGLE = {"one.bin": 2600003}


class Failure(Exception):
    pass


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Geometry:
    """Files (path under the check folder, offset, length) and pieces of a v1 torrent."""

    def __init__(self, torrent):
        ti = lt.torrent_info(torrent)
        fs = ti.files()
        self.files = [(fs.file_path(i), fs.file_offset(i), fs.file_size(i)) for i in range(fs.num_files())]
        self.piece_length, self.count, self.total = ti.piece_length(), ti.num_pieces(), ti.total_size()

    def piece_size(self, index):
        return min(self.piece_length, self.total - index * self.piece_length)

    def straddling(self):
        """Pieces holding a file boundary, with the offset where the later file starts."""
        return [(offset // self.piece_length, offset) for _, offset, _ in self.files[1:]
                if offset % self.piece_length]

    def image(self, contents):
        """The torrent's bytes as the engine reads them: each file cut or zero-filled to its length."""
        return b"".join(contents[path][:length].ljust(length, b"\0") for path, _, length in self.files)

    def differing(self, image, original):
        pl = self.piece_length
        return {i for i in range(self.count) if image[i * pl:(i + 1) * pl] != original[i * pl:(i + 1) * pl]}

    def unavailable(self, contents):
        """Pieces holding bytes that lie past the end of a missing or short file."""
        pl, pieces = self.piece_length, set()
        for path, offset, length in self.files:
            have = len(contents.get(path, b""))
            if have < length:
                pieces |= set(range((offset + have) // pl, (offset + length - 1) // pl + 1))
        return pieces


def tree(folder):
    """Every file under folder: relative path -> bytes."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


def run_check(program, torrent, folder, cwd=None):
    rc, out, err = run_meta(program, torrent, "--check", folder, cwd=cwd, timeout=120)
    lines = out.splitlines()
    if rc != 0 or err or len(lines) != 2:
        raise Failure("exit code %d, stdout %r, stderr %r" % (rc, out[:300], err[:600]))
    label0, _, counts = lines[0].partition(": ")
    label1, _, left = lines[1].partition(": ")
    present, _, count = counts.partition("/")
    if (label0, label1) != ("pieces_present", "bytes_left"):
        raise Failure("unexpected output %r" % out)
    return int(present), int(count), int(left)


def verify(program, torrent, folder, expected_files, missing, spelling=None, cwd=None):
    """Checks folder (given as spelling from cwd when set); expected_files is what must be left
    there (path -> bytes), missing the pieces."""
    geo = Geometry(torrent)
    existed = os.path.exists(folder)
    try:
        present, count, left = run_check(program, torrent, spelling or folder, cwd)
    except (Failure, subprocess.SubprocessError) as error:
        return [str(error)]
    want = (geo.count - len(missing), geo.count, sum(geo.piece_size(i) for i in missing))
    problems = [] if existed or not os.path.exists(folder) else ["the check made %s" % folder]
    if (present, count, left) != want:
        problems.append("got %d/%d pieces, %d bytes left; expected %d/%d, %d (missing pieces %s)"
                        % (present, count, left, *want, sorted(missing)))
    found = tree(folder)
    if set(found) != set(expected_files):
        problems.append("files %s, expected %s" % (sorted(found), sorted(expected_files)))
    problems += ["%s differs (%d bytes, expected %d, first difference at %d)"
                 % (path, len(found[path]), len(data), first_difference(found[path], data))
                 for path, data in sorted(expected_files.items()) if path in found and found[path] != data]
    return problems


def first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def flip(data, offsets):
    data = bytearray(data)
    for offset in offsets:
        data[offset] ^= 0x5A
    return bytes(data)


def flipped_tree(geo, original, offsets):
    image = flip(geo.image(original), offsets)
    return {path: image[offset:offset + length] for path, offset, length in geo.files}


def flip_offsets(geo, k):
    """k byte offsets in distinct pieces; both sets hit a file boundary (if any) and k=3 the last piece."""
    pl, boundaries = geo.piece_length, geo.straddling()
    if k == 1:
        return [boundaries[0][1]] if boundaries else [(geo.count // 2) * pl + 7]
    middle = boundaries[-1][1] - 1 if boundaries else (geo.count // 2) * pl
    return [0, middle, geo.total - 1]


def materialise(folder, contents):
    for path, data in contents.items():
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        with open(os.path.join(folder, path), "wb") as f:
            f.write(data)


def flip_cases(program, label, torrent, original, work):
    geo = Geometry(torrent)
    if geo.total % geo.piece_length == 0:
        raise Failure("%s: the last piece must be short" % label)
    results = []
    folder = os.path.join(work, "complete")
    materialise(folder, original)
    results.append(("%s: complete" % label, verify(program, torrent, folder, original, set())))
    for k in (1, 3):
        offsets = flip_offsets(geo, k)
        chosen = {offset // geo.piece_length for offset in offsets}
        if len(chosen) != k:
            raise Failure("%s: flips %s do not hit %d pieces" % (label, offsets, k))
        contents = flipped_tree(geo, original, offsets)
        folder = os.path.join(work, "flip%d" % k)
        materialise(folder, contents)
        results.append(("%s: %d piece(s) flipped %s" % (label, k, sorted(chosen)),
                        verify(program, torrent, folder, contents, chosen)))
    return results


def file_cases(program, label, torrent, original, work):
    """Missing, short, over-long and partial-named files, and no data at all; the expected pieces
    are those that differ from the original or hold bytes past the end of a file."""
    geo = Geometry(torrent)
    reference = geo.image(original)
    paths = [path for path, _, _ in geo.files]
    rng = random.Random(label)
    if len(paths) > 1:
        zero_tailed = next(path for path in paths if original[path].endswith(bytes(4096)))
        smallest = min(geo.files, key=lambda f: f[2])
        cases = [("missing first file", paths[0], None), ("missing last file", paths[-1], None),
                 ("short file with zero tail", zero_tailed, 500000),
                 ("over-long file", smallest[0], smallest[2] + 12345),
                 ("partial-named file", paths[1], PARTIAL), ("no data at all", None, None)]
    else:
        cases = [("missing file", paths[0], None), ("short file", paths[0], 700001),
                 ("over-long file", paths[0], geo.total + 4097), ("partial-named file", paths[0], PARTIAL)]
    results = []
    for n, (what, path, change) in enumerate(cases):
        start = dict(original) if path else {}
        if path and change is None:
            del start[path]
        elif change == PARTIAL:
            start[path + PARTIAL] = start.pop(path)
        elif path and change < len(original[path]):
            start[path] = original[path][:change]
        elif path:
            start[path] = original[path] + rng.randbytes(change - len(original[path]))
        folder = os.path.join(work, "file%d" % n)
        materialise(folder, start)
        seen = {p: start.get(p, start.get(p + PARTIAL, b"")) for p in paths}
        missing = geo.differing(geo.image(seen), reference) | geo.unavailable(seen)
        results.append(("%s: %s %s (%d piece(s) missing)" % (label, what, path or "", len(missing)),
                        verify(program, torrent, folder, start, missing)))
    return results


def libtorrent_download(work, source_parent, name, piece_length):
    """Seeds the data from one libtorrent session and downloads it into work/download with another."""
    torrent = lt_create(source_parent, name, piece_length, os.path.join(work, "lt.torrent"))
    seed, leech = (lt_session(allow_multiple_connections_per_ip=True) for _ in range(2))
    download = os.path.join(work, "download")
    os.makedirs(download)
    seeding = seed.add_torrent({"ti": lt.torrent_info(torrent), "save_path": source_parent})
    getting = leech.add_torrent({"ti": lt.torrent_info(torrent), "save_path": download})
    deadline = time.monotonic() + 60
    while not getting.status().is_seeding:
        if time.monotonic() > deadline:
            raise Failure("libtorrent download not done within 60 s: seed %s, leech %s, %.0f%%" % (
                seeding.status().state, getting.status().state, 100 * getting.status().progress))
        if seeding.status().is_seeding and not getting.status().num_peers:
            getting.connect_peer(("127.0.0.1", seed.listen_port()))
        time.sleep(0.2)
    for session, handle in ((leech, getting), (seed, seeding)):
        session.remove_torrent(handle)
    del seeding, getting, seed, leech  # closing the sessions flushes and closes the files
    return torrent, download


def libtorrent_case(program, work):
    os.makedirs(work)
    source = os.path.join(work, "lt-source")
    write_tree(os.path.join(source, "pack"), MULTI, 3)
    original = {os.path.join("pack", rel): read(os.path.join(source, "pack", rel)) for rel in MULTI}
    torrent, download = libtorrent_download(work, source, "pack", 32 * KIB)
    if tree(download) != original:
        raise Failure("libtorrent's download differs from its source")
    results = [("libtorrent download: complete", verify(program, torrent, download, original, set()))]
    geo = Geometry(torrent)
    piece, offset = geo.straddling()[0]
    contents = flipped_tree(geo, original, [offset])
    materialise(download, contents)
    results.append(("libtorrent download: byte flipped in piece %d" % piece,
                    verify(program, torrent, download, contents, {piece})))
    return results


def mktorrent_cases(program, work):
    os.makedirs(work)
    source = os.path.join(work, "source")
    write_tree(os.path.join(source, "pack"), MULTI, 1)
    write_tree(source, SINGLE, 2)
    layouts = [("multi", "pack", {os.path.join("pack", rel): None for rel in MULTI}),
               ("single", "one.bin", {rel: None for rel in SINGLE})]
    results = []
    for kind, name, paths in layouts:
        original = {path: read(os.path.join(source, path)) for path in paths}
        for log2 in (15, 18):
            label = "mktorrent %s %d KiB" % (kind, (1 << log2) // KIB)
            case_dir = tempfile.mkdtemp(dir=work)
            torrent = os.path.join(case_dir, "t.torrent")
            subprocess.run(["mktorrent", "-l", str(log2), "-o", torrent, os.path.join(source, name)],
                           check=True, capture_output=True, timeout=120)
            results += flip_cases(program, label, torrent, original, case_dir)
            results += file_cases(program, label, torrent, original, case_dir)
    return results


def folder_spelling_cases(program, work):
    """The save folder in the spellings a shell gives, and a folder linked in by the user."""
    data = os.path.join(work, "data")
    write_tree(os.path.join(data, "pack"), MULTI, 4)
    original = tree(data)
    torrent = os.path.join(work, "t.torrent")
    subprocess.run(["mktorrent", "-l", "15", "-o", torrent, os.path.join(data, "pack")],
                   check=True, capture_output=True, timeout=120)
    for empty in ("inner", "other"):
        os.makedirs(os.path.join(work if empty == "other" else data, empty))
    spellings = [("trailing separator", None, data + "/"), ("dot", data, "."), ("./data", work, "./data"),
                 ("..", os.path.join(data, "inner"), ".."), ("../data", os.path.join(work, "other"), "../data"),
                 ("doubled separator", os.path.dirname(work), os.path.basename(work) + "//data")]
    results = [("folder spelled %r (%s)" % (spelling, label),
                verify(program, torrent, data, original, set(), spelling=spelling, cwd=cwd))
               for label, cwd, spelling in spellings]
    linked = os.path.join(work, "linked")
    os.makedirs(os.path.join(linked, "pack"))
    for name in os.listdir(os.path.join(data, "pack")):
        os.symlink(os.path.join(data, "pack", name), os.path.join(linked, "pack", name))
    results.append(("folder holding links to the data", verify(program, torrent, linked, tree(linked), set())))
    rc, out, err = run_meta(program, torrent, "--check", "", cwd=work)
    results.append(("empty folder name refused", [] if rc == 1 and "folder name is empty" in err and not out
                    else ["exit code %d, stdout %r, stderr %r" % (rc, out[:200], err)]))
    return results


def failure_cases(program, work):
    """Checks that fail carry their reason to the one-line message, not a generic one."""
    os.makedirs(os.path.join(work, "t"))
    plain = os.path.join(work, "plain.txt")
    with open(plain, "w") as f:
        f.write("not a folder")
    torrents = {}
    for label, component in (("short", "x.bin"), ("long", "x" * 300)):
        torrents[label] = os.path.join(work, label + ".torrent")
        info = {"name": "t", "piece length": 16384, "pieces": bytes(20), "files": [{"length": 10, "path": [component]}]}
        with open(torrents[label], "wb") as f:
            f.write(lt.bencode({"info": info}))
    cases = [("save folder is a file", torrents["short"], plain, "Not a directory"),
             ("file name too long for the file system", torrents["long"], work, "too long")]
    results = []
    for label, torrent, folder, reason in cases:
        rc, out, err = run_meta(program, torrent, "--check", folder)
        ok = rc == 1 and reason in err and not out
        results.append((label, [] if ok else ["exit code %d, stdout %r, stderr %r (expected %r)"
                                              % (rc, out[:200], err[:300], reason)]))
    return results


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_interop.py PLAVETH_META")
    program = os.path.abspath(sys.argv[1])
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-check-") as work:
        groups = [lambda: mktorrent_cases(program, os.path.join(work, "mk")),
                  lambda: libtorrent_case(program, os.path.join(work, "lt")),
                  lambda: folder_spelling_cases(program, os.path.join(work, "spell")),
                  lambda: failure_cases(program, os.path.join(work, "fail"))]
        for group in groups:
            try:
                results = group()
            except (Failure, subprocess.SubprocessError) as error:
                results = [("case group stopped", [str(error)])]
            for label, problems in results:
                checks.problems(label, problems)
    checks.finish()


if __name__ == "__main__":
    main()
