#!/usr/bin/python3
"""The plaveth-preview command line: the sample skin composed against a golden picture (its static
text boxes left out), keyword values, hovering, the window shape, a packed program as the source,
a skin with planted mistakes, and bad options.

Usage: preview_cli.py PLAVETH_PREVIEW SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import problems_exit  # noqa: E402

GOLDEN_TIME = "8"  # seconds into the demonstration: downloading, the bar about half full


def run(program, *args, cwd=None):
    done = subprocess.run([program] + list(args), capture_output=True, cwd=cwd, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def pixels(path, channels="rgb"):
    """(width, height, bytes): the picture as ImageMagick reads it, top row first."""
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, check=True).stdout.split()
    raw = subprocess.run(["convert", path, "-depth", "8", channels + ":-"], capture_output=True, check=True).stdout
    return int(size[0]), int(size[1]), raw


def text_boxes(settings, dialog):
    """(x, y, width, height) of each static of the dialog: text drawn by the font may differ a little
    from one FreeType to another, so these are left out of the comparison with the golden picture."""
    boxes = []
    for element in ElementTree.parse(settings).getroot().iter("Dialog"):
        if element.get("Name") != dialog:
            continue
        for static in element.iter("Static"):
            position, size = static.find("Position"), static.find("Size")
            boxes.append((int(position.get("X")), int(position.get("Y")), int(size.get("Width")), int(size.get("Height"))))
    return boxes


def blank(width, raw, boxes):
    data = bytearray(raw)
    for x, y, w, h in boxes:
        for row in range(y, y + h):
            start = (row * width + x) * 3
            data[start:start + w * 3] = bytes(w * 3)
    return bytes(data)


def region(width, raw, x, y, w, h):
    return b"".join(raw[((y + row) * width + x) * 3:((y + row) * width + x + w) * 3] for row in range(h))


def shape_runs(mask):
    """The runs of non-black pixels of each row of a mask picture, and the picture as black/white."""
    width, height, raw = pixels(mask, "gray")
    runs = 0
    for row in range(height):
        line = raw[row * width:(row + 1) * width]
        runs += len(re.findall(rb"[^\x00]+", line))
    return runs, bytes(255 if b else 0 for b in raw)


def sample_cases(program, samples, golden, work):
    problems = []
    settings = os.path.join(samples, "settings.xml")
    out, shape = os.path.join(work, "main.png"), os.path.join(work, "shape.png")
    rc, stdout, stderr = run(program, settings, "--time", GOLDEN_TIME, "-o", out, "--shape", shape)
    runs, mask = shape_runs(os.path.join(samples, "main-mask.bmp"))
    if rc != 0 or stdout != "dialog Main: 480x300, %d shape rectangles\n" % runs:
        return ["sample: exit %d, stdout %r, stderr %r" % (rc, stdout, stderr[-400:])]
    width, height, composed = pixels(out)
    if (width, height) != (480, 300):
        problems.append("sample: picture of %dx%d" % (width, height))
    if pixels(shape, "gray")[2] != mask:
        problems.append("sample: the shape picture is not the mask's non-black pixels")
    boxes = text_boxes(settings, "Main")
    if blank(width, composed, boxes) != blank(width, pixels(golden)[2], boxes):
        problems.append("sample: differs from %s outside the text boxes (see %s)" % (golden, out))
    # The bar at 100 and 0 per cent: its middle row shows the Full, then the Empty picture (the
    # picture is 412 x 22 at 34, 126; at 0 the soft front of the fill covers its first columns).
    _, _, full = pixels(os.path.join(samples, "bar-full.bmp"))
    _, _, empty = pixels(os.path.join(samples, "bar-empty.bmp"))
    for percent, want in (("100", full), ("0", empty)):
        value = os.path.join(work, "value%s.png" % percent)
        rc, stdout, stderr = run(program, settings, "--value", "Download.Percent=" + percent, "-o", value)
        row = region(480, pixels(value)[2], 34 + 60, 137, 340, 1) if rc == 0 else b""
        if row != region(412, want, 60, 11, 340, 1):
            problems.append("--value Download.Percent=%s: exit %d, the bar's middle row is not the picture" % (percent, rc))
    # Hovering OK (104 x 32 at 244, 250) shows its Hover picture in the middle of the button.
    hover = os.path.join(work, "hover.png")
    rc, stdout, stderr = run(program, settings, "--hover", "OK", "-o", hover)
    _, _, picture = pixels(os.path.join(samples, "ok-hover.bmp"))
    if rc != 0 or region(480, pixels(hover)[2], 254, 256, 84, 20) != region(104, picture, 10, 6, 84, 20):
        problems.append("--hover OK: exit %d, the button does not show its Hover picture (%r)" % (rc, stderr[-300:]))
    rc, stdout, stderr = run(program, settings, "--dialog", "About", "-o", os.path.join(work, "about.png"))
    if rc != 0 or not stdout.startswith("dialog About: 320x200, "):
        problems.append("--dialog About: exit %d, stdout %r, stderr %r" % (rc, stdout, stderr[-300:]))
    return problems


def packed_cases(program, samples, work):
    """The same skin packed into a plaveth gives the same picture."""
    pack = os.path.join(os.path.dirname(os.path.abspath(program)), "plaveth-pack")
    members = sorted(name for name in os.listdir(samples) if name.endswith((".bmp", ".jpg", ".ico")))
    packed = os.path.join(work, "packed")
    args = ["--settings", os.path.join(samples, "settings.xml")]
    for name in members:
        args += ["--add", os.path.join(samples, name)]
    rc, _, stderr = run(pack, *args, "-o", packed)
    if rc != 0:
        return ["plaveth-pack of the sample: exit %d, %r" % (rc, stderr[-300:])]
    loose, inside = os.path.join(work, "loose.png"), os.path.join(work, "inside.png")
    rc1, out1, _ = run(program, os.path.join(samples, "settings.xml"), "--time", "3", "-o", loose)
    rc2, out2, err2 = run(program, packed, "--time", "3", "-o", inside)
    if rc1 != 0 or rc2 != 0 or out1 != out2 or pixels(loose)[2] != pixels(inside)[2]:
        return ["packed source: exits %d/%d, %r/%r, %r" % (rc1, rc2, out1, out2, err2[-300:])]
    return []


def mistake_cases(program, samples, work):
    """Three planted mistakes: three lines, exit 3, no picture."""
    skin = os.path.join(work, "broken")
    shutil.copytree(samples, skin)
    path = os.path.join(skin, "settings.xml")
    with open(path) as f:
        text = f.read()
    plants = [("ok-hover.bmp</Image>", "ok-over.bmp</Image>"),  # a missing member
              ('<Static ID="Speed">', "<Static>"),  # a control without an ID
              ("<MainCancel>", "<MainAbort>")]  # a button without its script
    for old, new in plants:
        text = text.replace(old, new, 1)
    text = text.replace("</MainCancel>", "</MainAbort>", 1)
    with open(path, "w") as f:
        f.write(text)
    out = os.path.join(work, "broken.png")
    rc, stdout, stderr = run(program, path, "-o", out)
    lines = stdout.splitlines()
    wanted = ["ok-over.bmp", "Static", "Cancel"]
    if rc != 3 or len(lines) != 3 or os.path.exists(out) or \
            any(not any(word in line for line in lines) for word in wanted):
        return ["three mistakes: exit %d, stdout %r, stderr %r, picture %s" %
                (rc, stdout, stderr[-300:], os.path.exists(out))]
    return []


def option_cases(program, samples, work):
    problems = []
    settings = os.path.join(samples, "settings.xml")
    out = os.path.join(work, "x.png")
    cases = [
        ([settings], "SOURCE and -o are needed"),
        (["-o", out], "SOURCE and -o are needed"),
        ([settings, "-o", out, "--colour"], "unknown option '--colour'"),
        ([settings, settings, "-o", out], "unexpected argument"),
        ([settings, "-o", out, "-o", out], "repeated option '-o'"),
        ([settings, "-o", out, "--time"], "missing value after '--time'"),
        ([settings, "-o", out, "--time", "-1"], "not a number of seconds"),
        ([settings, "-o", out, "--time", "1e3"], "not a number of seconds"),
        ([settings, "-o", out, "--time", "3601"], "not a number of seconds"),
        ([settings, "-o", out, "--value", "Download=5"], "not CLASS.KEYWORD=TEXT"),
        ([settings, "-o", out, "--value", "Download.Percent"], "not CLASS.KEYWORD=TEXT"),
        ([settings, "-o", out, "--value", ".Percent=5"], "not CLASS.KEYWORD=TEXT"),
        ([settings, "-o", out, "--hover", "OK", "--press", "OK"], "only one of --hover and --press"),
        ([settings, "-o", out, "--hover", "OK", "--inactive"], "an inactive window takes no input"),
    ]
    for args, want in cases:
        rc, stdout, stderr = run(program, *args, cwd=work)
        if rc != 2 or want not in stderr or "usage: plaveth-preview" not in stderr or stdout or os.path.exists(out):
            problems.append("%r: exit %d, stdout %r, stderr %r" % (args, rc, stdout[:200], stderr[:300]))
    rc, stdout, _ = run(program, "--help")
    if rc != 0 or "usage: plaveth-preview" not in stdout:
        problems.append("--help: exit %d, stdout %r" % (rc, stdout[:200]))
    # Well-formed but unusable: exit 1 with a line, no picture.
    for args, want in (([settings, "--dialog", "Nowhere", "-o", out], "Nowhere"),
                       ([settings, "--hover", "Nothing", "-o", out], "Nothing"),
                       ([os.path.join(work, "absent.xml"), "-o", out], "absent.xml")):
        rc, stdout, stderr = run(program, *args, cwd=work)
        if rc != 1 or want not in stderr or os.path.exists(out):
            problems.append("%r: exit %d, stderr %r" % (args, rc, stderr[-300:]))
    return problems


def main():
    program, source = sys.argv[1], sys.argv[2]
    samples = os.path.join(source, "samples")
    golden = os.path.join(source, "tests", "interop", "golden", "preview-main.png")
    with tempfile.TemporaryDirectory(prefix="plaveth-preview-") as work:
        problems = option_cases(program, samples, work)
        problems += sample_cases(program, samples, golden, work)
        problems += packed_cases(program, samples, work)
        problems += mistake_cases(program, samples, work)
    return problems_exit(problems)


if __name__ == "__main__":
    sys.exit(main())
