#!/usr/bin/python3
"""The X11 display backend through desktop-check, under a virtual X server this script starts:
shape and pixels read back from the server, the hints window managers read, mouse, keys, close,
minimise and restore, dragging (the backend's own move without a window manager, the window
manager's with openbox), on-top, and the system tray protocol against a small tray of our own.

Usage: desktop_x11.py DESKTOP-CHECK
"""
import os
import queue
import select
import shutil
import subprocess
import sys
import threading
import time

from Xlib import X, Xatom, display as xdisplay
from Xlib.ext import shape
from Xlib.protocol import event as xevent

WIDTH, HEIGHT = 96, 64
KEY_TAB, KEY_ESCAPE, KEY_SPACE, ARROW_LEFT = 9, 27, 32, 0x125
WAIT = 15


def start_xvfb():
    """A private Xvfb (its own display number, from -displayfd): the process and the display name."""
    reader, writer = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "640x480x24",
                               "-nolisten", "tcp"], pass_fds=(writer,), stderr=subprocess.DEVNULL)
    os.close(writer)
    number = b""
    while not number.endswith(b"\n"):
        if not select.select([reader], [], [], WAIT)[0]:
            server.kill()
            raise SystemExit("Xvfb did not report its display")
        chunk = os.read(reader, 16)
        if not chunk:
            raise SystemExit("Xvfb ended at start")
        number += chunk
    os.close(reader)
    return server, ":" + number.decode().strip()


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for(condition, what):
    """Waits for a condition the server reaches on its own time (a window manager's work)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Check:
    """desktop-check running on the display: its output lines and its commands."""

    def __init__(self, program, display_name):
        env = dict(os.environ, DISPLAY=display_name)
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.shape = []
        line = self.expect(lambda l: l == "ready")
        self.shape = [tuple(int(v) for v in l.split()[1:]) for l in self.seen if l.startswith("shape ")]

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, matches, what=None):
        """The first line from now on that matches; the lines before it are in self.seen."""
        self.seen = []
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no line for %s; saw %r" % (what or matches, self.seen))
            if matches(line):
                return line
            self.seen.append(line)

    def line(self, prefix):
        return self.expect(lambda l: l.startswith(prefix), prefix)

    def command(self, text):
        """Sends a command and waits for its answer; the lines before it."""
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        self.expect(lambda l: l == "done " + text.split()[0], text)
        return self.seen

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=WAIT)
        assert code == 0, "desktop-check ended with %d" % code


def find_window(d):
    """desktop-check's window: the one of class plaveth / DesktopCheck, at any depth."""
    pending = [d.screen().root]
    while pending:
        window = pending.pop()
        if window.get_wm_class() == ("plaveth", "DesktopCheck"):
            return window
        pending.extend(window.query_tree().children)
    raise AssertionError("desktop-check's window is not there")


def pixels_of(rectangles):
    covered = set()
    for left, top, width, height in rectangles:
        covered.update((x, y) for x in range(left, left + width) for y in range(top, top + height))
    return covered


def expected_pixel(x, y):
    return (5 * x) & 255, (7 * y) & 255, (x * y) & 255  # blue, green, red


def test_icon():
    """desktop-check's icons: 16 and 32 pixels, quarters of colour around a transparent centre."""
    values = []
    for side in (16, 32):
        values += [side, side]
        for y in range(side):
            for x in range(side):
                centre = side // 4 <= x < side * 3 // 4 and side // 4 <= y < side * 3 // 4
                colour = (0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF)[(y >= side // 2) * 2 + (x >= side // 2)]
                values.append(0 if centre else colour)
    return values


def position(d, window):
    at = d.screen().root.translate_coords(window, 0, 0)
    return at.x, at.y


def xdotool(display_name, *args):
    subprocess.run(["xdotool", *map(str, args)], check=True, env=dict(os.environ, DISPLAY=display_name))


def property_values(d, window, name, kind=X.AnyPropertyType):
    reply = window.get_full_property(d.intern_atom(name), kind)
    return list(reply.value) if reply else None


def check_shape_and_pixels(d, window, check):
    expected = pixels_of(check.shape)
    for kind in (shape.SK.Bounding, shape.SK.Input):
        got = pixels_of((r.x, r.y, r.width, r.height) for r in window.shape_get_rectangles(kind).rectangles)
        assert got == expected, "shape %d: %d pixels differ" % (kind, len(got ^ expected))
    data = window.get_image(0, 0, WIDTH, HEIGHT, X.ZPixmap, 0xFFFFFFFF).data
    wrong = [(x, y) for (x, y) in expected
             if tuple(data[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 3]) != expected_pixel(x, y)]
    assert not wrong, "pixels differ from the frame at %r" % sorted(wrong)[:5]


def check_hints(d, window, check):
    assert property_values(d, window, "_NET_WM_NAME") == list("Desktop check \u2713".encode())
    assert property_values(d, window, "_NET_WM_PID") == [check.process.pid]
    assert property_values(d, window, "_MOTIF_WM_HINTS") == [2, 0, 0, 0, 0]
    assert d.intern_atom("WM_DELETE_WINDOW") in property_values(d, window, "WM_PROTOCOLS")
    assert property_values(d, window, "_NET_WM_ICON") == test_icon()
    assert window.get_wm_hints().input == 1


def check_mouse_and_keys(name, d, window, check):
    left, top = position(d, window)
    xdotool(name, "mousemove", left + 10, top + 5)
    check.expect(lambda l: l == "motion 10 5", "motion")
    xdotool(name, "click", 1)
    assert check.line("press ") == "press 1 10 5 %d %d 0" % (left + 10, top + 5)
    assert check.line("release ") == "release 1 10 5 %d %d 0" % (left + 10, top + 5)
    # A second click at once is a double click, the third starts over; a click a few pixels away,
    # or after the double-click time, is none.
    xdotool(name, "click", "--repeat", 3, "--delay", 60, 3)
    assert [check.line("press 3 ")[-1] for _ in range(3)] == ["0", "1", "0"]
    xdotool(name, "mousemove", left + 16, top + 5, "click", "--repeat", 2, "--delay", 550, 3)
    assert [check.line("press 3 ")[-1] for _ in range(2)] == ["0", "0"]
    xdotool(name, "mousemove", left + 300, top + 300)
    check.line("leave")
    # Captured, the pointer's events outside still come, relative to the window.
    check.command("capture 1")
    xdotool(name, "mousemove", left + 200, top + 100)
    check.expect(lambda l: l == "motion 200 100", "captured motion")
    xdotool(name, "click", 1)
    assert check.line("press ").startswith("press 1 200 100 ")
    check.command("capture 0")

    xdotool(name, "key", "Tab", "shift+Tab", "space", "a", "shift+a", "Escape", "Left")
    # The shift key itself is no key of ours (0).
    downs = [check.expect(lambda l: l.startswith("keydown ") and l != "keydown 0 0") for _ in range(7)]
    assert downs == ["keydown %d %d" % pair for pair in
                     [(KEY_TAB, 0), (KEY_TAB, 1), (KEY_SPACE, 0), (97, 0), (65, 1), (KEY_ESCAPE, 0),
                      (ARROW_LEFT, 0)]], downs


def send_delete(d, window):
    message = xevent.ClientMessage(window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
                                   data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=0)
    d.flush()


def check_drag(name, d, window, check):
    left, top = position(d, window)
    check.command("drag")
    xdotool(name, "mousemove", left + 10, top + 5, "mousedown", 1)
    assert check.line("drag ") == "drag 1"
    xdotool(name, "mousemove", left + 30, top + 20, "mousemove", left + 50, top + 35)
    wait_for(lambda: position(d, window) == (left + 40, top + 30), "the window to follow the pointer")
    xdotool(name, "mouseup", 1)
    check.command("position")
    assert not [l for l in check.seen if l.startswith(("motion", "release"))], check.seen


def check_iconify(check):
    check.command("iconify")
    check.line("iconified")
    check.command("show")
    check.line("restored")
    check.command("position")
    assert "iconified" not in check.seen and "restored" not in check.seen, check.seen


class Tray:
    """A system tray of the test's own: owns _NET_SYSTEM_TRAY_S0 and embeds the icons it is asked to."""

    def __init__(self, name):
        self.d = xdisplay.Display(name)
        root = self.d.screen().root
        self.window = root.create_window(300, 0, 100, 30, 0, self.d.screen().root_depth,
                                         background_pixel=0x808080)
        self.window.map()
        selection = self.d.intern_atom("_NET_SYSTEM_TRAY_S0")
        self.window.set_selection_owner(selection, X.CurrentTime)
        announce = xevent.ClientMessage(window=root, client_type=self.d.intern_atom("MANAGER"),
                                        data=(32, [X.CurrentTime, selection, self.window.id, 0, 0]))
        root.send_event(announce, event_mask=X.StructureNotifyMask)
        self.d.sync()

    def embed(self):
        """Waits for a dock request; reparents and maps the icon as the XEmbed embedder does."""
        opcode = self.d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if not self.d.pending_events():
                select.select([self.d.fileno()], [], [], 0.2)
                continue
            e = self.d.next_event()
            if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == 0:
                icon = self.d.create_resource_object("window", e.data[1][2])
                icon.change_save_set(X.SetModeInsert)
                icon.reparent(self.window, 10, 4)
                icon.map()
                self.d.sync()
                return icon
        raise AssertionError("no dock request reached the tray")

    def close(self, crash):
        """Ends the tray: by destroying its window (the icon inside goes with it), or as a crash
        does (its connection closes: the icon, in its save-set, goes back to the root)."""
        if not crash:
            self.window.destroy()
        self.d.close()


def check_tray(name, check):
    assert check.command("hastray") == ["hastray 0"]
    seen = check.command("tray")
    assert "tray 0" in seen, seen
    tray = Tray(name)
    check.line("trayappeared")
    assert "hastray 1" in check.command("hastray")
    assert "tray 1" in check.command("tray")
    icon = tray.embed()
    assert property_values(tray.d, icon, "_XEMBED_INFO") == [0, 1]
    assert property_values(tray.d, icon, "_NET_WM_NAME") == list(b"Check tip")
    # The 16-pixel icon (the closest to 22) scaled to 22, its opaque pixels over the tray's grey.
    icons = test_icon()
    wait_for(lambda: icon.get_attributes().map_state == X.IsViewable, "the icon shown")
    check.command("position")  # the icon's first frame is out once the command is answered
    data = icon.get_image(0, 0, 22, 22, X.ZPixmap, 0xFFFFFFFF).data
    for y in range(22):
        for x in range(22):
            argb = icons[2 + (y * 16 // 22) * 16 + x * 16 // 22]
            want = (argb & 255, argb >> 8 & 255, argb >> 16 & 255) if argb else (0x80, 0x80, 0x80)
            got = tuple(data[(y * 22 + x) * 4:(y * 22 + x) * 4 + 3])
            assert got == want, "tray icon pixel %d,%d is %r, not %r" % (x, y, got, want)
    xdotool(name, "mousemove", 300 + 10 + 11, 4 + 11, "click", "--repeat", 2, "--delay", 60, 1)
    presses = [check.line("traypress "), check.line("traypress ")]
    assert presses == ["traypress 1 321 15 0", "traypress 1 321 15 1"], presses
    check.line("trayrelease 1 321 15")
    tray.close(crash=True)
    check.line("traygone")
    assert "hastray 0" in check.command("hastray")
    # The icon that came back to the root was destroyed, not left on the screen.
    d = xdisplay.Display(name)
    assert not [w for w in d.screen().root.query_tree().children if w.id == icon.id]
    d.close()
    tray = Tray(name)
    check.line("trayappeared")
    assert "tray 1" in check.command("tray")
    tray.embed()
    tray.close(crash=False)
    check.line("traygone")


def without_window_manager(program, name, d):
    check = Check(program, name)
    window = find_window(d)
    check_shape_and_pixels(d, window, check)
    check_hints(d, window, check)
    check_mouse_and_keys(name, d, window, check)
    send_delete(d, window)
    check.line("close")
    check_iconify(check)
    check_drag(name, d, window, check)
    check_tray(name, check)
    check.close()


def wait_until_managing(d):
    """Waits for openbox to manage windows: it owns WM_S0 before it is ready, and a window mapped
    in between may stay unmanaged. A probe window is mapped again until openbox takes it."""
    probe = d.screen().root.create_window(0, 0, 10, 10, 0, d.screen().root_depth)
    wm_state = d.intern_atom("WM_STATE")

    def managed():
        probe.map()
        d.sync()
        return probe.get_full_property(wm_state, X.AnyPropertyType) is not None
    wait_for(managed, "openbox to manage windows")
    probe.destroy()
    d.sync()


def with_window_manager(program, name, d):
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=name),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until_managing(d)
        check = Check(program, name)
        window = find_window(d)
        frame = window
        while frame.query_tree().parent != d.screen().root:
            frame = frame.query_tree().parent
        geometry = frame.get_geometry()
        assert (geometry.width, geometry.height) == (WIDTH, HEIGHT), "decorated: %r" % geometry
        check_shape_and_pixels(d, window, check)
        check_iconify(check)
        check.command("above 1")
        above = d.intern_atom("_NET_WM_STATE_ABOVE")
        wait_for(lambda: above in (property_values(d, window, "_NET_WM_STATE") or []), "on top")
        check_drag(name, d, window, check)
        send_delete(d, window)
        check.line("close")
        check.close()
    finally:
        stop(manager)


def main():
    program = sys.argv[1]
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("Xvfb or xdotool missing")
        return 77
    server, name = start_xvfb()
    try:
        d = xdisplay.Display(name)
        code = subprocess.run([program], env=dict(os.environ, DISPLAY=":9999"), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=WAIT)
        assert code.returncode == 3 and "No display" in code.stdout, code
        without_window_manager(program, name, d)
        if shutil.which("openbox"):
            with_window_manager(program, name, d)
        else:
            print("openbox missing: the window manager's part is skipped")
        d.close()
    finally:
        stop(server)
    print("desktop x11: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
