#!/usr/bin/python3
"""The window-test harness against plain python-xlib windows: the tray manager docks, places and
lets go of icons and its end is seen by clients; input, WM_STATE and window-manager requests under
openbox; shape rectangles and pixels read back as drawn; PNG files; thread CPU times; nothing left
running after a failing session.

Usage: xsession_check.py (exit 77 when Xvfb, openbox or xdotool is missing)
"""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Checks  # noqa: E402
from tray_manager import TrayManager  # noqa: E402
from xsession import (ICONIC_STATE, NORMAL_STATE, XSession, next_event, read_png, save_png,  # noqa: E402
                      thread_cpu, wait_until)
from Xlib import X, XK, Xatom  # noqa: E402
from Xlib.protocol import event as xevent  # noqa: E402


def make_window(x, parent, left, top, width, height, mask, override=False):
    screen = x.conn.screen()
    return parent.create_window(left, top, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                background_pixel=screen.white_pixel, event_mask=mask, override_redirect=override)


def is_event(kind, win):
    return lambda ev: ev.type == kind and getattr(ev, "window", None) == win


def dock_request(x, win):
    owner = x.window(x.conn.get_selection_owner(x.atom("_NET_SYSTEM_TRAY_S0")).id)
    message = xevent.ClientMessage(window=owner, client_type=x.atom("_NET_SYSTEM_TRAY_OPCODE"),
                                   data=(32, [X.CurrentTime, 0, win.id, 0, 0]))
    owner.send_event(message, event_mask=0)
    x.conn.sync()
    return owner


def icon_window(x, tip):
    win = make_window(x, x.root, 0, 0, 16, 16, X.ButtonPressMask | X.StructureNotifyMask)
    win.change_property(x.atom("_XEMBED_INFO"), x.atom("_XEMBED_INFO"), 32, [0, 1])
    win.change_property(Xatom.WM_NAME, Xatom.STRING, 8, tip.encode())
    return win


def click_until_pressed(x, win, root_x, root_y, attempts=3):
    """A click at the root point until the window sees its press (a loaded machine may map the
    tray's panel after the first click went to the root)."""
    for attempt in range(attempts):
        x.xdotool("mousemove", root_x, root_y, "click", 1)
        try:
            return next_event(x.conn, is_event(X.ButtonPress, win), timeout=5)
        except TimeoutError:
            if attempt == attempts - 1:
                raise


def tray_cases(checks, x):
    tray = TrayManager(x.display_name).start()
    try:
        win = icon_window(x, "Probe tip")
        owner = dock_request(x, win)
        owner.change_attributes(event_mask=X.StructureNotifyMask)
        reparent = next_event(x.conn, is_event(X.ReparentNotify, win))
        notify = next_event(x.conn, lambda ev: ev.type == X.ClientMessage and ev.client_type == x.atom("_XEMBED"))
        checks.expect(notify.data[1][1] == 0 and notify.data[1][3] == reparent.parent.id,
                      "tray: XEMBED_EMBEDDED_NOTIFY names the window the icon was reparented into",
                      "%r, parent 0x%x" % (notify.data[1], reparent.parent.id))
        icon = tray.wait_icon()
        x.wait_mapped(win)
        checks.expect(icon.window == win.id and icon.tip == "Probe tip", "tray: the docked icon and its tip",
                      repr(icon))
        checks.expect(x.geometry(win) == (icon.x, icon.y, icon.width, icon.height),
                      "tray: the icon's root geometry", "%r, window at %r" % (icon, x.geometry(win)))
        press = click_until_pressed(x, win, icon.x + icon.width // 2, icon.y + icon.height // 2)
        checks.expect(press.detail == 1, "tray: a click on the icon reaches its window")
        win.destroy()
        x.conn.sync()
        tray.wait_no_icon()
        checks.expect(tray.icons() == [], "tray: a destroyed icon is gone")

        second = icon_window(x, "Second")
        dock_request(x, second)
        tray.wait_icon()
        tray.stop()
        gone = next_event(x.conn, lambda ev: ev.type == X.DestroyNotify and ev.window == owner)
        checks.expect(gone.window == owner, "tray: its clients see the selection window destroyed")
        parent = second.query_tree().parent
        checks.expect(parent == x.root, "tray: stopping gives its icons back to the root", repr(parent))
    finally:
        tray.stop()


def tray_program_cases(checks, x):
    """tray_manager.py run as a program prints what happens to the icons."""
    run = x.spawn("/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray_manager.py"))
    wait_until(lambda: "tray 0x" in run.output()[0], 10, "the tray program")
    win = icon_window(x, "Program tip")
    dock_request(x, win)
    wait_until(lambda: "docked" in run.output()[0], 10, "the dock line")
    win.destroy()
    x.conn.sync()
    wait_until(lambda: "destroyed" in run.output()[0], 10, "the destroyed line")
    code, _ = run.stop(signal.SIGTERM)
    lines = run.output()[0].splitlines()
    checks.expect(code == 0 and lines[1:] == ["docked 0x%x Program tip" % win.id, "destroyed 0x%x" % win.id],
                  "tray program: one line per event, ends on SIGTERM", "exit %s, %r" % (code, lines))


def managed_cases(checks, x):
    win = make_window(x, x.root, 0, 0, 100, 80, X.ButtonPressMask | X.ButtonReleaseMask | X.KeyPressMask)
    win.set_wm_class("probe", "Probe")
    win.set_wm_name("Probe window")
    win.set_wm_protocols([x.atom("WM_DELETE_WINDOW")])
    win.map()
    x.conn.sync()
    found = x.find_window(wm_class="Probe", title="Probe window")
    checks.expect(found == win, "wm: find_window by class and title", repr(found))
    x.wait_mapped(win)
    checks.expect(x.wm_state(win) == NORMAL_STATE, "wm: a mapped window is in the normal state")

    x.press_at(win, 10, 12)
    press = next_event(x.conn, is_event(X.ButtonPress, win))
    x.release_at(win, 150, 12)
    release = next_event(x.conn, is_event(X.ButtonRelease, win))
    checks.expect((press.event_x, press.event_y, release.event_x, release.event_y) == (10, 12, 150, 12),
                  "wm: press inside, release outside, each where it was asked",
                  repr((press.event_x, press.event_y, release.event_x, release.event_y)))

    x.key(win, "space")
    key = next_event(x.conn, is_event(X.KeyPress, win))
    checks.expect(x.conn.keycode_to_keysym(key.detail, 0) == XK.XK_space, "wm: key reaches the window")

    x.send_close(win)
    close = next_event(x.conn, lambda ev: ev.type == X.ClientMessage and ev.window == win)
    checks.expect(close.client_type == x.atom("WM_PROTOCOLS") and close.data[1][0] == x.atom("WM_DELETE_WINDOW"),
                  "wm: send_close delivers WM_DELETE_WINDOW")

    x.iconify(win)
    try:
        wait_until(lambda: x.wm_state(win) == ICONIC_STATE and not x.is_viewable(win), 10, "iconic")
        iconic = True
    except TimeoutError:
        iconic = False
    checks.expect(iconic, "wm: iconify leaves the window iconic and unmapped", repr(x.wm_state(win)))


def pattern(width, height):
    return bytes(v for y in range(height) for x in range(width) for v in (x * 4 % 256, y * 5 % 256, (x ^ y) * 3 % 256))


def pixel_cases(checks, x, work):
    width, height = 64, 48
    win = make_window(x, x.root, 30, 40, width, height, X.ExposureMask, override=True)
    win.map()
    next_event(x.conn, is_event(X.Expose, win))
    rgb = pattern(width, height)
    bgrx = bytearray(width * height * 4)
    bgrx[0::4], bgrx[1::4], bgrx[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
    win.put_image(win.create_gc(), 0, 0, width, height, X.ZPixmap, 24, 0, bytes(bgrx))
    x.conn.sync()
    checks.expect(x.geometry(win) == (30, 40, width, height), "pixels: geometry", repr(x.geometry(win)))
    shot = x.screenshot(win)
    checks.expect(shot == (width, height, rgb), "pixels: the screenshot is the pattern drawn")

    shaped = make_window(x, x.root, 200, 100, 50, 40, 0, override=True)
    rects = [(0, 0, 50, 10), (5, 10, 20, 30), (30, 10, 20, 30)]
    shaped.shape_rectangles(0, 0, 0, 0, 0, rects)  # Set, Bounding, unsorted, no offset
    shaped.map()
    x.wait_mapped(shaped)
    checks.expect(sorted(x.shape_rects(shaped)) == sorted(rects), "pixels: shape rectangles read back",
                  repr(x.shape_rects(shaped)))

    png_cases(checks, shot, work)


def filter_picture(width, height):
    """Rows that lead libpng's adaptive choice to each of the five row filters: random, repeated
    (Up), the mean of the row above and the pixel to the left (Average), a ramp (Sub)."""
    rng, rows = random.Random(5), []
    for y in range(height):
        if y % 4 == 0:
            row = rng.randbytes(width * 3)
        elif y % 4 == 1:
            row = rows[-1]
        elif y % 4 == 2:
            row = bytes((rows[-1][i] + (rows[-1][i - 3] if i >= 3 else 0)) // 2 for i in range(width * 3))
        else:
            row = bytes(i * 7 % 256 for i in range(width * 3))
        rows.append(row)
    return b"".join(rows)


def png_layout(path):
    """(bit depth, colour type, row filters used) of an 8-bit-or-less non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    at, packed = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        packed += data[at + 8:at + 8 + length] if kind == b"IDAT" else b""
        at += 12 + length
    stride = 1 + (width * {0: 1, 2: 3, 6: 4}[colour] * depth + 7) // 8
    raw = zlib.decompress(packed)
    return depth, colour, {raw[row * stride] for row in range(height)}


def png_cases(checks, shot, work):
    """Our PNG file read back, and ImageMagick's with every row filter, with alpha, and of 1-bit grey."""
    width, height, rgb = shot
    path, bits, rows = (os.path.join(work, name) for name in ("shot.png", "bits.png", "rows.png"))
    save_png(path, *shot)
    checks.expect(read_png(path) == shot, "png: our own file reads back")
    grey = bytes(v for y in range(height) for x in range(width) for v in [255 * ((x // 3 + y // 2) % 2)] * 3)
    save_png(bits, width, height, grey)
    save_png(rows, width, height, filter_picture(width, height))
    cases = [("PNG24:filters.png", rows, [], (8, 2, {0, 1, 2, 3, 4}), filter_picture(width, height)),
             ("PNG32:rgba.png", path, ["-alpha", "on"], (8, 6, None), rgb),
             ("PNG:bilevel.png", bits, ["-type", "bilevel"], (1, 0, None), grey)]
    for target, source, options, layout, expected in cases:
        out = os.path.join(work, target.split(":")[1])
        subprocess.run(["convert", source, *options, target.split(":")[0] + ":" + out], check=True,
                       capture_output=True)
        depth, colour, filters = png_layout(out)
        found = (depth, colour, filters if layout[2] else None)
        got = read_png(out)
        checks.expect(found == layout and got == (width, height, expected), "png: ImageMagick's %s reads back" % target,
                      "layout %r, size %r" % (found, got[:2]))


def cpu_cases(checks):
    idle = threading.Event()
    sleeper = threading.Thread(target=idle.wait)
    sleeper.start()
    pid, me = os.getpid(), threading.get_native_id()
    start = thread_cpu(pid, me)
    deadline = time.monotonic() + 20
    while thread_cpu(pid, me) - start < 0.2 and time.monotonic() < deadline:
        sum(range(10000))
    busy = thread_cpu(pid, me) - start
    waiting = thread_cpu(pid, sleeper.native_id)
    idle.set()
    sleeper.join()
    checks.expect(busy >= 0.2 and thread_cpu(pid) >= thread_cpu(pid, me), "cpu: a busy thread's time counts",
                  "%.2f s" % busy)
    checks.expect(waiting < 0.05, "cpu: a waiting thread's time is its own", "%.2f s" % waiting)


def cleanup_cases(checks):
    started = []
    try:
        with XSession(wm=True) as x:
            started = list(x.processes)
            raise RuntimeError("a failing test")
    except RuntimeError:
        pass
    checks.expect(len(started) == 2 and all(p.poll() is not None for p in started),
                  "session: Xvfb and openbox end with a failing block", repr(started))


def main():
    if not all(shutil.which(p) for p in ("Xvfb", "openbox", "xdotool")):
        print("Xvfb, openbox or xdotool missing")
        return 77
    checks = Checks()
    with tempfile.TemporaryDirectory() as work:
        with XSession(wm=True) as x:
            tray_cases(checks, x)
            tray_program_cases(checks, x)
            managed_cases(checks, x)
        with XSession(wm=False) as x:
            pixel_cases(checks, x, work)
    cpu_cases(checks)
    cleanup_cases(checks)
    checks.finish()


if __name__ == "__main__":
    sys.exit(main())
