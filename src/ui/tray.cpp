/* tray.cpp -- the tray icon as a StatusNotifierItem with a dbusmenu menu,
 * over Callisk's own session-bus connection (desktop_bus.h).
 *
 * D-Bus directly rather than libayatana-appindicator: that library draws its
 * menu with GTK 3, so it would bring GTK's stack and a second toolkit's main
 * loop into an SDL program for one icon and four menu entries; the two
 * interfaces are small and GIO, already linked, speaks D-Bus.
 *
 *   watcher appears -> host registered? -> export item + menu, own
 *   org.kde.StatusNotifierItem-PID-1, RegisterStatusNotifierItem
 *   -> gui->trayChanged(1)
 *   host or watcher gone -> unexport -> gui->trayChanged(0)
 *
 * Every function here but the public ones runs on the ck-desktop thread; the
 * public ones hand their work over to it. */
#include "ui/tray.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <atomic>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ui/ckgui.h"
#include "ui/desktop_bus.h"

namespace {

const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";
const char kItemPath[] = "/StatusNotifierItem";
const char kMenuPath[] = "/StatusNotifierItem/Menu";
const char kItemIface[] = "org.kde.StatusNotifierItem";
const char kMenuIface[] = "com.canonical.dbusmenu";
const int kCallTimeoutMs = 5000;

const char kXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ia{as})"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)xml";

/* Menu entries by id; 0 is the root. */
enum { kMenuRoot = 0, kMenuShowHide = 1, kMenuState = 2, kMenuSeparator = 3, kMenuQuit = 4 };
const int kMenuItems[] = {kMenuShowHide, kMenuState, kMenuSeparator, kMenuQuit};

/* One icon size, ARGB32 in network byte order as the item's IconPixmap. */
struct Pixmap {
    int w, h;
    std::vector<unsigned char> argb;
};

/* ck-desktop only. */
struct Tray {
    CkGui *gui = nullptr;
    GDBusConnection *bus = nullptr;
    GDBusNodeInfo *node = nullptr;
    std::vector<Pixmap> icons;
    guint itemReg = 0, menuReg = 0, nameOwn = 0, hostSubs[2] = {0, 0};
    bool watcherUp = false;
    bool registered = false; /* the watcher took the item */
    bool shown = true;       /* the window is on screen */
    CkTrayState state = CK_TRAY_IDLE;
    std::string stateLine = "Idle"; /* plain text (CkTrayStateLine) */
    guint32 revision = 1;           /* of the menu's layout */
    std::string name;               /* the bus name the item is known by */
} sTray;

std::atomic<bool> sStarted{false}; /* set by the main thread */

/* ---- the icon --------------------------------------------------------- */

/* callisk.png where it is installed, beside an installed executable, or in
 * the source tree. */
SDL_Surface *loadIcon() {
    std::vector<std::string> paths = {
        CALLISK_DATA_DIR "/../icons/hicolor/128x128/apps/callisk.png",
        CALLISK_SOURCE_ASSETS "/callisk.png",
    };
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        if (char *slash = strrchr(exe, '/')) {
            *slash = 0;
            paths.insert(paths.begin() + 1,
                         std::string(exe) + "/../share/icons/hicolor/128x128/apps/callisk.png");
        }
    }
    for (const std::string &p : paths)
        if (access(p.c_str(), R_OK) == 0)
            if (SDL_Surface *s = IMG_Load(p.c_str())) return s;
    return nullptr;
}

/* The picture halved until it is at most `size` pixels wide (128 gives 64,
 * 32, 16), each pixel the alpha-weighted mean of the four it replaces. */
Pixmap pixmapOf(SDL_Surface *argb, int size) {
    int w = argb->w, h = argb->h;
    std::vector<Uint32> px(w * h);
    for (int y = 0; y < h; y++)
        memcpy(&px[y * w], (Uint8 *)argb->pixels + y * argb->pitch, w * 4);
    while (w > size && w % 2 == 0 && h % 2 == 0) {
        std::vector<Uint32> half((w / 2) * (h / 2));
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) {
                unsigned a = 0, r = 0, g = 0, b = 0;
                for (int k = 0; k < 4; k++) {
                    Uint32 p = px[(2 * y + k / 2) * w + 2 * x + k % 2];
                    unsigned pa = p >> 24;
                    a += pa;
                    r += ((p >> 16) & 0xFF) * pa;
                    g += ((p >> 8) & 0xFF) * pa;
                    b += (p & 0xFF) * pa;
                }
                Uint32 out = 0;
                if (a) out = (a / 4) << 24 | (r / a) << 16 | (g / a) << 8 | (b / a);
                half[y * (w / 2) + x] = out;
            }
        px.swap(half);
        w /= 2;
        h /= 2;
    }
    Pixmap pm{w, h, {}};
    pm.argb.reserve(w * h * 4);
    for (Uint32 p : px)
        for (int shift = 24; shift >= 0; shift -= 8)
            pm.argb.push_back((unsigned char)(p >> shift));
    return pm;
}

std::vector<Pixmap> iconPixmaps() {
    std::vector<Pixmap> out;
    SDL_Surface *s = loadIcon();
    if (!s) return out;
    SDL_Surface *argb = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(s);
    if (!argb) return out;
    for (int size : {64, 32, 16})
        out.push_back(pixmapOf(argb, size));
    SDL_FreeSurface(argb);
    return out;
}

GVariant *pixmapsVariant() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap &p : sTray.icons)
        g_variant_builder_add(
            &b, "(ii@ay)", p.w, p.h,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
    return g_variant_builder_end(&b);
}

/* ---- the item's properties --------------------------------------------- */

/* The state line as a menu entry: a lone "_" would mark a keyboard
 * accelerator. */
std::string menuText() {
    std::string out;
    for (char c : sTray.stateLine) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

/* The state line as the tooltip's body, which hosts may read as markup. */
std::string tooltipText() {
    gchar *escaped = g_markup_escape_text(sTray.stateLine.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

const char *statusText() {
    return sTray.state == CK_TRAY_RINGING ? "NeedsAttention" : "Active";
}

GVariant *itemProperty(const char *name) {
    if (!strcmp(name, "Category")) return g_variant_new_string("Communications");
    if (!strcmp(name, "Id")) return g_variant_new_string("callisk");
    if (!strcmp(name, "Title")) return g_variant_new_string("Callisk");
    if (!strcmp(name, "Status")) return g_variant_new_string(statusText());
    if (!strcmp(name, "WindowId")) return g_variant_new_int32(0);
    if (!strcmp(name, "IconName") || !strcmp(name, "AttentionIconName"))
        return g_variant_new_string("callisk");
    if (!strcmp(name, "IconPixmap")) return pixmapsVariant();
    if (!strcmp(name, "ToolTip"))
        return g_variant_new("(s@a(iiay)ss)", "callisk",
                             g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Callisk",
                             tooltipText().c_str());
    if (!strcmp(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
    if (!strcmp(name, "Menu")) return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

/* ---- the menu -------------------------------------------------------- */

GVariant *menuProperties(int id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    switch (id) {
    case kMenuRoot:
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        break;
    case kMenuShowHide:
        g_variant_builder_add(&b, "{sv}", "label",
                              g_variant_new_string(CkTrayShowLabel(sTray.shown)));
        break;
    case kMenuState:
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menuText().c_str()));
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
        break;
    case kMenuSeparator:
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
        break;
    case kMenuQuit:
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string("Quit"));
        break;
    }
    return g_variant_builder_end(&b);
}

bool menuIdKnown(int id) {
    return id >= kMenuRoot && id <= kMenuQuit;
}

/* (ia{sv}av) of entry id, with its children when depth allows. */
GVariant *menuLayout(int id, int depth) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kMenuRoot && depth != 0)
        for (int child : kMenuItems)
            g_variant_builder_add(&children, "v", menuLayout(child, depth - 1));
    return g_variant_new("(i@a{sv}av)", id, menuProperties(id), &children);
}

void menuChanged() {
    sTray.revision++;
    if (sTray.bus && sTray.menuReg)
        g_dbus_connection_emit_signal(sTray.bus, nullptr, kMenuPath, kMenuIface, "LayoutUpdated",
                                      g_variant_new("(ui)", sTray.revision, 0), nullptr);
}

void menuEvent(int id, const char *event) {
    if (strcmp(event, "clicked") != 0 || !sTray.gui) return;
    if (id == kMenuShowHide) sTray.gui->toggleWindow();
    if (id == kMenuQuit) sTray.gui->quitFromTray();
}

/* ---- D-Bus object handlers -------------------------------------------- */

void onMethod(GDBusConnection *, const gchar *, const gchar *, const gchar *iface,
              const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer) {
    if (!strcmp(iface, kItemIface)) {
        if ((!strcmp(method, "Activate") || !strcmp(method, "SecondaryActivate")) && sTray.gui)
            sTray.gui->toggleWindow();
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
    }
    if (!strcmp(method, "GetLayout")) {
        gint32 parent, depth;
        g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
        if (!menuIdKnown(parent)) {
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu entry");
            return;
        }
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@(ia{sv}av))", sTray.revision, menuLayout(parent, depth)));
    } else if (!strcmp(method, "GetGroupProperties")) {
        GVariantIter *ids;
        g_variant_get(params, "(ai@as)", &ids, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id;
        while (g_variant_iter_loop(ids, "i", &id))
            if (menuIdKnown(id)) g_variant_builder_add(&b, "(i@a{sv})", id, menuProperties(id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (!strcmp(method, "GetProperty")) {
        gint32 id;
        const char *name;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant *props = menuIdKnown(id) ? menuProperties(id) : nullptr;
        GVariant *v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (!v) {
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
        g_variant_unref(v);
    } else if (!strcmp(method, "Event")) {
        gint32 id;
        const char *event;
        g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
        g_dbus_method_invocation_return_value(inv, nullptr);
        menuEvent(id, event);
    } else if (!strcmp(method, "EventGroup")) {
        GVariantIter *events;
        g_variant_get(params, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id;
        const char *event;
        std::vector<std::pair<int, std::string>> run;
        while (g_variant_iter_loop(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
            if (menuIdKnown(id))
                run.emplace_back(id, event);
            else
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
        for (auto &e : run)
            menuEvent(e.first, e.second.c_str());
    } else if (!strcmp(method, "AboutToShow")) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (!strcmp(method, "AboutToShowGroup")) {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "unknown method");
    }
}

GVariant *onGetProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *iface,
                        const gchar *name, GError **error, gpointer) {
    GVariant *v = nullptr;
    if (!strcmp(iface, kItemIface)) {
        v = itemProperty(name);
    } else if (!strcmp(name, "Version")) {
        v = g_variant_new_uint32(3);
    } else if (!strcmp(name, "TextDirection")) {
        v = g_variant_new_string("ltr");
    } else if (!strcmp(name, "Status")) {
        v = g_variant_new_string("normal");
    } else if (!strcmp(name, "IconThemePath")) {
        v = g_variant_new_strv(nullptr, 0);
    }
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
}

const GDBusInterfaceVTable kVTable = {onMethod, onGetProperty, nullptr, {nullptr}};

/* ---- registration ----------------------------------------------------- */

void tellWindow(bool up) {
    if (sTray.gui) sTray.gui->trayChanged(up ? 1 : 0);
}

/* The icon goes: objects and name withdrawn (the watcher sees the name go). */
void unexport() {
    sTray.registered = false;
    if (sTray.nameOwn) g_bus_unown_name(sTray.nameOwn);
    if (sTray.itemReg) g_dbus_connection_unregister_object(sTray.bus, sTray.itemReg);
    if (sTray.menuReg) g_dbus_connection_unregister_object(sTray.bus, sTray.menuReg);
    sTray.nameOwn = sTray.itemReg = sTray.menuReg = 0;
}

void onRegistered(GObject *src, GAsyncResult *res, gpointer) {
    GError *err = nullptr;
    GVariant *v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!v) {
        fprintf(stderr, "Callisk: the tray did not take the icon: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        unexport();
        tellWindow(false);
        return;
    }
    g_variant_unref(v);
    if (!sTray.itemReg) return; /* the host went meanwhile */
    sTray.registered = true;
    tellWindow(true);
}

/* Objects first, then the name, then the watcher is told: a host that looks
 * at the item at once finds all of it. */
void exportItem() {
    if (sTray.itemReg) return;
    GError *err = nullptr;
    sTray.itemReg = g_dbus_connection_register_object(
        sTray.bus, kItemPath, g_dbus_node_info_lookup_interface(sTray.node, kItemIface), &kVTable,
        nullptr, nullptr, &err);
    if (sTray.itemReg)
        sTray.menuReg = g_dbus_connection_register_object(
            sTray.bus, kMenuPath, g_dbus_node_info_lookup_interface(sTray.node, kMenuIface),
            &kVTable, nullptr, nullptr, &err);
    if (!sTray.itemReg || !sTray.menuReg) {
        fprintf(stderr, "Callisk: no tray icon: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        unexport();
        tellWindow(false);
        return;
    }
    sTray.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    sTray.nameOwn =
        g_bus_own_name_on_connection(sTray.bus, sTray.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    g_dbus_connection_call(sTray.bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", sTray.name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, onRegistered,
                           nullptr);
}

void onHostQuery(GObject *src, GAsyncResult *res, gpointer) {
    GError *err = nullptr;
    GVariant *v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    gboolean host = FALSE;
    if (v) {
        GVariant *inner;
        g_variant_get(v, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
            host = g_variant_get_boolean(inner);
        g_variant_unref(inner);
        g_variant_unref(v);
    }
    if (err) g_error_free(err);
    if (host && sTray.watcherUp) {
        exportItem();
    } else {
        unexport();
        tellWindow(false);
    }
}

void askHost() {
    g_dbus_connection_call(sTray.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           onHostQuery, nullptr);
}

void onHostSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                  GVariant *, gpointer) {
    askHost();
}

void onWatcherUp(GDBusConnection *, const gchar *, const gchar *, gpointer) {
    sTray.watcherUp = true;
    /* A watcher that restarted forgot the item: it is offered to the new one
     * (the window hears only the outcome). */
    unexport();
    askHost();
}

void onWatcherGone(GDBusConnection *, const gchar *, gpointer) {
    sTray.watcherUp = false;
    unexport();
    tellWindow(false);
}

void start(GDBusConnection *bus, CkGui *gui, std::vector<Pixmap> icons) {
    sTray.gui = gui;
    sTray.icons = std::move(icons);
    if (!bus) {
        tellWindow(false);
        return;
    }
    sTray.bus = bus;
    GError *err = nullptr;
    sTray.node = g_dbus_node_info_new_for_xml(kXml, &err);
    if (!sTray.node) {
        fprintf(stderr, "Callisk: tray interfaces: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        tellWindow(false);
        return;
    }
    const char *signals[] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"};
    for (int i = 0; i < 2; i++)
        sTray.hostSubs[i] = g_dbus_connection_signal_subscribe(
            bus, kWatcherName, kWatcherName, signals[i], kWatcherPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onHostSignal, nullptr, nullptr);
    g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, onWatcherUp,
                                   onWatcherGone, nullptr, nullptr);
}

void setState(CkTrayState state, const std::string &line) {
    bool statusChanged = (state == CK_TRAY_RINGING) != (sTray.state == CK_TRAY_RINGING);
    bool lineChanged = line != sTray.stateLine;
    sTray.state = state;
    sTray.stateLine = line;
    if (!sTray.itemReg) return;
    if (statusChanged)
        g_dbus_connection_emit_signal(sTray.bus, nullptr, kItemPath, kItemIface, "NewStatus",
                                      g_variant_new("(s)", statusText()), nullptr);
    if (lineChanged) {
        g_dbus_connection_emit_signal(sTray.bus, nullptr, kItemPath, kItemIface, "NewToolTip",
                                      nullptr, nullptr);
        menuChanged();
    }
}

} // namespace

const char *CkTrayShowLabel(int shown) {
    return shown ? "Hide Callisk" : "Show Callisk";
}

void CkTrayStateLine(CkTrayState state, const char *caller, char *out, unsigned size) {
    if (!size) return;
    std::string line;
    switch (state) {
    case CK_TRAY_IDLE:
        line = "Idle";
        break;
    case CK_TRAY_IN_CALL:
        line = "In a call";
        break;
    case CK_TRAY_ROOM:
        line = "Conference room open";
        break;
    case CK_TRAY_RINGING: {
        line = "Ringing: ";
        gchar *valid = g_utf8_make_valid(caller ? caller : "", -1);
        /* 40 characters at most, cut on a character's boundary */
        glong chars = g_utf8_strlen(valid, -1);
        const gchar *end = g_utf8_offset_to_pointer(valid, chars > 40 ? 40 : chars);
        line.append(valid, end - valid);
        g_free(valid);
        break;
    }
    }
    snprintf(out, size, "%s", line.c_str());
}

void CkTrayStart(CkGui *gui) {
    if (sStarted) return;
    sStarted = true;
    std::vector<Pixmap> icons = iconPixmaps(); /* SDL_image, here on the main thread */
    CkDesktopBusRun([gui, icons](GDBusConnection *bus) { start(bus, gui, icons); });
}

void CkTraySetState(CkTrayState state, const char *caller) {
    if (!sStarted) return;
    char line[256];
    CkTrayStateLine(state, caller, line, sizeof line);
    std::string text = line;
    CkDesktopBusRun([state, text](GDBusConnection *) { setState(state, text); });
}

void CkTrayFinish(void) {
    if (!sStarted) return;
    CkDesktopBusRun([](GDBusConnection *) {
        sTray.gui = nullptr;
        if (sTray.bus) unexport();
    });
}

void CkTraySetWindowShown(int shown) {
    if (!sStarted) return;
    CkDesktopBusRun([shown](GDBusConnection *) {
        if (sTray.shown == (shown != 0)) return;
        sTray.shown = shown != 0;
        menuChanged();
    });
}
