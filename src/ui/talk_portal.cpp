/* talk_portal.cpp -- the talk key through org.freedesktop.portal.
 * GlobalShortcuts, over Callisk's own session-bus connection.
 *
 *   Introspect the portal -> (Registry.Register "callisk", where offered)
 *   -> subscribe Activated / Deactivated -> CreateSession -> Response
 *   (session) -> BindShortcuts "push-to-talk" -> Response (shortcuts)
 *   -> Activated: held 1, Deactivated: held 0
 *
 * A portal request answers twice: the method returns the object path of a
 * Request, and the outcome comes later as that Request's Response signal. The
 * path is predictable (request/SENDER/TOKEN, from our unique name and a token
 * of ours), so the Response is subscribed to before the method is called and
 * cannot be missed; an older portal that answers with another path is
 * followed there. Every step runs on the ck-desktop thread; sHeld and
 * sStatus are the words other threads read. */
#include "ui/talk_portal.h"

#include <atomic>
#include <gio/gio.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "sys/cklog.h"
#include "ui/desktop_bus.h"
#include "ui/draw.h"
#include "ui/keymap.h"

const char kTalkKeyFocusOnly[] = "Talk key works in this window only";
const char kTalkKeyFocusWhy[] = "  (the desktop gave no shortcut)";

namespace {

const char kPortalName[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kShortcutsIface[] = "org.freedesktop.portal.GlobalShortcuts";
const char kRegistryIface[] = "org.freedesktop.host.portal.Registry";
const char kRequestIface[] = "org.freedesktop.portal.Request";
/* The application id the portal knows Callisk by: the installed desktop
 * file's name, callisk.desktop. */
const char kAppId[] = "callisk";
const char kShortcutId[] = "push-to-talk";
const char kShortcutText[] = "Push to talk";
const int kCallTimeoutMs = 10000; /* [ms] a portal may be started on demand */

enum { kNotAsked = 0, kSettingUp = 1, kBound = 2, kUnavailable = 3 };

std::atomic<int> sHeld{0};
std::atomic<int> sStatus{kNotAsked};

/* ck-desktop only. */
std::string sSession; /* the session's object path, once created */
std::string sTrigger; /* preferred trigger, e.g. "Control_L" */
std::string sParent;  /* the window the portal's dialog belongs to */
unsigned sToken = 0;
bool sSaidFocusOnly = false;

/* Once, whatever the cause: two lines in the window's log (the hint first,
 * so that it sits under the line it explains, newest on top; one line would
 * not fit the window) and the cause on stderr. */
void unavailable(const char *why) {
    sStatus = kUnavailable;
    sHeld = 0;
    if (sSaidFocusOnly) return;
    sSaidFocusOnly = true;
    fprintf(stderr, "Callisk: no global talk key: %s\n", why ? why : "?");
    LogMessage("%s", kTalkKeyFocusWhy);
    LogMessage("%s", kTalkKeyFocusOnly);
}

/* ---- portal requests ------------------------------------------------- */

struct Request {
    GDBusConnection *bus;
    std::string path;
    guint sub = 0;
    bool finished = false;
    /* response: 0 done, 1 refused by the user, 2 otherwise ended; results
     * may be null (then error says why). */
    std::function<void(guint32 response, GVariant *results, const char *error)> done;
};
typedef std::shared_ptr<Request> RequestRef;

void finishRequest(const RequestRef &r, guint32 response, GVariant *results, const char *error) {
    if (r->finished) return;
    r->finished = true;
    if (r->sub) g_dbus_connection_signal_unsubscribe(r->bus, r->sub);
    r->sub = 0;
    r->done(response, results, error);
}

void onResponse(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                GVariant *params, gpointer p) {
    RequestRef r = *static_cast<RequestRef *>(p); /* the subscription's copy goes with it */
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response;
    GVariant *results;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    finishRequest(r, response, results, nullptr);
    g_variant_unref(results);
}

guint subscribeResponse(const RequestRef &r) {
    return g_dbus_connection_signal_subscribe(
        r->bus, kPortalName, kRequestIface, "Response", r->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new RequestRef(r),
        [](gpointer p) { delete static_cast<RequestRef *>(p); });
}

void onRequestReply(GObject *src, GAsyncResult *res, gpointer p) {
    std::unique_ptr<RequestRef> ref(static_cast<RequestRef *>(p));
    RequestRef r = *ref;
    GError *err = nullptr;
    GVariant *v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!v) {
        finishRequest(r, 2, nullptr, err ? err->message : "no answer");
        if (err) g_error_free(err);
        return;
    }
    const char *handle = nullptr;
    g_variant_get(v, "(&o)", &handle);
    if (!r->finished && handle && r->path != handle) {
        g_dbus_connection_signal_unsubscribe(r->bus, r->sub);
        r->path = handle;
        r->sub = subscribeResponse(r);
    }
    g_variant_unref(v);
}

/* Calls GlobalShortcuts.method(params, with options carrying handle_token as
 * their last member) and hands its Response to done. params is floating,
 * built with "options" open: see the callers. */
void portalRequest(GDBusConnection *bus, const char *method, GVariant *params,
                   const std::string &token,
                   std::function<void(guint32, GVariant *, const char *)> done) {
    auto r = std::make_shared<Request>();
    r->bus = bus;
    r->path = CkPortalRequestPath(g_dbus_connection_get_unique_name(bus), token.c_str());
    r->done = std::move(done);
    r->sub = subscribeResponse(r);
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kShortcutsIface, method, params,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           onRequestReply, new RequestRef(r));
}

std::string nextToken() {
    return "callisk" + std::to_string(++sToken);
}

/* ---- the shortcut ----------------------------------------------------- */

/* Activated / Deactivated: (o session, s shortcut id, t timestamp, a{sv}). */
void onShortcutSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                      const gchar *signal, GVariant *params, gpointer) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char *session = nullptr, *id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (sSession.empty() || sSession != session || strcmp(id, kShortcutId) != 0) return;
    sHeld = strcmp(signal, "Activated") == 0 ? 1 : 0;
}

/* The portal went away: nothing is held any more, and nothing will be. */
void onPortalOwner(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                   GVariant *params, gpointer) {
    const char *name, *oldOwner, *newOwner;
    g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (strcmp(name, kPortalName) != 0 || !*oldOwner || *newOwner) return;
    sSession.clear();
    unavailable("the portal has gone");
}

/* The text of key "trigger_description" of a shortcut, printable ASCII only
 * (the log draws Latin-1). */
std::string triggerText(GVariant *props) {
    const char *text = nullptr;
    std::string out;
    if (g_variant_lookup(props, "trigger_description", "&s", &text) && text)
        for (const char *c = text; *c && out.size() < 60; c++)
            if (*c >= 0x20 && *c < 0x7F) out += *c;
    return out;
}

void onBound(guint32 response, GVariant *results, const char *error) {
    if (response != 0 || !results) {
        unavailable(error           ? error
                    : response == 1 ? "the user refused the shortcut"
                                    : "the portal refused the shortcut");
        return;
    }
    GVariant *list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    bool ours = false;
    std::string trigger;
    if (list) {
        GVariantIter it;
        const char *id;
        GVariant *props;
        g_variant_iter_init(&it, list);
        while (g_variant_iter_loop(&it, "(&s@a{sv})", &id, &props)) {
            if (strcmp(id, kShortcutId) != 0) continue;
            ours = true;
            trigger = triggerText(props);
        }
        g_variant_unref(list);
    }
    if (!ours) {
        unavailable("the shortcut was not bound");
        return;
    }
    sStatus = kBound;
    if (trigger.empty())
        LogMessage("Talk key set on the desktop");
    else
        LogMessage("Talk key set on the desktop: %s", trigger.c_str());
}

void bind(GDBusConnection *bus) {
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(kShortcutText));
    if (!sTrigger.empty())
        g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger",
                              g_variant_new_string(sTrigger.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
    std::string token = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant *params = g_variant_new("(oa(sa{sv})sa{sv})", sSession.c_str(), &shortcuts,
                                     sParent.c_str(), &options);
    portalRequest(bus, "BindShortcuts", params, token, onBound);
}

void createSession(GDBusConnection *bus) {
    std::string token = nextToken();
    std::string sessionToken = token + "_session";
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    portalRequest(bus, "CreateSession", g_variant_new("(a{sv})", &options), token,
                  [bus](guint32 response, GVariant *results, const char *error) {
                      const char *session = nullptr;
                      if (response == 0 && results &&
                          (g_variant_lookup(results, "session_handle", "&s", &session) ||
                           g_variant_lookup(results, "session_handle", "&o", &session)) &&
                          g_variant_is_object_path(session)) {
                          sSession = session;
                          bind(bus);
                          return;
                      }
                      unavailable(error ? error : "the portal refused a session");
                  });
}

/* Subscribed before anything is bound, so that no press is missed. */
void subscribeShortcut(GDBusConnection *bus) {
    for (const char *signal : {"Activated", "Deactivated"})
        g_dbus_connection_signal_subscribe(bus, kPortalName, kShortcutsIface, signal, kPortalPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onShortcutSignal,
                                           nullptr, nullptr);
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onPortalOwner, nullptr, nullptr);
}

void startSession(GDBusConnection *bus) {
    subscribeShortcut(bus);
    createSession(bus);
}

/* Which of the two interfaces the portal object offers. */
void onIntrospected(GObject *src, GAsyncResult *res, gpointer) {
    GDBusConnection *bus = G_DBUS_CONNECTION(src);
    GError *err = nullptr;
    GVariant *v = g_dbus_connection_call_finish(bus, res, &err);
    if (!v) {
        unavailable(err ? err->message : "no desktop portal");
        if (err) g_error_free(err);
        return;
    }
    const char *xml = nullptr;
    g_variant_get(v, "(&s)", &xml);
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
    bool shortcuts = node && g_dbus_node_info_lookup_interface(node, kShortcutsIface);
    bool registry = node && g_dbus_node_info_lookup_interface(node, kRegistryIface);
    if (node) g_dbus_node_info_unref(node);
    g_variant_unref(v);
    if (!shortcuts) {
        unavailable("the desktop portal has no global shortcuts");
        return;
    }
    if (!registry) {
        startSession(bus);
        return;
    }
    /* Before any portal method: the portal then knows which desktop file,
     * and so which application, asks for the shortcut. */
    g_dbus_connection_call(
        bus, kPortalName, kPortalPath, kRegistryIface, "Register",
        g_variant_new("(sa{sv})", kAppId, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr,
        [](GObject *src, GAsyncResult *res, gpointer) {
            GDBusConnection *bus = G_DBUS_CONNECTION(src);
            GError *err = nullptr;
            GVariant *v = g_dbus_connection_call_finish(bus, res, &err);
            if (v) g_variant_unref(v);
            if (err) {
                /* The portal then guesses the application itself. */
                fprintf(stderr, "Callisk: portal registration: %s\n", err->message);
                g_error_free(err);
            }
            startSession(bus);
        },
        nullptr);
}

void start(GDBusConnection *bus) {
    if (!bus) {
        unavailable("no session bus");
        return;
    }
    g_dbus_connection_call(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Introspectable",
                           "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, onIntrospected, nullptr);
}

} // namespace

std::string CkPortalRequestPath(const char *uniqueName, const char *token) {
    std::string sender = uniqueName ? uniqueName : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char &c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + (token ? token : "");
}

void CkTalkPortalStart(int keyNumber, CkGui *gui) {
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return; /* X11: the key map sees the key everywhere */
    if (sStatus.exchange(kSettingUp) != kNotAsked) return;
    char trigger[64] = "", parent[64] = "";
    CkKeyTriggerName(keyNumber, trigger, sizeof trigger);
    if (gui) CkDrawWindowHandle(gui->privs, parent, sizeof parent);
    std::string t = trigger, p = parent;
    CkDesktopBusRun([t, p](GDBusConnection *bus) {
        sTrigger = t;
        sParent = p;
        start(bus);
    });
}

int CkTalkPortalHeld(void) {
    return sHeld.load();
}

int CkTalkPortalStatus(void) {
    return sStatus.load();
}
