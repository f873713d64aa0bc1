/* desktop_bus.cpp -- the ck-desktop thread: a GLib main loop on a context of
 * its own, and Callisk's private connection to the session bus, opened on
 * that thread before the first job runs. Jobs are handed over with
 * g_main_context_invoke and run in the order they were asked for. */
#include "ui/desktop_bus.h"

#include <chrono>
#include <condition_variable>
#include <gio/gio.h>
#include <mutex>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

typedef std::function<void(GDBusConnection *)> Job;

std::mutex sLock;                 /* guards the two below */
GMainContext *sContext = nullptr; /* set once, when the thread starts */
bool sFinished = false;           /* no job is taken any more */

GDBusConnection *sBus = nullptr; /* ck-desktop only */

/* The session bus's address: the environment's, else the usual socket in
 * $XDG_RUNTIME_DIR; empty when there is neither. */
std::string sessionAddress() {
    const char *env = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env) return env; /* set but empty: deliberately none */
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "";
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
    gchar *escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

void connectBus() {
    std::string address = sessionAddress();
    if (address.empty()) return;
    GError *err = nullptr;
    sBus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!sBus) {
        fprintf(stderr, "Callisk: session bus not reached: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    g_dbus_connection_set_exit_on_close(sBus, FALSE);
}

void runLoop(GMainContext *ctx) {
    pthread_setname_np(pthread_self(), "ck-desktop");
    g_main_context_push_thread_default(ctx);
    connectBus();
    GMainLoop *loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop); /* until the process ends */
}

gboolean runJob(gpointer p) {
    (*static_cast<Job *>(p))(sBus);
    return G_SOURCE_REMOVE;
}

void freeJob(gpointer p) {
    delete static_cast<Job *>(p);
}

/* The context, the thread started on first use; null once finished. */
GMainContext *context() {
    std::lock_guard<std::mutex> hold(sLock);
    if (sFinished) return nullptr;
    if (!sContext) {
        sContext = g_main_context_new();
        std::thread(runLoop, sContext).detach();
    }
    return sContext;
}

struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

} // namespace

void CkDesktopBusRun(std::function<void(GDBusConnection *bus)> fn) {
    GMainContext *ctx = context();
    if (!ctx) return;
    g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, runJob, new Job(std::move(fn)), freeJob);
}

void CkDesktopBusFinish(void) {
    GMainContext *ctx;
    {
        std::lock_guard<std::mutex> hold(sLock);
        ctx = sContext;
    }
    if (!ctx) return;
    auto f = std::make_shared<Finished>();
    CkDesktopBusRun([f](GDBusConnection *bus) {
        if (bus) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
        }
        std::lock_guard<std::mutex> hold(f->mu);
        f->done = true;
        f->cv.notify_all();
    });
    {
        std::lock_guard<std::mutex> hold(sLock);
        sFinished = true;
    }
    std::unique_lock<std::mutex> hold(f->mu);
    f->cv.wait_for(hold, std::chrono::seconds(1), [&] { return f->done; });
}
