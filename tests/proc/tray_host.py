#!/usr/bin/python3
"""tray_host.py -- a stand-in for the desktop's tray on a private session
bus, for the tray tests: it owns org.kde.StatusNotifierWatcher (the registry
of tray icons) and plays the tray host that shows them, reading an item's
properties and its com.canonical.dbusmenu menu and clicking as a user
would. Reports on stdout, commands on stdin.

    tray_host.py BUS_ADDRESS [--host]      (--host: a host is registered)

Reports:
  READY
  ITEM <service>               an item registered
  GONE <service>               its owner left the bus
  SIGNAL <member> <args>       NewStatus, NewToolTip, LayoutUpdated of the item
  PROPS <name>=<value>|...     answer to "props"
  MENU <revision> <id>:<label or ->[:off]|...   answer to "menu"
  DONE <command> | ERROR <command> <message>
Commands: "host 1" / "host 0" (a host registers / leaves), "props",
"menu", "click <id>" (dbusmenu Event clicked), "activate" (the item's
Activate, a click on the icon), "quit".
Needs GLib's Python bindings (python3-gi).
"""
import sys
import threading

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Tray:
    def __init__(self, address, host):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.host = host
        self.items = {}  # service -> (owner, object path)
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.bus.register_object(WATCHER_PATH, node.interfaces[0], self.call, self.get, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "RequestName",
                                   GLib.Variant("(su)", (WATCHER, 4)), None,
                                   Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            raise SystemExit("watcher name taken")
        self.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                  "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                                  self.owner_changed)
        for member in ("NewStatus", "NewToolTip", "NewIcon", "LayoutUpdated"):
            self.bus.signal_subscribe(None, None, member, None, None, Gio.DBusSignalFlags.NONE,
                                      self.item_signal)

    # --- the watcher --------------------------------------------------------
    def emit(self, name, args=None):
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER, name, args)

    def call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            obj = "/StatusNotifierItem"
            if service.startswith("/"):  # some items send their path alone
                service, obj = sender, service
            owner = self.owner_of(service) or sender
            self.items[service] = (owner, obj)
            inv.return_value(None)
            say("ITEM %s" % service)
            self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        elif method == "RegisterStatusNotifierHost":
            inv.return_value(None)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def get(self, conn, sender, path, iface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", ["%s%s" % s for s in self.items.items()])
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def owner_of(self, name):
        try:
            return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetNameOwner",
                                      GLib.Variant("(s)", (name,)), None,
                                      Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
        except GLib.Error:
            return None

    def owner_changed(self, conn, sender, path, iface, member, params):
        name, old, new = params.unpack()
        for service, (owner, _) in list(self.items.items()):
            if old and not new and (name == service or name == owner):
                del self.items[service]
                say("GONE %s" % service)
                self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (service,)))

    def item_signal(self, conn, sender, path, iface, member, params):
        if iface in (ITEM_IFACE, MENU_IFACE):
            say("SIGNAL %s %s" % (member, params.unpack() if params else ()))

    # --- the host -----------------------------------------------------------
    def item(self):
        if not self.items:
            raise RuntimeError("no item registered")
        service, (owner, obj) = next(iter(self.items.items()))
        return owner, obj

    def get_all(self, dest, path, iface):
        return self.bus.call_sync(dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                                  GLib.Variant("(s)", (iface,)), None, Gio.DBusCallFlags.NONE,
                                  2000, None).unpack()[0]

    def props(self):
        owner, obj = self.item()
        p = self.get_all(owner, obj, ITEM_IFACE)
        pixmaps = ",".join("%dx%d:%d" % (w, h, len(data)) for w, h, data in p.get("IconPixmap", []))
        tooltip = p.get("ToolTip", ("", [], "", ""))
        fields = ["Id=%s" % p.get("Id"), "Category=%s" % p.get("Category"),
                  "Status=%s" % p.get("Status"), "IconName=%s" % p.get("IconName"),
                  "Pixmaps=%s" % pixmaps, "ToolTip=%s/%s" % (tooltip[2], tooltip[3]),
                  "Menu=%s" % p.get("Menu"), "ItemIsMenu=%s" % p.get("ItemIsMenu")]
        say("PROPS " + "|".join(fields))

    def menu(self):
        owner, _ = self.item()
        obj = self.get_all(owner, self.item()[1], ITEM_IFACE)["Menu"]
        version = self.get_all(owner, obj, MENU_IFACE).get("Version")
        rev, layout = self.bus.call_sync(
            owner, obj, MENU_IFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
            Gio.DBusCallFlags.NONE, 2000, None).unpack()
        _, root_props, children = layout
        entries = []
        for cid, props, _ in children:
            if props.get("type") == "separator":
                entries.append("%d:-" % cid)
                continue
            off = ":off" if props.get("enabled", True) is False else ""
            entries.append("%d:%s%s" % (cid, props.get("label", "?"), off))
        say("MENU %d v%s %s %s" % (rev, version, root_props.get("children-display"), "|".join(entries)))

    def click(self, cid):
        owner, _ = self.item()
        obj = self.get_all(owner, self.item()[1], ITEM_IFACE)["Menu"]
        self.bus.call_sync(owner, obj, MENU_IFACE, "Event",
                           GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 2000, None)

    def activate(self):
        owner, obj = self.item()
        self.bus.call_sync(owner, obj, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (10, 10)), None,
                           Gio.DBusCallFlags.NONE, 2000, None)

    def command(self, line):
        words = line.split()
        try:
            if words == ["host", "1"] or words == ["host", "0"]:
                self.host = words[1] == "1"
                self.emit("StatusNotifierHostRegistered" if self.host
                          else "StatusNotifierHostUnregistered")
            elif words == ["props"]:
                self.props()
            elif words == ["menu"]:
                self.menu()
            elif len(words) == 2 and words[0] == "click":
                self.click(int(words[1]))
            elif words == ["activate"]:
                self.activate()
            else:
                raise RuntimeError("unknown command")
            say("DONE %s" % line)
        except Exception as e:  # reported, the stand-in goes on
            say("ERROR %s %s" % (line, str(e).replace("\n", " ")))
        return False


def main():
    tray = Tray(sys.argv[1], "--host" in sys.argv[2:])
    loop = GLib.MainLoop()

    def commands():
        for line in sys.stdin:
            if line.strip() == "quit":
                break
            GLib.idle_add(tray.command, line.strip())
        GLib.idle_add(loop.quit)

    threading.Thread(target=commands, daemon=True).start()
    say("READY")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
