#!/usr/bin/env python3
"""test_user_actions.py -- what the user does to Callisk's window and process,
seen from outside: Accept answers who rang, a name server that never answers
holds neither the window nor Hang up, every way of quitting during a call
hangs up first, a display that has gone does not hold up the end, and a
failed start says why in a message box.

    test_user_actions.py --build BUILD_DIR   (inside scripts/in-netns.sh)
"""
import ctypes
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
import xsession as X  # noqa: E402
from callisk import CallTest, free_ports, settings_line  # noqa: E402

# [s] how long the window may take to act on a click after Accept or Call;
# a window that waits for the network takes seconds.
PROMPT = 0.5


def close_box(display, wid):
    """What a window manager sends when the close box is clicked: a
    WM_DELETE_WINDOW client message (no window manager runs on Xvfb)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    d = x.XOpenDisplay(display.encode())
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(wid)
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, int(wid), 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


def top_windows(display, name):
    """Ids of the screen's top-level windows called name (xdotool's search
    misses the message box's)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=10).stdout
    return [str(int(m.group(1), 16)) for m in re.finditer(r'^\s+(0x[0-9a-f]+) "%s":' % re.escape(name), out, re.M)]


def own_order_settings(port, **kw):
    """A settings line with its keys in another order than a save writes, so
    that a save shows (a save starts with "port=")."""
    line = settings_line(port, **kw).strip()
    first, rest = line.split(";", 1)
    return rest + ";" + first + ";\n"


class UserActions(CallTest):

    def test_accept_calls_the_ringing_address_and_the_window_takes_the_next_click(self):
        """The caller names itself after a third host's address; Accept calls
        the caller, the third host hears nothing, and the window acts on the
        next click at once."""
        c = self.callisk(video=True).started()
        caller, third = self.peer("127.0.0.4"), self.peer("127.0.0.9")
        fake = third.text()
        caller.ctrl("ANNOUNCE", c.addr, name=fake)
        time.sleep(0.3)
        caller.ctrl("PING", c.addr)
        c.wait_log("Incoming call: " + fake)
        caller.expect("RINGING")
        mark = c.mark()
        c.accept()
        t_accept = time.time()
        c.talk_mode()
        _, t_click, _ = c.expect(r"^Push-to-talk mode$", 3, start=mark, what="the click after Accept")
        print("\n    the click after Accept was handled %.3f s later" % (t_click - t_accept), flush=True)
        self.assertLess(t_click - t_accept, PROMPT, "the window waited after Accept")
        c.wait_log("Calling " + caller.text(), since=mark)
        caller.expect("ANNOUNCE", 3)
        caller.expect("PING", 1)  # rings the caller's side at once
        caller.expect("ANNOUNCE", 4)
        third.quiet(0.5)
        c.expect_none(r"^Searching for|^Failed to resolve", start=mark, what="Accept looks nothing up")

    def test_a_name_server_that_never_answers_holds_neither_the_window_nor_hang_up(self):
        """The settings name no locator, so "bob-host" goes to the name server:
        one on loopback that takes the query and never answers, seen by
        Callisk alone through a private mount namespace."""
        ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ns.bind(("127.0.0.53", 53))
        self._owned.append(ns)
        tmp = tempfile.mkdtemp(prefix="ck-ns-")
        resolv = os.path.join(tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\noptions timeout:4 attempts:1\n")
        wrapper = os.path.join(tmp, "callisk-launch")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare -m --propagation private sh -c '
                    '\'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"\' sh %s %s "$@"\n'
                    % (resolv, os.path.join(callisk.BUILD, "callisk-launch")))
        os.chmod(wrapper, stat.S_IRWXU)
        c = self.callisk(video=True, build=tmp).started()
        bob = self.peer("127.0.0.4")
        mark = c.mark()
        c.type_into(X.NAME_FIELD, "bob-host")
        t_call = time.time()
        c.hands.click_rect(X.CALL)
        _, t_said, _ = c.expect(r"^Searching for bob-host\.\.\.$", 3, start=mark)
        self.assertLess(t_said - t_call, PROMPT, "the search was not said at once")
        ns.settimeout(3)
        query, _ = ns.recvfrom(512)
        self.assertIn(b"\x08bob-host", query, "the name server was not asked")
        t0 = time.time()
        c.talk_mode()
        _, t1, _ = c.expect(r"^Push-to-talk mode$", 3, start=mark, what="a click during the look-up")
        print("\n    a click during the look-up was handled %.3f s later" % (t1 - t0), flush=True)
        self.assertLess(t1 - t0, PROMPT, "the window waited for the name server")
        t0 = time.time()
        c.hang_up()
        _, t1, _ = c.expect(r"^Hanging up$", 3, start=mark, what="Hang up during the look-up")
        print("    Hang up during the look-up took %.3f s" % (t1 - t0), flush=True)
        self.assertLess(t1 - t0, PROMPT, "Hang up waited for the name server")
        c.call(bob.text())
        bob.expect("ANNOUNCE", 3)
        time.sleep(max(0.0, t_call + 4.5 - time.time()))  # the abandoned look-up has failed by now
        c.expect_none(r"^Failed to resolve|^Calling 127\.0\.0\.53", start=mark, what="the cancelled search went on")

    def test_quitting_during_a_call_hangs_up_before_departing_and_saves(self):
        """Ctrl+Q, the close box, SIGTERM and SIGINT: the peer (also the
        locator here) hears CTRL_HANGUP before CTRL_DEPART, the settings are
        saved, the process ends with 0."""
        for how in ("ctrl+q", "close box", "SIGTERM", "SIGINT"):
            with self.subTest(how=how):
                peer = self.peer("127.0.0.2")
                port = free_ports(1)
                c = self.callisk(video=how in ("ctrl+q", "close box"),
                                 settings=own_order_settings(port, name="Quitter", locator=peer.text())).started()
                self.assertEqual(c.command("CALL " + peer.text()), 0)
                peer.drain()
                if how == "ctrl+q":
                    c.hands.key("ctrl+q")
                elif how == "close box":
                    close_box(c.display.display, c.hands.wid)
                else:
                    c.proc.send_signal(getattr(signal, how))
                kinds = []
                end = time.time() + 5
                while "DEPART" not in kinds and time.time() < end:
                    d = peer.recv(end - time.time())
                    if d is not None and d.kind not in ("ANNOUNCE", "PING", "voice"):
                        kinds.append(d.kind)
                self.assertEqual(kinds, ["HANGUP", "DEPART"])
                self.assertEqual(c.wait_exit(5), 0)
                self.assertTrue(c.settings().startswith("port=%d;name=Quitter;" % port), c.settings())

    def test_the_end_is_prompt_when_the_display_has_gone(self):
        """The X server ends, and 10 ms later SIGTERM comes: Callisk saves and
        ends within a few seconds, every time."""
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                port = free_ports(1)
                c = self.callisk(video=True, settings=own_order_settings(port, name="Gone")).started()
                c.display.proc.kill()
                time.sleep(0.01)
                t0 = time.time()
                c.proc.send_signal(signal.SIGTERM)
                self.assertEqual(c.wait_exit(5), 0)
                print("\n    ended %.2f s after SIGTERM" % (time.time() - t0), flush=True)
                self.assertLess(time.time() - t0, 3.0)
                self.assertTrue(c.settings().startswith("port=%d;" % port), c.settings())

    def test_a_failed_start_with_a_display_says_why_in_a_message_box(self):
        """Every port taken, or no sound device: with a display a message box
        waits for the user, and the reason is on stderr too; without a
        display stderr alone, and the end comes at once."""
        for why, video in (("port", True), ("sound", True), ("port", False)):
            with self.subTest(why=why, video=video):
                base = free_ports(5)
                held = []
                if why == "port":
                    for p in range(base, base + 5):
                        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        s.bind(("0.0.0.0", p))
                        held.append(s)
                        self._owned.append(s)
                env = {"SDL_AUDIODRIVER": "no-such-driver"} if why == "sound" else None
                c = self.callisk(video=video, settings=settings_line(base), env=env)
                reason = "cannot bind a UDP port" if why == "port" else "cannot open the sound device"
                if not video:
                    self.assertEqual(c.wait_exit(5), 1)
                    self.assertIn(reason, c.stderr)
                    continue
                boxes = []
                end = time.time() + 10
                while len(boxes) < 2 and time.time() < end:
                    boxes = top_windows(c.display.display, "Callisk")
                    time.sleep(0.1)
                self.assertEqual(len(boxes), 2, "no message box beside the window")
                self.assertIn(reason, c.stderr)
                time.sleep(0.5)
                self.assertTrue(c.alive(), "the box did not wait for the user")
                for wid in boxes:  # Return on the box; the window itself takes no input yet
                    try:
                        c.hands.xdo("windowfocus", "--sync", wid)
                        c.hands.xdo("key", "Return")
                    except X.XdoError:  # gone with the box
                        pass
                    time.sleep(0.3)
                self.assertEqual(c.wait_exit(5), 1)
                for s in held:
                    s.close()


if __name__ == "__main__":
    callisk.main()
