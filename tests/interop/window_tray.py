#!/usr/bin/python3
"""plaveth's window and its tray icon under a private X server (Xvfb with openbox), with the test's
own system tray:

  tray          minimising (the skin's Minimize button, the window manager's iconify) docks the icon
                and hides the window; a left click on the icon restores it; a right click opens the
                menu, whose Exit ends the program
  no_tray       without a tray, minimise iconifies and the window is restorable; a tray that appears
                takes the minimised window, and when it goes away the window comes back iconified
  download      a packed sample downloads from a loopback seed with its window open: the percent
                text and the bar follow the download, the last frame shows the completion as the
                preview draws it; the tray menu's Exit ends the run, the tracker hears "stopped"

Usage: window_tray.py PLAVETH PLAVETH-PACK PLAVETH-PREVIEW SAMPLES [SCENARIO...]
Exit 77 (a skip) when Xvfb is missing. Screenshots are kept in $WINDOW_TRAY_SHOTS when it is set.
"""
import http.server
import os
import re
import shutil
import struct
import sys
import tempfile
import threading
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import NAME, Swarm  # noqa: E402
from interop_util import OUR_PEER_ID_PREFIX, Checks, run_program, same_tree  # noqa: E402
from tray_manager import TrayManager  # noqa: E402
from xsession import ICONIC_STATE, NORMAL_STATE, XSession, read_png, save_png, wait_until  # noqa: E402

from Xlib import X  # noqa: E402

TITLE = "Tray Test"
WAIT = 20
# The sample's controls this test looks at: (x, y, width, height) in the dialog.
HEADING = (34, 100, 300, 20)
PERCENT = (338, 98, 108, 22)
MINIMIZE_AT = (354, 250)  # the sample's Cancel button, which minimises here
# The tray menu (UI/popup_menu.h): a border, 3 pixels of padding, rows of 22; Exit is the last row.
MENU_BOTTOM_PAD, MENU_ROW = 4, 22
MENU_HIGHLIGHT = (0x33, 0x7A, 0xD7)


def bmp_size(path):
    with open(path, "rb") as f:
        header = f.read(26)
    width, height = struct.unpack("<ii", header[18:26])
    return width, abs(height)


def skin_settings(samples, work, torrent, unique, minimize_to_tray=1, demonstration=False):
    """The sample skin in work: its pictures copied, its Cancel button minimising, the tray on."""
    for name in os.listdir(samples):
        if name.endswith((".bmp", ".jpg", ".ico")):
            shutil.copy(os.path.join(samples, name), work)
    with open(os.path.join(samples, "settings.xml")) as f:
        text = f.read()
    text = text.replace("<UniqueName>Plaveth Sample</UniqueName>",
                        "<UniqueName>%s</UniqueName>\n    <MinimizeToTray>%d</MinimizeToTray>" % (unique, minimize_to_tray))
    text = text.replace("http://127.0.0.1:8080/sample.torrent", torrent)
    text = text.replace("<AllowLocalIP>FALSE</AllowLocalIP>",
                        "<AllowLocalIP>TRUE</AllowLocalIP>" + ("<FakeDownload>TRUE</FakeDownload>" if demonstration else ""))
    text = text.replace("<Title>Plaveth Sample</Title>\n      <Refresh>", "<Title>%s</Title>\n      <Refresh>" % TITLE)
    text = re.sub(r"<MainCancel>\s*<Command>Close</Command>", "<MainCancel><Command>Minimize</Command>", text)
    for needed in (unique, torrent, TITLE, "<Command>Minimize</Command>"):
        if needed not in text:
            raise RuntimeError("the sample settings changed: %r is not in them" % needed)
    settings = os.path.join(work, "settings.xml")
    with open(settings, "w") as f:
        f.write(text)
    return settings


class Shots:
    """Screenshots of windows, kept as PNG files."""

    def __init__(self, x, folder):
        self.x, self.folder = x, folder
        os.makedirs(folder, exist_ok=True)

    def take(self, win, name):
        width, height, rgb = self.x.screenshot(win)
        path = os.path.join(self.folder, name + ".png")
        save_png(path, width, height, rgb)
        return width, height, rgb


def region(shot, box):
    """The RGB bytes of a box of a screenshot, row after row."""
    width, _, rgb = shot
    left, top, w, h = box
    return b"".join(rgb[((top + row) * width + left) * 3:((top + row) * width + left + w) * 3] for row in range(h))


def pixel_rows(shot, box):
    width, _, rgb = shot
    left, top, w, h = box
    return [rgb[((top + row) * width + left) * 3:((top + row) * width + left + w) * 3] for row in range(h)]


class Program:
    """plaveth in the session, its main window, and what the tray sees of it."""

    def __init__(self, x, *command, cwd):
        self.x = x
        self.run = x.spawn(*command, "--no-port-mapping", cwd=cwd)
        self.win = x.find_window(wm_class="plaveth", title=TITLE, timeout=WAIT)
        x.wait_mapped(self.win, WAIT)

    def viewable(self):
        return self.x.is_viewable(self.win)

    def wait(self, condition, what, timeout=WAIT):
        try:
            wait_until(condition, timeout, what)
            return True
        except TimeoutError:
            return False

    def state(self):
        return self.x.wm_state(self.win)

    def ended(self, timeout=WAIT):
        """The exit code once the program ended by itself (None: it still ran, and was killed)."""
        return self.run.wait(timeout)

    def detail(self):
        try:
            seen = "viewable %s, WM_STATE %s" % (self.viewable(), self.state())
        except Exception:  # the window is gone
            seen = "no window"
        return "%s, exit %s, %s" % (seen, self.run.process.poll(), self.run.detail())


def click_icon(x, icon, button):
    x.xdotool("mousemove", icon.x + icon.width // 2, icon.y + icon.height // 2, "click", button)


def find_menu(x, timeout=WAIT):
    """The viewable override-redirect window of ours on the root: the tray menu."""
    def menu():
        for child in x.root.query_tree().children:
            try:
                attributes = child.get_attributes()
                names = child.get_wm_class()
            except Exception:  # gone meanwhile
                continue
            if attributes.override_redirect and attributes.map_state == X.IsViewable and names and "plaveth" in names:
                return child
        return None
    return wait_until(menu, timeout, "the tray menu")


def exit_through_menu(checks, x, tray, shots, label):
    """A right click on the docked icon opens the menu; hovering Exit lights its row; a click on it
    chooses it."""
    icon = tray.wait_icon(WAIT)
    click_icon(x, icon, 3)
    menu = find_menu(x)
    left, top, width, height = x.geometry(menu)
    exit_row = (1, height - MENU_BOTTOM_PAD - MENU_ROW, width - 2, MENU_ROW)
    closed = shots.take(menu, label + "-menu")
    x.xdotool("mousemove", left + width // 2, top + exit_row[1] + MENU_ROW // 2)

    def lit():
        rows = pixel_rows(x.screenshot(menu), exit_row)
        return sum(row.count(bytes(MENU_HIGHLIGHT)) for row in rows) > width * MENU_ROW // 2
    try:
        lit_up = wait_until(lit, WAIT, "Exit lit")
    except TimeoutError:
        lit_up = False
    hovered = shots.take(menu, label + "-menu-exit")
    checks.expect(lit_up and region(closed, (0, 0, width, height)) != region(hovered, (0, 0, width, height))
                  and (left + width, top + height) <= (x.size[0], x.size[1]),
                  "%s: a right click on the icon opens our menu (%dx%d at %d,%d, on the screen); the pointer on "
                  "Exit lights its row" % (label, width, height, left, top))
    x.xdotool("click", 1)


def wait_docked(program, tray):
    """The icon in the tray and the window hidden (withdrawn: not iconified, not shown)."""
    try:
        icon = tray.wait_icon(WAIT)
    except TimeoutError:
        return None
    if not program.wait(lambda: not program.viewable() and program.state() in (None, 0), "the window withdrawn"):
        return None
    return icon


def ended_in_order(checks, program, label):
    """The program ends by itself: exit 0 once the demonstration had completed (its "complete" line),
    else 5 (interrupted)."""
    code = program.ended()
    out, err = program.run.output()
    expected = 0 if re.search(r"^complete$", out, re.M) else 5
    checks.expect(code == expected, "%s: the program ends by itself (exit %s)" % (label, code),
                  "expected %s, %s" % (expected, program.detail()))


def demo_program(x, plaveth, work, unique):
    settings = skin_settings(SAMPLES, work, os.path.join(work, "none.torrent"), unique, demonstration=True)
    return Program(x, plaveth, "--settings", settings, "--save", os.path.join(work, "save"), cwd=work)


def scenario_tray(checks, plaveth, work):
    with XSession(wm=True) as x:
        shots = Shots(x, SHOTS or os.path.join(work, "shots"))
        tray = TrayManager(x.display_name).start()
        try:
            program = demo_program(x, plaveth, work, "WindowTray Tray %d" % os.getpid())
            shots.take(program.win, "tray-main")
            checks.expect(not tray.icons(), "tray: no icon while the window shows", str(tray.icons()))
            x.click(program.win, MINIMIZE_AT[0] + 20, MINIMIZE_AT[1] + 10)
            icon = wait_docked(program, tray)
            checks.expect(icon is not None, "tray: the skin's Minimize docks the icon and hides the window",
                          "icons %s, %s" % (tray.icons(), program.detail()))
            if icon is None:
                return
            click_icon(x, icon, 1)
            back = program.wait(lambda: program.viewable() and program.state() == NORMAL_STATE, "shown")
            gone = back and program.wait(lambda: not tray.icons(), "no icon")
            checks.expect(back and gone, "tray: a left click on the icon shows the window again and the icon goes",
                          "icons %s, %s" % (tray.icons(), program.detail()))
            x.iconify(program.win)
            icon = wait_docked(program, tray)
            checks.expect(icon is not None, "tray: the window manager's iconify docks the icon and hides the window",
                          "icons %s, %s" % (tray.icons(), program.detail()))
            if icon is None:
                return
            exit_through_menu(checks, x, tray, shots, "tray")
            ended_in_order(checks, program, "tray: Exit from the menu")
        finally:
            tray.stop()


def no_icon_within(tray, seconds):
    """Nothing docks within the time (a tray takes an icon well below a second)."""
    try:
        tray.wait_icon(seconds)
        return False
    except TimeoutError:
        return True


def scenario_no_tray(checks, plaveth, work):
    with XSession(wm=True) as x:
        program = demo_program(x, plaveth, work, "WindowTray NoTray %d" % os.getpid())
        iconic = lambda: not program.viewable() and program.state() == ICONIC_STATE  # noqa: E731
        shown = lambda: program.viewable() and program.state() == NORMAL_STATE  # noqa: E731
        x.click(program.win, MINIMIZE_AT[0] + 20, MINIMIZE_AT[1] + 10)
        checks.expect(program.wait(iconic, "iconified"), "no tray: the skin's Minimize iconifies the window",
                      program.detail())
        x.xdotool("windowactivate", program.win.id)
        checks.expect(program.wait(shown, "shown"), "no tray: the iconified window is activated again",
                      program.detail())
        tray = TrayManager(x.display_name).start()
        try:
            checks.expect(no_icon_within(tray, 2) and shown(),
                          "no tray: a tray appearing while the window shows takes nothing",
                          "icons %s, %s" % (tray.icons(), program.detail()))
        finally:
            tray.stop()
        tray.wait_no_icon(WAIT)
        if not program.wait(shown, "shown"):
            x.xdotool("windowactivate", program.win.id)
            program.wait(shown, "shown")
        x.iconify(program.win)
        checks.expect(program.wait(iconic, "iconified"), "no tray: the window manager's iconify stays iconified",
                      program.detail())
        tray = TrayManager(x.display_name).start()
        try:
            icon = wait_docked(program, tray)
            checks.expect(icon is not None, "no tray: a tray appearing takes the iconified window's icon and "
                          "hides the window", "icons %s, %s" % (tray.icons(), program.detail()))
        finally:
            tray.stop()
        checks.expect(program.wait(iconic, "iconified"),
                      "no tray: the tray going away brings the window back iconified", program.detail())
        x.xdotool("windowactivate", program.win.id)
        checks.expect(program.wait(shown, "shown"), "no tray: and it is activated again", program.detail())
        x.send_close(program.win)
        ended_in_order(checks, program, "no tray: the close box")


class Tracker(http.server.BaseHTTPRequestHandler):
    """Serves the metainfo and answers announces with the seed as the only peer, keeping every
    announce's parameters."""
    announces = []
    metainfo = b""
    seed_port = 0

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/announce":
            pairs = (item.partition("=") for item in query.split("&"))
            Tracker.announces.append({key: urllib.parse.unquote_to_bytes(value) for key, _, value in pairs})
            peer = bytes([127, 0, 0, 1]) + struct.pack(">H", Tracker.seed_port)
            body = b"d8:intervali1800e5:peers6:" + peer + b"e"
        elif path == "/content.torrent":
            body = Tracker.metainfo
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def our_events():
    """The events of our announces, in order ("" for a regular one)."""
    return [a.get("event", b"").decode() for a in Tracker.announces
            if a.get("peer_id", b"").startswith(OUR_PEER_ID_PREFIX)]


def bar_fill(shot, full, bar):
    """How many columns of the bar's middle row show the full bar's pixels."""
    left, top, width, height = bar
    row = (left, top + height // 2, width, 1)
    a, b = region(shot, row), region(full, row)
    return sum(a[i * 3:i * 3 + 3] == b[i * 3:i * 3 + 3] for i in range(width))


def completed_skin(settings):
    """The skin as its completion script leaves it, for the preview (which runs no scripts): the
    heading says "Download complete"."""
    with open(settings) as f:
        text = f.read()
    heading = '<Static ID="Heading">\n        <Contents>Downloading</Contents>'
    if heading not in text:
        raise RuntimeError("the sample's heading changed")
    path = os.path.join(os.path.dirname(settings), "settings-complete.xml")
    with open(path, "w") as f:
        f.write(text.replace(heading, heading.replace("Downloading", "Complete")))
    return path


def pack(checks, packer, work, settings):
    packed = os.path.join(work, "packed-plaveth")
    adds = []
    for name in sorted(os.listdir(work)):
        if name.endswith((".bmp", ".jpg", ".ico")):
            adds += ["--add", os.path.join(work, name)]
    rc, out, err = run_program(packer, "--settings", settings, *adds, "-o", packed)
    checks.expect(rc == 0, "download: plaveth-pack made the executable", "%s %s %s" % (rc, out, err))
    return packed


def scenario_download(checks, plaveth, work):
    packer, previewer = PACKER, PREVIEWER
    swarm = Swarm(work)
    with open(swarm.torrent, "rb") as f:
        Tracker.metainfo = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", swarm.tracker_port), Tracker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        session, handle = swarm.lt_seed()
        Tracker.seed_port = session.listen_port()
        # About 8 s for the 12 MiB: long enough for two looks at the window on the way.
        handle.set_upload_limit(1_500_000)
        skin = os.path.join(work, "skin")
        os.makedirs(skin)
        url = "http://127.0.0.1:%d/content.torrent" % swarm.tracker_port
        settings = skin_settings(SAMPLES, skin, url, "WindowTray Download %d" % os.getpid())
        packed = pack(checks, packer, skin, settings)
        final_png = os.path.join(work, "preview-complete.png")
        rc, out, err = run_program(previewer, completed_skin(settings), "--time", "14", "-o", final_png)
        checks.expect(rc == 0, "download: the preview draws the completed dialog", "%s %s %s" % (rc, out, err))
        final = read_png(final_png)
        bar = (34, 126) + bmp_size(os.path.join(skin, "bar-empty.bmp"))
        total = sum(os.path.getsize(os.path.join(folder, name)) for folder, _, names in
                    os.walk(os.path.join(swarm.data, NAME)) for name in names)
        save = swarm.folder("save")
        with XSession(wm=True) as x:
            shots = Shots(x, SHOTS or os.path.join(work, "shots"))
            tray = TrayManager(x.display_name).start()
            try:
                watch_download(checks, x, tray, shots, (packed, skin, save), (handle, total), final, bar)
            finally:
                tray.stop()
        problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
        checks.expect(not problems, "download: the files equal the seed's byte for byte", str(problems[:5]))
    finally:
        server.shutdown()
        swarm.close()


def uploaded(handle, before):
    return handle.status().total_payload_upload - before


def watch_download(checks, x, tray, shots, run, seed, final, bar):
    """Two looks at the window on the way, one at the end; then Exit from the tray's menu."""
    packed, skin, save = run
    handle, total = seed
    before = handle.status().total_payload_upload
    program = Program(x, packed, "--save", save, cwd=skin)
    taken = []
    for share in (0.3, 0.7):
        wait_until(lambda: uploaded(handle, before) >= share * total or program.run.process.poll() is not None,
                   120, "%d%% sent" % (share * 100))
        taken.append(shots.take(program.win, "download-%d" % (share * 100)))
    first, second = taken
    fills = [bar_fill(shot, final, bar) for shot in taken]
    checks.expect(region(first, PERCENT) != region(second, PERCENT) and 0 < fills[0] < fills[1] < bar[2],
                  "download: the percent text changes and the bar grows (%d, then %d of %d columns full)"
                  % (fills[0], fills[1], bar[2]), program.detail())
    areas = {"heading": HEADING, "percent": PERCENT, "bar": bar}

    def complete_shown():
        shot = x.screenshot(program.win)
        return all(region(shot, box) == region(final, box) for box in areas.values())
    done = program.wait(complete_shown, "the completion shown", 120)
    last = shots.take(program.win, "download-complete")
    checks.expect(done, "download: the window shows 100%, \"Download complete\" and the full bar as the preview "
                  "draws them", "differs in %s, %s" % ([n for n, b in areas.items() if region(last, b) != region(final, b)],
                                                       program.detail()))
    announced = program.wait(lambda: "completed" in our_events(), "completed announced")
    x.iconify(program.win)
    exit_through_menu(checks, x, tray, shots, "download")
    code = program.ended()
    events = our_events()
    checks.expect(code == 0 and announced and events[-1:] == ["stopped"],
                  "download: Exit from the tray menu ends the complete run with exit 0; the tracker heard "
                  "completed, then stopped (%s)" % events, "exit %s, %s" % (code, program.detail()))


def main():
    global SAMPLES, SHOTS, PACKER, PREVIEWER
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    plaveth, PACKER, PREVIEWER, SAMPLES = (os.path.abspath(a) for a in sys.argv[1:5])
    SHOTS = os.environ.get("WINDOW_TRAY_SHOTS")
    if not shutil.which("Xvfb"):
        print("Xvfb is missing")
        sys.exit(77)
    scenarios = {"tray": scenario_tray, "no_tray": scenario_no_tray, "download": scenario_download}
    chosen = sys.argv[5:] or list(scenarios)
    checks = Checks()
    for name in chosen:
        with tempfile.TemporaryDirectory(prefix="plaveth-window-tray-") as work:
            scenarios[name](checks, plaveth, work)
    checks.finish()


if __name__ == "__main__":
    main()
