"""playout_quality.py -- the play-outs judged as a listener would, trace by
trace: the same espeak-ng speech (through GSM, with pauses at a -60 dBFS
noise floor) sent over each named trace of build/playout_sim, played by the
earlier play-out, the adaptive one, and the adaptive one with silence
where voice is missing (the zero-fill baseline); each recording measured
against what was said with tests/pylib/quality.py: intelligibility (STOI),
silent holes (share of the speech's 20 ms windows over 30 dB down, and the
longest), mouth-to-ear on the simulated clock (mean and 95th percentile of
the tracked lag: the 100 ms block, the play-out and the loudspeaker's
queue), and how much was stretched.

    /usr/bin/python3 bench/playout_quality.py --build build [--traces clean,wifi] [--keep DIR]
        [--before OTHER_BUILD]

--before adds a row "before" per trace: the adaptive play-out of another
build (an earlier commit) on the same speech and arrivals, for a change's
figures side by side with what it replaces. "lost/late" are the blocks the
play-out concealed as lost and dropped as late (legacy: -).

No network and no sound server: everything is simulated. Takes a few
minutes (the 10-minute traces dominate).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pylib"))
import system_python  # noqa: E402,F401  (before numpy)
import numpy as np  # noqa: E402

import quality as Q  # noqa: E402
import signals as S  # noqa: E402

RATE = 8000
SENTENCES = S.UTTERANCES + [
    "Hello? Can you hear me? I am calling about the meeting on Thursday.",
    "The train leaves at a quarter past six, so we should meet at the station.",
    "Yes, I can hear you now. The line was bad a moment ago.",
]
CONTROLLERS = ["legacy", "adaptive", "zero-fill"]


def speech(work, pauses):
    """What the far end's decoder gives for the sentences
    (signals.decoded_speech), with 0.4-1.2 s pauses between them, or none."""
    return S.decoded_speech(SENTENCES, work, "speech_%s" % ("pauses" if pauses else "tight"),
                            (0.4, 1.2) if pauses else None)


def looped(x, n):
    reps = n // len(x) + 1
    return np.tile(x, reps)[:n]


def run_sim(build, trace, controller, speech_path, out_path):
    r = subprocess.run([os.path.join(build, "playout_sim"), trace, controller, speech_path, out_path],
                       check=True, stdout=subprocess.PIPE, text=True)
    return dict(kv.split("=") for kv in r.stdout.split())


def stretched_ms(controller, figures):
    if controller == "legacy":
        return 20 * (int(figures["dropped_speech_frames"]) + int(figures["dropped_silence_frames"]) +
                     int(figures["repeated_frames"]))
    return sum(int(figures[k]) for k in ("accelerated_speech_ms", "expanded_speech_ms",
                                         "accelerated_pause_ms", "expanded_pause_ms"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--traces", default="", help="comma-separated trace names (default: all)")
    ap.add_argument("--keep", default="", help="keep the speech and recordings in this directory")
    ap.add_argument("--before", default="", help="another build whose adaptive play-out is shown beside")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    controllers = CONTROLLERS
    if args.before:
        controllers = ["legacy", "before", "adaptive", "zero-fill"]
    listed = subprocess.run([os.path.join(build, "playout_sim"), "--list"], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()
    traces = [line.split("\t") for line in listed]
    wanted = [t for t in args.traces.split(",") if t]
    if wanted:
        traces = [t for t in traces if t[0] in wanted]
    work = args.keep or tempfile.mkdtemp(prefix="ck-playout-q-")
    os.makedirs(work, exist_ok=True)
    try:
        said = {p: speech(work, p) for p in (True, False)}
        for p, x in said.items():
            S.write_raw(os.path.join(work, "speech_%s.raw" % p), x)
        print("speech: %.1f s with pauses, %.1f s without, looped to each trace's length" %
              (len(said[True]) / RATE, len(said[False]) / RATE))
        head = "%-14s %-10s %6s %8s %9s %9s %9s %10s %10s" % ("trace", "play-out", "STOI", "holes", "longest",
                                                              "delay", "p95", "lost/late", "stretched")
        print(head)
        rows = []
        for name, seconds, skew, what in traces:
            pauses = name != "continuous"
            src = os.path.join(work, "speech_%s.raw" % pauses)
            n = int(float(seconds) * RATE)
            ref = looped(said[pauses], n)
            print("%s  (%s s: %s)" % (name, seconds, what), flush=True)
            for c in controllers:
                out = os.path.join(work, "%s_%s.raw" % (name, c))
                if c == "before":  # the other build's adaptive play-out
                    figures = run_sim(os.path.abspath(args.before), name, "adaptive", src, out)
                else:
                    figures = run_sim(build, name, c, src, out)
                rec = S.read_raw(out)[:n]
                # What was said in the last second, and what a slow sender
                # has not said yet, is not in the recording.
                heard = int(len(rec) * (1 + min(0.0, float(skew)))) - RATE
                v = Q.judge(ref[:heard], rec, 0, int(0.8 * RATE))
                # Mouth to ear: sample j said at j / (1 + skew) of our clock
                # (the sender's clock runs 1 + skew as fast), heard at its
                # place in the recording.
                al = v.alignment
                k = float(skew)
                lags = np.array([(j + lag) - j / (1 + k) for j, lag, ok in
                                 zip(al.starts, al.rec_lags(), al.tracked) if ok], dtype=float) / RATE * 1000
                mean = float(np.mean(lags)) if len(lags) else float("nan")
                p95 = float(np.percentile(lags, 95)) if len(lags) else float("nan")
                st = stretched_ms(c, figures)
                share = 100.0 * st / (float(seconds) * 1000)
                lost = "-"
                if "blocks_lost" in figures:
                    lost = "%s/%s" % (figures["blocks_lost"], figures["blocks_late"])
                print("%-14s %-10s %6.3f %7.2f%% %6.0f ms %6.0f ms %6.0f ms %10s %5.0f ms %.2f%%" %
                      ("", c, v.stoi, 100 * v.holes.fraction, v.holes.longest_ms, mean, p95, lost, st, share),
                      flush=True)
                rows.append((name, c, v.stoi, v.holes.fraction, v.holes.longest_ms, mean, p95, share))
        print("\nSTOI of the adaptive play-out against the zero-fill baseline, per trace:")
        for name, _, _, _ in traces:
            a = [r for r in rows if r[0] == name and r[1] == "adaptive"][0]
            z = [r for r in rows if r[0] == name and r[1] == "zero-fill"][0]
            print("  %-14s %.3f vs %.3f (%+.3f)" % (name, a[2], z[2], a[2] - z[2]))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
