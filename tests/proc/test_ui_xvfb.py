#!/usr/bin/env python3
"""test_ui_xvfb.py -- the window on a virtual screen, used as a person would:
xdotool clicks and types into it, and the window's stand-in for call control
(ck-ui-demo) reports what the window asked for. The close box is clicked as a
window manager passes it on (WM_DELETE_WINDOW), with and without a tray
(tray_host.py on a private session bus).

    test_ui_xvfb.py --build BUILD_DIR [--screenshots DIR]

With --screenshots the four views are saved as DIR/screenshot-*.png instead
of running the tests, and the normal view at scale 2 as screenshot-2x.png.
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from xsession import XvfbDisplay, close_box, map_state  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Screen position of the window's top left corner (it opens at 100, 100).
WIN_X, WIN_Y = 100, 100

NAME_FIELD = (50, 105)
CALL = (169, 138)
TALK = (169, 164)
PULLDOWN = (176, 105)
SETTINGS = (104, 293)
EMPTY = (20, 290)
START_AT_LOGIN = (40, 82)


def row(r):
    return (100, 114 + 17 * r + 8)


class Demo:
    """ck-ui-demo on the virtual screen, its reports read on a thread."""

    def __init__(self, build, display, scale=None, bus=None, args=(), runtime=None):
        env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software",
                   SDL_AUDIODRIVER="dummy")
        env.pop("SDL_VIDEODRIVER", None)
        # Incoming calls are announced on the session bus given, never on the
        # desktop of whoever runs the tests.
        env.pop("XDG_RUNTIME_DIR", None)
        if runtime:
            env["XDG_RUNTIME_DIR"] = runtime
        env["DBUS_SESSION_BUS_ADDRESS"] = bus or ""
        env.pop("GDK_SCALE", None)
        if scale:
            env["GDK_SCALE"] = str(scale)
        # "Start at login" writes here, never into the real ~/.config
        self.config_home = tempfile.mkdtemp(prefix="ck-xdg-config-")
        env["XDG_CONFIG_HOME"] = self.config_home
        self.display = display
        self.proc = subprocess.Popen(
            [os.path.join(build, "ck-ui-demo"), *args], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("READY")
        # started in the background the window exists but may not be shown
        visible = [] if "--background" in args else ["--onlyvisible"]
        self.wid = self.xdo("search", "--sync", *visible, "--pid",
                            str(self.proc.pid)).split()[0]
        self.fields()  # the event loop runs

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def xdo(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool", *args], env=env, check=True,
                              capture_output=True, text=True,
                              timeout=20).stdout

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=5.0):
        """The next report starting with prefix; earlier ones are skipped."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith(prefix):
                return line
        raise AssertionError("no report %r" % prefix)

    def reports(self, prefix, wait=0.5):
        """Every report starting with prefix within `wait` seconds."""
        time.sleep(wait)
        out = []
        while not self.lines.empty():
            line = self.lines.get()
            if line and line.startswith(prefix):
                out.append(line)
        return out

    def fields(self):
        """Field texts and state, after the window has handled its input."""
        time.sleep(0.3)
        self.drain()
        self.send("fields")
        out = {}
        while True:
            line = self.expect("")
            if line == "END":
                return out
            kind, rest = line.split(" ", 1)
            if kind == "FIELD":
                i, _, text = rest.partition(" ")
                out[int(i)] = text
            elif kind == "STATE":
                for pair in rest.split():
                    k, v = pair.split("=")
                    out[k] = int(v)

    def drain(self):
        while not self.lines.empty():
            self.lines.get()

    def click(self, point):
        self.xdo("mousemove", "--window", self.wid, str(point[0]),
                 str(point[1]), "click", "1")

    def type(self, text):
        self.xdo("windowfocus", "--sync", self.wid)
        self.xdo("type", "--delay", "30", text)

    def keys(self, *keysyms):
        self.xdo("windowfocus", "--sync", self.wid)
        self.xdo("key", "--delay", "30", *keysyms)

    def stop(self):
        if self.proc.poll() is None:
            self.send("quit")
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.config_home, ignore_errors=True)

    def map_state(self):
        return map_state(self.display, self.wid)

    def wait_map_state(self, want, timeout=5.0):
        end = time.time() + timeout
        while time.time() < end:
            if self.map_state() == want:
                return True
            time.sleep(0.05)
        return False


class TrayHost:
    """tray_host.py on a private bus: the desktop's tray, stood in for."""

    def __init__(self, bus, host=True):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "tray_host.py"), bus.address]
            + (["--host"] if host else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        check(self.expect("READY") == "READY", "tray up")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefix, timeout=5.0):
        end = time.time() + timeout
        try:
            while True:
                line = self.lines.get(timeout=max(0.01, end - time.time()))
                if line.startswith(prefix):
                    return line
        except queue.Empty:
            raise AssertionError("tray: no %r" % prefix)

    def command(self, line, answer=None):
        """Runs a command; the report starting with `answer`, if given."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self.expect(answer) if answer else None
        done = self.expect("DONE %s" % line) if not answer or not answer.startswith("DONE") else got
        check(done == "DONE %s" % line, "tray: %s" % done)
        return got

    def menu(self):
        """The menu's entries as [label or "-" (":off" when greyed)]."""
        line = self.command("menu", "MENU ")
        return [e.split(":", 1)[1] for e in line.split(" ", 4)[4].split("|")]

    def props(self):
        line = self.command("props", "PROPS ")
        return dict(p.split("=", 1) for p in line[6:].split("|"))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


def private_bus():
    """A session bus of the test's own (test_notify.py's)."""
    from test_notify import Bus  # imported here: test_notify imports this file

    return Bus()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def case_type_and_call(demo):
    demo.click(NAME_FIELD)
    demo.type("127.0.0.1:5000")
    f = demo.fields()
    check(f[3] == "127.0.0.1:5000", "name field holds %r" % f[3])
    demo.click(CALL)
    check(demo.expect("CALL") == "CALL 0 127.0.0.1:5000", "call placed")
    demo.click(CALL)
    check(demo.expect("CALL") == "CALL 1 ", "hung up")


def case_pick_a_recent_caller(demo):
    demo.send("caller alice")
    demo.send("caller bob <127.0.0.3:5000>")
    demo.click(PULLDOWN)
    f = demo.fields()
    check(f["list"] == 2, "list open")
    check(not demo.reports("CALL", 0), "opening calls nobody")
    demo.click(row(1))
    check(demo.expect("CALL") == "CALL 0 127.0.0.3:5000", "row 1 called")
    f = demo.fields()
    check(f[3] == "bob <127.0.0.3:5000>", "row copied: %r" % f[3])
    check(f["list"] == -1, "list closed")
    demo.click(PULLDOWN)
    demo.click(EMPTY)
    f = demo.fields()
    check(f["list"] == -1, "a click elsewhere closes the list")
    check(not demo.reports("CALL"), "and calls nobody")


def case_release_outside_is_no_click(demo):
    demo.xdo("mousemove", "--window", demo.wid, str(TALK[0]), str(TALK[1]),
             "mousedown", "1")
    demo.xdo("mousemove", str(WIN_X + 300), str(WIN_Y + 300), "mouseup", "1")
    f = demo.fields()
    check(f["ptt"] == 0, "talk mode unchanged")
    check(f["pressed1"] == 1, "the button stays drawn pressed")
    demo.click(TALK)
    f = demo.fields()
    check(f["ptt"] == 1, "a completed click switches the mode")
    check(f["pressed1"] == 0, "and releases the button")


def case_settings_saved(demo):
    demo.click(SETTINGS)
    demo.click((100, 195))  # the port field
    demo.keys(*["BackSpace"] * 5)
    demo.type("70000")
    demo.click(SETTINGS)
    line = demo.expect("SAVE")
    check(line.startswith("SAVE 4464 "), line)


def case_ctrl_q_quits(demo):
    demo.click(NAME_FIELD)
    demo.type("ab")
    demo.xdo("key", "ctrl+q")
    check(demo.proc.wait(timeout=5) == 0, "exit status 0")
    lines = []
    while True:
        line = demo.lines.get(timeout=5)
        if line is None:
            break
        lines.append(line)
    check("FIELD 3 abq" in lines, "q typed into the field: %r" % lines)


def case_close_box_quits_without_a_tray(demo):
    """No tray (no session bus): the close box ends the program as always."""
    check(demo.fields()["tray"] == 0, "no tray")
    close_box(demo.display, demo.wid)
    check(demo.proc.wait(timeout=5) == 0, "exit status 0")


def case_close_box_hides_in_the_tray(demo, tray):
    """With a tray: the close box hides the window (said once in the log),
    the tray's icon brings it back, its Quit ends the program."""
    tray.expect("ITEM ")
    end = time.time() + 5
    while demo.fields()["tray"] != 1 and time.time() < end:
        pass
    check(demo.fields()["tray"] == 1, "the window knows of the tray")
    for round in range(2):
        close_box(demo.display, demo.wid)
        check(demo.wait_map_state("IsUnMapped"), "hidden after the close box")
        check(demo.proc.poll() is None, "still running")
        check(tray.menu()[0] == "Show Callisk", "the menu offers Show")
        tray.command("activate")
        check(demo.wait_map_state("IsViewable"), "shown by a click on the icon")
    logs = [l for l in demo.reports("LOG") if "tray" in l or "its menu" in l]
    check(logs == ["LOG   (Quit in its menu ends Callisk)", "LOG Closed to the tray"],
          "said once: %r" % logs)
    check(tray.menu()[3] == "Quit", "the menu's last entry")
    tray.command("click 4")
    check(demo.proc.wait(timeout=5) == 0, "Quit in the tray's menu: exit status 0")
    tray.expect("GONE ")


def case_start_at_login(demo):
    """The settings view's box writes the autostart entry that starts
    "callisk --background" (a valid desktop entry) and removes it again; an
    entry the desktop disabled shows as off."""
    path = os.path.join(demo.config_home, "autostart", "callisk.desktop")
    demo.click(SETTINGS)
    check(demo.fields()["login"] == 0, "off at first")
    demo.click(START_AT_LOGIN)
    check(demo.expect("LOG ") == "LOG Callisk will start at login", "logged")
    check(demo.fields()["login"] == 1, "on after a click")
    check(os.path.isfile(path), "entry written")
    with open(path) as f:
        entry = f.read()
    check("\nExec=callisk --background\n" in entry, entry)
    # the check the desktop's own tools make; missing, the row fails rather
    # than passing unchecked
    check(shutil.which("desktop-file-validate"),
          "desktop-file-validate missing (scripts/install-deps.sh --tests)")
    r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate: %s" % r.stdout)
    demo.click(START_AT_LOGIN)
    check(demo.fields()["login"] == 0 and not os.path.exists(path), "removed after a second click")
    # disabled in the desktop's own settings: off when the view opens
    demo.click(SETTINGS)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(entry.replace("X-GNOME-Autostart-enabled=true", "Hidden=true"))
    demo.click(SETTINGS)
    check(demo.fields()["login"] == 0, "a hidden entry is off")
    demo.click(START_AT_LOGIN)
    with open(path) as f:
        check("Hidden=true" not in f.read(), "turned on again: the entry replaced")


def case_key_held_whatever_has_focus(demo, other):
    other.xdo("windowfocus", "--sync", other.wid)
    # key numbers: 8 * (v / 8) + 7 - v % 8 of the classic virtual key code v
    table = [
        ("Control_L", "60"), ("Control_R", "57 60"), ("a", "7"), ("s", "6"),
        ("space", "54"), ("Return", "35"), ("F1", "125"), ("Up", "121"),
        ("Shift_L", "63"), ("1", "21"),
    ]
    for keysym, numbers in table:
        demo.send("held")
        check(demo.expect("HELD") == "HELD", "nothing held before " + keysym)
        other.xdo("keydown", keysym)
        try:
            demo.send("held")
            got = demo.expect("HELD")
        finally:
            other.xdo("keyup", keysym)
        check(got == "HELD " + numbers, "%s gives %r" % (keysym, got))


# Buttons by id: (x, y, w, h) in window units, as the window model lays them out.
BUTTONS = {
    0: (144, 128, 50, 21), 1: (144, 154, 50, 21), 2: (165, 96, 22, 19),
    3: (10, 95, 125, 21), 4: (79, 283, 50, 21), 5: (16, 112, 146, 23),
    6: (16, 148, 146, 23), 7: (16, 184, 146, 23), 8: (16, 220, 146, 23),
    9: (87, 249, 50, 21), 10: (65, 45, 50, 21), 11: (135, 45, 50, 21),
    14: (16, 75, 110, 14),
}


def case_scale_2_every_button(demo):
    """GDK_SCALE=2: the window is twice the size and every button answers a
    click at twice its position, down to the last pixel of its edge."""
    k = 2
    geo = demo.xdo("getwindowgeometry", demo.wid)
    check("Geometry: %dx%d" % (204 * k, 307 * k) in geo, "window size: %r" % geo)

    def at(i, fx=0.5, fy=0.5):
        x, y, w, h = BUTTONS[i]
        return (round((x + w * fx) * k), round((y + h * fy) * k))

    demo.click(at(3))
    demo.type("ab")
    check(demo.fields()[3] == "ab", "name field focused and typed into")
    # the call button's right edge is in (x + w), the pixel after it is not
    x, y, w, h = BUTTONS[0]
    demo.click(((x + w) * k + k - 1, at(0)[1]))
    check(demo.expect("CALL") == "CALL 0 ab", "call at the right edge")
    demo.click(((x + w + 1) * k, at(0)[1]))
    check(not demo.reports("CALL"), "a click right of the edge calls nobody")
    demo.click(at(0))
    check(demo.expect("CALL") == "CALL 1 ", "hung up")
    demo.click(at(1))
    check(demo.fields()["ptt"] == 1, "talk mode switched")
    demo.send("caller alice")
    demo.click(at(2))
    check(demo.fields()["list"] == 2, "list open")
    demo.click((100 * k, (114 + 8) * k))  # row 0
    check(demo.expect("CALL") == "CALL 0 alice", "row 0 called")
    demo.click(at(4))
    check(demo.fields()["config"] == 1, "settings shown")
    for i, ch in ((5, "n"), (6, "k"), (7, "7"), (8, "l")):
        demo.click(at(i))
        demo.type(ch)
        got = demo.fields()[i]
        check(got.endswith(ch), "field %d typed into: %r" % (i, got))
    demo.click(at(14))
    check(demo.fields()["login"] == 1, "start at login box")
    demo.click(at(14))
    check(demo.fields()["login"] == 0, "and off again")
    demo.click(at(9))
    check(demo.expect("SETKEY") == "SETKEY", "set-key button")
    check(demo.expect("SAVE").startswith("SAVE "), "and the settings saved")
    check(demo.fields()["config"] == 0, "settings left")
    for i, word in ((10, "ACCEPT"), (11, "REJECT")):
        demo.send("dialog 127.0.0.2:51981")
        demo.expect("DIALOG 0")
        demo.click(at(i))
        check(demo.expect(word) == word, "dialog button %d" % i)
        check(demo.fields()["dialog"] == 0, "dialog closed")


def run_tests(build):
    xvfb = XvfbDisplay(1024, 768)
    failures = []
    try:
        single = [case_type_and_call, case_pick_a_recent_caller,
                  case_release_outside_is_no_click, case_settings_saved,
                  case_ctrl_q_quits, case_scale_2_every_button,
                  case_close_box_quits_without_a_tray, case_start_at_login]
        cases = single + [case_key_held_whatever_has_focus, case_close_box_hides_in_the_tray]
        for case in cases:
            scale = 2 if case is case_scale_2_every_button else None
            demos, extras = [], []
            try:
                if case is case_close_box_hides_in_the_tray:
                    bus = private_bus()
                    extras.append(bus)
                    tray = TrayHost(bus)
                    extras.append(tray)
                    demos.append(Demo(build, xvfb.display, bus=bus.address))
                    case(demos[0], tray)
                else:
                    demos.append(Demo(build, xvfb.display, scale))
                    if case is case_key_held_whatever_has_focus:
                        demos.append(Demo(build, xvfb.display))
                    case(*demos)
                print("ok   %s" % case.__name__)
            except Exception as e:  # report every case, then fail
                print("FAIL %s: %s" % (case.__name__, e))
                failures.append(case.__name__)
            finally:
                for d in demos:
                    d.stop()
                for x in reversed(extras):
                    x.stop()
    finally:
        xvfb.stop()
    total = len(cases)
    print("%d of %d cases passed" % (total - len(failures), total))
    return 1 if failures else 0


def screenshots(build, outdir):
    xvfb = XvfbDisplay(1024, 768)
    env = dict(os.environ, DISPLAY=xvfb.display)

    def shot(demo, name):
        time.sleep(0.5)
        path = os.path.join(outdir, "screenshot-%s.png" % name)
        subprocess.run(["import", "-window", demo.wid, path], env=env,
                       check=True)
        print(path)

    def during_a_call(demo, k=1):
        for name in ["carol", "dave <127.0.0.4:51981>", "alice",
                     "bob.example.net"]:
            demo.send("caller " + name)
        for line in ["Calling bob.example.net", "Peer is ringing...",
                     "Connected: bob.example.net"]:
            demo.send("log " + line)
        demo.fields()  # the window is up and has drawn
        demo.click((NAME_FIELD[0] * k, NAME_FIELD[1] * k))
        demo.type("bob.example.net")
        check(demo.fields()[3] == "bob.example.net", "typed into the name field")
        demo.send("incall 1")
        demo.send("bars 15000 9000")
        demo.xdo("mousemove", str(WIN_X + 600), str(WIN_Y + 100))

    demo = Demo(build, xvfb.display, 2)
    try:
        during_a_call(demo, 2)
        shot(demo, "2x")
    finally:
        demo.stop()
    demo = Demo(build, xvfb.display)
    shot1 = shot

    def shot(name):  # noqa: F811 -- the 1x views below
        shot1(demo, name)

    try:
        during_a_call(demo)
        shot("normal")

        demo.click(PULLDOWN)
        demo.xdo("mousemove", "--window", demo.wid, *map(str, row(1)))
        shot("pulldown")
        demo.click(EMPTY)

        demo.send("dialog 127.0.0.2:51981")
        demo.xdo("mousemove", str(WIN_X + 300), str(WIN_Y + 100))
        shot("dialog")
        demo.send("hide")

        demo.send("text 12 Mic: default")
        demo.send("text 13 Speaker: USB Headset Analog Stereo")
        demo.click(SETTINGS)
        demo.click(START_AT_LOGIN)
        demo.click((100, 159))  # the key field
        demo.type("secret")
        demo.click((100, 123))  # the name field
        demo.keys(*["BackSpace"] * 4)
        demo.type("Alice")
        demo.xdo("mousemove", str(WIN_X + 300), str(WIN_Y + 100))
        shot("settings")
    finally:
        demo.stop()
        xvfb.stop()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--screenshots")
    args = ap.parse_args()
    for tool in ("Xvfb", "xdotool", "import"):
        if not shutil.which(tool):
            print("missing %s (scripts/install-deps.sh installs it)" % tool)
            return 1
    build = os.path.abspath(args.build)
    if args.screenshots:
        return screenshots(build, args.screenshots)
    return run_tests(build)


if __name__ == "__main__":
    sys.exit(main())
