/* notify.cpp -- an incoming call made noticeable: raise and flash the window
 * (through the event loop, which owns it) and a desktop notification with
 * the caller and Accept / Reject, through libnotify.
 *
 * libnotify delivers a notification's actions through a GLib main loop.
 * Callisk has none of its own, so one runs here on the "ck-notify" thread,
 * started at the first incoming call; every libnotify call is handed to that
 * thread (g_main_context_invoke) and runs there in the order it was asked
 * for. The thread lives until the process ends. */
#include "ui/notify.h"

#include <chrono>
#include <condition_variable>
#include <glib.h>
#include <libnotify/notify.h>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "ui/ckgui.h"
#include "ui/draw.h"

namespace {

std::mutex sStartLock;
GMainContext *sContext = nullptr; /* the notify thread's; set once */

/* Guards the window's press requests against the end of the program: once
 * CkNotifyFinish has begun, no action reaches the window. */
std::mutex sActionLock;
bool sFinished = false;

/* Notify thread only. */
NotifyNotification *sShown = nullptr; /* the incoming call's, while shown */
unsigned sShownSerial = 0;            /* its dialog's number */
CkGui *sGui = nullptr;
bool sUnavailable = false; /* libnotify could not start at all */

/* One line on stderr the first time notifications fail, whatever the cause. */
void sayUnavailable(const char *why) {
    static bool said = false;
    if (said) return;
    said = true;
    fprintf(stderr, "Callisk: no desktop notification: %s\n", why ? why : "?");
}

/* Is there a session bus to talk to? Without one GLib would try to start a
 * bus daemon of its own, which a call program has no business doing. */
bool sessionBusPresent() {
    const char *addr = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && *addr) return true;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/* libnotify reports a missing service as a GLib warning on every try; one
 * line of Callisk's own says it once. */
void onLibnotifyLog(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    sayUnavailable(message);
}

void runLoop(GMainContext *ctx) {
    pthread_setname_np(pthread_self(), "ck-notify");
    g_log_set_handler("libnotify", (GLogLevelFlags)(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      onLibnotifyLog, nullptr);
    g_main_context_push_thread_default(ctx);
    GMainLoop *loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop); /* until the process ends */
}

/* The notify thread's context, started on first use; null without a bus. */
GMainContext *context() {
    std::lock_guard<std::mutex> hold(sStartLock);
    if (!sContext && sessionBusPresent()) {
        sContext = g_main_context_new();
        std::thread(runLoop, sContext).detach();
    }
    return sContext;
}

/* Runs fn(arg) on the notify thread; arg is freed there with its own
 * deleter. */
template <typename T> void onNotifyThread(void (*fn)(T *), T *arg) {
    GMainContext *ctx = context();
    if (!ctx) {
        delete arg;
        return;
    }
    struct Job {
        void (*fn)(T *);
        T *arg;
    };
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            Job *j = static_cast<Job *>(p);
            j->fn(j->arg);
            return G_SOURCE_REMOVE;
        },
        new Job{fn, arg},
        [](gpointer p) {
            Job *j = static_cast<Job *>(p);
            delete j->arg;
            delete j;
        });
}

bool hasCap(GList *caps, const char *cap) {
    for (GList *l = caps; l; l = l->next)
        if (strcmp(static_cast<const char *>(l->data), cap) == 0) return true;
    return false;
}

void closeShown() {
    if (!sShown) return;
    notify_notification_close(sShown, nullptr); /* already gone is fine */
    g_object_unref(sShown);
    sShown = nullptr;
}

/* Accept or Reject chosen in the notification: press the button of the
 * dialog it was shown for. */
void onAction(NotifyNotification *n, char *action, gpointer) {
    if (n != sShown || !sGui) return;
    CkNotifyAction(sGui, sShownSerial, action);
}

struct Opened {
    CkGui *gui;
    std::string caller;
    unsigned serial;
};

void showOpened(Opened *o) {
    closeShown();
    if (sUnavailable) return;
    if (!notify_is_initted() && !notify_init("Callisk")) {
        sUnavailable = true;
        return;
    }
    sGui = o->gui;
    sShownSerial = o->serial;
    GList *caps = notify_get_server_caps();
    if (!caps) {
        /* No service answered (none runs, or it failed): only the window
         * is raised and flashed. Asked again at the next call. */
        return;
    }
    /* The caller's name comes from the network: any bytes. D-Bus carries
     * only UTF-8 (and escaping reads a broken sequence as far as it claims
     * to go), so broken sequences become U+FFFD first; and never markup. */
    char *valid = g_utf8_make_valid(o->caller.c_str(), -1);
    std::string body;
    if (hasCap(caps, "body-markup")) {
        char *escaped = g_markup_escape_text(valid, -1);
        body = escaped;
        g_free(escaped);
    } else {
        body = valid;
    }
    g_free(valid);
    NotifyNotification *n = notify_notification_new("Incoming call", body.c_str(), "callisk");
    notify_notification_set_app_name(n, "Callisk");
    notify_notification_set_urgency(n, NOTIFY_URGENCY_CRITICAL);
    notify_notification_set_timeout(n, NOTIFY_EXPIRES_NEVER); /* the dialog's 30 s rule */
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("callisk"));
    if (hasCap(caps, "actions")) {
        notify_notification_add_action(n, "accept", "Accept", NOTIFY_ACTION_CALLBACK(onAction),
                                       nullptr, nullptr);
        notify_notification_add_action(n, "reject", "Reject", NOTIFY_ACTION_CALLBACK(onAction),
                                       nullptr, nullptr);
    }
    g_list_free_full(caps, g_free);
    GError *err = nullptr;
    if (notify_notification_show(n, &err)) {
        sShown = n;
        return;
    }
    sayUnavailable(err ? err->message : nullptr);
    if (err) g_error_free(err);
    g_object_unref(n);
}

struct Closed {};

void closeOpened(Closed *) {
    closeShown();
}

struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

void finishOnThread(std::shared_ptr<Finished> *f) {
    closeShown();
    std::lock_guard<std::mutex> hold((*f)->mu);
    (*f)->done = true;
    (*f)->cv.notify_all();
}

} // namespace

void CkNotifyCallOpened(CkGui *gui, const char *caller, unsigned serial) {
    if (!gui || !CkDrawOnScreen(gui->privs)) return;
    CkDrawRequestAttention(gui->privs);
    onNotifyThread(showOpened, new Opened{gui, caller ? caller : "", serial});
}

void CkNotifyAction(CkGui *gui, unsigned serial, const char *action) {
    const int button = strcmp(action, "accept") == 0   ? CK_BTN_ACCEPT
                       : strcmp(action, "reject") == 0 ? CK_BTN_REJECT
                                                       : -1;
    std::lock_guard<std::mutex> hold(sActionLock);
    if (sFinished || !gui || button < 0) return;
    CkDrawRequestDialogPress(gui->privs, button, serial);
}

void CkNotifyCallClosed(void) {
    {
        std::lock_guard<std::mutex> hold(sStartLock);
        if (!sContext) return; /* nothing was ever shown */
    }
    onNotifyThread(closeOpened, new Closed{});
}

void CkNotifyFinish(void) {
    {
        std::lock_guard<std::mutex> hold(sActionLock);
        sFinished = true;
    }
    {
        std::lock_guard<std::mutex> hold(sStartLock);
        if (!sContext) return;
    }
    auto f = std::make_shared<Finished>();
    onNotifyThread(finishOnThread, new std::shared_ptr<Finished>(f));
    std::unique_lock<std::mutex> hold(f->mu);
    f->cv.wait_for(hold, std::chrono::seconds(1), [&] { return f->done; });
}
