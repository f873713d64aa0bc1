"""portal_mock.py -- a python-dbusmock template standing in for the desktop
portal's global shortcuts (org.freedesktop.portal.GlobalShortcuts) on a
private session bus, for the talk-key tests.

    python3 -m dbusmock --session -t tests/proc/portal_mock.py \
        -p '{"registry": true, "session": 0, "bind": 0, "trigger": "Ctrl"}'

Parameters:
  registry  offer org.freedesktop.host.portal.Registry (Register) as well
  session   the Response code CreateSession answers with (0 done, 1 the user
            refused, 2 failed)
  bind      the same for BindShortcuts; with 0 every shortcut asked for is
            bound and reported with trigger_description `trigger`

A request answers as the portal does: the method returns the Request's
object path (request/SENDER/TOKEN, from the caller's unique name and its
handle_token), and the outcome follows a moment later as that Request's
Response signal.

For the test, on the mock interface (org.freedesktop.DBus.Mock):
  Shortcut(s id, b down, s session) -> d   emits Activated (down) or
      Deactivated for shortcut id in session (every session that bound id
      when session is ""), and returns time.monotonic() taken just before.
Every call is in the mock's call log (GetCalls), with its arguments.
"""

import time

import dbus
from dbusmock import MOCK_IFACE, mockobject
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.GlobalShortcuts"
SYSTEM_BUS = False

REGISTRY_IFACE = "org.freedesktop.host.portal.Registry"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"


def load(mock, parameters):
    mock.answers = {"session": int(parameters.get("session", 0)),
                    "bind": int(parameters.get("bind", 0))}
    mock.trigger = str(parameters.get("trigger", ""))
    mock.bound = {}  # session path -> shortcut ids
    mock.AddProperties(MAIN_IFACE, {"version": dbus.UInt32(1)})
    if parameters.get("registry", False):
        mock.AddMethod(REGISTRY_IFACE, "Register", "sa{sv}", "", "")
        mock.AddProperties(REGISTRY_IFACE, {"version": dbus.UInt32(1)})


def request_path(sender, token):
    return "%s/request/%s/%s" % (MAIN_OBJ, sender[1:].replace(".", "_"), token)


def answer(mock, path, response, results):
    """The Request object, its Response a moment after the method returned."""
    mock.AddObject(path, REQUEST_IFACE, {}, [("Close", "", "", "")])

    def emit():
        mockobject.get_object(path).EmitSignal(REQUEST_IFACE, "Response", "ua{sv}",
                                               [dbus.UInt32(response), results])
        return False

    GLib.timeout_add(5, emit)


@dbus.service.method(MAIN_IFACE, in_signature="a{sv}", out_signature="o",
                     sender_keyword="sender")
def CreateSession(self, options, sender):
    path = request_path(sender, options.get("handle_token", "t%d" % id(options)))
    session = "%s/session/%s/%s" % (MAIN_OBJ, sender[1:].replace(".", "_"),
                                    options.get("session_handle_token", "s"))
    code = self.answers["session"]
    results = {}
    if code == 0:
        self.AddObject(session, SESSION_IFACE, {}, [("Close", "", "", "")])
        self.bound[session] = []
        results = {"session_handle": dbus.String(session, variant_level=1)}
    answer(self, path, code, dbus.Dictionary(results, signature="sv"))
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                     sender_keyword="sender")
def BindShortcuts(self, session, shortcuts, parent_window, options, sender):
    path = request_path(sender, options.get("handle_token", "t%d" % id(options)))
    code = self.answers["bind"]
    results = {}
    if code == 0 and session in self.bound:
        bound = []
        for sid, props in shortcuts:
            self.bound[session].append(str(sid))
            bound.append((sid, {"description": props.get("description", ""),
                                "trigger_description": self.trigger}))
        results = {"shortcuts": dbus.Array(bound, signature="(sa{sv})", variant_level=1)}
    answer(self, path, code, dbus.Dictionary(results, signature="sv"))
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature="oa{sv}", out_signature="o",
                     sender_keyword="sender")
def ListShortcuts(self, session, options, sender):
    path = request_path(sender, options.get("handle_token", "t%d" % id(options)))
    listed = [(s, {"description": "", "trigger_description": self.trigger})
              for s in self.bound.get(session, [])]
    answer(self, path, 0, dbus.Dictionary(
        {"shortcuts": dbus.Array(listed, signature="(sa{sv})", variant_level=1)}, signature="sv"))
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature="sbs", out_signature="d")
def Shortcut(self, shortcut_id, down, session):
    sessions = [session] if session else [s for s, ids in self.bound.items()
                                          if shortcut_id in ids]
    signal = "Activated" if down else "Deactivated"
    stamp = time.monotonic()
    for s in sessions:
        self.EmitSignal(MAIN_IFACE, signal, "osta{sv}",
                        [dbus.ObjectPath(s), shortcut_id, dbus.UInt64(int(stamp * 1000)), {}])
    return stamp
