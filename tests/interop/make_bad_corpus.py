#!/usr/bin/python3
"""Writes the crafted unusable metainfo files (tests/BASE/corpus/metainfo by default).

Most bad files are a valid base torrent with one fault, so they fail for the reason their name gives.
Usage: make_bad_corpus.py [OUTPUT_DIR]
"""
import os
import random
import sys

TRACKER = "http://tracker.example/announce"


def bencode(value):
    """Encodes in the given order: dict keys are written as inserted, not sorted."""
    if isinstance(value, bool):
        raise TypeError("bool")
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in value.items()) + b"e"
    raise TypeError(type(value))


def single(**info):
    """Single-file torrent of 1000 bytes in one 16 KiB piece; keyword None removes a key."""
    base = {"length": 1000, "name": "a.bin", "piece length": 16384, "pieces": b"\x11" * 20}
    return {"announce": TRACKER, "info": _merge(base, info)}


def multi(files=None, **info):
    """Multi-file torrent "d" of 1100 bytes in one 16 KiB piece."""
    if files is None:
        files = [{"length": 500, "path": ["x"]}, {"length": 600, "path": ["sub", "y"]}]
    base = {"files": files, "name": "d", "piece length": 16384, "pieces": b"\x22" * 20}
    return {"announce": TRACKER, "info": _merge(base, info)}


def _merge(base, changes):
    merged = dict(base)
    for key, value in changes.items():
        key = key.replace("_", " ")
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = value
    return merged


def _files(*paths, length=550):
    return [{"length": length, "path": list(p)} for p in paths]


def _truncated():
    data = bencode(single())
    return data[: data.index(b"6:pieces20:") + 11 + 7]


def _deep_nesting():
    depth = 100000
    return b"d8:announce" + b"l" * depth + b"e" * depth + bencode("info") + bencode(single()["info"]) + b"e"


def _length_overflow():
    # 923 files of 9999999999999999 bytes: each length fits, their sum exceeds INT64_MAX.
    files = [{"length": 9999999999999999, "path": ["f%04d" % i]} for i in range(923)]
    return bencode(multi(files))


# The reader's member limit (METAFILE_MAX_MEMBERS).
MAX_MEMBERS = 2000000


def _empty_lists(count):
    """A usable single-file torrent with an extra key holding count empty lists."""
    return bencode(dict(single(), extra=[[]] * count))


def _garbage():
    return random.Random(20240611).randbytes(4096)


def bad_cases():
    """(file name, bytes) of each crafted unusable metainfo."""
    one = bencode(single())
    return [
        ("empty.torrent", b""),
        ("garbage.torrent", _garbage()),
        ("truncated.torrent", _truncated()),
        ("cut-off-info.torrent", one[:-2]),
        ("junk-in-info.torrent", one.replace(b"5:a.bin", b"5:a.binX")),
        ("deep-nesting.torrent", _deep_nesting()),
        ("huge-string-length.torrent", one.replace(b"6:pieces20:", b"6:pieces9999999999999999:")),
        ("17-digit-length.torrent", bencode(single(length=12345678901234567))),
        ("negative-string-length.torrent", one.replace(b"6:pieces20:", b"6:pieces-20:")),
        ("integer-without-digits.torrent", one.replace(b"i1000e", b"ie")),
        ("integer-only-minus.torrent", one.replace(b"i1000e", b"i-e")),
        ("root-is-list.torrent", b"l" + one[1:]),
        ("root-is-string.torrent", bencode("d4:infode")),
        ("root-is-empty-dict.torrent", b"de"),
        ("missing-info.torrent", bencode({"announce": TRACKER})),
        ("info-is-string.torrent", bencode({"announce": TRACKER, "info": "hello"})),
        ("info-is-empty-dict.torrent", bencode({"announce": TRACKER, "info": {}})),
        ("missing-name.torrent", bencode(single(name=None))),
        ("empty-name.torrent", bencode(single(name=""))),
        ("name-not-string.torrent", bencode(single(name=5))),
        ("missing-pieces.torrent", bencode(single(pieces=None))),
        ("empty-pieces.torrent", bencode(single(pieces=b""))),
        ("pieces-not-string.torrent", bencode(single(pieces=20))),
        ("pieces-not-multiple-of-20.torrent", bencode(single(pieces=b"\x11" * 30))),
        ("missing-piece-length.torrent", bencode(single(piece_length=None))),
        ("piece-length-zero.torrent", bencode(single(piece_length=0))),
        ("piece-length-negative.torrent", bencode(single(piece_length=-16384))),
        ("piece-length-too-big.torrent", bencode(single(piece_length=256 * 1024 * 1024))),
        ("piece-length-not-integer.torrent", bencode(single(piece_length="16384"))),
        ("piece-count-mismatch.torrent", bencode(single(pieces=b"\x11" * 40))),
        ("piece-count-too-small.torrent", bencode(single(length=20000))),
        ("missing-length.torrent", bencode(single(length=None))),
        ("negative-length.torrent", bencode(single(length=-1))),
        ("length-not-integer.torrent", bencode(single(length="1000"))),
        ("length-overflow.torrent", _length_overflow()),
        ("files-not-list.torrent", bencode(multi(files={"length": 1100, "path": ["x"]}))),
        ("files-empty.torrent", bencode(multi(files=[]))),
        ("file-entry-not-dict.torrent", bencode(multi(files=[1100]))),
        ("file-without-path.torrent", bencode(multi(files=[{"length": 1100}]))),
        ("file-without-length.torrent", bencode(multi(files=[{"path": ["x"]}]))),
        ("file-negative-length.torrent", bencode(multi(files=[{"length": -5, "path": ["x"]}]))),
        ("path-not-list.torrent", bencode(multi(files=[{"length": 1100, "path": "x"}]))),
        ("path-empty.torrent", bencode(multi(files=[{"length": 1100, "path": []}]))),
        ("path-component-not-string.torrent", bencode(multi(files=[{"length": 1100, "path": ["a", 7]}]))),
        ("traversal-dotdot.torrent", bencode(multi(_files(["..", "x"], ["y"])))),
        ("traversal-dotdot-inside.torrent", bencode(multi(_files(["a", "..", "..", "x"], ["y"])))),
        ("traversal-slash-in-name.torrent", bencode(single(name="../../etc/x"))),
        ("traversal-slash-in-component.torrent", bencode(multi(_files(["a/../../x"], ["y"])))),
        ("backslash-in-component.torrent", bencode(multi(_files(["..\\..\\x"], ["y"])))),
        ("absolute-name.torrent", bencode(single(name="/etc/passwd"))),
        ("absolute-component.torrent", bencode(multi(_files(["/etc", "passwd"], ["y"])))),
        ("drive-name.torrent", bencode(single(name="C:x"))),
        ("drive-component.torrent", bencode(multi(_files(["c:", "x"], ["y"])))),
        ("dotdot-name.torrent", bencode(multi(name=".."))),
        ("control-char-name.torrent", bencode(single(name="a\nb"))),
        ("control-char-component.torrent", bencode(multi(_files(["a\x1bb"], ["y"])))),
        ("nul-in-name.torrent", bencode(single(name=b"a.bin\x00.txt"))),
        ("nul-in-component.torrent", bencode(multi(_files([b"x\x00y"], ["y"])))),
        ("empty-component.torrent", bencode(multi(_files(["a", "", "b"], ["y"])))),
        ("dot-component.torrent", bencode(multi(_files([".", "x"], ["y"])))),
        ("duplicate-paths.torrent", bencode(multi(_files(["a", "b"], ["a", "b"])))),
        ("file-and-folder-clash.torrent", bencode(multi(_files(["a"], ["a", "b"])))),
        ("folder-and-file-clash.torrent", bencode(multi(_files(["a", "b", "c"], ["a", "b"])))),
        ("too-many-members.torrent", _empty_lists(MAX_MEMBERS)),
    ]


def _announce_list(*tiers):
    return bencode(dict(single(), **{"announce-list": list(tiers)}))


TRACKER_LINES = ["tracker: " + TRACKER, "tracker: http://a.example/"]


def good_cases():
    """(name, bytes, expected stdout lines) of edge cases that must load.

    For each label used ("tracker", "file", ...) the output's lines with that label must be exactly these.
    """
    return [
        ("base-single", bencode(single()), ["name: a.bin", "file: 1000 a.bin", "tracker: " + TRACKER]),
        ("base-multi", bencode(multi()), ["name: d", "file: 500 x", "file: 600 sub/y", "total_size: 1100"]),
        ("announce-list-with-non-strings",
         bencode(dict(single(), **{"announce-list": [["http://a.example/", 5, ["x"], {"k": "v"}],
                                                      [7, "http://b.example/"]]})),
         ["tracker: " + TRACKER, "tracker: http://a.example/", "tracker: http://b.example/"]),
        ("announce-list-empty", bencode(dict(single(), **{"announce-list": []})), ["tracker: " + TRACKER]),
        ("announce-list-empty-tier", _announce_list([], ["http://a.example/"]), TRACKER_LINES),
        ("announce-list-tier-not-list", _announce_list(9, ["http://a.example/"]), TRACKER_LINES),
        ("announce-list-empty-url", _announce_list(["", "http://a.example/"]), TRACKER_LINES),
        ("url-list-string", bencode(dict(single(), **{"url-list": "http://seed.example/a.bin"})),
         ["source: http://seed.example/a.bin"]),
        ("url-list-with-non-strings",
         bencode(dict(multi(), **{"url-list": ["http://s1.example/", 3, ["x"], "http://s2.example/"]})),
         ["source: http://s1.example/", "source: http://s2.example/"]),
        ("piece-length-128-mib", bencode(single(piece_length=128 * 1024 * 1024)), ["piece_length: 134217728"]),
        ("zero-length-file", bencode(multi(_files(["a"], ["b"], length=0) + _files(["c"], length=1100))),
         ["file: 0 a", "file: 0 b", "file: 1100 c", "piece_count: 1"]),
        ("nesting-in-unknown-key", bencode(dict(single(), extra=[[[[["deep"]]]]])), ["name: a.bin"]),
        ("members-near-the-limit", _empty_lists(MAX_MEMBERS - 100), ["name: a.bin"]),
    ]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "BASE", "corpus", "metainfo")
    os.makedirs(out, exist_ok=True)
    for name, data in bad_cases():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("wrote %d files to %s" % (len(bad_cases()), os.path.normpath(out)))


if __name__ == "__main__":
    main()
