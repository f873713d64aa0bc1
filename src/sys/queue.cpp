/* queue.cpp -- QueueBuffer, a byte FIFO ring: 4096 bytes inside the object,
 * a heap block for larger capacities. */
#include "sys/queue.h"

#include <stdlib.h>
#include <string.h>

/* calloc gives zeroed storage without touching every page of a large block. */
static void *queueCalloc(size_t n) {
    return calloc(n, 1);
}
void *(*gQueueBlockAlloc)(size_t bytes) = queueCalloc;

QueueBuffer::QueueBuffer()
    : storage(inlineStore), readPos(inlineStore), capacity(kInlineBytes), usedSize(0) {
    memset(inlineStore, 0, sizeof inlineStore);
}

QueueBuffer::~QueueBuffer() {
    if (storage && storage != inlineStore) free(storage);
}

bool QueueBuffer::resize(uint32_t n) {
    if (storage && storage != inlineStore) free(storage);
    storage = inlineStore;
    bool ok = true;
    if (n <= kInlineBytes) {
        memset(inlineStore, 0, n);
    } else {
        uint8_t *block = static_cast<uint8_t *>(gQueueBlockAlloc(n));
        if (block) {
            storage = block;
        } else {
            /* No heap block: stay empty and usable in the inline storage. */
            n = kInlineBytes;
            memset(inlineStore, 0, sizeof inlineStore);
            ok = false;
        }
    }
    capacity = n;
    usedSize = 0;
    readPos = storage;
    return ok;
}

/* Positions are kept as offsets from storage so that no pointer ever runs
 * past the end of the ring. */
uint32_t QueueBuffer::push(const void *src, uint32_t n) {
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint32_t w = (uint32_t)(readPos - storage) + usedSize;
    if (w >= capacity) w -= capacity;
    uint32_t taken = 0;
    while (taken < n && usedSize < capacity) {
        uint32_t k = capacity - usedSize;
        if (n - taken < k) k = n - taken;
        if (capacity - w < k) k = capacity - w;
        memcpy(storage + w, in + taken, k);
        usedSize += k;
        taken += k;
        w += k;
        if (w >= capacity) w = 0;
    }
    return taken;
}

uint32_t QueueBuffer::pop(void *dst, uint32_t n, bool consume) {
    uint8_t *out = static_cast<uint8_t *>(dst);
    uint32_t r = (uint32_t)(readPos - storage);
    uint32_t got = 0;
    while (got < n && got < usedSize) {
        uint32_t k = usedSize - got;
        if (n - got < k) k = n - got;
        if (capacity - r < k) k = capacity - r;
        memcpy(out + got, storage + r, k);
        got += k;
        r += k;
        if (r >= capacity) r = 0;
    }
    if (consume) {
        readPos = storage + r;
        usedSize -= got;
    }
    return got;
}
