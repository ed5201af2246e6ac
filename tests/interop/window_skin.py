#!/usr/bin/python3
"""plaveth's skin window under a private Xvfb with openbox: its shape and its pixels against
plaveth-preview of the same dialog, the mouse on its buttons (a click, a press released outside, a
checkbox twice, a drag by the dialog), the window manager's close box (with and without the exit
question, and minimising instead), and the overwrite question of a download asked in a box.

The skin is the sample's Main dialog with a checkbox added; its scripts append a word to a file.

Usage: window_skin.py PLAVETH PLAVETH-PREVIEW SAMPLES-DIR
Exit 77 (a skip) when Xvfb is missing.
"""
import os
import shutil
import struct
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import NAME, Swarm  # noqa: E402
from interop_util import Checks, run_program, same_tree  # noqa: E402

if not shutil.which("Xvfb"):
    print("Xvfb is missing")
    sys.exit(77)

from xsession import ICONIC_STATE, XSession, read_png, wait_until  # noqa: E402

UNIQUE_NAME = "Plaveth Window Test"  # the questions' caption: their boxes are found by it
TITLE = "Skin Under Test"
EXIT_DONE, EXIT_FOLDER, EXIT_INTERRUPTED = 0, 4, 5
WAIT = 30  # seconds for anything the program does on its own time
# The question box: its buttons right-aligned along the bottom, in the order Yes, No.
BOX_MARGIN, BOX_BUTTON_WIDTH, BOX_BUTTON_HEIGHT, BOX_BUTTON_GAP = 16, 84, 26, 8
BOX_BUTTON_FACES = {(0xE4, 0xE4, 0xE4), (0xF7, 0xED, 0xE3)}  # plain, under the pointer
CHECK_AT = (133, 250)  # the added checkbox, between About and OK
RECORDER = "#!/bin/sh\necho \"$1\" >> '%s'\n"


def holds(condition, timeout):
    """Whether the condition comes true within the time-out (the check that follows says what)."""
    try:
        wait_until(condition, timeout, "")
        return True
    except TimeoutError:
        return False


def bmp_size(path):
    with open(path, "rb") as f:
        header = f.read(26)
    width, height = struct.unpack("<ii", header[18:26])
    return width, abs(height)


class Skin:
    """A folder with the sample's pictures and a settings.xml made from the sample's: our unique
    name and title, a checkbox, scripts that record what ran, and the User settings asked for."""

    def __init__(self, samples, work, label, user):
        self.folder = os.path.join(work, label)
        shutil.copytree(samples, self.folder, ignore=shutil.ignore_patterns("*.xml", "*.png", "*.sh"))
        self.record = os.path.join(self.folder, "record.txt")
        recorder = os.path.join(self.folder, "record.sh")
        with open(recorder, "w") as f:
            f.write(RECORDER % self.record)
        os.chmod(recorder, 0o755)
        root = ElementTree.parse(os.path.join(samples, "settings.xml")).getroot()
        root.find("Option/UniqueName").text = UNIQUE_NAME
        main = root.find("Dialog[@Name='Main']")
        main.find("General/Title").text = TITLE
        main.find("Control").append(ElementTree.fromstring(
            '<Button ID="Check"><Type>Checkbox</Type><Position X="%d" Y="%d"/>'
            '<Image Mode="Normal">about-normal.bmp</Image><Image Mode="Normal" Alpha="yes">button-mask.bmp</Image>'
            '<Image Mode="Checked">ok-pressed.bmp</Image><Image Mode="Checked" Alpha="yes">button-mask.bmp</Image>'
            '</Button>' % CHECK_AT))
        record = '<Execute Parameters="%%s">%s</Execute>' % recorder
        recorded = {"MainOK": record % "ok", "MainShutdown": record % "shutdown",
                    "MainCheckComplete": record % "downloading", "MainDownloadComplete": record % "complete",
                    "MainCheck": record % "check" + '<IsChecked ID="Check" SuccessScript="CheckOn" FailureScript="CheckOff"/>',
                    "MainCheckOn": record % "on", "MainCheckOff": record % "off"}
        script = root.find("Script")
        for name, steps in recorded.items():
            old = script.find(name)
            if old is not None:
                script.remove(old)
            script.append(ElementTree.fromstring("<%s>%s</%s>" % (name, steps, name)))
        settings = root.find("User")
        for child in list(settings):
            settings.remove(child)
        for name, value in user.items():
            ElementTree.SubElement(settings, name).text = value
        self.settings = os.path.join(self.folder, "settings.xml")
        ElementTree.ElementTree(root).write(self.settings, encoding="utf-8", xml_declaration=True)
        self.main = main

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().split()

    def changing_boxes(self):
        """(x, y, width, height) of the controls whose look follows values or time: text, the
        animation and the progress bar."""
        boxes = []
        for control in self.main.find("Control"):
            if control.tag not in ("Static", "Animation", "Progress"):
                continue
            position = control.find("Position")
            size = control.find("Size")
            if size is not None:
                width, height = int(size.get("Width")), int(size.get("Height"))
            else:
                width, height = bmp_size(os.path.join(self.folder, control.find("Image").text))
            boxes.append((int(position.get("X")), int(position.get("Y")), width, height))
        return boxes


class Run:
    """plaveth with a skin's settings, its window found and shown."""

    def __init__(self, x, program, skin, *args):
        self.x = x
        self.process = x.spawn(program, "--settings", skin.settings, "--no-port-mapping", *args, cwd=skin.folder)
        self.window = x.find_window(wm_class="plaveth", title=TITLE, timeout=WAIT)
        x.wait_mapped(self.window, WAIT)

    def running(self):
        return self.process.process.poll() is None

    def gone(self):
        """Waits for the window to leave the server, so that the next run's is the one found."""
        def destroyed():
            try:
                self.window.get_attributes()
                return False
            except Exception:  # BadWindow
                return True
        wait_until(destroyed, WAIT, "the window of an ended run destroyed")

    def ended(self):
        code = self.process.wait(WAIT)
        self.gone()
        return code

    def box(self):
        """The question box on screen (its title is the unique name)."""
        box = self.x.find_window(wm_class="plaveth", title=UNIQUE_NAME, timeout=WAIT)
        self.x.wait_mapped(box, WAIT)
        return box

    def answer(self, box, label):
        """Clicks Yes or No in the box, once the box shows its buttons."""
        _, _, width, height = self.x.geometry(box)
        right = width - BOX_MARGIN - (0 if label == "No" else BOX_BUTTON_WIDTH + BOX_BUTTON_GAP)
        at = (right - BOX_BUTTON_WIDTH + 8, height - BOX_MARGIN - BOX_BUTTON_HEIGHT // 2)  # beside the label

        def face():
            w, _, rgb = self.x.screenshot(box)
            offset = (at[1] * w + at[0]) * 3
            return tuple(rgb[offset:offset + 3]) in BOX_BUTTON_FACES
        wait_until(face, WAIT, "the box's %s button drawn" % label)
        self.x.click(box, *at)

    def kill(self):
        if self.running():
            self.process.stop()
            self.gone()


def runs_of(rows):
    """{row: [(start, end)] of the covered pixels, left to right}, from {row: set of x}."""
    found = {}
    for row, xs in rows.items():
        runs = []
        for x in sorted(xs):
            if runs and runs[-1][1] == x:
                runs[-1][1] = x + 1
            else:
                runs.append([x, x + 1])
        found[row] = [tuple(run) for run in runs]
    return found


def server_runs(rectangles):
    rows = {}
    for left, top, width, height in rectangles:
        for row in range(top, top + height):
            rows.setdefault(row, set()).update(range(left, left + width))
    return runs_of(rows)


def mask_runs(width, height, rgb):
    rows = {}
    for row in range(height):
        xs = {x for x in range(width) if rgb[(row * width + x) * 3]}
        if xs:
            rows[row] = xs
    return runs_of(rows)


def differing(width, height, found, expected, inside, boxes):
    """The pixels inside the shape (the white of the mask) and outside the boxes that differ."""
    left_out = set()
    for bx, by, bw, bh in boxes:
        left_out.update((x, y) for x in range(bx, bx + bw) for y in range(by, by + bh))
    differ = []
    for y in range(height):
        for x in range(width):
            at = (y * width + x) * 3
            if inside[at] and (x, y) not in left_out and found[at:at + 3] != expected[at:at + 3]:
                differ.append((x, y))
    return differ


def shape_and_pixels(checks, x, program, preview, skin, work):
    """The window's shape and pixels equal the preview's of the same dialog, active, at rest."""
    run = Run(x, program, skin)
    try:
        out, shape = os.path.join(work, "preview.png"), os.path.join(work, "preview-shape.png")
        rc, stdout, stderr = run_program(preview, skin.settings, "-o", out, "--shape", shape)
        checks.expect(rc == 0, "plaveth-preview composed the dialog", "exit %d %r %r" % (rc, stdout, stderr))
        width, height, mask = read_png(shape)
        expected = mask_runs(width, height, mask)
        found = server_runs(x.shape_rects(run.window))
        checks.expect(found == expected and len(expected) == height,
                      "the window's shape read back from the server is the preview's, row by row (%d rows)" % height,
                      "rows differing: %s" % sorted(r for r in set(found) | set(expected)
                                                    if found.get(r) != expected.get(r))[:10])
        _, _, pw, ph = x.geometry(run.window)
        _, _, picture = read_png(out)
        x.xdotool("mousemove", 0, 0)  # the pointer over no button
        x.xdotool("windowactivate", "--sync", run.window.id)
        boxes = skin.changing_boxes()
        shown = {}

        def same():
            shown["shot"] = x.screenshot(run.window)[2]
            return not differing(width, height, shown["shot"], picture, mask, boxes)
        equal = holds(same, WAIT)
        differ = differing(width, height, shown["shot"], picture, mask, boxes)
        checks.expect((pw, ph) == (width, height) and equal,
                      "the active window shows the preview's pixels outside text, animation and bar",
                      "size %dx%d vs %dx%d, %d pixels differ, first %s" % (pw, ph, width, height, len(differ), differ[:5]))
    finally:
        run.kill()


def mouse(checks, x, program, skin):
    """OK runs MainOK; a press on OK released outside runs nothing; the checkbox clicked twice ends
    unchecked after running its script twice; a drag by the dialog moves the window."""
    run = Run(x, program, skin)
    try:
        ok_x, ok_y = 244 + 52, 250 + 16
        run.x.press_at(run.window, ok_x, ok_y)
        run.x.release_at(run.window, -40, ok_y)
        check_x, check_y = CHECK_AT[0] + 52, CHECK_AT[1] + 16
        # Recorded before the clicks that follow: a stray "ok" from the press above shows up here.
        x.click(run.window, check_x, check_y)
        wait_until(lambda: len(skin.recorded()) >= 2, WAIT, "the checkbox's first script")
        x.click(run.window, check_x, check_y)
        wait_until(lambda: len(skin.recorded()) >= 4, WAIT, "the checkbox's second script")
        checks.expect(skin.recorded() == ["check", "on", "check", "off"],
                      "a press on OK released outside runs nothing; the checkbox clicked twice ran its script "
                      "twice, checked then unchecked", "recorded %s" % skin.recorded())
        x.click(run.window, ok_x, ok_y)
        wait_until(lambda: len(skin.recorded()) >= 5, WAIT, "MainOK")
        checks.expect(skin.recorded()[4:] == ["ok"] and run.running(), "clicking OK runs MainOK",
                      "recorded %s, running %s" % (skin.recorded(), run.running()))
        before = x.geometry(run.window)
        x.xdotool("mousemove", before[0] + 200, before[1] + 60, "mousedown", 1)
        for step in range(1, 5):
            x.xdotool("mousemove", before[0] + 200 - 15 * step, before[1] + 60 + 10 * step)
        x.xdotool("mouseup", 1)
        moved = (before[0] - 60, before[1] + 40) + before[2:]
        holds(lambda: x.geometry(run.window) == moved, WAIT)
        after = x.geometry(run.window)
        checks.expect(after == moved, "dragging by the dialog (MoveAll) moves the window with the pointer",
                      "before %s, after %s, expected %s" % (before, after, moved))
    finally:
        run.kill()


def close_box(checks, x, program, samples, work, torrent):
    """The close box during a download that cannot finish (no peers): Close without a question; the
    exit question answered No, then Yes; minimising instead (MinimizeOnClose)."""
    unfinished = {"Torrent": torrent, "AllowLocalIP": "TRUE"}

    def started(label, user):
        skin = Skin(samples, work, label, user)
        run = Run(x, program, skin, "--save", os.path.join(work, label, "save"))
        wait_until(lambda: skin.recorded() == ["downloading"] or not run.running(), WAIT, "the download started")
        return skin, run

    skin, run = started("close", unfinished)
    try:
        x.send_close(run.window)
        code = run.ended()
        checks.expect(code == EXIT_INTERRUPTED and skin.recorded() == ["downloading", "shutdown"],
                      "the close box during a download ends the program in order (Shutdown ran, exit 5)",
                      "exit %s, recorded %s, %s" % (code, skin.recorded(), run.process.detail()))
    finally:
        run.kill()

    skin, run = started("prompt", dict(unfinished, PromptOnExit="1"))
    try:
        x.send_close(run.window)
        box = run.box()
        run.answer(box, "No")
        wait_until(lambda: not box_shown(x, box), WAIT, "the box gone")
        checks.expect(run.running() and x.is_viewable(run.window) and skin.recorded() == ["downloading"],
                      "with PromptOnExit the close box asks; No keeps the window",
                      "running %s, recorded %s, %s" % (run.running(), skin.recorded(), run.process.detail()))
        x.send_close(run.window)
        run.answer(run.box(), "Yes")
        code = run.ended()
        checks.expect(code == EXIT_INTERRUPTED and skin.recorded() == ["downloading", "shutdown"],
                      "asked again, Yes ends the program in order (exit 5)",
                      "exit %s, recorded %s, %s" % (code, skin.recorded(), run.process.detail()))
    finally:
        run.kill()

    skin, run = started("minimise", dict(unfinished, MinimizeOnClose="1"))
    try:
        x.send_close(run.window)
        holds(lambda: x.wm_state(run.window) == ICONIC_STATE, WAIT)
        checks.expect(x.wm_state(run.window) == ICONIC_STATE and run.running() and skin.recorded() == ["downloading"],
                      "with MinimizeOnClose the close box minimises the window and the program goes on",
                      "WM_STATE %s, running %s, %s" % (x.wm_state(run.window), run.running(), run.process.detail()))
    finally:
        run.kill()


def box_shown(x, box):
    try:
        return x.is_viewable(box)
    except Exception:  # destroyed
        return False


def overwrite(checks, x, program, samples, work, swarm):
    """A file of another size where the download goes: the box asks; No keeps it, asks for another
    folder, and cancelling that fails the run (exit 4); Yes overwrites it and the download completes
    from the swarm."""
    swarm.start_tracker()
    swarm.lt_seed()
    skin = Skin(samples, work, "overwrite", {"Torrent": swarm.torrent, "AllowLocalIP": "TRUE"})
    save = os.path.join(work, "save")
    victim = os.path.join(save, NAME, "readme.txt")
    os.makedirs(os.path.dirname(victim))
    with open(victim, "w") as f:
        f.write("a file of the user's")
    run = Run(x, program, skin, "--save", save)
    try:
        question = run.box()
        run.answer(question, "No")
        # Refused, the folder is asked for again; cancelled, the run ends (the skin's Close script).
        wait_until(lambda: not box_shown(x, question), WAIT, "the question box gone")
        x.key(run.box(), "Escape")
        code = run.ended()
        with open(victim) as f:
            kept = f.read() == "a file of the user's"
        said = "the choice of the save location was cancelled" in run.process.output()[1]
        checks.expect(code == EXIT_FOLDER and kept and said,
                      "answered No and the folder box cancelled, the file stays, the window closes and the run fails (exit 4) saying why",
                      "exit %s, kept %s, %s" % (code, kept, run.process.detail()))
    finally:
        run.kill()
    run = Run(x, program, skin, "--save", save)
    try:
        run.answer(run.box(), "Yes")
        holds(lambda: "complete" in skin.recorded(), 120)
        problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
        x.send_close(run.window)
        code = run.ended()
        checks.expect(code == EXIT_DONE and not problems,
                      "answered Yes, the file is overwritten and the download completes (exit 0)",
                      "exit %s, %s, %s" % (code, problems[:5], run.process.detail()))
    finally:
        run.kill()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, preview, samples = (os.path.abspath(a) for a in sys.argv[1:])
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-window-") as work, XSession(wm=True) as x:
        # A torrent that cannot load: the values stay fixed.
        fixed = {"Torrent": os.path.join(work, "missing.torrent")}
        shape_and_pixels(checks, x, program, preview, Skin(samples, work, "shape", fixed), work)
        mouse(checks, x, program, Skin(samples, work, "mouse", fixed))
        os.makedirs(os.path.join(work, "swarm"))
        swarm = Swarm(os.path.join(work, "swarm"))
        try:
            close_box(checks, x, program, samples, work, swarm.torrent)  # no peers yet
            overwrite(checks, x, program, samples, work, swarm)
        finally:
            swarm.close()
    checks.finish()


if __name__ == "__main__":
    main()
