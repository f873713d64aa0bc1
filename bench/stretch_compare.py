"""stretch_compare.py -- Callisk's time stretch beside spandsp's time_scale and
SoundTouch, judged as a listener would: the same espeak-ng speech through
GSM (sentences with pauses at a -60 dBFS noise floor, and the same
sentences back to back) made 5 % shorter and 5 % longer by each method in
build/stretch_compare, and each output measured against the input with
tests/pylib/quality.py: STOI after align (which follows the lag as it
drifts by 5 %), holes (20 ms windows of speech gone silent), the largest
step of the lag inside speech (speech_cuts), and how far the output's
largest sample-to-sample step stands above the input's near the same place
(a click, in dB). Beside them, from build/stretch_compare: the length
reached, CPU per 100 ms of input and its ratio to the GSM decoding of
100 ms in the same run, and what each holds back before its output (the
delay it adds: the most, and when its first output came). A baseline
without any fade (10 ms cut out or repeated every 200 ms wherever it
falls) shows what the measures make of real cuts and clicks.

    /usr/bin/python3 bench/stretch_compare.py --build build [--takes 3] [--passes 15] [--jobs 4] [--keep DIR]

Every figure is over `takes` takes of each speech (pauses and noise of
their own): STOI as the mean and range, holes the mean, the lag step and
the click the largest of any take, CPU the median. Needs
build/stretch_compare (built where libspandsp-dev and libsoundtouch-dev
are installed: scripts/install-deps.sh --bench). No network, no sound
server; a few minutes. The CPU passes run under
flock /tmp/callisk-measure.lock, one take at a time; the judging after
them in `jobs` processes.
"""
import argparse
import math
import multiprocessing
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
    "Yes, I can hear you now. The line was bad a moment ago.",
]
LAG = 800  # [samples] where the output's first sound may sit against the input's, either way
CLICK_WINDOW = 160  # [samples] 20 ms: the output's steps are compared window by window
CLICK_PIECE = 80  # [samples] 10 ms around a step: what is matched to find its place in the input
CLICK_REACH = 120  # [samples] 15 ms, a longest period: how far around that place the input's steps count
CLICK_SEARCH = 800  # [samples] how far from the alignment's place a window's match is looked for
STEP_FLOOR = 16.0  # [sample units] the input's step taken as at least this (digital silence)
SPLICE_EVERY = 1600  # [samples] the baseline cuts or repeats once every 200 ms of input ...
SPLICE_LEN = 80  # [samples] ... 10 ms: 5 % shorter or longer


def speech(work, pauses, take):
    """The sentences as the far end's decoder gives them (signals.decoded_speech):
    0.3-0.8 s pauses between them (or none), half a second of floor at each
    end. Each take has pauses and noise of its own (and sox dithers anew)."""
    return S.decoded_speech(SENTENCES, work, "speech_%s_%d" % ("pauses" if pauses else "tight", take),
                            (0.3, 0.8) if pauses else None, seed=7 + take, edge=0.5)


def largest_added_step(al, ref):
    """How far the largest sample-to-sample step of the output stands above
    the input's at the same place [dB], in the worst 20 ms window of the
    output (at ref's rate, al.rec). The same place: where in the input the
    10 ms around the window's largest step match best (normalised
    correlation), within CLICK_SEARCH of where the alignment puts them (its
    lags are pieces' lags, off by a period or more inside a piece); the
    input's largest step within CLICK_REACH of there (an overlap-add mixes
    the signal with itself a period away), and never under STEP_FLOOR
    (what digital silence would give). A step the input has too scores
    0 dB or less; a cut without a fade in speech stands 10 dB or more above.
    Windows whose place lies outside the input (the end of a longer output)
    are left out. Returns (dB, output step, input step) of the worst
    window."""
    rec = np.asarray(al.rec, dtype=float)
    x = np.asarray(ref, dtype=float)
    dx = np.abs(np.diff(x))
    dy = np.abs(np.diff(rec))
    spans = [(start + lag, end + lag, lag) for start, end, lag in al.segments]
    W, H = CLICK_WINDOW, CLICK_PIECE // 2
    worst = (-math.inf, 0.0, 0.0)
    for w in range(H, len(dy) - W - H, W):
        k = w + int(np.argmax(dy[w : w + W]))  # the step from rec[k] to rec[k + 1]
        lag = min(spans, key=lambda t: 0 if t[0] <= k < t[1] else min(abs(t[0] - k), abs(t[1] - k)))[2]
        p0 = k - lag
        if p0 < H or p0 + H >= len(dx):
            continue
        lo, hi = max(0, p0 - H - CLICK_SEARCH), min(len(x), p0 + H + 1 + CLICK_SEARCH)
        ncc = S.sliding_ncc(x[lo:hi], rec[k - H + 1 : k + H + 1])
        p = lo + int(np.argmax(ncc)) + H - 1 if len(ncc) else p0  # the input's step at rec[k]'s match
        near = dx[max(0, p - CLICK_REACH) : p + CLICK_REACH + 1]
        had = max(float(near.max()) if len(near) else 0.0, STEP_FLOOR)
        got = float(dy[k])
        db = 20 * math.log10(max(got, 1.0) / had)
        if db > worst[0]:
            worst = (db, got, had)
    return worst


def hard_splice(x, ratio):
    """The baseline without a fade: every 200 ms of input, 10 ms cut out
    (ratio < 1) or the last 10 ms played again (ratio > 1), wherever that
    falls: the cuts and clicks the measures are there to find."""
    out = []
    for i in range(0, len(x), SPLICE_EVERY):
        piece = x[i : i + SPLICE_EVERY]
        if len(piece) < SPLICE_EVERY:
            out.append(piece)
        elif ratio < 1:
            out.append(piece[: SPLICE_EVERY - SPLICE_LEN])
        else:
            out.extend([piece, piece[-SPLICE_LEN:]])
    return np.concatenate(out).astype(np.int16)


def run_bench(build, src, out_dir, passes):
    """build/stretch_compare on one take, under the measurement lock: its
    runs (key=value dicts) and the GSM decoding's CPU per 100 ms [us]."""
    cmd = ["flock", "/tmp/callisk-measure.lock", os.path.join(build, "stretch_compare"), src, out_dir,
           str(passes)]
    text = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    runs, ref_us = [], None
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        kv = dict(p.split("=", 1) for p in rest.split() if "=" in p)
        if kind == "reference":
            ref_us = float(kv["cpu_us_per_100ms"])
        elif kind == "run":
            runs.append(kv)
    return runs, ref_us


COLUMNS = "%-7s %-11s %-12s %-7s %6s %-19s %6s %8s %6s %8s %6s %6s %7s"
HEAD = COLUMNS % ("speech", "method", "setting", "dir", "length", "STOI mean (range)", "holes",
                  "lag step", "click", "CPU/100", "x GSM", "holds", "1st out")
UNITS = COLUMNS % ("", "", "", "", "", "", "[%]", "[ms]", "[dB]", "[us]", "dec", "[ms]", "[ms]")


def judge_one(job):
    """The measures of one output (run in a worker): STOI, holes, the
    largest lag step in speech and the worst click of output file `out`
    against input file `src`."""
    src, out, ratio = job
    x = S.read_raw(src)
    y = hard_splice(x, ratio) if out is None else S.read_raw(out)
    v = Q.judge(x, y, -LAG, LAG)
    click, got, had = largest_added_step(v.alignment, x)
    return dict(length=len(y) / len(x), stoi=v.stoi, holes=100 * v.holes.fraction,
                step=v.cuts.largest_ms, cuts=v.cuts.cuts, steps=v.cuts.in_speech, click=click,
                click_got=got, click_had=had, tracked=int(v.alignment.tracked.sum()),
                pieces=len(v.alignment.lags), ratio=v.alignment.ratio)


def table_row(label, key, judged, runs, refs):
    """One line of the table over the takes: means, STOI's range, the
    largest lag step and click of any take, CPU the median of the takes'
    (and its ratio to that take's GSM decoding), held the most."""
    method, setting, direction = key
    stoi = [j["stoi"] for j in judged]
    cells = [label, method, setting, direction, "%.3f" % np.mean([j["length"] for j in judged]),
             "%.3f (%.3f-%.3f)" % (np.mean(stoi), min(stoi), max(stoi)),
             "%.2f" % np.mean([j["holes"] for j in judged]), "%.1f" % max(j["step"] for j in judged),
             "%.1f" % max(j["click"] for j in judged)]
    if runs:
        cpu = [float(r["cpu_us_per_100ms"]) for r in runs]
        cells += ["%.1f" % np.median(cpu), "%.2f" % np.median([c / f for c, f in zip(cpu, refs)]),
                  "%.1f" % (max(int(r["held_max"]) for r in runs) / 8.0),
                  "%.1f" % (max(int(r["first_out"]) for r in runs) / 8.0)]
    else:
        cells += ["-"] * 4
    return COLUMNS % tuple(cells)


def detail_line(label, key, judged, runs):
    """What lies behind a row, take by take: the lag steps, where the worst
    click was, how much the alignment tracked, and the method's own
    figures."""
    method, setting, direction = key
    j = max(judged, key=lambda j: j["click"])
    extra = ""
    if runs:
        r = runs[0]
        extra = "; holds %.1f ms on average; first take: %s" % (
            np.mean([float(q["held_mean"]) for q in runs]) / 8.0,
            " ".join("%s=%s" % (k, r[k]) for k in r if k.startswith(("periods", "pause_", "st_", "spandsp_"))))
    return ("%-7s %-11s %-12s %-7s lag steps in speech %s (of 18 ms or more: %s); worst click a step of %.0f "
            "where the input's is %.0f; pieces tracked %s of %d; clock ratio %s%s" % (
                label, method, setting, direction, "/".join(str(q["steps"]) for q in judged),
                "/".join(str(q["cuts"]) for q in judged), j["click_got"], j["click_had"],
                "/".join(str(q["tracked"]) for q in judged), j["pieces"],
                "/".join("%.5f" % q["ratio"] for q in judged), extra))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--takes", type=int, default=3, help="speech takes (pauses, noise, dither of their own)")
    ap.add_argument("--passes", type=int, default=15, help="CPU passes over each take per method")
    ap.add_argument("--jobs", type=int, default=4, help="outputs judged at once")
    ap.add_argument("--keep", default="", help="keep the speech and the outputs in this directory")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.exists(os.path.join(build, "stretch_compare")):
        print("stretch_compare: %s/stretch_compare is missing (scripts/install-deps.sh --bench, "
              "then scripts/build.sh release)" % build, file=sys.stderr)
        return 2
    work = args.keep or tempfile.mkdtemp(prefix="ck-stretch-")
    os.makedirs(work, exist_ok=True)
    try:
        # Every take through every method first (the CPU figures under the
        # measurement lock, one take at a time), then all outputs judged.
        runs, refs, jobs = {}, {}, []
        for pauses in (True, False):
            label = "pauses" if pauses else "tight"
            for take in range(args.takes):
                x = speech(work, pauses, take)
                src = os.path.join(work, "speech_%s_%d.raw" % (label, take))
                S.write_raw(src, x)
                out_dir = os.path.join(work, "%s_%d" % (label, take))
                os.makedirs(out_dir, exist_ok=True)
                print("%s take %d: %.1f s of speech through every method" % (label, take, len(x) / RATE),
                      flush=True)
                got, ref_us = run_bench(build, src, out_dir, args.passes)
                refs.setdefault(label, []).append(ref_us)
                for r in got:
                    key = (label, r["method"], r["setting"], r["dir"])
                    runs.setdefault(key, []).append(r)
                    jobs.append((key, (src, r["file"], 0)))
                for ratio, direction in ((0.95, "faster"), (1.05, "slower")):
                    jobs.append(((label, "hard-splice", "no fade", direction), (src, None, ratio)))
        print("judging %d outputs ..." % len(jobs), flush=True)
        with multiprocessing.Pool(max(1, args.jobs)) as pool:
            results = pool.map(judge_one, [j for _, j in jobs])
        judged = {}
        for (key, _), res in zip(jobs, results):
            judged.setdefault(key, []).append(res)
        print()
        print("%d takes; CPU: median over the takes of each take's median of %d passes" % (args.takes, args.passes))
        print(HEAD)
        print(UNITS)
        details = []
        for label in ("pauses", "tight"):
            print("%-7s GSM decoding of 100 ms (libgsm, the reference in the same runs): %.1f us (median)" %
                  (label, np.median(refs[label])))
            for key in judged:
                if key[0] != label:
                    continue
                r = runs.get(key, [])
                print(table_row(label, key[1:], judged[key], r, refs[label]))
                details.append(detail_line(label, key[1:], judged[key], r))
        print()
        for line in details:
            print(line)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
