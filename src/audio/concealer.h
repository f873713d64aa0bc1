/* concealer.h -- what the loudspeaker plays where a block of voice is missing
 * (lost, or not there in time), and how real voice takes over again:
 *
 *   last 50 ms played -> pitch period P and how periodic (ckFindPeriodBack)
 *     -> the last P samples repeated (voiced) + noise shaped like the last
 *        20 ms (unvoiced), mixed by how periodic the signal was,
 *        held at full level for kHoldMs, then fading slowly (kFadeDbPer10Ms)
 *        to the end of a block's time, faster (kLateFadeDbPer10Ms) beyond:
 *        a block lost in speech is bridged at close to its level, while a
 *        sender that has stopped is not heard holding its last vowel; the
 *        fade ends in comfort noise at the far end's noise floor
 *   voice again -> merge: the concealment, continued, faded out over
 *        kMergeSamples while the real voice fades in
 *   the block after a missing one already here, opening far louder than
 *        the concealment (a pause, or a faded one) -> ckLeadIn: the rest of
 *        the gap made from that block's opening, extended backwards, so a
 *        word whose first syllable was lost starts where it would have, not
 *        after a silent gap (the play-out decides; see playout.h)
 *
 * The noise floor is the quietest 20 ms of the last two seconds played
 * (CkNoiseFloor); comfort noise has its level and the spectral shape of that
 * frame (an order-8 linear-prediction filter on white noise), so a long gap
 * sounds like the far end's room rather than a dead line. Two seconds
 * without a pause leave only speech to take the floor from: the level is
 * then held 30 dB under the loudest frame, and never above -50 dBFS.
 *
 * Receive worker only (the play-out's own); no allocation. */
#ifndef CALLISK_AUDIO_CONCEALER_H
#define CALLISK_AUDIO_CONCEALER_H

#include <stdint.h>

enum { CK_LPC_ORDER = 8 };

/* The quietest 20 ms frame of the last 2 s and its shape. */
class CkNoiseFloor {
  public:
    enum {
        kFrame = 160,     /* [samples] 20 ms */
        kSpans = 10,      /* the last kSpans spans of kSpanFrames frames are remembered */
        kSpanFrames = 10, /* 200 ms a span: 2 s in all */
    };
    CkNoiseFloor() { reset(); }
    void reset();
    /* Every sample played, in order. */
    void feed(const int16_t *x, unsigned n);
    /* Mean square of the floor [sample units squared]; 0 before any frame. */
    uint32_t meanSquare() const;
    /* The quietest remembered frame (kFrame samples), or null. */
    const int16_t *quietestFrame() const;
    /* Mean square of the loudest frame of the same 2 s: what speech reaches. */
    uint32_t peakMeanSquare() const;

  private:
    void endFrame();
    int16_t spanFrame[kSpans][kFrame]; /* the quietest frame of each span */
    uint32_t spanMs[kSpans];           /* its mean square; UINT32_MAX: none yet */
    uint32_t spanPeak[kSpans];         /* mean square of each span's loudest frame */
    unsigned span, framesInSpan;
    int16_t cur[kFrame];
    unsigned curLen;
};

/* White noise through an all-pole filter of a frame's shape, at a chosen
 * mean square. */
class CkShapedNoise {
  public:
    CkShapedNoise() { reset(); }
    void reset();
    /* Takes the shape and level of frame x[0..n); meanSquare: the level of
     * the output. */
    void shape(const int16_t *x, unsigned n, uint32_t meanSquare);
    /* The next noise sample. */
    float next();

  private:
    float a[CK_LPC_ORDER + 1]; /* predictor, a[0] = 1 */
    float mem[CK_LPC_ORDER];   /* past outputs, newest first */
    float gain;                /* excitation standard deviation */
    uint32_t rng;
};

class CkConcealer {
  public:
    enum {
        kHistory = 400,          /* played samples kept [samples], 50 ms */
        kMergeSamples = 40,      /* cross-fade back into real voice [samples], 5 ms */
        kHoldMs = 40,            /* full level this long [ms] */
        kFadeDbPer10Ms = 15,     /* then this fast, in tenths of a dB per 10 ms ... */
        kSlowFadeEndMs = 100,    /* ... until then [ms] */
        kLateFadeDbPer10Ms = 40, /* and this fast after it */
    };

    CkConcealer() { reset(); }
    /* Forgets the history and the floor (a new call). */
    void reset();
    /* Real voice played, in order: the history concealment continues from. */
    void played(const int16_t *x, unsigned n);
    /* n samples of concealment, continuing the last played (or the
     * concealment before). */
    void produce(int16_t *out, unsigned n);
    /* Real voice again: the first samples of x[0..n) take over from the
     * concealment by a cross-fade; ends the concealment. Does nothing when
     * not concealing. */
    void merge(int16_t *x, unsigned n);
    /* Ends a concealment without real voice after it (play-out stops). */
    void end() { on = false; }
    bool active() const { return on; }
    /* Samples concealed since the concealment began. */
    unsigned length() const { return t; }
    /* The level the concealment has faded to, against the signal it
     * continues: 1 at the start, towards 0 [linear]. */
    float voiceGain() const;
    /* The level of the concealment now: the voice it continues, faded by
     * voiceGain(), over the comfort noise [RMS]. */
    float levelRms() const;
    const CkNoiseFloor &floor() const { return noiseFloor; }

  private:
    void begin();
    float sample(); /* the next concealment sample, advancing t */

    int16_t hist[kHistory]; /* the last played samples, oldest first */
    unsigned histLen;
    CkNoiseFloor noiseFloor;
    bool on;
    unsigned t;      /* samples concealed so far */
    unsigned period; /* [samples] */
    unsigned phase;  /* position in the repeated period */
    float voicedMix; /* 0 noise-like .. 1 periodic */
    float voiceRms;  /* level of the history's last 20 ms */
    CkShapedNoise unvoiced, comfort;
    float comfortRms;
    float curGain; /* voiceGain(), updated every millisecond */
};

/* n samples that lead into x[0..len): x's opening extended backwards, so
 * that out[n-1] is followed by x[0] without a step. Where x opens voiced,
 * its first pitch period repeated (the vowel held from earlier on); where
 * it opens without a period (a fricative), its opening mirrored about x[0]
 * (noise of the same colour); mixed by how periodic it is, as the
 * concealment mixes them. Needs n < len and len at least CK_PITCH_MAX_LAG +
 * CK_PITCH_WINDOW; otherwise out is x[0] repeated. */
void ckLeadIn(const int16_t *x, unsigned len, unsigned n, int16_t *out);

#endif
