/* sound_effects.cpp -- the four built-in sounds, synthesised once before
 * main into writable tables of 16-bit little-endian mono at 8000 Hz, and
 * played whole through one playback slot.
 *
 *   synthesis (start) -> snd_* tables (little-endian) -> CKPlaySound:
 *   byte swap once per row on a big-endian host -> soundEffectWrite
 *
 * Sound 2 is played by the receive worker, sounds 0, 1 and 3 by the periodic
 * worker, so no row is ever swapped by two threads at once. */
#include "audio/sound_effects.h"

#include <math.h>
#include <string.h>

#include "audio/wave_audio.h"
#include "sys/thread.h"

namespace {

const double kRate = 8000.0; /* [Hz] */
const double kPeak = 0.45;   /* loudest sample, of full scale */
const double kPi = 3.14159265358979323846;

uint8_t snd_ring[11478];
uint8_t snd_call[11478];
uint8_t snd_connected[11134];
uint8_t snd_disconnect[10712];

/* Raised-cosine gain: 0 at x <= 0, 1 at x >= 1, smooth in between. */
double softStep(double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    return 0.5 - 0.5 * cos(kPi * x);
}

/* Gain of a burst from t0 to t1 [s] with soft edges of fade [s]. */
double burstGain(double t, double t0, double t1, double fade) {
    return softStep((t - t0) / fade) * softStep((t1 - t) / fade);
}

/* Scales samples to kPeak of full scale and stores them little-endian. */
void storeSound(uint8_t *row, const double *x, int n) {
    double peak = 0;
    for (int i = 0; i < n; i++)
        peak = fmax(peak, fabs(x[i]));
    double gain = peak > 0 ? kPeak * 32767.0 / peak : 0;
    for (int i = 0; i < n; i++) {
        long v = lround(x[i] * gain);
        row[2 * i] = (uint8_t)(v & 0xff);
        row[2 * i + 1] = (uint8_t)((v >> 8) & 0xff);
    }
}

/* Ring: two bursts of a 440 + 480 Hz pair, whose 40 Hz beat gives the
 * familiar warble of a telephone bell. */
void synthRing(double *x, int n) {
    for (int i = 0; i < n; i++) {
        double t = i / kRate;
        double g = burstGain(t, 0.0, 0.32, 0.025) + burstGain(t, 0.39, 0.71, 0.025);
        x[i] = g * (sin(2 * kPi * 440 * t) + sin(2 * kPi * 480 * t));
    }
}

/* Connected: three rising bell notes (C5, E5, G5), each struck softly and
 * dying away, the whole faded out before the end. */
void synthConnected(double *x, int n) {
    const double note[3] = {523.25, 659.26, 783.99}; /* [Hz] */
    const double start[3] = {0.0, 0.11, 0.22};       /* [s] */
    double len = n / kRate;
    for (int i = 0; i < n; i++) {
        double t = i / kRate, v = 0;
        for (int k = 0; k < 3; k++) {
            double u = t - start[k];
            if (u < 0) continue;
            double env = softStep(u / 0.008) * exp(-u / 0.16);
            v += env * (sin(2 * kPi * note[k] * u) + 0.25 * sin(4 * kPi * note[k] * u));
        }
        x[i] = v * softStep((len - t) / 0.08);
    }
}

/* Disconnected: one tone gliding down an octave, 660 to 330 Hz. */
void synthDisconnect(double *x, int n) {
    double len = n / kRate, phase = 0;
    for (int i = 0; i < n; i++) {
        double t = i / kRate;
        double f = 660.0 * pow(0.5, t / len);
        x[i] =
            softStep(t / 0.015) * softStep((len - t) / 0.2) * (sin(phase) + 0.2 * sin(2 * phase));
        phase += 2 * kPi * f / kRate;
    }
}

/* Fills the four tables before main. */
struct SoundSynth {
    SoundSynth() {
        static double x[11478 / 2];
        synthRing(x, (int)sizeof snd_ring / 2);
        storeSound(snd_ring, x, (int)sizeof snd_ring / 2);
        memcpy(snd_call, snd_ring, sizeof snd_call);
        synthConnected(x, (int)sizeof snd_connected / 2);
        storeSound(snd_connected, x, (int)sizeof snd_connected / 2);
        synthDisconnect(x, (int)sizeof snd_disconnect / 2);
        storeSound(snd_disconnect, x, (int)sizeof snd_disconnect / 2);
    }
} soundSynth;

} // namespace

uint8_t *gSoundEffectTable[4] = {snd_ring, snd_call, snd_connected, snd_disconnect};
int gSoundEffectTableLen[4] = {sizeof snd_ring, sizeof snd_call, sizeof snd_connected,
                               sizeof snd_disconnect};
int gSoundEffectTableBigEndian[4];

int CKPlaySound(int index) {
    if (index < 0 || index > 3) return 0;
    uint8_t *row = gSoundEffectTable[index];
    int len = gSoundEffectTableLen[index];
    if (BigEndian() && !gSoundEffectTableBigEndian[index]) {
        for (int i = 0; i + 1 < len; i += 2) {
            uint8_t lo = row[i];
            row[i] = row[i + 1];
            row[i + 1] = lo;
        }
        gSoundEffectTableBigEndian[index] = 1;
    }
    waveAudio.soundEffectWrite(row, (unsigned)len);
    return 0;
}

int Ring(void) {
    return CKPlaySound(CK_SOUND_RING);
}
