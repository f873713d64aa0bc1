#!/usr/bin/env python3
"""test_talk_portal.py -- the talk key on Wayland: Callisk with a window (on a
virtual X screen, as under Xwayland) and WAYLAND_DISPLAY set binds its talk
key through a stand-in for the desktop portal's global shortcuts
(portal_mock.py, python-dbusmock) on a private session bus, and the
shortcut's press and release drive the talk state (PTTKey, as a capture
block sees it) whatever window has the focus. A portal that is missing or
refuses gives one log line; on X11 nothing is asked of the portal at all.

Every message on the bus is watched (dbus-monitor), so the order of
Callisk's calls is checked as the portal saw it.

    test_talk_portal.py --build BUILD_DIR [--presses N]

Prints the press-to-talk-state and release-to-talk-state latencies
(stand-in's emission to the talk state's change, both on the monotonic
clock) of N presses with user-like timings.

One row runs in a real Wayland session: weston's headless compositor with
Xwayland (weston and xwayland, installed by scripts/install-deps.sh
--tests), Callisk's window on Xwayland and the talk key through the same
stand-in portal.
"""
import os
import sys

try:
    import dbus  # noqa: F401  (python3-dbus, with python3-dbusmock)
except ImportError:
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import json
import random
import re
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, HERE)
import callisk  # noqa: E402
import xsession as X  # noqa: E402
from callisk import CallTest, ScenarioFailure  # noqa: E402
from test_notify import Bus  # noqa: E402

FOCUS_ONLY = "Talk key works in this window only"
FOCUS_WHY = "  (the desktop gave no shortcut)"
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
PRESSES = 30


class Monitor:
    """dbus-monitor on the bus: every message, for the order of calls."""

    def __init__(self, bus):
        self.path = os.path.join(bus.dir, "monitor.txt")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--address", bus.address, "--monitor"],
                                     stdout=self.out, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.out.close()

    def calls_from(self, sender):
        """(destination, member, first string argument) of every method call
        sender made, in order."""
        calls = []
        with open(self.path) as f:
            text = f.read()
        for block in re.split(r"\n(?=\S)", text):
            head = block.split("\n", 1)[0]
            if not head.startswith("method call") or "sender=%s " % sender not in head:
                continue
            dest = re.search(r"destination=(\S+)", head)
            member = re.search(r"member=(\S+)", head)
            arg = re.search(r'^\s+string "(.*)"$', block, re.M)
            calls.append((dest.group(1) if dest else "", member.group(1) if member else "",
                          arg.group(1) if arg else ""))
        return calls


class Portal:
    """portal_mock.py under python-dbusmock on the bus."""

    def __init__(self, bus, **params):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
             os.path.join(HERE, "portal_mock.py"), "-p", json.dumps(params)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.conn = dbus.bus.BusConnection(bus.address)
        deadline = time.time() + 10
        while not self.conn.name_has_owner(PORTAL):
            if time.time() > deadline or self.proc.poll() is not None:
                raise ScenarioFailure("the stand-in portal did not start")
            time.sleep(0.05)
        self.mock = dbus.Interface(self.conn.get_object(PORTAL, PORTAL_PATH),
                                   "org.freedesktop.DBus.Mock")

    def calls(self):
        """(method, args) of every call the portal took, in order."""
        return [(str(m), list(a)) for _, m, a in self.mock.GetCalls()]

    def shortcut(self, down, sid="push-to-talk", session=""):
        """Press (down) or release; time.monotonic() of the signal."""
        return float(self.mock.Shortcut(sid, down, session))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


class Weston:
    """weston's headless compositor with Xwayland, in a runtime folder of its
    own: a Wayland session, as GNOME's or KDE's is, whose X11 programs run
    through Xwayland."""

    SOCKET = "wayland-ck"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ck-weston-")  # 0700, as a runtime folder must be
        self.log = os.path.join(self.dir, "weston.log")
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--xwayland",
             "--socket=" + self.SOCKET, "--width=800", "--height=600", "--idle-time=0",
             "--log=" + self.log], env=dict(os.environ, XDG_RUNTIME_DIR=self.dir),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.display = None
        deadline = time.time() + 15
        while self.display is None:
            if time.time() > deadline or self.proc.poll() is not None:
                raise ScenarioFailure("weston did not start its Xwayland: %s" % self.log_text())
            m = re.search(r"xserver listening on display (:\d+)", self.log_text())
            self.display = m.group(1) if m else None
            time.sleep(0.05)

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def env(self):
        """What a program started in the session finds."""
        return {"WAYLAND_DISPLAY": self.SOCKET, "DISPLAY": self.display, "XDG_RUNTIME_DIR": self.dir}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        shutil.rmtree(self.dir, True)


class TalkPortal(CallTest):
    def start(self, wayland=True, bus=None, pttkey=None):
        runtime = tempfile.mkdtemp(prefix="ck-runtime-")  # no bus socket in it
        self.addCleanup(shutil.rmtree, runtime, True)
        env = {"WAYLAND_DISPLAY": "wayland-ck-test" if wayland else "", "XDG_RUNTIME_DIR": runtime,
               "DBUS_SESSION_BUS_ADDRESS": bus.address if bus else ""}
        settings = callisk.settings_line(callisk.free_ports(1), name="Talker",
                                         pttkey=60 if pttkey is None else pttkey)
        c = self.callisk(settings=settings, video=True, env=env).started()
        self.assertEqual(c.command("WATCHTALK"), 0)
        return c

    def bus(self, **portal):
        """A private bus with its monitor and, unless portal is None, the
        stand-in portal."""
        bus = Bus()
        self.addCleanup(bus.proc.stdout.close)
        self.addCleanup(bus.stop)
        monitor = Monitor(bus)
        self.addCleanup(monitor.stop)
        stand_in = None
        if portal.get("offered", True):
            portal.pop("offered", None)
            stand_in = Portal(bus, **portal)
            self.addCleanup(stand_in.stop)
        return bus, monitor, stand_in

    def talk(self, c, since, timeout=5.0):
        """The next TALK report from mark since: (state, monotonic time, mark)."""
        i, _, line, _ = c._wait_line(lambda l: l.startswith("TALK "), timeout, since, "a talk-state change")
        _, state, stamp = line.split()
        return int(state), float(stamp), i + 1

    def unique_name(self, monitor):
        """Callisk's own connection: the one that asked the portal what it
        offers."""
        with open(monitor.path) as f:
            names = re.findall(r"method call .*sender=(:\S+) -> destination=%s .*member=Introspect" %
                               re.escape(PORTAL), f.read())
        return names[0] if names else None

    # ---------------------------------------------------------------- rows

    def test_bound_shortcut_drives_the_talk_state(self):
        """Registered as callisk, subscribed before binding, the user's key
        offered; presses and releases with a user's timings reach the talk
        state; another session's or shortcut's signals do not."""
        bus, monitor, portal = self.bus(registry=True, trigger="Ctrl")
        c = self.start(bus=bus)
        c.wait_log("Talk key set on the desktop: Ctrl", 10)
        calls = portal.calls()
        names = [m for m, _ in calls]
        self.assertEqual(names[:3], ["Register", "CreateSession", "BindShortcuts"], calls)
        self.assertEqual(calls[0][1][0], "callisk")
        session, shortcuts, parent, _ = calls[2][1]
        self.assertEqual(len(shortcuts), 1)
        sid, props = shortcuts[0]
        self.assertEqual((sid, props["description"], props["preferred_trigger"]),
                         ("push-to-talk", "Push to talk", "Control_L"))
        self.assertRegex(parent, r"^x11:[0-9a-f]+$")
        # Activated and Deactivated were subscribed to before BindShortcuts
        me = self.unique_name(monitor)
        seq = monitor.calls_from(me)
        bind_at = [i for i, (_, member, _) in enumerate(seq) if member == "BindShortcuts"][0]
        for signal in ("Activated", "Deactivated"):
            rules = [i for i, (_, member, rule) in enumerate(seq)
                     if member == "AddMatch" and "member='%s'" % signal in rule]
            self.assertTrue(rules and rules[0] < bind_at, "%s subscribed before binding: %s" % (signal, seq))

        # presses with the timings of a person talking: short taps, long
        # holds, and the next press right after a release
        rng = random.Random(22)
        since = c.mark()
        press, release = [], []
        c.hands.unfocus()  # another program has the keyboard
        for n in range(PRESSES):
            t0 = portal.shortcut(True)
            state, t1, since = self.talk(c, since)
            self.assertEqual(state, 1, "press %d" % n)
            press.append(t1 - t0)
            time.sleep(rng.choice([0.02, 0.08, 0.3, 0.9]))
            t0 = portal.shortcut(False)
            state, t1, since = self.talk(c, since)
            self.assertEqual(state, 0, "release %d" % n)
            release.append(t1 - t0)
            time.sleep(rng.choice([0.0, 0.01, 0.05, 0.4]))
        ms = lambda xs: "median %.1f ms, max %.1f ms" % (1000 * statistics.median(xs), 1000 * max(xs))
        print("\n  press -> talk state (%d presses): %s" % (PRESSES, ms(press)))
        print("  release -> talk state: %s" % ms(release))
        # the goal is 50 ms; the assertion is generous, the figures above are
        # the measurement
        self.assertLess(max(press + release), 1.0)

        # a shortcut of another session, or another shortcut, is not the key
        portal.shortcut(True, session=PORTAL_PATH + "/session/other/s")
        portal.shortcut(True, sid="something-else")
        time.sleep(0.3)
        self.assertFalse([l for _, l in c.lines[since:] if l and l.startswith("TALK ")],
                         "the talk state moved on another shortcut")
        # the portal going away while the key is held lets go of it
        portal.shortcut(True)
        self.assertEqual(self.talk(c, since)[0], 1)
        since = c.mark()
        portal.proc.kill()
        state, _, _ = self.talk(c, since)
        self.assertEqual(state, 0, "released when the portal went")
        c.wait_log(FOCUS_ONLY, 5, since=since)
        self.assertEqual(c.stop()[0], 0)

    def test_without_the_registry_the_key_is_still_bound(self):
        """A portal without the host registry: no Register, and the talk key
        ("a", number 7) offered as it is."""
        bus, monitor, portal = self.bus(registry=False)
        c = self.start(bus=bus, pttkey=7)
        c.wait_log("Talk key set on the desktop", 10)
        calls = portal.calls()
        self.assertEqual([m for m, _ in calls][:2], ["CreateSession", "BindShortcuts"], calls)
        self.assertEqual(calls[1][1][1][0][1]["preferred_trigger"], "a")
        since = c.mark()
        portal.shortcut(True)
        self.assertEqual(self.talk(c, since)[0], 1)

    def test_refused_or_missing_portal_says_so_once(self):
        rows = [
            # (what, portal stand-in parameters, or None for no portal; bus)
            ("the user refuses the shortcut", {"bind": 1}, True),
            ("the portal refuses a session", {"session": 2}, True),
            ("no portal on the bus", None, True),
            ("no session bus at all", None, False),
        ]
        for what, params, with_bus in rows:
            with self.subTest(what):
                bus = portal = None
                if with_bus:
                    bus, monitor, portal = self.bus(offered=params is not None, **(params or {}))
                c = self.start(bus=bus)
                since = c.mark()
                c.wait_log(FOCUS_ONLY, 10)
                if portal:
                    portal.shortcut(True, session=PORTAL_PATH + "/session/any/s")
                # push-to-talk still works inside the window: the key map
                c.hands.focus()
                c.hands.key_down("Control_L")
                try:
                    self.assertEqual(self.talk(c, since)[0], 1, "the key in the window")
                finally:
                    c.hands.key_up("Control_L")
                self.assertEqual(self.talk(c, since + 1)[0], 0)
                time.sleep(0.5)
                logs = c.logs()
                self.assertEqual(logs.count(FOCUS_ONLY), 1, "said once: %s" % logs)
                at = logs.index(FOCUS_ONLY)
                self.assertEqual(logs[at - 1:at + 1], [FOCUS_WHY, FOCUS_ONLY], "with its hint")
                self.assertEqual(c.stop()[0], 0)
                c.close()

    def test_in_a_wayland_session_under_weston(self):
        """Callisk's window on weston's Xwayland, the portal's dialog tied to
        that window, and the talk key held and let go through the portal.
        The headless compositor has no keyboard at all, so Xwayland's key
        map never holds the key: the talk state moves by the portal alone."""
        for tool in ("weston", "Xwayland"):
            self.assertTrue(shutil.which(tool), "%s missing (scripts/install-deps.sh --tests)" % tool)
        session = Weston()
        self.addCleanup(session.stop)
        bus, monitor, portal = self.bus(registry=True, trigger="Ctrl")
        env = dict(session.env(), SDL_VIDEODRIVER="x11", DBUS_SESSION_BUS_ADDRESS=bus.address)
        settings = callisk.settings_line(callisk.free_ports(1), name="Talker", pttkey=60)
        c = self.callisk(settings=settings, env=env).started()
        self.assertEqual(c.command("WATCHTALK"), 0)
        c.wait_log("Talk key set on the desktop: Ctrl", 10)
        hands = X.Hands(session.display)
        wid = int(hands.find_window())
        parent = [a for m, a in portal.calls() if m == "BindShortcuts"][0][2]
        self.assertEqual(parent, "x11:%x" % wid, "the dialog's window is Callisk's on Xwayland")
        since = c.mark()
        lags = []
        for n in range(10):
            for down in (True, False):
                t0 = portal.shortcut(down)
                state, t1, since = self.talk(c, since)
                self.assertEqual(state, 1 if down else 0, "press %d" % n)
                lags.append(t1 - t0)
                time.sleep(0.1)
        print("\n  under weston: portal signal -> talk state (10 presses and releases): "
              "median %.1f ms, max %.1f ms" % (1000 * statistics.median(lags), 1000 * max(lags)))
        self.assertEqual(c.stop()[0], 0)

    def test_x11_asks_nothing_of_the_portal(self):
        bus, monitor, portal = self.bus(registry=True)
        c = self.start(wayland=False, bus=bus)
        since = c.mark()
        # the key map sees the key whatever has the focus
        c.hands.unfocus()
        c.hands.key_down("Control_L")
        try:
            self.assertEqual(self.talk(c, since)[0], 1)
        finally:
            c.hands.key_up("Control_L")
        time.sleep(1.0)
        self.assertEqual(portal.calls(), [])
        with open(monitor.path) as f:
            to_portal = [l for l in f if l.startswith("method call") and "destination=%s " % PORTAL in l
                         and "sender=%s " % portal.conn.get_unique_name() not in l]
        self.assertEqual(to_portal, [], "messages to the portal on X11")
        self.assertNotIn(FOCUS_ONLY, c.logs())


if __name__ == "__main__":
    if "--presses" in sys.argv:
        i = sys.argv.index("--presses")
        PRESSES = int(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    callisk.main()
