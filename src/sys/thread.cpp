/* thread.cpp -- POSIX threads, the recursive lock, the millisecond clock,
 * sleeps and the host byte-order test. */
#include "sys/thread.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

CPThread::CPThread(int (*func)(void *), void *arg) : handle(), func(func), arg(arg) {}

CPThread::~CPThread() {
    stop();
}

/* Start routine of every CPThread: runs the stored routine and hands its int
 * result back as the thread's result. Runs on the new thread. */
void *CPThread::mythreadhelper(void *self) {
    CPThread *t = static_cast<CPThread *>(self);
    intptr_t rc = t->func(t->arg);
    return reinterpret_cast<void *>(rc);
}

int CPThread::start() {
    if (started) return -1;
    if (pthread_create(&handle, nullptr, mythreadhelper, this) != 0) return -1;
    started = true;
    return 0;
}

int CPThread::stop() {
    if (started) {
        pthread_join(handle, nullptr);
        started = false;
    }
    return 0;
}

int ck_mutex_init(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int ck_mutex_destroy(pthread_mutex_t *m) {
    return pthread_mutex_destroy(m);
}
int ck_mutex_take(pthread_mutex_t *m) {
    return pthread_mutex_lock(m);
}
int ck_mutex_release(pthread_mutex_t *m) {
    return pthread_mutex_unlock(m);
}

/* A monotonic clock: stepping the wall clock must not stall the play-out
 * pacing or the periodic worker. Only differences are ever used. */
uint32_t getTimeMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (uint32_t)ms;
}

void CKSleep(unsigned ms) {
    struct timespec left;
    left.tv_sec = ms / 1000u;
    left.tv_nsec = (long)(ms % 1000u) * 1000000L;
    /* Sleep the whole time even when a signal interrupts it. */
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int BigEndian(void) {
    const int one = 1;
    return *reinterpret_cast<const unsigned char *>(&one) == 0 ? 1 : 0;
}
