#!/usr/bin/env python3
"""test_tray.py -- the tray icon: the window on a virtual screen (ck-ui-demo)
and a stand-in for the desktop's tray (tray_host.py: the
StatusNotifierWatcher and a host that reads the icon and its menu) on a
private session bus. The icon is offered only while a host is registered;
its menu shows Show/Hide, what Callisk is doing and Quit, and follows the
window's state; a call accepted from the notification while the window is
hidden brings the window back; a start in the background stays in the tray,
or comes up minimised where there is none.

    test_tray.py --build BUILD_DIR
"""
import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
from test_notify import Bus, Service  # noqa: E402
from test_ui_xvfb import Demo, TrayHost, XvfbDisplay, check  # noqa: E402
from xsession import IconifyWatch, close_box  # noqa: E402

CALLER = "bob_the_1st <127.0.0.3:5000>"


def wait_fields(demo, key, want, timeout=5.0):
    end = time.time() + timeout
    while True:
        got = demo.fields()[key]
        if got == want or time.time() > end:
            return got


def case_the_icon_follows_the_host(ctx):
    """No host: no icon, the close box quits as without a tray. A host
    registers: the icon is offered. The host leaves while the window is
    hidden: the icon goes and the window comes back."""
    tray = ctx.tray(host=False)
    demo = ctx.demo()
    check(wait_fields(demo, "tray", 0) == 0, "no host, no icon")
    try:
        line = tray.expect("ITEM ", timeout=1.0)
    except AssertionError:
        line = None
    check(line is None, "offered without a host: %r" % line)
    tray.command("host 1")
    tray.expect("ITEM ")
    check(wait_fields(demo, "tray", 1) == 1, "the window knows of the icon")
    close_box(demo.display, demo.wid)
    check(demo.wait_map_state("IsUnMapped"), "hidden in the tray")
    tray.command("host 0")
    tray.expect("GONE ")
    check(demo.wait_map_state("IsViewable"), "the window back when the tray went")
    check(wait_fields(demo, "tray", 0) == 0, "no icon")
    close_box(demo.display, demo.wid)
    check(demo.proc.wait(timeout=5) == 0, "the close box quits again")


def case_menu_and_icon_follow_the_calls(ctx):
    """The icon's properties, the menu's entries and the signals a host
    relies on, through ringing, a call, the conference room and back."""
    tray = ctx.tray()
    demo = ctx.demo()
    tray.expect("ITEM ")
    p = tray.props()
    check((p["Id"], p["Category"], p["Status"], p["IconName"], p["ItemIsMenu"]) ==
          ("callisk", "Communications", "Active", "callisk", "False"), p)
    check(p["Pixmaps"] == "64x64:16384,32x32:4096,16x16:1024", "icon pictures: %s" % p["Pixmaps"])
    check(tray.menu() == ["Hide Callisk", "Idle:off", "-", "Quit"], tray.menu())
    rows = [
        # (command to the window, menu's state entry, item's Status, tooltip)
        ("dialog " + CALLER, "Ringing: bob__the__1st <127.0.0.3:5000>:off", "NeedsAttention",
         "Callisk/Ringing: bob_the_1st &lt;127.0.0.3:5000&gt;"),
        ("hide", "Idle:off", "Active", "Callisk/Idle"),
        ("incall 1", "In a call:off", "Active", "Callisk/In a call"),
        ("room 1", "Conference room open:off", "Active", "Callisk/Conference room open"),
        ("room 0", "Idle:off", "Active", "Callisk/Idle"),
    ]
    for command, entry, status, tip in rows:
        demo.send(command)
        tray.expect("SIGNAL LayoutUpdated")
        menu = tray.menu()
        check(menu[1] == entry, "%s: menu %r" % (command, menu))
        p = tray.props()
        check((p["Status"], p["ToolTip"]) == (status, tip), "%s: %r" % (command, p))
    # a name from the network: broken UTF-8, and longer than a menu line
    demo.proc.stdin.buffer.write(b"dialog \xff" + b"x" * 60 + b"\n")
    demo.proc.stdin.flush()
    tray.expect("SIGNAL LayoutUpdated")
    check(tray.menu()[1] == "Ringing: \ufffd" + "x" * 39 + ":off", tray.menu())


def case_accepted_while_hidden_the_window_comes_back(ctx):
    """Hidden in the tray, a call rings: the notification's Accept presses
    the dialog's button and the window comes back."""
    tray = ctx.tray()
    service = ctx.add(Service(ctx.bus, ["actions", "body"]))
    demo = ctx.demo()
    tray.expect("ITEM ")
    check(wait_fields(demo, "tray", 1) == 1, "tray up")
    tray.command("click 1")  # Hide
    check(demo.wait_map_state("IsUnMapped"), "hidden from the menu")
    demo.send("dialog " + CALLER)
    nid = service.notified()[0]
    check(demo.map_state() == "IsUnMapped", "a ring alone leaves it in the tray")
    service.send("action %d accept" % nid)
    check(demo.expect("ACCEPT") == "ACCEPT", "accepted")
    check(demo.wait_map_state("IsViewable"), "the window is back")
    check(tray.menu()[:2] == ["Hide Callisk", "In a call:off"], tray.menu())
    # rejected while hidden: the window stays where the user put it
    tray.command("click 1")
    check(demo.wait_map_state("IsUnMapped"), "hidden again")
    demo.send("hide")
    demo.send("dialog " + CALLER)
    nid = service.notified()[0]
    service.send("action %d reject" % nid)
    check(demo.expect("REJECT") == "REJECT", "rejected")
    time.sleep(0.3)
    check(demo.map_state() == "IsUnMapped", "still in the tray after a rejection")


def case_background_start_stays_in_the_tray(ctx):
    tray = ctx.tray()
    demo = ctx.demo("--background")
    tray.expect("ITEM ")
    time.sleep(0.5)
    check(demo.map_state() == "IsUnMapped", "never shown")
    check(tray.menu()[0] == "Show Callisk", "the menu offers Show")
    tray.command("activate")
    check(demo.wait_map_state("IsViewable"), "shown from the tray")


def case_background_start_without_a_tray_is_minimised(ctx):
    rows = [("a bus without a tray", True), ("no session bus", False)]
    for what, with_bus in rows:
        watch = ctx.add(IconifyWatch(ctx.xvfb.display))
        demo = ctx.demo("--background", bus=with_bus)
        check(demo.wait_map_state("IsViewable"), "%s: on the task bar" % what)
        end = time.time() + 5
        while int(demo.wid) not in watch.iconified and time.time() < end:
            time.sleep(0.05)
        check(int(demo.wid) in watch.iconified, "%s: minimising asked for" % what)
        demo.stop()


CASES = [
    case_the_icon_follows_the_host,
    case_menu_and_icon_follow_the_calls,
    case_accepted_while_hidden_the_window_comes_back,
    case_background_start_stays_in_the_tray,
    case_background_start_without_a_tray_is_minimised,
]


class Context:
    """What a case starts, stopped in reverse order after it."""

    def __init__(self, build, xvfb):
        self.build, self.xvfb = build, xvfb
        self.parts = []
        self.bus = self.add(Bus())

    def add(self, part):
        self.parts.append(part)
        return part

    def tray(self, host=True):
        return self.add(TrayHost(self.bus, host=host))

    def demo(self, *args, bus=True):
        return self.add(Demo(self.build, self.xvfb.display, bus=self.bus.address if bus else "",
                             args=args))

    def stop(self):
        for part in reversed(self.parts):
            part.stop()
        self.bus.proc.stdout.close()


def run(build):
    for tool in ("Xvfb", "xdotool", "xwininfo", "dbus-daemon"):
        if not shutil.which(tool):
            print("missing %s (scripts/install-deps.sh installs it)" % tool)
            return 1
    xvfb = XvfbDisplay(1024, 768)
    failures = []
    try:
        for case in CASES:
            ctx = Context(build, xvfb)
            try:
                case(ctx)
                print("ok   %s" % case.__name__)
            except Exception as e:  # report every case, then fail
                print("FAIL %s: %s" % (case.__name__, e))
                failures.append(case.__name__)
            finally:
                ctx.stop()
    finally:
        xvfb.stop()
    print("%d of %d cases passed" % (len(CASES) - len(failures), len(CASES)))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    return run(os.path.abspath(args.build))


if __name__ == "__main__":
    sys.exit(main())
