#!/usr/bin/python3
"""notify_server.py -- a stand-in for the desktop's notification service on a
private session bus, for the notification tests. It owns
org.freedesktop.Notifications, reports every call on stdout and, told so on
stdin, invokes an action the way a user's click on the notification would.

    notify_server.py BUS_ADDRESS [CAPABILITY ...]

Reports: "READY", "NOTIFY <id> <app>|<summary>|<body>|<actions, comma
separated>|<urgency>", "CLOSE <id>". Commands: "action <id> <key>".
Needs GLib's Python bindings (python3-gi).
"""
import sys
import threading

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    address, caps = sys.argv[1], sys.argv[2:]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    counter = [0]

    def emit(name, args):
        bus.emit_signal(None, PATH, IFACE, name, args)

    def call(conn, sender, path, iface, method, params, inv):
        if method == "GetCapabilities":
            inv.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            inv.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
        elif method == "Notify":
            app, replaces, _icon, summary, body, actions, hints, _timeout = params.unpack()
            counter[0] += 1
            nid = replaces or counter[0]
            urgency = hints.get("urgency", -1)
            say("NOTIFY %d %s|%s|%s|%s|%s" % (nid, app, summary, body, ",".join(actions), urgency))
            inv.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            nid = params.unpack()[0]
            say("CLOSE %d" % nid)
            inv.return_value(None)
            emit("NotificationClosed", GLib.Variant("(uu)", (nid, 3)))

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object(PATH, node.interfaces[0], call, None, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (IFACE, 4)), None,
                          Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        say("NAME TAKEN")
        return 1
    loop = GLib.MainLoop()

    def commands():
        for line in sys.stdin:
            words = line.split()
            if len(words) == 3 and words[0] == "action":
                nid, key = int(words[1]), words[2]
                GLib.idle_add(lambda: emit("ActionInvoked", GLib.Variant("(us)", (nid, key)))
                              or emit("NotificationClosed", GLib.Variant("(uu)", (nid, 2))))
        GLib.idle_add(loop.quit)

    threading.Thread(target=commands, daemon=True).start()
    say("READY")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
