/* send_fifo.h -- the samples between the resampler and the sender: the
 * converter yields 800 samples per 100 ms capture block, give or take one,
 * the sender takes exactly 800, so the rest waits here for the next block.
 * The stream goes out at exactly 8000 samples per second, nothing padded or
 * repeated inside it.
 *
 *   resampler output (800 +-1 per block) -> CkSendFifo -> 800-sample blocks
 *
 * Capture thread only. */
#ifndef CALLISK_AUDIO_SEND_FIFO_H
#define CALLISK_AUDIO_SEND_FIFO_H

#include <stdint.h>

class CkSendFifo {
  public:
    enum { kCapacity = 2400 /* [samples] three blocks */ };

    CkSendFifo() : count(0) {}
    CkSendFifo(const CkSendFifo &) = delete;
    CkSendFifo &operator=(const CkSendFifo &) = delete;

    /* Appends n samples; returns how many fitted (the oldest are kept). */
    unsigned push(const int16_t *samples, unsigned n);
    /* Takes the oldest n samples into out. 1 done; 0 when fewer are held
     * (nothing taken). */
    int pop(int16_t *out, unsigned n);
    unsigned size() const { return count; } /* [samples] */
    void clear() { count = 0; }

  private:
    int16_t buf[kCapacity];
    unsigned count; /* [samples] held, oldest at buf[0] */
};

#endif
