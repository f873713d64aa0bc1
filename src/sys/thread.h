/* thread.h -- threads, the recursive lock, the millisecond clock, sleeps and
 * the host byte-order test. */
#ifndef CALLISK_SYS_THREAD_H
#define CALLISK_SYS_THREAD_H

#include <pthread.h>
#include <stdint.h>

/* One routine on its own POSIX thread; destroying a started thread joins it.
 * The routine must return by itself (the workers watch state.quit). Created,
 * started and destroyed by the main thread only. */
class CPThread {
  public:
    CPThread(int (*func)(void *), void *arg);
    ~CPThread();
    CPThread(const CPThread &) = delete;
    CPThread &operator=(const CPThread &) = delete;

    int start(); /* 0, or -1 when the thread cannot be created */
    int stop();  /* joins a started thread; always 0 */

  private:
    static void *mythreadhelper(void *self);
    pthread_t handle;
    int (*func)(void *);
    void *arg;
    bool started = false;
};

/* Recursive mutex: the holder may take it again; free after as many releases. */
int ck_mutex_init(pthread_mutex_t *m);
int ck_mutex_destroy(pthread_mutex_t *m);
int ck_mutex_take(pthread_mutex_t *m);
int ck_mutex_release(pthread_mutex_t *m);

/* Milliseconds of a monotonic clock, low 32 bits: compare by unsigned difference. */
uint32_t getTimeMs(void);

/* Suspends the calling thread for ms [ms]. */
void CKSleep(unsigned ms);

/* 1 on a big-endian host, 0 otherwise. */
int BigEndian(void);

#endif
