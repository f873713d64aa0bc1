/* wave_audio.h -- the sound device: capture from the default input in 100 ms
 * blocks converted to 8 kHz mono, and playback of blocks through
 * CK_PLAYBACK_SLOTS slots, each reported once it has been played.
 *
 *   mic -> device thread (copy only) -> capture thread: cut 100 ms,
 *          resample to 8 kHz mono -> FIFO -> each whole 800 samples
 *          (1600 bytes) -> echo canceller (when on) -> recCallback
 *   write -> free slot (in order) -> device at 8 kHz -> playback thread -> playCallback
 *   soundEffectWrite -> free slot -> added to what plays -> ... -> playCallback
 *                                      (every sample played -> echo reference)
 */
#ifndef CALLISK_AUDIO_WAVE_AUDIO_H
#define CALLISK_AUDIO_WAVE_AUDIO_H

#include <stdint.h>

typedef void (*CkAudioCallback)(void *pcm, unsigned len);

/* Blocks written and not yet played, at most. Voice goes to the device in
 * pieces of 10-20 ms, a few of them queued, and a sound effect takes one
 * more while it plays. */
enum { CK_PLAYBACK_SLOTS = 8 };

/* One sample format together with one buffer. */
struct AudioInfo2 {
    AudioInfo2(unsigned long rate, unsigned bits, unsigned channels, unsigned ms);
    ~AudioInfo2();
    AudioInfo2(const AudioInfo2 &) = delete;
    AudioInfo2 &operator=(const AudioInfo2 &) = delete;

    uint32_t sampleRate; /* 16.16 fixed point [Hz] */
    uint32_t sampleSize; /* [bits] */
    uint32_t numChannels;
    uint8_t *buffer;
    uint32_t bufferSize; /* [bytes] ms * K * bytes per sample * channels */
    uint32_t dataSize;   /* [bytes] valid in buffer */
};

/* Whole thousands of samples per second for a 16.16 rate; -1 when unknown. */
int GetSampleRateFixedToLong(unsigned long rate);

/* One rate-conversion stream from a device format to 8 kHz mono. */
struct CkResampler;

/* Converts src's dataSize bytes into dst (16-bit mono), continuing the
 * stream in *converter, which is opened on first use. dst->dataSize becomes
 * the bytes produced; the rest of dst's buffer repeats the last sample when
 * more than one was produced. 0 done, 1 failed (format not 16-bit, or another
 * format than the stream's). Capture thread. */
int DownsampleAudio(CkResampler **converter, AudioInfo2 *src, AudioInfo2 *dst);
void ckResamplerFree(CkResampler *converter);

/* Writes a header for len sample bytes and the samples behind it into a
 * slot's block (300100 bytes); *headerLen becomes the header's length.
 * 0 done, 1 too long. */
int BuildSndResource(uint8_t *block, const void *data, unsigned len, unsigned *headerLen);

struct AudioPrivsStruct;

class WaveAudio {
  public:
    WaveAudio();
    ~WaveAudio();
    WaveAudio(const WaveAudio &) = delete;
    WaveAudio &operator=(const WaveAudio &) = delete;

    /* 0 ready; nonzero with everything released. lastError() then says why. */
    int init(CkAudioCallback recCb, CkAudioCallback playCb);
    int firstStartRecording();
    int startRecording(void *info);
    int stopRecording();
    /* 0 queued for playing, 1 refused (over 300000 bytes or all slots busy).
     * write plays after the blocks written before it; soundEffectWrite is
     * added on top of whatever plays meanwhile (sounds one after another).
     * Any thread. */
    int write(const void *data, unsigned len);
    int soundEffectWrite(const void *data, unsigned len);
    /* Slots whose block has not yet been reported played. Any thread. */
    unsigned busySlots() const;
    /* Echo cancellation and noise suppression of captured blocks, from the
     * next block on; off after init. Any thread. */
    void setEchoCancel(bool on);
    int done();
    const char *lastError() const;
    /* Blocks written (not sounds) and not yet handed to the device [bytes],
     * and the device's own buffer behind it [ms]; 0 when closed. Any thread. */
    unsigned playQueuedBytes();
    unsigned playDeviceMs();

    CkAudioCallback recCallback;  /* runs on the capture thread */
    CkAudioCallback playCallback; /* runs on the playback thread */
    unsigned recording;
    AudioPrivsStruct *privs;
};

extern WaveAudio waveAudio;

#endif
