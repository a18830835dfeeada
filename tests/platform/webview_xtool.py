"""Looks at a program's windows on the X display and closes them the way a window
manager's close button does (a WM_DELETE_WINDOW message). Talks to libX11 directly.

  webview_xtool.py find --pid PID [--timeout S]   JSON of the first mapped window of PID
  webview_xtool.py close --pid PID                asks every window of PID to close
  webview_xtool.py click --pid PID --x X --y Y    a real left click at X, Y inside its window
"""
import argparse
import ctypes
import json
import sys
import time

_x = ctypes.cdll.LoadLibrary("libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
_dpy_t = ctypes.c_void_p

_x.XOpenDisplay.restype = _dpy_t
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [_dpy_t]
_x.XInternAtom.restype = Atom
_x.XInternAtom.argtypes = [_dpy_t, ctypes.c_char_p, ctypes.c_int]
_x.XQueryTree.argtypes = [_dpy_t, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XGetWindowProperty.argtypes = [_dpy_t, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                  ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XSendEvent.argtypes = [_dpy_t, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x.XFlush.argtypes = [_dpy_t]
_x.XSync.argtypes = [_dpy_t, ctypes.c_int]
_x.XCloseDisplay.argtypes = [_dpy_t]


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


_x.XGetWindowAttributes.argtypes = [_dpy_t, Window, ctypes.POINTER(_Attributes)]

_xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
_xtst.XTestFakeMotionEvent.argtypes = [_dpy_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [_dpy_t, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# Windows come and go while we look (GTK makes short-lived ones): a request about a window
# that is gone must not end the tool, as Xlib's default error handler would.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_x.XSetErrorHandler.restype = ctypes.c_void_p
_x.XSetErrorHandler(_ignore_errors)

_CLIENT_MESSAGE = 33
_IS_VIEWABLE = 2


class Display:
    def __init__(self):
        self.dpy = _x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")

    def close(self):
        _x.XCloseDisplay(self.dpy)

    def atom(self, name):
        return _x.XInternAtom(self.dpy, name.encode(), 0)

    def prop(self, win, name):
        """(format, items) of a property, items as bytes (format 8) or a list of ints."""
        kind, fmt = Atom(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        status = _x.XGetWindowProperty(self.dpy, win, self.atom(name), 0, 1 << 24, 0, 0, ctypes.byref(kind),
                                       ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                       ctypes.byref(data))
        if status != 0 or not data:
            return None
        try:
            if fmt.value == 8:
                return 8, ctypes.string_at(data, count.value)
            if fmt.value == 32:
                longs = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
                return 32, [longs[i] for i in range(count.value)]
            return fmt.value, None
        finally:
            _x.XFree(data)

    def toplevels(self):
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        if not _x.XQueryTree(self.dpy, _x.XDefaultRootWindow(self.dpy), ctypes.byref(root), ctypes.byref(parent),
                             ctypes.byref(children), ctypes.byref(count)):
            return []
        result = [children[i] for i in range(count.value)]
        if children:
            _x.XFree(children)
        return result

    def windows_of(self, pid):
        found = []
        for win in self.toplevels():
            owner = self.prop(win, "_NET_WM_PID")
            if not owner or owner[0] != 32 or not owner[1] or owner[1][0] != pid:
                continue
            attrs = _Attributes()
            if not _x.XGetWindowAttributes(self.dpy, win, ctypes.byref(attrs)):
                continue
            if attrs.map_state == _IS_VIEWABLE:
                found.append((win, attrs))
        return found

    def describe(self, win, attrs):
        name = self.prop(win, "_NET_WM_NAME")
        hints = self.prop(win, "WM_NORMAL_HINTS")
        icon = self.prop(win, "_NET_WM_ICON")
        wm_class = self.prop(win, "WM_CLASS")
        info = {"title": name[1].decode("utf-8", "replace") if name and name[0] == 8 else None,
                "width": attrs.width, "height": attrs.height,
                "min_width": None, "min_height": None,
                "has_icon": bool(icon and icon[0] == 32 and icon[1]),
                "wm_class": [part.decode() for part in wm_class[1].split(b"\0") if part] if wm_class else []}
        # WM_NORMAL_HINTS: flags, x, y, width, height, min_width, min_height, ...; PMinSize = 1 << 4.
        if hints and hints[0] == 32 and len(hints[1]) >= 7 and hints[1][0] & (1 << 4):
            info["min_width"], info["min_height"] = hints[1][5], hints[1][6]
        return info

    def ask_to_close(self, win):
        event = _Event()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = win
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0
        _x.XSendEvent(self.dpy, win, 0, 0, ctypes.byref(event))
        _x.XSync(self.dpy, 0)


def find_window(pid, timeout, alive=lambda: True):
    """The first mapped window of pid, described; None if none appears in time."""
    display = Display()
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and alive():
            windows = display.windows_of(pid)
            if windows:
                return display.describe(*windows[0])
            time.sleep(0.05)
        return None
    finally:
        display.close()


def close_windows(pid):
    display = Display()
    try:
        windows = display.windows_of(pid)
        for win, _ in windows:
            display.ask_to_close(win)
        return len(windows)
    finally:
        display.close()


def click(pid, x, y):
    """A left click through the XTEST extension, as the user's mouse makes it."""
    display = Display()
    try:
        windows = display.windows_of(pid)
        if not windows:
            return False
        _, attrs = windows[0]
        _xtst.XTestFakeMotionEvent(display.dpy, -1, attrs.x + x, attrs.y + y, 0)
        _x.XSync(display.dpy, 0)
        time.sleep(0.05)
        _xtst.XTestFakeButtonEvent(display.dpy, 1, 1, 0)
        _xtst.XTestFakeButtonEvent(display.dpy, 1, 0, 0)
        _x.XSync(display.dpy, 0)
        return True
    finally:
        display.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["find", "close", "click"])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--x", type=int, default=0)
    parser.add_argument("--y", type=int, default=0)
    args = parser.parse_args()
    if args.command == "find":
        info = find_window(args.pid, args.timeout)
        print(json.dumps({"found": info is not None, "window": info}))
    elif args.command == "click":
        print(json.dumps({"clicked": click(args.pid, args.x, args.y)}))
    else:
        print(json.dumps({"closed": close_windows(args.pid)}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
