#!/usr/bin/python3
"""The save location asked in a box: a --settings run with PromptForOutput TRUE under Xvfb shows an
input box holding the suggested folder; the folder typed there (xdotool) and Return lay the download
out in it, and Cancel ends the run as the skin's Close does, with nothing left in either folder.

Usage: window_prompt.py PLAVETH (exit 77 when Xvfb or xdotool is missing)
"""
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Checks, make_multi_torrent, write_tree  # noqa: E402
from xsession import XSession, save_png, wait_until  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
BOX_WIDTH = 412  # the input box: its text field's width and the margins
EXIT_FOLDER, EXIT_INTERRUPTED = 4, 5
CAPTION_RGB = bytes((0x3C, 0x5A, 0x82))


def write_settings(work, torrent, suggested):
    """The sample skin's settings with a local torrent, a suggested folder and the prompt on."""
    for name in os.listdir(SAMPLES):
        if name.endswith((".bmp", ".jpg", ".ico")):
            shutil.copy(os.path.join(SAMPLES, name), work)
    with open(os.path.join(SAMPLES, "settings.xml")) as f:
        text = f.read()
    text = re.sub(r"<Torrent>.*?</Torrent>", "<Torrent>%s</Torrent>" % torrent, text)
    text = re.sub(r"<SuggestedOutputPath>.*?</SuggestedOutputPath>",
                  "<SuggestedOutputPath>%s</SuggestedOutputPath><PromptForOutput>TRUE</PromptForOutput>" % suggested,
                  text)
    path = os.path.join(work, "settings.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def caption_drawn(shot):
    width, _, rgb = shot
    at = (5 * width + 5) * 3
    return shot if rgb[at:at + 3] == CAPTION_RGB else None


def find_box(x):
    """Our viewable window of the input box's width."""
    def box():
        for win in x.root.query_tree().children:
            try:
                names = win.get_wm_class()
                if names and "Plaveth" in names and x.is_viewable(win) and win.get_geometry().width == BOX_WIDTH:
                    return win
            except Exception:  # destroyed while read
                continue
        return None
    return wait_until(box, 60, "the save location box")


def typed_location(checks, x, program, settings, work):
    chosen = os.path.join(work, "chosen folder") + "/"
    run = x.spawn(program, "--settings", settings, "--no-port-mapping")
    box = find_box(x)
    # Drawn once its caption bar has its colour.
    shot = wait_until(lambda: caption_drawn(x.screenshot(box)), 30, "the box drawn")
    width, height, rgb = shot
    picture = os.path.join(work, "box.png")
    save_png(picture, width, height, rgb)
    print("box screenshot: %s" % picture)
    checks.expect(width == BOX_WIDTH and height > 100, "the box shows (%dx%d)" % (width, height))
    x.xdotool("windowfocus", "--sync", box.id, "key", "--repeat", 200, "--delay", 2, "BackSpace")
    x.xdotool("type", "--delay", 5, chosen)
    x.xdotool("key", "Return")
    partial = os.path.join(chosen, "content", "one.bin.partial")
    try:
        wait_until(lambda: os.path.exists(partial), 30, partial)
        laid_out = True
    except RuntimeError:
        laid_out = False
    checks.expect(laid_out, "the typed folder holds the download's files", run.detail())
    checks.expect(not os.path.exists(os.path.join(work, "suggested")), "the suggested folder, unused, is gone")
    code, _ = run.stop()
    checks.expect(code == EXIT_INTERRUPTED, "the run ends on the stop signal", "exit %r, %s" % (code, run.detail()))


def cancelled(checks, x, program, settings, work):
    run = x.spawn(program, "--settings", settings, "--no-port-mapping")
    box = find_box(x)
    checks.expect(os.path.isdir(os.path.join(work, "suggested", "content")), "the suggested folder is made to show")
    x.key(box, "Escape")
    code = run.wait(30)
    # The skin's Close ends the run; the failure may be noted before or after the window closes.
    checks.expect(code == EXIT_FOLDER, "Cancel ends the run (exit 4)", "exit %r, %s" % (code, run.detail()))
    checks.expect(not os.path.exists(os.path.join(work, "suggested")), "the suggested folder is removed")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("Xvfb or xdotool missing")
        raise SystemExit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-prompt-") as work:
        data = os.path.join(work, "data")
        write_tree(os.path.join(data, "content"), {"one.bin": 70000, "sub/two.bin": 5000}, 7)
        torrent = make_multi_torrent(data, "content", 15, os.path.join(work, "content.torrent"))
        settings = write_settings(work, torrent, os.path.join(work, "suggested"))
        with XSession() as x:
            typed_location(checks, x, sys.argv[1], settings, work)
            cancelled(checks, x, sys.argv[1], settings, work)
    checks.finish()


if __name__ == "__main__":
    main()
