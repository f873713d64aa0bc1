/* send_fifo.cpp -- CkSendFifo: converted samples waiting for a whole
 * 800-sample block. A plain array: at most three blocks move per pop. */
#include "audio/send_fifo.h"

#include <string.h>

unsigned CkSendFifo::push(const int16_t *samples, unsigned n) {
    if (n > kCapacity - count) n = kCapacity - count;
    memcpy(buf + count, samples, n * sizeof(int16_t));
    count += n;
    return n;
}

int CkSendFifo::pop(int16_t *out, unsigned n) {
    if (n > count) return 0;
    memcpy(out, buf, n * sizeof(int16_t));
    count -= n;
    memmove(buf, buf + n, count * sizeof(int16_t));
    return 1;
}
