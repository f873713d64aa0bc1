#!/usr/bin/env python3
"""test_notify.py -- an incoming call on a desktop: the window on a virtual
screen (ck-ui-demo) raises the incoming-call dialog, and a stand-in for the
notification service on a private session bus (notify_server.py) sees the
notification: caller, urgency, Accept / Reject when it offers actions. An
action presses the dialog's button; closing the dialog closes the
notification; without the service the dialog works as before. The window
also asks for attention (the urgency hint).

    test_notify.py --build BUILD_DIR [--screenshot DIR]

With --screenshot, the desktop's own notification-daemon shows an incoming
call beside the window, saved as DIR/screenshot-notification.png.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ui_xvfb import Demo, XvfbDisplay, check  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# A bus that starts no services of its own: only what the test runs is on it.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
CALLER = "bob <127.0.0.3:5000>"
ACCEPT_AT = (90, 55)   # centre of the dialog's Accept button
REJECT_AT = (160, 55)


class Bus:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ck-bus-")
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % self.dir)
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        check(self.address.startswith("unix:"), "bus address %r" % self.address)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)


class Service:
    """notify_server.py on the bus, its reports read on a thread."""

    def __init__(self, bus, caps):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "notify_server.py"), bus.address, *caps],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        check(self.expect("READY") == "READY", "service up")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefix, timeout=5.0):
        try:
            while True:
                line = self.lines.get(timeout=timeout)
                if line.startswith(prefix):
                    return line
        except queue.Empty:
            raise AssertionError("service: no %r" % prefix)

    def notified(self):
        """(id, app, summary, body, actions, urgency) of the next Notify."""
        head, rest = self.expect("NOTIFY ").split(" ", 2)[1:]
        app, summary, body, actions, urgency = rest.split("|")
        return int(head), app, summary, body, actions, urgency

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def x_tool(demo, *args):
    env = dict(os.environ, DISPLAY=demo.display)
    return subprocess.run(list(args), env=env, text=True, capture_output=True,
                          timeout=10).stdout


def urgent(demo):
    return "urgency hint bit is set" in x_tool(demo, "xprop", "-id", demo.wid, "WM_HINTS")


def on_top(demo, other):
    """Which of the two windows is higher in the stacking order."""
    for line in x_tool(demo, "xwininfo", "-root", "-children").splitlines():
        words = line.split()
        if words and words[0].startswith("0x"):
            wid = int(words[0], 16)
            if wid in (int(demo.wid), int(other.wid)):
                return demo if wid == int(demo.wid) else other
    return None


def case_actions_press_the_dialog_buttons(demo, service, other):
    for key, word in (("accept", "ACCEPT"), ("reject", "REJECT")):
        # another program's window is in front and has the focus
        other.xdo("windowraise", other.wid)
        other.xdo("windowfocus", "--sync", other.wid)
        check(on_top(demo, other) is other and not urgent(demo), "the other window in front")
        demo.send("dialog " + CALLER)
        nid, app, summary, body, actions, urgency = service.notified()
        check(app == "Callisk" and summary == "Incoming call", (app, summary))
        check(body == "bob &lt;127.0.0.3:5000&gt;", "caller escaped for markup: %r" % body)
        check(actions == "accept,Accept,reject,Reject", actions)
        check(urgency == "2", "critical urgency: %r" % urgency)
        demo.fields()
        check(on_top(demo, other) is demo, "the window raised")
        check(urgent(demo), "the window flashes (urgency hint)")
        service.send("action %d %s" % (nid, key))
        check(demo.expect(word) == word, "the %s button pressed" % key)
        check(demo.fields()["dialog"] == 0, "dialog closed")
        # the service closes a notification whose action was chosen itself
        # focused, the window stops flashing
        demo.xdo("windowfocus", "--sync", demo.wid)
        demo.fields()
        check(not urgent(demo), "the flash ends with the focus")


def case_closing_the_dialog_closes_the_notification(demo, service, other):
    demo.send("dialog " + CALLER)
    nid = service.notified()[0]
    demo.send("hide")
    check(service.expect("CLOSE ") == "CLOSE %d" % nid, "closed with the dialog")
    # a click on the window's own button closes it just the same
    demo.send("dialog " + CALLER)
    nid = service.notified()[0]
    demo.click(REJECT_AT)
    check(demo.expect("REJECT") == "REJECT", "reject clicked")
    check(service.expect("CLOSE ") == "CLOSE %d" % nid, "closed after the click")


def case_quitting_closes_the_notification(demo, service, other):
    demo.send("dialog " + CALLER)
    nid = service.notified()[0]
    demo.xdo("windowfocus", "--sync", demo.wid)
    demo.xdo("key", "ctrl+q")
    check(demo.proc.wait(timeout=5) == 0, "exit status 0")
    check(service.expect("CLOSE ") == "CLOSE %d" % nid, "closed before the window went")


def case_without_actions_the_caller_is_shown_plainly(demo, service, other):
    demo.send("dialog " + CALLER)
    _, _, summary, body, actions, _ = service.notified()
    check(summary == "Incoming call" and body == CALLER, (summary, body))
    check(actions == "", "no actions offered: %r" % actions)
    demo.click(ACCEPT_AT)
    check(demo.expect("ACCEPT") == "ACCEPT", "accept clicked")


def case_a_caller_name_of_any_bytes(demo, service, other):
    # a name from the network: broken UTF-8 and markup, shown as text
    demo.proc.stdin.buffer.write(b"dialog \xff<b>x</b> \xf4\n")
    demo.proc.stdin.flush()
    body = service.notified()[3]
    check(body == "\ufffd&lt;b&gt;x&lt;/b&gt; \ufffd", "caller made valid, then escaped: %r" % body)


def case_without_a_service_nothing_breaks(demo, service, other):
    for _ in range(2):
        demo.send("dialog " + CALLER)
        check(demo.expect("DIALOG") == "DIALOG 0", "dialog shown")
        demo.click(ACCEPT_AT)
        check(demo.expect("ACCEPT") == "ACCEPT", "accept clicked")
        check(demo.fields()["dialog"] == 0, "dialog closed")


CASES = [
    # (case, capabilities of the service, or None for no service on the bus)
    (case_actions_press_the_dialog_buttons, ["actions", "body", "body-markup"]),
    (case_closing_the_dialog_closes_the_notification, ["actions", "body", "body-markup"]),
    (case_quitting_closes_the_notification, ["actions", "body"]),
    (case_without_actions_the_caller_is_shown_plainly, ["body"]),
    (case_a_caller_name_of_any_bytes, ["body", "body-markup"]),
    (case_without_a_service_nothing_breaks, None),
]


def run(build):
    for tool in ("Xvfb", "xdotool", "xprop", "dbus-daemon"):
        if not shutil.which(tool):
            print("missing %s (scripts/install-deps.sh installs it)" % tool)
            return 1
    xvfb = XvfbDisplay(1024, 768)
    failures = []
    try:
        for case, caps in CASES:
            bus = Bus()
            service = Service(bus, caps) if caps is not None else None
            demo = other = None
            try:
                demo = Demo(build, xvfb.display, bus=bus.address)
                other = Demo(build, xvfb.display, bus=bus.address)
                demo.fields()
                case(demo, service, other)
                print("ok   %s" % case.__name__)
            except Exception as e:  # report every case, then fail
                print("FAIL %s: %s" % (case.__name__, e))
                failures.append(case.__name__)
            finally:
                for d in (demo, other):
                    if d:
                        d.stop()
                if service:
                    service.stop()
                bus.stop()
    finally:
        xvfb.stop()
    print("%d of %d cases passed" % (len(CASES) - len(failures), len(CASES)))
    return 1 if failures else 0


DAEMON = "/usr/lib/notification-daemon/notification-daemon"


def screenshot(build, outdir):
    xvfb = XvfbDisplay(1024, 768)
    bus = Bus()
    # the icon as the package installs it, for the daemon's icon theme
    icons = os.path.join(bus.dir, "share", "icons", "hicolor", "128x128", "apps")
    os.makedirs(icons)
    shutil.copy(os.path.join(HERE, "..", "..", "assets", "callisk.png"), icons)
    env = dict(os.environ, DISPLAY=xvfb.display, DBUS_SESSION_BUS_ADDRESS=bus.address,
               XDG_DATA_DIRS=os.path.join(bus.dir, "share") + ":/usr/share")
    daemon = subprocess.Popen([DAEMON], env=env, stderr=subprocess.DEVNULL)
    demo = None
    try:
        time.sleep(1.0)
        demo = Demo(build, xvfb.display, bus=bus.address)
        demo.send("log Listening on port 51981")
        demo.send("dialog " + CALLER)
        time.sleep(1.5)
        path = os.path.join(outdir, "screenshot-notification.png")
        subprocess.run(["import", "-window", "root", "-crop", "940x420+84+0", "+repage", path],
                       env=env, check=True)
        print(path)
    finally:
        if demo:
            demo.stop()
        daemon.kill()
        daemon.wait()
        bus.stop()
        xvfb.stop()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--screenshot")
    args = ap.parse_args()
    if args.screenshot:
        return screenshot(os.path.abspath(args.build), args.screenshot)
    return run(os.path.abspath(args.build))


if __name__ == "__main__":
    sys.exit(main())
