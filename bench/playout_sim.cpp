/* playout_sim.cpp -- one simulated call through a play-out, for
 * bench/playout_quality.py: the arrivals of a named trace
 * (tests/support/playout_traces.h) carrying the given speech, played by the
 * adaptive play-out, the earlier one, or the adaptive one with silence
 * where voice is missing. Writes what the loudspeaker played (8 kHz,
 * signed 16-bit, from the call's time 0) and prints one line of the
 * play-out's own figures as key=value pairs.
 *
 *   playout_sim TRACE adaptive|legacy|zero-fill SPEECH.raw OUT.raw
 *   playout_sim --list          (the traces: name, seconds, sender skew, what)
 *
 * The speech file is looped or cut to the trace's length. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "raw_file.h"
#include "legacy_playout_sim.h"
#include "support/playout_sim.h"
#include "support/playout_traces.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        unsigned n;
        const CkSimNamedTrace *t = ckSimTraces(&n);
        for (unsigned i = 0; i < n; i++)
            printf("%s\t%.0f\t%g\t%s\n", t[i].name, t[i].trace.seconds, t[i].trace.senderSkew,
                   t[i].what);
        return 0;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: playout_sim TRACE adaptive|legacy|zero-fill SPEECH.raw OUT.raw\n");
        return 2;
    }
    const CkSimNamedTrace *nt = ckSimTrace(argv[1]);
    if (!nt) {
        fprintf(stderr, "playout_sim: no trace %s (--list)\n", argv[1]);
        return 2;
    }
    const CkSimTrace &tr = nt->trace;
    std::vector<int16_t> in = ckBenchReadRaw(argv[3]);
    if (in.empty()) {
        fprintf(stderr, "playout_sim: cannot read %s\n", argv[3]);
        return 2;
    }
    /* Enough for the sender however fast its clock runs. */
    std::vector<int16_t> speech;
    const size_t need = (size_t)(tr.seconds * 8000 * 1.01) + 16000;
    while (speech.size() < need)
        speech.insert(speech.end(), in.begin(), in.end());
    speech.resize(need);

    std::vector<int16_t> played;
    if (strcmp(argv[2], "legacy") == 0) {
        CkLegacySimResult r = ckLegacySimRun(tr, speech);
        const CkLegacyPlayoutStats &s = r.stats;
        printf("dropped_speech_frames=%u dropped_silence_frames=%u repeated_frames=%u "
               "underruns=%u delay_min_ms=%u delay_max_ms=%u\n",
               s.framesDroppedSpeech, s.framesDroppedSilence, s.framesStretched, s.underruns,
               s.delayMinMs, s.delayMaxMs);
        played = r.played;
    } else if (strcmp(argv[2], "adaptive") == 0 || strcmp(argv[2], "zero-fill") == 0) {
        CkSimDevice dev;
        dev.zeroFill = strcmp(argv[2], "zero-fill") == 0;
        CkSimResult r = ckSimRun(tr, dev, speech);
        const CkPlayoutStats &s = r.stats;
        printf("blocks_lost=%u blocks_late=%u blocks_resumed=%u blocks_flushed=%u lead_ins=%u "
               "concealed_ms=%u accelerated_speech_ms=%u expanded_speech_ms=%u "
               "accelerated_pause_ms=%u expanded_pause_ms=%u speech_ms=%u target_ms=%u "
               "device_underruns=%u\n",
               s.blocksLost, s.blocksLate, s.blocksResumed, s.blocksFlushed, s.leadIns,
               s.concealedSamples / 8, s.acceleratedSpeech / 8, s.expandedSpeech / 8,
               s.acceleratedPause / 8, s.expandedPause / 8, s.speechSamples / 8, s.targetMs,
               r.deviceUnderruns);
        played = r.played;
    } else {
        fprintf(stderr, "playout_sim: no play-out %s\n", argv[2]);
        return 2;
    }
    if (!ckBenchWriteRaw(argv[4], played)) {
        fprintf(stderr, "playout_sim: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
