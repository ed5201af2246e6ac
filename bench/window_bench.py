#!/usr/bin/python3
"""The CPU the window costs: the main thread of plaveth (the window thread) running the sample skin
under a private Xvfb with openbox, against xev (an idle X client waiting on events, the floor any
client with a window costs) in the same session over the same seconds.

  downloading      a real download from a python3-libtorrent seed on 127.0.0.1, rate-limited so that
                   the whole measurement falls inside it; the window shows it at the skin's Refresh
  at rest          the same window once the download is complete (the skin hides its Activity
                   animation then), nothing on it moving

Usage: window_bench.py [--bin DIR] [--seconds N]     (defaults: build/bin of this tree, 20)
Exit 77 when Xvfb, openbox or xev is missing.
"""
import argparse
import glob
import os
import re
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
for needed in ("Xvfb", "openbox", "xev"):
    if not shutil.which(needed):
        print("%s is missing: no window benchmark" % needed)
        sys.exit(77)
from download_interop import Swarm  # noqa: E402
from xsession import XSession, thread_cpu, wait_until  # noqa: E402

REST_TARGET, DOWNLOAD_TARGET = 0.5, 3.0  # per cent of one core
SEED_BYTES_PER_SECOND = 300000  # the 12 MiB of the test swarm take about 40 s


def skin_folder(work, label, user, scripts):
    """A copy of the sample skin: its pictures and settings.xml with user lines added to <User> and
    steps added to the named scripts (a dict: script name -> steps)."""
    folder = os.path.join(work, label)
    os.makedirs(folder)
    for picture in glob.glob(os.path.join(ROOT, "samples", "*.*")):
        if picture.endswith((".bmp", ".jpg", ".ico")):
            shutil.copy(picture, folder)
    with open(os.path.join(ROOT, "samples", "settings.xml")) as f:
        text = f.read()
    text = text.replace("</User>", user + "</User>", 1)
    for name, steps in scripts.items():
        text, count = re.subn("</%s>" % name, steps + "</%s>" % name, text, count=1)
        if count != 1:
            sys.exit("the sample skin has no script %s" % name)
    settings = os.path.join(folder, "settings.xml")
    with open(settings, "w") as f:
        f.write(text)
    return settings


def marker_step(work, name):
    """An Execute step that creates the file work/name (the run has reached the script's stage)."""
    program = os.path.join(work, "mark-" + name)
    with open(program, "w") as f:
        f.write("#!/bin/sh\ntouch '%s'\n" % os.path.join(work, name))
    os.chmod(program, 0o755)
    return "<Execute>%s</Execute>" % program


def wakeups(pid):
    """How often the main thread has slept and woken (its voluntary context switches)."""
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        return int(re.search(r"voluntary_ctxt_switches:\s*(\d+)", f.read()).group(1))


def measure(seconds, pid, reference):
    """Per cent of one core the main threads (tid == pid) of pid and reference used over the seconds,
    and the wakeups per second of pid's."""
    start, woken = [thread_cpu(p, p) for p in (pid, reference)], wakeups(pid)
    began = time.monotonic()
    time.sleep(seconds)
    spent = time.monotonic() - began
    ours, theirs = [100 * (thread_cpu(p, p) - before) / spent for p, before in zip((pid, reference), start)]
    return ours, theirs, (wakeups(pid) - woken) / spent


def window_of(x, run):
    win = x.find_window(wm_class="plaveth", timeout=30)
    x.wait_mapped(win, timeout=30)
    if run.process.poll() is not None:
        sys.exit("plaveth ended: %s" % run.detail())
    return win


def downloading(x, program, work, seconds, xev_pid):
    swarm = Swarm(os.path.join(work, "swarm"))
    try:
        swarm.start_tracker()
        _, seed = swarm.lt_seed()
        seed.set_upload_limit(SEED_BYTES_PER_SECOND)
        settings = skin_folder(work, "download", "<AllowLocalIP>TRUE</AllowLocalIP>",
                               {"MainCheckComplete": marker_step(work, "download-started"),
                                "MainDownloadComplete": marker_step(work, "download-complete")})
        with open(settings) as f:
            text = f.read()
        with open(settings, "w") as f:
            f.write(re.sub("<Torrent>[^<]*</Torrent>", "<Torrent>%s</Torrent>" % swarm.torrent, text))
        run = x.spawn(program, "--settings", settings, "--save", os.path.join(work, "download-save"))
        window_of(x, run)
        wait_until(lambda: os.path.exists(os.path.join(work, "download-started")), 60, "the download's start")
        during = measure(seconds, run.process.pid, xev_pid)
        whole = not os.path.exists(os.path.join(work, "download-complete"))
        wait_until(lambda: os.path.exists(os.path.join(work, "download-complete")), 120, "the download's end")
        time.sleep(1)  # the last frames after the stage script (the bar's interpolation)
        rest = measure(seconds, run.process.pid, xev_pid)
        run.stop()
        return during, whole, rest
    finally:
        swarm.close()


def report(label, seconds, target, measured):
    ours, xev, woken = measured
    print("%s, %.0f s: window thread %.2f%% of a core (target <= %.1f%%: %s), %.0f wakeups/s; "
          "xev waiting on events %.2f%%" % (label, seconds, ours, target, "met" if ours <= target else "MISSED",
                                            woken, xev), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("PLAVETH_BIN_DIR", os.path.join(ROOT, "build", "bin")))
    parser.add_argument("--seconds", type=float, default=20)
    options = parser.parse_args()
    program = os.path.join(options.bin, "plaveth")
    if not os.access(program, os.X_OK):
        sys.exit("no plaveth in %s (--bin DIR)" % options.bin)
    with tempfile.TemporaryDirectory(prefix="plaveth-window-bench-") as work, XSession(wm=True) as x:
        xev = x.spawn("xev", "-geometry", "200x200+0+0")
        wait_until(lambda: any(x.title(win) == "Event Tester" for win in x._windows(x.root)), 20, "xev's window")
        during, whole, rest = downloading(x, program, work, options.seconds, xev.process.pid)
        report("downloading from a loopback seed at %d KB/s%s" % (SEED_BYTES_PER_SECOND // 1000,
                                                                   "" if whole else " (it ended meanwhile)"),
               options.seconds, DOWNLOAD_TARGET, during)
        report("at rest (the download complete, nothing moving)", options.seconds, REST_TARGET, rest)

if __name__ == "__main__":
    main()
