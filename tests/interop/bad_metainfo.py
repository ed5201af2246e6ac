#!/usr/bin/python3
"""Runs plaveth-meta on every crafted bad metainfo in the corpus and on a few odd but usable ones.

A bad file must be refused cleanly: exit 1, no stdout, one printable line on stderr
"plaveth-meta: ...", and no sanitizer or fatal report.
Usage: bad_metainfo.py PLAVETH_META CORPUS_DIR
"""
import os
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Checks, run_meta  # noqa: E402
from make_bad_corpus import bad_cases, good_cases  # noqa: E402

FATAL_MARKS = ("Internal error", "ASSERT:", "ABORT:", "Sanitizer", "runtime error")


def fatal_marks(stderr):
    return [mark for mark in FATAL_MARKS if mark in stderr]


def check_bad(program, path, cwd):
    rc, out, err = run_meta(program, path, cwd=cwd)
    problems = []
    if rc != 1:
        problems.append("exit code %d, expected 1" % rc)
    if out:
        problems.append("stdout not empty: %r" % out[:300])
    if fatal_marks(err):
        problems.append("fatal report: %s" % ", ".join(fatal_marks(err)))
    body = err[:-1] if err.endswith("\n") else err
    if not body.startswith("plaveth-meta: ") or len(body) <= len("plaveth-meta: "):
        problems.append("stderr does not start with 'plaveth-meta: '")
    elif any(ord(c) < 0x20 or ord(c) == 0x7F for c in body):
        problems.append("stderr is not one printable line")
    if problems:
        problems.append("stderr: %r" % err[:600])
    return problems


def check_good(program, path, expected, cwd):
    rc, out, err = run_meta(program, path, cwd=cwd)
    if rc != 0 or err or fatal_marks(err):
        return ["exit code %d, stderr %r" % (rc, err[:600])]
    lines = out.splitlines()
    problems = []
    for label in dict.fromkeys(line.split(":", 1)[0] for line in expected):
        got = [line for line in lines if line.startswith(label + ":")]
        want = [line for line in expected if line.startswith(label + ":")]
        if got != want:
            problems.append("%s lines: got %r, expected %r" % (label, got, want))
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bad_metainfo.py PLAVETH_META CORPUS_DIR")
    program, corpus = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    checks = Checks()
    present = set(os.listdir(corpus))
    missing = sorted({name for name, _ in bad_cases()} - present)
    checks.expect(not missing, "corpus holds every bad case", "lacks %s (run make_bad_corpus.py)" % ", ".join(missing))
    with tempfile.TemporaryDirectory(prefix="plaveth-bad-") as work:
        for name in sorted(present):
            path = os.path.join(corpus, name)
            if os.path.isfile(path):
                checks.problems("bad " + name, check_bad(program, path, work))
        for name, data, expected in good_cases():
            path = os.path.join(work, name + ".torrent")
            with open(path, "wb") as f:
                f.write(data)
            checks.problems("good " + name, check_good(program, path, expected, work))
    checks.finish()

if __name__ == "__main__":
    main()
