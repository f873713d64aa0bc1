"""xsession.py -- a virtual screen for one Callisk window, and the hands
that drive it: Xvfb on a free display number, xdotool clicks, typing and
held keys, and screenshots.

Each Callisk process gets a display of its own, so that windows never
overlap (a click lands on the window meant) and a held key reaches only
the process under test.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import time

# Rectangles (x, y, w, h) of the window's controls, in window coordinates.
CALL = (144, 128, 50, 21)
TALK_MODE = (144, 154, 50, 21)
PULLDOWN = (165, 96, 22, 19)
NAME_FIELD = (10, 95, 125, 21)
SETTINGS = (79, 283, 50, 21)
CFG_NAME = (16, 112, 146, 23)
CFG_KEY = (16, 148, 146, 23)
CFG_PORT = (16, 184, 146, 23)
CFG_LOCATOR = (16, 220, 146, 23)
SET_PTT_KEY = (87, 249, 50, 21)
ACCEPT = (65, 45, 50, 21)
REJECT = (135, 45, 50, 21)
PULLDOWN_LIST = (35, 114, 152, 72)
DIALOG_AREA = (5, 8, 194, 63)  # the incoming-call panel
PULLDOWN_ROW = 17  # [pixels] height of one row of the list


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def pulldown_row_point(row):
    """Centre of row `row` (0..3) of the recent-callers list."""
    x, y, w, _ = PULLDOWN_LIST
    return x + w // 2, y + row * PULLDOWN_ROW + PULLDOWN_ROW // 2


class XvfbDisplay:
    """One Xvfb server, local connections only, on a display number that
    Xvfb picks itself (-displayfd) so that parallel runs never collide. It
    does not reset when its last client leaves (-noreset), so that windows
    started one after another find it ready."""

    def __init__(self, width=640, height=480):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0", "%dx%dx24" % (width, height)],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.time() + 10
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not report a display number")
        self.display = ":" + number.decode().strip()

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.display
        e.pop("XAUTHORITY", None)
        return e

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class XdoError(RuntimeError):
    pass


def _xlib():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return xlib


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33  # X.h
_SUBSTRUCTURE_NOTIFY = 1 << 19
_SUBSTRUCTURE_REDIRECT = 1 << 20
_ICONIC_STATE = 3


def close_box(display, wid):
    """What a window manager sends when the user clicks a window's close box:
    WM_PROTOCOLS with WM_DELETE_WINDOW."""
    xlib = _xlib()
    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        raise XdoError("cannot open display %s" % display)
    ev = _XEvent()
    ev.xclient.type = _CLIENT_MESSAGE
    ev.xclient.window = int(wid)
    ev.xclient.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    xlib.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
    xlib.XSync(dpy, 0)
    xlib.XCloseDisplay(dpy)


def map_state(display, wid):
    """"IsViewable", "IsUnMapped" or "IsUnviewable" (xwininfo's words)."""
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run(["xwininfo", "-id", str(wid)], env=env, capture_output=True, text=True,
                         timeout=10).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


class IconifyWatch:
    """Sees the requests to minimise a window that a window manager acts on
    (WM_CHANGE_STATE to IconicState, sent to the root window), on a screen
    without a window manager. `iconified` holds the window ids asked for.
    stop() before the screen goes."""

    def __init__(self, display):
        import threading

        self.iconified = []
        xlib = _xlib()
        xlib.XPending.argtypes = [ctypes.c_void_p]
        xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self._dpy = xlib.XOpenDisplay(display.encode())
        if not self._dpy:
            raise XdoError("cannot open display %s" % display)
        self._change_state = xlib.XInternAtom(self._dpy, b"WM_CHANGE_STATE", 0)
        xlib.XSelectInput(self._dpy, xlib.XDefaultRootWindow(self._dpy), _SUBSTRUCTURE_NOTIFY)
        xlib.XSync(self._dpy, 0)
        self._xlib = xlib
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import select

        ev = _XEvent()
        fd = self._xlib.XConnectionNumber(self._dpy)
        while not self._stopping:
            while self._xlib.XPending(self._dpy):
                self._xlib.XNextEvent(self._dpy, ctypes.byref(ev))
                if (ev.type == _CLIENT_MESSAGE and ev.xclient.message_type == self._change_state
                        and ev.xclient.data[0] == _ICONIC_STATE):
                    self.iconified.append(ev.xclient.window)
            select.select([fd], [], [], 0.05)
        self._xlib.XCloseDisplay(self._dpy)

    def stop(self):
        self._stopping = True
        self._thread.join(5)


class Hands:
    """xdotool on one display, aimed at one window."""

    def __init__(self, display, wid=None):
        self.display = display
        self.wid = wid

    def xdo(self, *args, timeout=10):
        env = dict(os.environ, DISPLAY=self.display)
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=env, capture_output=True,
                           text=True, timeout=timeout)
        if r.returncode != 0 and args[0] != "search":
            raise XdoError("xdotool %s: %s" % (" ".join(map(str, args)), r.stderr.strip()))
        return r.stdout

    def find_window(self, name="Callisk", timeout=15.0):
        """Waits for a visible window titled exactly `name`; returns its id."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = self.xdo("search", "--onlyvisible", "--name", "^%s$" % name).split()
            if out:
                self.wid = out[-1]
                return self.wid
            time.sleep(0.1)
        raise XdoError("no window named %r appeared on %s within %.0f s" % (name, self.display, timeout))

    def click(self, x, y, button=1):
        """A press and release at window coordinates (x, y)."""
        self.xdo("mousemove", "--window", self.wid, x, y, "click", button)

    def click_rect(self, rect):
        self.click(*centre(rect))

    def settle(self):
        """Brings the pointer into the window once and gives the window a
        moment: a click that arrives right as the window maps is lost."""
        self.xdo("mousemove", "--window", self.wid, 1, 1)
        time.sleep(0.3)

    def unfocus(self):
        """Takes the keyboard focus away from every window: the pointer goes
        to the bare screen and the focus to the pointer's root, so the
        window under test does not have it."""
        self.xdo("mousemove", "--screen", 0, 630, 470)
        xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = xlib.XOpenDisplay(self.display.encode())
        if not dpy:
            raise XdoError("cannot open display %s" % self.display)
        POINTER_ROOT = 1  # X.h: PointerRoot, RevertToPointerRoot
        xlib.XSetInputFocus(dpy, POINTER_ROOT, POINTER_ROOT, 0)
        xlib.XSync(dpy, 0)
        xlib.XCloseDisplay(dpy)

    def focus(self):
        self.xdo("windowfocus", "--sync", self.wid)

    def window_has_focus(self):
        """True when the keyboard focus is on the window (xdotool fails when
        the focus is the pointer root rather than a window)."""
        env = dict(os.environ, DISPLAY=self.display)
        r = subprocess.run(["xdotool", "getwindowfocus"], env=env, capture_output=True, text=True, timeout=10)
        return r.returncode == 0 and r.stdout.strip() == str(self.wid)

    def type_text(self, text, delay_ms=30):
        self.focus()
        self.xdo("type", "--delay", delay_ms, text, timeout=10 + len(text) * delay_ms / 1000.0 * 2)

    def key(self, *keys):
        self.focus()
        self.xdo("key", *keys)

    def erase(self, count):
        """`count` backspaces into the focused field."""
        self.focus()
        self.xdo("key", "--repeat", count, "--delay", 10, "BackSpace", timeout=10 + count * 0.05)

    def key_down(self, keysym):
        """Holds a key down wherever the focus is."""
        self.xdo("keydown", keysym)

    def key_up(self, keysym):
        self.xdo("keyup", keysym)

    def screenshot(self, path):
        env = dict(os.environ, DISPLAY=self.display)
        subprocess.run(["import", "-window", self.wid, path], env=env, check=True,
                       capture_output=True, timeout=20)
        return path

    def pixels(self, rect=None):
        """The window's pixels as an array of rows of (r, g, b); rect
        (x, y, w, h) crops."""
        convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
        env = dict(os.environ, DISPLAY=self.display)
        shot = subprocess.run(["import", "-window", self.wid, "-depth", "8", "ppm:-"], env=env, check=True,
                              capture_output=True, timeout=20).stdout
        if rect is not None:
            x, y, w, h = rect
            shot = subprocess.run([convert, "ppm:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "ppm:-"],
                                  input=shot, check=True, capture_output=True, timeout=20).stdout
        return _parse_ppm(shot)


def _parse_ppm(data):
    # P6 header: magic, width, height, maxval, each separated by whitespace.
    parts = []
    i = 0
    while len(parts) < 4:
        while data[i : i + 1].isspace():
            i += 1
        j = i
        while not data[j : j + 1].isspace():
            j += 1
        parts.append(data[i:j])
        i = j
    i += 1
    w, h = int(parts[1]), int(parts[2])
    import numpy as np

    return np.frombuffer(data[i : i + w * h * 3], dtype=np.uint8).reshape(h, w, 3)
