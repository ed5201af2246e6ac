"""A private X server for window tests: Xvfb on a free display (openbox on it when asked), the
python-xlib reading of windows (tree, geometry, shape, pixels, WM_STATE), xdotool input, PNG
files without PIL, and the CPU time of a thread.

    with XSession(wm=True) as x:
        x.spawn(program, ...)              # runs on the session's display, killed at the end
        win = x.find_window(wm_class="plaveth")

Everything the session started is killed, by process group, when the block ends, also on failure.
"""
import os
import select
import signal
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Background  # noqa: E402

from Xlib import X, display as xdisplay  # noqa: E402
from Xlib.ext import shape  # noqa: E402
from Xlib.protocol import event as xevent  # noqa: E402

NORMAL_STATE, ICONIC_STATE = 1, 3


def kill_group(process, timeout=5):
    """Ends a process started in a session of its own, and whatever it started in its group."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=timeout)
            return
        except subprocess.TimeoutExpired:
            continue


def wait_until(condition, timeout, what):
    """The first true value of condition(), asked again every 20 ms until the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.02)


def next_event(conn, match, timeout=10):
    """The first event on the connection for which match(event) is true; the others are dropped."""
    deadline = time.monotonic() + timeout
    while True:
        while conn.pending_events():
            ev = conn.next_event()
            if match(ev):
                return ev
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no matching X event")
        select.select([conn.fileno()], [], [], left)


class XSession:
    def __init__(self, wm=False, size=(1024, 768)):
        self.wm, self.size = wm, size
        self.processes = []
        self.conn = None
        self.display_name = None

    def __enter__(self):
        try:
            self._start_server()
            self.conn = xdisplay.Display(self.display_name)
            self.root = self.conn.screen().root
            if self.wm:
                self.spawn("openbox", "--sm-disable")
                wm_selection = self.atom("WM_S0")
                wait_until(lambda: self.conn.get_selection_owner(wm_selection) != X.NONE, 20, "openbox")
                self._wait_managing()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def _wait_managing(self):
        """openbox owns WM_S0 before it manages windows; a window mapped in between stays unmanaged.
        A probe window is mapped again until openbox takes it (gives it WM_STATE), then destroyed."""
        probe = self.root.create_window(0, 0, 10, 10, 0, self.conn.screen().root_depth)
        wm_state = self.atom("WM_STATE")

        def managed():
            probe.map()
            self.conn.sync()
            return probe.get_full_property(wm_state, X.AnyPropertyType) is not None
        wait_until(managed, 20, "openbox to manage windows")
        probe.destroy()
        self.conn.sync()
        # python-xlib hands the probe's id to the next window made; openbox must be done with the probe
        # first, or its late requests move and resize that window.
        clients = self.atom("_NET_CLIENT_LIST")

        def forgotten():
            prop = self.root.get_full_property(clients, X.AnyPropertyType)
            return prop is None or probe.id not in prop.value
        wait_until(forgotten, 20, "openbox to let go of its probe")

    def _start_server(self):
        read_end, write_end = os.pipe()
        try:
            width, height = self.size
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
                 "-nolisten", "tcp", "-ac", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self.processes.append(server)
            os.close(write_end)
            write_end = -1
            number = b""
            # Xvfb writes the display number once it accepts connections.
            while not number.endswith(b"\n"):
                if not select.select([read_end], [], [], 20)[0]:
                    raise RuntimeError("Xvfb does not start")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError("Xvfb ended: exit %s" % server.wait())
                number += chunk
            self.display_name = ":" + number.decode().strip()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
        for process in reversed(self.processes):
            kill_group(process)
        self.processes = []

    def env(self):
        """The environment for programs on this display: no XAUTHORITY (the server has no access
        control), no Wayland, no session bus to reach the user's desktop."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env["DISPLAY"] = self.display_name
        return env

    def spawn(self, program, *args, cwd=None):
        """A program run on the display in a process group of its own, killed when the session ends
        (its Background keeps its output)."""
        run = Background(program, *args, cwd=cwd, env=self.env(), new_session=True)
        self.processes.append(run.process)
        return run

    def atom(self, name):
        return self.conn.intern_atom(name)

    def window(self, wid):
        return self.conn.create_resource_object("window", wid)

    # Finding and reading windows.

    def _text(self, win, name, kind):
        prop = win.get_full_property(self.atom(name), kind)
        if prop is None:
            return None
        value = prop.value
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else value

    def title(self, win):
        """_NET_WM_NAME, else WM_NAME."""
        found = self._text(win, "_NET_WM_NAME", self.atom("UTF8_STRING"))
        return found if found is not None else self._text(win, "WM_NAME", X.AnyPropertyType)

    def _windows(self, win):
        try:
            children = win.query_tree().children
        except Exception:  # destroyed while walked
            return
        for child in children:
            yield child
            yield from self._windows(child)

    def find_window(self, wm_class=None, title=None, timeout=10):
        """The first window (depth first from the root) whose WM_CLASS instance or class name equals
        wm_class and whose title equals title (None: any)."""
        def match():
            for win in self._windows(self.root):
                try:
                    names = win.get_wm_class()
                    if names is None or (wm_class is not None and wm_class not in names):
                        continue
                    if title is None or self.title(win) == title:
                        return win
                except Exception:  # destroyed while read
                    continue
            return None
        return wait_until(match, timeout, "window class %r title %r" % (wm_class, title))

    def is_viewable(self, win):
        return win.get_attributes().map_state == X.IsViewable

    def wait_mapped(self, win, timeout=10):
        wait_until(lambda: self.is_viewable(win), timeout, "window 0x%x mapped" % win.id)

    def wm_state(self, win):
        """The WM_STATE the window manager set: NORMAL_STATE, ICONIC_STATE, or None."""
        prop = win.get_full_property(self.atom("WM_STATE"), self.atom("WM_STATE"))
        return prop.value[0] if prop is not None and len(prop.value) else None

    def geometry(self, win):
        """(x, y, width, height) of the window's inside, x and y on the root."""
        size = win.get_geometry()
        at = self.root.translate_coords(win, 0, 0)
        return at.x, at.y, size.width, size.height

    def shape_rects(self, win):
        """The window's Bounding shape as (x, y, width, height) rectangles in window coordinates."""
        reply = win.shape_get_rectangles(shape.SK.Bounding)
        return [(r.x, r.y, r.width, r.height) for r in reply.rectangles]

    def screenshot(self, win):
        """(width, height, RGB bytes, top row first) of what the window shows."""
        size = win.get_geometry()
        width, height = size.width, size.height
        image = win.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        if len(data) != width * height * 4 or self.conn.display.info.image_byte_order != X.LSBFirst:
            raise RuntimeError("expected 32-bit LSB-first pixels, got %d bytes" % len(data))
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
        return width, height, bytes(rgb)

    # Input, through xdotool (XTEST: the events look like a user's).

    def xdotool(self, *args):
        done = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True, timeout=20)
        if done.returncode != 0:
            raise RuntimeError("xdotool %s: %s" % (" ".join(map(str, args)), done.stderr.decode(errors="replace")))
        return done.stdout.decode()

    def _root_point(self, win, x, y):
        left, top, _, _ = self.geometry(win)
        return left + x, top + y

    def click(self, win, x, y, button=1):
        """A click at (x, y) inside the window."""
        self.xdotool("mousemove", *self._root_point(win, x, y), "click", button)

    def press_at(self, win, x, y, button=1):
        self.xdotool("mousemove", *self._root_point(win, x, y), "mousedown", button)

    def release_at(self, win, x, y, button=1):
        """Moves to (x, y) of the window (outside it when out of its size) and releases there."""
        self.xdotool("mousemove", *self._root_point(win, x, y), "mouseup", button)

    def key(self, win, name):
        """Focuses the window and types the key (an X keysym name, e.g. "space", "shift+Tab")."""
        self.xdotool("windowfocus", "--sync", win.id, "key", name)

    # Window manager requests.

    def send_close(self, win):
        """What a window manager's close box sends: WM_DELETE_WINDOW in WM_PROTOCOLS."""
        message = xevent.ClientMessage(window=win, client_type=self.atom("WM_PROTOCOLS"),
                                       data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        win.send_event(message, event_mask=0)
        self.conn.sync()

    def iconify(self, win):
        """Asks the window manager to iconify the window (WM_CHANGE_STATE, as XIconifyWindow)."""
        message = xevent.ClientMessage(window=win, client_type=self.atom("WM_CHANGE_STATE"),
                                       data=(32, [ICONIC_STATE, 0, 0, 0, 0]))
        self.root.send_event(message, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.conn.sync()


# PNG files: 8-bit RGB written; read: 8-bit RGB and RGBA (alpha dropped), grey of 1 to 8 bits.

def _chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def save_png(path, width, height, rgb):
    rows = b"".join(b"\0" + rgb[row * width * 3:(row + 1) * width * 3] for row in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + _chunk(b"IDAT", zlib.compress(rows)) + _chunk(b"IEND", b""))


def _unfilter(data, height, stride, bpp):
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = data[at], bytearray(data[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = previous[i], previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
            elif kind != 0:
                raise ValueError("bad PNG filter %d" % kind)
        rows.append(line)
        previous = line
    return rows


def read_png(path):
    """(width, height, RGB bytes) of a non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG: " + path)
    at, header, packed = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        elif kind == b"IEND":
            break
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 6: 4}.get(colour)
    if channels is None or interlace or (depth != 8 and (colour != 0 or depth not in (1, 2, 4))):
        raise ValueError("unsupported PNG (depth %d, colour type %d, interlace %d)" % (depth, colour, interlace))
    stride = (width * channels * depth + 7) // 8
    rows = _unfilter(zlib.decompress(packed), height, stride, max(1, channels * depth // 8))
    rgb = bytearray()
    for line in rows:
        if colour == 0:
            top = (1 << depth) - 1
            grey = bytes(((line[i * depth // 8] >> (8 - depth - i * depth % 8)) & top) * 255 // top
                         for i in range(width))
            rgb += bytes(b for g in grey for b in (g, g, g))
        elif colour == 2:
            rgb += line
        else:
            pixels = bytearray(width * 3)
            pixels[0::3], pixels[1::3], pixels[2::3] = line[0::4], line[1::4], line[2::4]
            rgb += pixels
    return width, height, bytes(rgb)


# CPU time, for the benchmarks.

def thread_cpu(pid, tid=None):
    """User plus system CPU seconds of one thread of the process (the whole process when tid is None)."""
    path = "/proc/%d/stat" % pid if tid is None else "/proc/%d/task/%d/stat" % (pid, tid)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3; utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    """{thread id: thread name} of the process."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                found[int(tid)] = f.read().strip()
        except FileNotFoundError:  # ended meanwhile
            continue
    return found
