#!/usr/bin/python3
"""The demo's window on a machine without a display: the packed sample runs under a private Xvfb
(with openbox) and downloads; the window is photographed at about half way and at completion.

Usage: demo_window.py PACKED PREVIEW OUT_DIR [OPTIONS OF THE PACKED RUN...]
PREVIEW is plaveth-preview: it draws the Main dialog with an empty and a full bar, against which the
screenshots' bar is read. Prints the paths of the two PNG files; exits with the packed run's code.
"""
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop"))
from interop_util import run_program  # noqa: E402
from xsession import XSession, read_png, save_png, wait_until  # noqa: E402

BAR_ROWS = range(128, 146)  # the sample skin's progress bar, inside its Main dialog


def bar_reader(preview, packed, folder):
    """A function of a screenshot's RGB bytes giving how full its bar is, from 0 to 1."""
    frames = []
    for percent in (0, 100):
        path = os.path.join(folder, "bar-%d.png" % percent)
        code, out, err = run_program(preview, packed, "--value", "Download.Percent=%d" % percent, "-o", path)
        if code != 0:
            sys.exit("plaveth-preview failed: %s %s" % (out, err))
        frames.append(read_png(path))
    (width, _, empty), (_, _, full) = frames
    columns = [x for x in range(width) if any(empty[(y * width + x) * 3] != full[(y * width + x) * 3]
                                              for y in BAR_ROWS)]

    def fill(rgb):
        def nearer_full(x):
            far_empty = far_full = 0
            for y in BAR_ROWS:
                at = (y * width + x) * 3
                for c in range(3):
                    far_empty += abs(rgb[at + c] - empty[at + c])
                    far_full += abs(rgb[at + c] - full[at + c])
            return far_full < far_empty
        return sum(map(nearer_full, columns)) / len(columns)
    return fill


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    packed, preview, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    fill = bar_reader(preview, packed, out)
    with XSession(wm=True) as x:
        run = x.spawn(packed, *sys.argv[4:])
        win = x.find_window(wm_class="plaveth", timeout=30)
        x.wait_mapped(win, timeout=30)

        def shot():
            return x.screenshot(win)

        def at_least(part):
            taken = shot()
            return taken if fill(taken[2]) >= part else None
        half = wait_until(lambda: at_least(0.45), 300, "the bar at half way")
        save_png(os.path.join(out, "window-half.png"), *half)
        print("Screenshot at %.0f%%: %s" % (100 * fill(half[2]), os.path.join(out, "window-half.png")), flush=True)

        # Complete: the bar full and the frame the same for a second (the skin stops its animation then).
        last = {"at": 0.0, "shot": None}

        def still():
            taken, now = shot(), time.monotonic()
            if fill(taken[2]) < 1 or taken != last["shot"]:
                last.update(at=now, shot=taken)
                return None
            return taken if now - last["at"] >= 1 else None
        done = wait_until(still, 300, "the download's end")
        save_png(os.path.join(out, "window-complete.png"), *done)
        print("Screenshot at completion: %s" % os.path.join(out, "window-complete.png"), flush=True)
        x.send_close(win)  # the close box: Close (the sample does not prompt)
        code = run.wait(60)
        if code != 0:
            print("the packed run ended with %s: %s" % (code, run.detail()), file=sys.stderr)
        sys.exit(1 if code is None else code)


if __name__ == "__main__":
    main()
