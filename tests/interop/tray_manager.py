#!/usr/bin/python3
"""A small system tray for window tests: owns _NET_SYSTEM_TRAY_S<screen>, docks the icons that ask
(XEmbed), in a row of its own override-redirect panel at the bottom right of the screen, and
notices when an icon goes (destroyed, or taken out of the panel).

As a library (its own X connection, in a thread):
    tray = TrayManager(display_name).start()
    icon = tray.wait_icon(10)       # Icon(window, tip, x, y, width, height): x, y on the root
    tray.stop()                     # the selection window is destroyed; icons go back to the root

As a program, printing one line per event until SIGINT or SIGTERM:
    tray_manager.py [DISPLAY]
"""
import collections
import os
import select
import signal
import sys
import threading

from Xlib import X, Xatom, display as xdisplay, error as xerror
from Xlib.protocol import event as xevent

ICON_SIZE = 24
REQUEST_DOCK = 0
EMBEDDED_NOTIFY = 0
XEMBED_MAPPED = 1
XEMBED_VERSION = 0

Icon = collections.namedtuple("Icon", "window tip x y width height")


class TrayManager:
    def __init__(self, display_name=None, screen=0, on_event=None):
        self.display_name, self.screen_number = display_name, screen
        self.on_event = on_event or (lambda *_: None)
        self.docked = {}  # window id -> Icon
        self.changed = threading.Condition()
        self.wake_read, self.wake_write = os.pipe()
        self.stopping = False
        self.thread = None
        self.owner_id = None
        self.failure = None

    # Calls from other threads.

    def start(self, timeout=10):
        """Starts the tray's thread; returns once it owns the selection."""
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        if not ready.wait(timeout) or self.failure:
            self.stop()
            raise RuntimeError("tray manager did not start: %s" % self.failure)
        return self

    def stop(self, timeout=10):
        """Gives the icons back to the root, destroys the selection window and the panel."""
        if self.stopping:
            return
        self.stopping = True
        os.write(self.wake_write, b"x")
        if self.thread is not None:
            self.thread.join(timeout)
        os.close(self.wake_read)
        os.close(self.wake_write)

    def icons(self):
        with self.changed:
            return list(self.docked.values())

    def wait_icon(self, timeout=10):
        """The first docked icon, once there is one."""
        with self.changed:
            if not self.changed.wait_for(lambda: self.docked, timeout):
                raise TimeoutError("no icon docked")
            return next(iter(self.docked.values()))

    def wait_no_icon(self, timeout=10):
        with self.changed:
            if not self.changed.wait_for(lambda: not self.docked, timeout):
                raise TimeoutError("an icon is still docked")

    # The tray's thread.

    def _run(self, ready):
        try:
            self.conn = xdisplay.Display(self.display_name)
            self._acquire()
        except Exception as e:  # reported by start()
            self.failure = e
            ready.set()
            return
        ready.set()
        try:
            while not self.stopping:
                while self.conn.pending_events():
                    self._handle(self.conn.next_event())
                select.select([self.conn.fileno(), self.wake_read], [], [])
        finally:
            self._release()

    def _atom(self, name):
        return self.conn.intern_atom(name)

    def _acquire(self):
        screen = self.conn.screen(self.screen_number)
        self.root = screen.root
        selection = self._atom("_NET_SYSTEM_TRAY_S%d" % self.screen_number)
        self.owner = self.root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent,
                                             event_mask=X.PropertyChangeMask | X.StructureNotifyMask)
        self.owner.change_property(self._atom("_NET_SYSTEM_TRAY_ORIENTATION"), Xatom.CARDINAL, 32, [0])
        # A zero-length append stamps the time the selection is taken with (ICCCM: no CurrentTime).
        self.owner.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"", mode=X.PropModeAppend)
        stamp = self._next(lambda ev: ev.type == X.PropertyNotify and ev.window == self.owner).time
        self.owner.set_selection_owner(selection, stamp)
        if self.conn.get_selection_owner(selection) != self.owner:
            raise RuntimeError("another tray owns the selection")
        self.owner_id = self.owner.id
        width, height = screen.width_in_pixels, screen.height_in_pixels
        self.panel = self.root.create_window(width - 8 * ICON_SIZE, height - ICON_SIZE, 8 * ICON_SIZE, ICON_SIZE, 0,
                                             screen.root_depth, X.InputOutput, X.CopyFromParent,
                                             background_pixel=screen.black_pixel, override_redirect=True,
                                             event_mask=X.SubstructureNotifyMask)
        self.panel.map()
        self.root.send_event(xevent.ClientMessage(window=self.root, client_type=self._atom("MANAGER"),
                                                  data=(32, [stamp, selection, self.owner.id, 0, 0])),
                             event_mask=X.StructureNotifyMask)
        self.conn.sync()

    def _next(self, match):
        while True:
            ev = self.conn.next_event()
            if match(ev):
                return ev

    def _handle(self, ev):
        if ev.type == X.ClientMessage and ev.client_type == self._atom("_NET_SYSTEM_TRAY_OPCODE"):
            if ev.data[1][1] == REQUEST_DOCK:
                self._dock(ev.data[1][2])
        elif ev.type == X.DestroyNotify:
            self._undock(ev.window.id, "destroyed")
        elif ev.type == X.ReparentNotify and ev.parent != self.panel:
            self._undock(ev.window.id, "left")
        elif ev.type == X.PropertyNotify and ev.atom == self._atom("_XEMBED_INFO") and ev.window.id in self.docked:
            self._follow_mapped(ev.window)

    def _xembed_info(self, win):
        prop = win.get_full_property(self._atom("_XEMBED_INFO"), X.AnyPropertyType)
        return list(prop.value[:2]) if prop is not None and len(prop.value) >= 2 else None

    def _follow_mapped(self, win):
        info = self._xembed_info(win)
        if info is None or info[1] & XEMBED_MAPPED:
            win.map()
        else:
            win.unmap()

    def _dock(self, wid):
        catch = xerror.CatchError()
        win = self.conn.create_resource_object("window", wid)
        slot = len(self.docked)
        try:
            win.change_attributes(event_mask=X.StructureNotifyMask | X.PropertyChangeMask)
            info = self._xembed_info(win) or [XEMBED_VERSION, XEMBED_MAPPED]
            tip = self._tip(win)
            # In the save-set, the icon outlives this tray's connection.
            win.change_save_set(X.SetModeInsert)
            win.reparent(self.panel, slot * ICON_SIZE, 0)
            win.configure(width=ICON_SIZE, height=ICON_SIZE, onerror=catch)
            self._follow_mapped(win)
            win.send_event(xevent.ClientMessage(window=win, client_type=self._atom("_XEMBED"),
                                                data=(32, [X.CurrentTime, EMBEDDED_NOTIFY, 0, self.panel.id,
                                                           min(info[0], XEMBED_VERSION)])), event_mask=0)
            at = self.root.translate_coords(self.panel, slot * ICON_SIZE, 0)
            self.conn.sync()
        except xerror.XError as e:  # the window went meanwhile
            self.on_event("refused", wid, str(e))
            return
        if catch.get_error():
            self.on_event("refused", wid, str(catch.get_error()))
            return
        icon = Icon(wid, tip, at.x, at.y, ICON_SIZE, ICON_SIZE)
        with self.changed:
            self.docked[wid] = icon
            self.changed.notify_all()
        self.on_event("docked", wid, tip)

    def _tip(self, win):
        prop = win.get_full_property(self._atom("_NET_WM_NAME"), self._atom("UTF8_STRING"))
        if prop is None:
            prop = win.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
        value = prop.value if prop is not None else b""
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else value

    def _undock(self, wid, why):
        with self.changed:
            if self.docked.pop(wid, None) is None:
                return
            self.changed.notify_all()
        self.on_event(why, wid, "")

    def _release(self):
        for wid in list(self.docked):
            win = self.conn.create_resource_object("window", wid)
            # Out of the save-set too: the server would map it when this connection closes.
            win.unmap(onerror=xerror.CatchError())
            win.reparent(self.root, 0, 0, onerror=xerror.CatchError())
            win.change_save_set(X.SetModeDelete, onerror=xerror.CatchError())
        self.owner.destroy()
        self.panel.destroy()
        self.conn.sync()
        self.conn.close()
        with self.changed:
            self.docked.clear()
            self.changed.notify_all()


def main():
    tray = TrayManager(sys.argv[1] if len(sys.argv) > 1 else None,
                       on_event=lambda what, wid, text: print(("%s 0x%x %s" % (what, wid, text)).rstrip(), flush=True))
    ended = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: ended.set())
    tray.start()
    print("tray 0x%x" % tray.owner_id, flush=True)
    ended.wait()
    tray.stop()


if __name__ == "__main__":
    main()
