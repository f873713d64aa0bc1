/* audio_device.h -- the sound hardware beneath WaveAudio: a capture stream
 * that fills buffers handed to it one after another and reports each one, and
 * a playback queue of whole blocks that reports each block once it has been
 * played. The real backend sits on SDL2 audio (audio_device_sdl.cpp); tests
 * may put a fake of their own in its place.
 *
 *   default input -> device thread (copies into a queue) -> capture thread:
 *       fill the oldest queued buffer -> CkCaptureDoneProc
 *   play(block) -> FIFO of blocks -> device thread (copies, one block after
 *       another) -> playback thread -> CkPlayDoneProc
 *   playMixed(sound) -> FIFO of sounds -> device thread (added to whatever
 *       plays, sounds one after another) -> playback thread -> CkPlayDoneProc
 */
#ifndef CALLISK_AUDIO_AUDIO_DEVICE_H
#define CALLISK_AUDIO_AUDIO_DEVICE_H

#include <stddef.h>
#include <stdint.h>

/* Runs on the capture thread: buffer, handed to record(), now holds count
 * [bytes] of captured sound. */
typedef void (*CkCaptureDoneProc)(void *ctx, uint8_t *buffer, unsigned count);

/* Runs on the playback thread: the block queued with tag has been played. */
typedef void (*CkPlayDoneProc)(void *ctx, int tag);

/* An open capture device. Created and destroyed by the main thread;
 * destroying it stops capture first. */
class CkSoundInput {
  public:
    virtual ~CkSoundInput() {}
    /* The format the device delivers: rate 16.16 [Hz], sample size [bits],
     * channel count (samples interleaved, host byte order). 0, or -1 when the
     * device cannot say. */
    virtual int format(uint32_t *rate, uint32_t *bits, uint32_t *channels) = 0;
    /* Queues buffer to be filled with len [bytes] of sound following what
     * the buffers queued before it receive; starts the stream if it is not
     * running. 0 when accepted. Main or capture thread. */
    virtual int record(uint8_t *buffer, unsigned len) = 0;
    /* Stops the stream and forgets queued buffers; returns once no capture
     * notice runs any more. Main thread, never the capture thread. */
    virtual void stop() = 0;
};

/* An open playback device. Created and destroyed by the main thread;
 * destroying it discards queued blocks without notices. */
class CkSoundOutput {
  public:
    virtual ~CkSoundOutput() {}
    /* Queues len [bytes] of samples, in the device's format, to play after
     * every block queued before; the bytes must stay put until the notice
     * for tag. 0 when accepted. Any thread. */
    virtual int play(const uint8_t *samples, unsigned len, int tag) = 0;
    /* As play(), but the samples are added to the blocks playing meanwhile
     * instead of waiting behind them: a sound effect that must not hold up
     * voice. Sounds queued this way play one after another. A device that
     * cannot mix plays them in line. */
    virtual int playMixed(const uint8_t *samples, unsigned len, int tag) {
        return play(samples, len, tag);
    }
    /* Bytes queued with play() that have not reached the device buffer yet.
     * Any thread. */
    virtual unsigned queuedBytes() { return 0; }
    /* The device buffer behind the queue [ms]: how long a sample that has
     * left the queue takes to be heard, as far as Callisk can tell. */
    virtual unsigned bufferMs() { return 0; }
};

/* Opens the default devices. Main thread. On failure both return null and
 * put a one-line reason into err. */
class CkSoundSystem {
  public:
    virtual ~CkSoundSystem() {}
    /* Default input, 16-bit at rateHz [Hz]. */
    virtual CkSoundInput *openInput(uint32_t rateHz, CkCaptureDoneProc done, void *ctx, char *err,
                                    size_t errLen) = 0;
    /* Default output, 16-bit mono at rateHz [Hz]. */
    virtual CkSoundOutput *openOutput(uint32_t rateHz, CkPlayDoneProc done, void *ctx, char *err,
                                      size_t errLen) = 0;
};

/* Runs on the playback device's own thread with every sample handed to the
 * loudspeaker (silence included), in order: the echo canceller's reference.
 * Must only copy. */
typedef void (*CkPlayedTapProc)(void *ctx, const int16_t *samples, unsigned n);

/* The devices the SDL backend opens, by the names SDL lists them under;
 * empty or null: the system's default. A chosen device that is not listed
 * is reported (CK_SOUND_*_MISSING, once per name) and the default opened
 * instead. Set before opening; a change later reopens the open devices (the
 * input at the next ckSoundPoll, the output at its next block). Main thread. */
void ckSoundSetDeviceNames(const char *capture, const char *playback);

/* What ckSoundPoll reports, as bits. */
enum {
    CK_SOUND_INPUT_LOST = 1 << 0,     /* the input device went away */
    CK_SOUND_INPUT_BACK = 1 << 1,     /* ... and has been opened again */
    CK_SOUND_OUTPUT_LOST = 1 << 2,    /* the output device went away or would not open */
    CK_SOUND_OUTPUT_BACK = 1 << 3,    /* ... and has been opened again */
    CK_SOUND_INPUT_MISSING = 1 << 4,  /* the chosen input is not there: default used */
    CK_SOUND_OUTPUT_MISSING = 1 << 5, /* the chosen output is not there: default used */
};
/* Reopens a lost input device (lost: SDL reported SDL_AUDIODEVICEREMOVED
 * or stopped it; tried at most once a second) or one renamed, and returns
 * what happened since the last call (CK_SOUND_* bits), each thing once. The
 * output device reopens itself on its own thread. nowMs is getTimeMs.
 * Periodic worker, several times a second. */
unsigned ckSoundPoll(uint32_t nowMs);
/* The devices SDL lists (capture or playback) while sound is open: their
 * number, and the name of one of them into out (0, or -1 past the end).
 * Main thread. */
int ckSoundDeviceCount(bool capture);
int ckSoundDeviceName(bool capture, int index, char *out, size_t outLen);

/* The sound system WaveAudio opens: the SDL backend unless a test has put
 * another in its place. */
CkSoundSystem *ckSoundSystem(void);
/* Test hook: use sys from now on; null goes back to the SDL backend. */
void ckSoundSetSystem(CkSoundSystem *sys);
/* Sets the tap of the playback devices opened from now on (null: none).
 * Main thread, while no playback device is open. */
void ckSoundSetPlayedTap(CkPlayedTapProc tap, void *ctx);
/* The tap set last, for backends (and test fakes) to call. */
void ckSoundGetPlayedTap(CkPlayedTapProc *tap, void **ctx);
/* Test hook: number of channels the SDL backend asks the input device for
 * (1 unless set; SDL mixes other layouts down or up to it). */
void ckSoundSetInputChannels(unsigned channels);
/* Whether a call wants the microphone (any thread). While it does not, the
 * SDL backend closes the capture device after 2 s, whatever the driver but
 * disk and dummy, so that neither the sound server nor Callisk wakes for
 * it; wanted again, the next ckSoundPoll opens it, and the buffers queued
 * with record() fill from then on. Wanted until first said otherwise. */
void ckSoundSetCaptureWanted(bool wanted);
/* Test hook: the SDL backend closes its playback device after ms [ms] with
 * nothing to play, whatever the driver; -1 (the default) closes it after
 * 2 s, and never on the disk and dummy drivers. Takes effect at the next
 * open. */
void ckSoundSetOutputIdleClose(int ms);

#endif
