/* desktop_bus.cpp -- the ck-desktop thread: a GLib main loop on a context of
 * its own, and Callisk's private connection to the session bus, opened on
 * that thread before the first job runs. Jobs wait in a queue of our own,
 * under sLock, and an eventfd the loop watches wakes it to run them, in the
 * order they were asked for. Only ck-desktop ever calls into GLib's main
 * loop, so everything GLib allocates for it is made and freed there, and
 * the hand-over is one a race checker can see (GLib is not instrumented). */
#include "ui/desktop_bus.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <gio/gio.h>
#include <mutex>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <glib-unix.h>

namespace {

typedef std::function<void(GDBusConnection *)> Job;

std::mutex sLock;                 /* guards the three below */
GMainContext *sContext = nullptr; /* set once, when the thread starts */
bool sFinished = false;           /* no job is taken any more */
std::deque<Job> sJobs;            /* asked for, not yet run */
int sWakeFd = -1;                 /* eventfd: a job is waiting; set with sContext */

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

/* ck-desktop: runs every job waiting, oldest first. */
gboolean runJobs(gint fd, GIOCondition, gpointer) {
    uint64_t n;
    if (read(fd, &n, sizeof n) < 0) { /* nothing to read: woken for nothing */
    }
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> hold(sLock);
            if (sJobs.empty()) break;
            job = std::move(sJobs.front());
            sJobs.pop_front();
        }
        job(sBus);
    }
    return G_SOURCE_CONTINUE;
}

void runLoop(GMainContext *ctx, int wakeFd) {
    pthread_setname_np(pthread_self(), "ck-desktop");
    g_main_context_push_thread_default(ctx);
    connectBus();
    GSource *wake = g_unix_fd_source_new(wakeFd, G_IO_IN);
    g_source_set_callback(wake, (GSourceFunc)(void (*)(void))runJobs, nullptr, nullptr);
    g_source_attach(wake, ctx);
    runJobs(wakeFd, G_IO_IN, nullptr); /* jobs asked for before the watch */
    GMainLoop *loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop); /* until the process ends */
}

/* The context, the thread started on first use; null once finished. */
GMainContext *context() {
    std::lock_guard<std::mutex> hold(sLock);
    if (sFinished) return nullptr;
    if (!sContext) {
        sWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (sWakeFd < 0) return nullptr;
        sContext = g_main_context_new();
        std::thread(runLoop, sContext, sWakeFd).detach();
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
    int fd;
    {
        std::lock_guard<std::mutex> hold(sLock);
        sJobs.push_back(std::move(fn));
        fd = sWakeFd;
    }
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) { /* the counter is full: already woken */
    }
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
