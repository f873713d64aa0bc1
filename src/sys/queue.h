/* queue.h -- QueueBuffer, a byte FIFO ring for PCM on its way to the mixer or
 * the loudspeaker: 4096 bytes inside the object, a heap block beyond that.
 * Takes no lock: each user keeps it on one thread or under its own lock. */
#ifndef CALLISK_SYS_QUEUE_H
#define CALLISK_SYS_QUEUE_H

#include <stddef.h>
#include <stdint.h>

/* Obtains a zeroed heap block of the given size [bytes] for a queue of more
 * than 4096 bytes, or null; the queue releases it with free(). Tests replace
 * it to make a resize fail. */
extern void *(*gQueueBlockAlloc)(size_t bytes);

class QueueBuffer {
  public:
    enum { kInlineBytes = 4096 };
    QueueBuffer();
    ~QueueBuffer();
    QueueBuffer(const QueueBuffer &) = delete;
    QueueBuffer &operator=(const QueueBuffer &) = delete;

    /* Discards everything and sets the capacity [bytes]. False when heap
     * storage cannot be had; the queue is then empty in its inline storage. */
    bool resize(uint32_t n);
    /* Appends up to n bytes; returns how many were taken (the rest is dropped). */
    uint32_t push(const void *src, uint32_t n);
    /* Copies up to n oldest bytes; removes them when consume is true. */
    uint32_t pop(void *dst, uint32_t n, bool consume);
    uint32_t peek(void *dst, uint32_t n) { return pop(dst, n, false); }
    uint32_t getUsedSize() const { return usedSize; }
    uint32_t getCapacity() const { return capacity; }

  private:
    uint8_t inlineStore[kInlineBytes];
    uint8_t *storage;
    uint8_t *readPos;
    uint32_t capacity; /* [bytes] */
    uint32_t usedSize; /* [bytes] */
};

#endif
