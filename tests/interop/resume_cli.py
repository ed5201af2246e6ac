#!/usr/bin/python3
"""Resume records of plaveth, against a rate-limited libtorrent seed on 127.0.0.1.

Scenarios (one per run):
  orderly   SIGINT about half way: the next start takes the record (no piece checked) and completes;
            started again on the complete data it checks nothing and is done
  kill      kill -9 about half way, then a file cut short: the next start claims no piece that is not
            on disk, fetches the lost ones again and completes byte for byte
  changed   on complete data with its record: a file touched, resized or removed, each forces a
            check of every piece; --no-resume checks too and leaves the record alone
  forged    the record without its file entries, or without its info hash: refused, the data checked
Usage: resume_cli.py PLAVETH SCENARIO
Exit 77 (a skip) when python3-libtorrent is missing.
"""
import hashlib
import os
import re
import shutil
import signal
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import FILES, NAME, Swarm, peer_of, run_scenario  # noqa: E402
from interop_util import Background, info_hash_of, same_tree  # noqa: E402

DOWNLOAD_SECONDS = 150
STOP_SECONDS = 20
RATE = 1500 * 1000  # the seed's upload limit, bytes per second
NEEDS = {"orderly": [], "kill": [], "changed": [], "forged": []}
USED = "Resume record used"
CHECKED = re.compile(r"^Check block: ", re.M)


class Runner:
    """plaveth copied into a folder of its own, so that its -debug log (beside it) is this test's."""

    def __init__(self, program, swarm):
        self.swarm = swarm
        folder = swarm.folder("program")
        self.program = shutil.copy2(program, folder)
        self.log = os.path.join(folder, "plaveth.log")

    def start(self, save, *args):
        if os.path.exists(self.log):
            os.remove(self.log)
        seed = self.swarm.sessions[0][0].listen_port()
        return Background(self.program, self.swarm.torrent, "--save", save, "-debug", *peer_of(seed), *args,
                          cwd=self.swarm.work)

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def record(self):
        cache = os.path.join(os.environ["XDG_CACHE_HOME"], "plaveth")
        return os.path.join(cache, info_hash_of(self.swarm.torrent).hex().upper() + ".kick")


def seeded(swarm):
    _, handle = swarm.lt_seed()
    handle.set_upload_limit(RATE)
    return handle


def stop_half_way(checks, runner, handle, save, number, label):
    """Starts a download and stops it with the signal once about half the content was sent."""
    total = sum(FILES.values())
    before = handle.status().total_payload_upload
    run = runner.start(save)
    deadline = time.monotonic() + DOWNLOAD_SECONDS
    while handle.status().total_payload_upload - before < total * 0.5 and time.monotonic() < deadline:
        if run.process.poll() is not None:
            break
        time.sleep(0.05)
    sent = handle.status().total_payload_upload - before
    code, seconds = run.stop(number, STOP_SECONDS)
    expected = 5 if number != signal.SIGKILL else -signal.SIGKILL
    checks.expect(code == expected and sent < total, "%s after %d of %d bytes: exit %s" % (label, sent, total, code),
                  "expected exit %d, %s" % (expected, run.detail()))


def finished(checks, runner, run, save, label):
    """Waits for the run: exit 0 and the files byte for byte; its stdout and log."""
    code = run.wait(DOWNLOAD_SECONDS)
    problems = same_tree(os.path.join(runner.swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(code == 0 and not problems, "%s: exit 0, byte for byte" % label,
                  "exit %s, %s, %s" % (code, problems[:5], run.detail()))
    return run.output()[0], runner.log_text()


def present_count(out):
    found = re.search(r"^present: (\d+)/(\d+)", out, re.M)
    return int(found.group(1)) if found else -1


def valid_pieces(swarm, save):
    """Pieces whose bytes on disk (final name, else working name) match their hash."""
    import libtorrent as lt
    info = lt.torrent_info(swarm.torrent)
    files = info.files()
    joined = bytearray()
    for index in range(files.num_files()):
        path = os.path.join(save, files.file_path(index))
        size = files.file_size(index)
        name = path if os.path.exists(path) else path + ".partial"
        data = open(name, "rb").read(size) if os.path.exists(name) else b""
        joined += data + bytes(size - len(data))
    length = info.piece_length()
    return sum(1 for piece in range(info.num_pieces())
               if hashlib.sha1(joined[piece * length:(piece + 1) * length]).digest() == info.hash_for_piece(piece))


def scenario_orderly(checks, program, swarm):
    handle = seeded(swarm)
    runner = Runner(program, swarm)
    save = swarm.folder("orderly")
    stop_half_way(checks, runner, handle, save, signal.SIGINT, "SIGINT")
    checks.expect(os.path.exists(runner.record()), "a record is left after the orderly stop", runner.record())
    out, log = finished(checks, runner, runner.start(save), save, "the next start")
    checks.expect(USED in log and not CHECKED.search(log) and present_count(out) > 0,
                  "the next start took the record: %d pieces present, none checked" % present_count(out),
                  "record used: %s, check lines: %d, stdout %r" % (USED in log, len(CHECKED.findall(log)), out[:300]))
    out, log = finished(checks, runner, runner.start(save), save, "started again on the complete data")
    checks.expect(USED in log and not CHECKED.search(log) and out.count("complete") == 1,
                  "complete data with its record: done without checking a piece",
                  "record used: %s, check lines: %d, stdout %r" % (USED in log, len(CHECKED.findall(log)), out[:300]))


def scenario_kill(checks, program, swarm):
    handle = seeded(swarm)
    runner = Runner(program, swarm)
    save = swarm.folder("killed")
    stop_half_way(checks, runner, handle, save, signal.SIGKILL, "kill -9")
    video = os.path.join(save, NAME, "video.bin.partial")
    checks.expect(os.path.exists(video), "the killed run left video.bin.partial", str(os.listdir(save)))
    with open(video, "r+b") as f:
        f.truncate(2**20)
    valid = valid_pieces(swarm, save)
    out, _ = finished(checks, runner, runner.start(save), save, "the next start after kill -9 and a cut file")
    present = present_count(out)
    checks.expect(0 <= present <= valid, "the next start claims %d pieces, of %d on disk" % (present, valid),
                  "stdout %r" % out[:300])


def complete_with_record(checks, runner, save):
    out, log = finished(checks, runner, runner.start(save), save, "a complete download")
    checks.expect(os.path.exists(runner.record()), "a record is written on completion", runner.record())


def scenario_changed(checks, program, swarm):
    seeded(swarm)
    runner = Runner(program, swarm)
    save = swarm.folder("changed")
    complete_with_record(checks, runner, save)
    folder = os.path.join(save, NAME)

    def touch():
        stamp = os.stat(os.path.join(folder, "readme.txt")).st_mtime_ns
        os.utime(os.path.join(folder, "readme.txt"), ns=(stamp + 1000, stamp + 1000))

    def resize():
        with open(os.path.join(folder, "sub/notes.bin"), "r+b") as f:
            f.truncate(FILES["sub/notes.bin"] - 1)

    def remove():
        os.remove(os.path.join(folder, "sub/deeper/tail.bin"))

    for label, change, extra in (("a file touched", touch, ()), ("a file resized", resize, ("--yes",)),
                                 ("a file removed", remove, ())):
        change()
        out, log = finished(checks, runner, runner.start(save, *extra), save, "after " + label)
        checks.expect(USED not in log and CHECKED.search(log), "%s: every piece checked" % label,
                      "record used: %s, check lines: %d" % (USED in log, len(CHECKED.findall(log))))
    record = open(runner.record(), "rb").read()
    touch()
    out, log = finished(checks, runner, runner.start(save, "--no-resume"), save, "--no-resume")
    checks.expect(USED not in log and CHECKED.search(log) and open(runner.record(), "rb").read() == record,
                  "--no-resume: every piece checked, the record neither read nor written",
                  "record used: %s, check lines: %d" % (USED in log, len(CHECKED.findall(log))))


def scenario_forged(checks, program, swarm):
    seeded(swarm)
    runner = Runner(program, swarm)
    save = swarm.folder("forged")
    complete_with_record(checks, runner, save)
    for label, pattern in (("without its file entries", r"\s*<File>.*?</File>"),
                           ("without its info hash", r"\s*<InfoHash>.*?</InfoHash>")):
        text = open(runner.record()).read()
        forged = re.sub(pattern, "", text, flags=re.S)
        with open(runner.record(), "w") as f:
            f.write(forged)
        out, log = finished(checks, runner, runner.start(save), save, "a record " + label)
        checks.expect(forged != text and USED not in log and CHECKED.search(log) and "Resume record rejected" in log,
                      "a record %s is refused and the data checked" % label,
                      "changed: %s, record used: %s, check lines: %d" % (forged != text, USED in log,
                                                                        len(CHECKED.findall(log))))


def main():
    run_scenario(__doc__, NEEDS, globals(), "plaveth-resume-")


if __name__ == "__main__":
    main()
