"""pulse_long_speech.py -- three minutes of continuous speech through a call
on a sound server (PulseAudio, or PipeWire's PulseAudio service): what of
it is lost or repeated, and how the mouth-to-ear delay moves meanwhile.

Two Callisks, sound through SDL's PulseAudio driver to a headless server of
the run's own (the server, null sinks, pipes, pacat and parec of
tests/proc/test_pulse_talk.py, a -60 dBFS noise floor on each microphone).
A calls B by address, B clicks Accept, and from 1.5 s later A says
espeak-ng sentences back to back for --seconds (185 by default): each
sentence's own leading and trailing silence cut off and 150 ms between two
of them, so that no pause is longer than a breath and the play-out has
hardly a pause to move its delay in. B says nothing. A hangs up once the
speech has been heard.

  scripts/in-netns.sh flock /tmp/callisk-measure.lock /usr/bin/python3 bench/pulse_long_speech.py
      --build $PWD/build [--seconds 185] [--server pulseaudio|pipewire|both] [--keep DIR]

B's recording is judged against the GSM reference of the whole speech
(quality.judge): speech lost or repeated (quality.speech_cuts: lag steps
of 18 ms or more inside speech, negative = lost, positive = repeated; the
smaller steps are the play-out's pitch-period stretches), silent holes,
STOI and the envelope correlation. The delay over time is the lag judge
tracked piece by piece (200 ms of speech each), converted to mouth-to-ear
as test_pulse_talk.py does (the first tracked piece's delay by the wall
clock, less the test's own sound path measured at the start of the run,
and every later piece's lag against that piece's): per 10 s of speech, and
over the whole its median, range, and the share of the speech within
+-30 ms of the median. Beside it B's play-out line (its stderr when the
call ends) and its "Line:" estimates (one every 5 s; the log leaves out a
line the same as the one before). With --server both one
server is measured and then the other, and a table puts them side by
side. No figure is judged here: the goal, printed with the figures, is
nothing lost or repeated and the delay within +-30 ms of its median.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "proc"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)
import numpy as np  # noqa: E402

import callisk  # noqa: E402
import quality as Q  # noqa: E402
import signals as S  # noqa: E402
import soundserver  # noqa: E402
import test_pulse_calls as P  # noqa: E402
import test_pulse_talk as T  # noqa: E402
from callisk import CAPTURE_RATE, ScenarioFailure  # noqa: E402
from scenario import RATE, Row  # noqa: E402

# Said one after the other, round again when they run out; none repeats
# within a minute, so that the lag follower cannot take one for another.
SENTENCES = [
    "The quick brown fox jumps over the lazy dog while seven wise owls watch from an old oak tree.",
    "Please call me back tomorrow morning at nine and bring the blue folder with the harbour maps.",
    "The train to the northern coast leaves from platform four a little after half past six.",
    "We painted the kitchen yellow last summer, and now the whole house looks brighter.",
    "My grandmother kept bees in the garden behind the church and sold the honey at the market.",
    "If the weather holds we will walk along the river as far as the wooden bridge.",
    "The library closes early on Fridays, so return the books before lunch if you can.",
    "Two cups of flour, one spoon of sugar and a pinch of salt are all the recipe needs.",
    "The engineer checked every cable twice before she switched the old radio back on.",
    "A cold wind came down from the hills and the children ran home across the fields.",
    "Nobody remembered who had left the red bicycle leaning against the bakery window.",
    "The meeting moved to Thursday afternoon because half the team was still travelling.",
]
GAP_S = 0.15  # [s] between two sentences: a breath
QUIET_DBFS = -50.0  # [dBFS] a 20 ms window of espeak-ng's output below this is silence
MIC_FLOOR_DBFS = T.MIC_FLOOR_DBFS  # [dBFS] each microphone's own noise
SETTLE = T.SETTLE  # [s] after connecting: the connected sound has ended
TAIL = T.TAIL  # [s] after the speech, before hanging up
NEAR_MS = 30.0  # [ms] the delay's band around its median
WINDOW_S = 10.0  # [s] of speech per figure of the delay over time


def _run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _read_wav(path):
    with wave.open(path) as w:
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def _quiet_runs(x, rate):
    """Lengths [ms] of the runs of 20 ms windows of x below QUIET_DBFS."""
    frame = int(0.02 * rate)
    quiet = S.envelope(x, frame) < 32768 * 10 ** (QUIET_DBFS / 20.0)
    runs, run = [], 0
    for q in quiet:
        if q:
            run += 1
        elif run:
            runs.append(run * 20)
            run = 0
    return runs + ([run * 20] if run else [])


def long_speech(workdir, seconds):
    """The sentences back to back until at least `seconds` are said:
    (capture samples at 44.1 kHz, GSM reference at 8 kHz, both int16 as
    signals.make_speech makes them; the sentences said; the longest pause
    inside [ms])."""
    parts, total, rate = [], 0, None
    for i in range(10000):
        wav = os.path.join(workdir, "s%d.wav" % (i % len(SENTENCES)))
        if i < len(SENTENCES):
            _run(["espeak-ng", "-w", wav, SENTENCES[i]])
        rate, x = _read_wav(wav)
        frame = int(0.02 * rate)
        loud = np.flatnonzero(S.envelope(x, frame) >= 32768 * 10 ** (QUIET_DBFS / 20.0))
        x = x[max(0, loud[0] * frame - frame // 2):(loud[-1] + 1) * frame + frame // 2]
        if parts:
            parts.append(np.zeros(int(GAP_S * rate), dtype=np.int16))
        parts.append(x)
        total += len(x)
        if total >= seconds * rate:
            break
    whole = np.concatenate(parts)
    longest = max(_quiet_runs(whole, rate), default=0)
    wav = os.path.join(workdir, "long.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(whole.astype("<i2").tobytes())
    cap, gsm, ref = (os.path.join(workdir, n) for n in ("long_44k.raw", "long_ref.gsm", "long_ref.raw"))
    _run(["sox", wav, "-r", str(CAPTURE_RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", cap])
    _run(["sox", wav, "-r", str(RATE), "-c", "1", gsm])
    _run(["sox", gsm, "-t", "raw", "-e", "signed", "-b", "16", ref])
    return S.read_raw(cap), S.read_raw(ref), i + 1, longest


def line_figures(p, t0, t1):
    """(seconds after t0, datagrams lost, delay [ms]) of p's "Line:" lines
    logged between t0 and t1."""
    out = []
    for t, text in p.timed_logs():
        m = re.match(r"Line: .*lost (\d+)/\d+, delay (\d+) ms", text)
        if m and t0 <= t <= t1:
            out.append((t - t0, int(m.group(1)), int(m.group(2))))
    return out


def delay_track(v, a, b, off, offset):
    """Per tracked piece of v's alignment: (ref time [s], mouth-to-ear [ms]
    from the lag, mouth-to-ear [ms] by the wall clock). The first tracked
    piece's delay is taken by the wall clock (when A's capture took its
    first sample in, when B's recording played it), less the test's own
    sound path; every other piece's from its lag against the first's, as
    test_pulse_talk.py does. The wall-clock figure of every piece shows
    that the recording kept time."""
    al = v.alignment
    lags = al.rec_lags()
    idx = np.flatnonzero(al.tracked)
    if not len(idx):
        return []

    def wall(i):
        n = int(al.starts[i])
        said = a.feeder.time_of_sample(off + int(round(n * CAPTURE_RATE / RATE)))
        return b.recorder.time_at(n + int(lags[i])) - said - offset

    first = idx[0]
    anchor = wall(first)
    return [(al.starts[i] / RATE, 1000.0 * (anchor + (lags[i] - lags[first]) / RATE), 1000.0 * wall(i))
            for i in idx]


def measure(a, kind, number, cap, ref, first_sentence):
    """One call on a server of this kind; prints its figures and returns
    them (a dict), or None when there was nothing to measure."""
    root = os.path.join(a.keep, kind) if a.keep else tempfile.mkdtemp(prefix="ck-long-")
    os.makedirs(root, exist_ok=True)
    server = soundserver.sound_server([], root=os.path.join(root, "server"), kind=kind)
    print("sound server: %s" % server.name, flush=True)
    row = None
    try:
        offset = P.harness_delay(server, root, [first_sentence])
        row = Row(number, a.build, root, None, pulse=server)
        row.delay_offset = offset
        row.mic_floor_dbfs = MIC_FLOOR_DBFS
        ca, cb = row.start_all(("a", row.port(1), {}), ("b", row.port(2), {}))
        since = len([l for l in cb.stderr.splitlines() if l.startswith("play-out:")])
        ca.call("127.0.0.1:%d" % cb.port)
        t_conn = row.ring_and_accept(ca, cb, "a")
        ahead = ca.feeder.pipe_bytes / 2 / CAPTURE_RATE  # [s] queued in the pipe before the clip
        time.sleep(max(0.0, t_conn + SETTLE - ahead - time.time()))
        off = ca.feeder.play(cap, "speech")
        cpu0 = (time.time(), callisk.cpu_seconds(ca.proc.pid), callisk.cpu_seconds(cb.proc.pid),
                server.cpu_seconds())
        time.sleep(ahead + len(ref) / RATE + TAIL)
        cpu1 = (time.time(), callisk.cpu_seconds(ca.proc.pid), callisk.cpu_seconds(cb.proc.pid),
                server.cpu_seconds())
        t_said = ca.feeder.time_of_sample(off)
        mark_a, mark_b = ca.mark(), cb.mark()
        t_hang = time.time()
        ca.hang_up()
        ca.expect(r"^Hanging up$", 5, start=mark_a, what='"Hanging up"')
        cb.expect(r"^Peer hung up$", 6, start=mark_b, what='"Peer hung up"')
        playout = T.playout_line(cb, since)
        line_text, line_ms = T.last_line_estimate(cb)
        lines = line_figures(cb, t_conn, t_hang)

        rec = cb.recorder.samples()
        if t_said is None:
            print("  A's capture never reached the speech")
            return None
        p0 = cb.recorder.position_at(t_said)
        whole, _ = S.coarse_lag(rec, ref, p0 - int(0.3 * RATE), p0 + int(2.0 * RATE), span=10 * RATE)
        v = Q.judge(ref, rec, whole - int(0.2 * RATE), whole + int(0.2 * RATE))
        track = delay_track(v, ca, cb, off, offset)
    except ScenarioFailure as e:
        print("  the call failed: %s" % e)
        return None
    finally:
        if row is not None:
            row.close()
        server.stop()
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)

    cuts = [(pos / RATE, ms) for pos, ms, sp in v.cuts.steps if sp and abs(ms) >= v.cuts.cut_ms]
    lost = [c for c in cuts if c[1] < 0]
    repeated = [c for c in cuts if c[1] > 0]
    print("%.0f s of speech from A to B on %s (call by address, -60 dBFS floor on each microphone)"
          % (len(ref) / RATE, server.name))
    print("  the test's own sound path: %.0f ms, taken off every delay below" % (1000 * offset))
    print("  speech lost or repeated (steps of the lag of %.0f ms or more inside speech): %d lost, %d repeated%s"
          % (v.cuts.cut_ms, len(lost), len(repeated),
             "; " + ", ".join("%+.0f ms at %.1f s" % (ms, t) for t, ms in cuts) if cuts else ""))
    print("  %s" % v.cuts.summary())
    runs = sorted(v.holes.runs, key=lambda r: -r[1])
    print("  silent holes: %s%s" % (v.holes.summary(), "; longest at " + ", ".join(
        "%.1f s (%.0f ms)" % (p / RATE, ms) for p, ms in runs[:5]) if runs else ""))
    print("  STOI %.3f, envelope correlation %.3f, %d of %d pieces tracked"
          % (v.stoi, v.envelope_corr, int(v.alignment.tracked.sum()), len(v.alignment.lags)))
    out = dict(server=server.name, lost=len(lost), repeated=len(repeated), holes=v.holes, stoi=v.stoi,
               line_ms=line_ms, median=None)
    if track:
        t = np.array([x[0] for x in track])
        d = np.array([x[1] for x in track])
        w = np.array([x[2] for x in track])
        med = float(np.median(d))
        near = float(np.mean(np.abs(d - med) <= NEAR_MS))
        print("  mouth to ear over time (median of each %.0f s of speech [ms]): %s" % (WINDOW_S, " ".join(
            "%.0f" % np.median(d[(t >= s) & (t < s + WINDOW_S)]) for s in np.arange(0, t[-1] + 1e-9, WINDOW_S)
            if ((t >= s) & (t < s + WINDOW_S)).any())))
        print("  mouth to ear: %.0f ms at the start, median %.0f ms, range %.0f-%.0f ms (lowest at %.1f s, "
              "highest at %.1f s); %.1f %% of the speech within +-%.0f ms of the median"
              % (d[0], med, d.min(), d.max(), t[np.argmin(d)], t[np.argmax(d)], 100 * near, NEAR_MS))
        print("  the same by the wall clock at every piece: median %.0f ms, range %.0f-%.0f ms"
              % (np.median(w), w.min(), w.max()))
        out.update(start=float(d[0]), median=med, lo=float(d.min()), hi=float(d.max()), near=near)
    print("  goal: nothing lost or repeated (%s), the delay within +-%.0f ms of its median (%s)"
          % ("met" if not cuts else "not met", NEAR_MS,
             "-" if not track else "met" if out["near"] == 1.0 else "not met: %.1f %% outside" % (
                 100 * (1 - out["near"]))))
    print("  B's play-out: %s" % playout)
    # A log line the same as the one before is not logged again: only the changes show.
    print("  B's Line: delay as logged (s after connecting: ms): %s; datagrams lost in them: %d" % (", ".join(
        "%.0f: %d" % (t, ms) for t, _, ms in lines), sum(n for _, n, _ in lines)))
    print("  B's last line: %s" % (line_text or "none logged"))
    dt = cpu1[0] - cpu0[0]
    print("  CPU over the speech, %% of a core: A %.2f, B %.2f, server %.2f"
          % tuple(100 * (cpu1[k] - cpu0[k]) / dt for k in (1, 2, 3)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=185.0, help="how long A talks [s]")
    ap.add_argument("--server", choices=soundserver.KINDS + ("both",),
                    help="which sound server (default: sound_server()'s choice)")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if not callisk.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")
    kinds = soundserver.server_kinds(a.server)
    work = tempfile.mkdtemp(prefix="ck-long-speech-")
    try:
        cap, ref, said, pause_ms = long_speech(work, a.seconds)
        first = S.make_speech(SENTENCES[0], work, "first")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("the speech: %d sentences (%d different), %.1f s, the longest pause in it %d ms" % (
        said, min(said, len(SENTENCES)), len(ref) / RATE, pause_ms), flush=True)
    results = []
    for number, k in enumerate(kinds, 1):
        results.append(measure(a, k, number, cap, ref, first))
        print(flush=True)
    if len(results) > 1:
        print("side by side   %-26s %5s %9s %17s %6s %10s %12s %10s %8s" % (
            "server", "lost", "repeated", "holes (longest)", "STOI", "m2e median", "range", "+-30 ms", "Line:"))
        for r in results:
            if r is None:
                print("               (no figures)")
                continue
            print("               %-26s %5d %9d %8.1f %% (%3.0f ms) %6.3f %7s ms %12s %9s %5s ms" % (
                r["server"], r["lost"], r["repeated"], 100 * r["holes"].fraction, r["holes"].longest_ms,
                r["stoi"], "%.0f" % r["median"] if r["median"] is not None else "-",
                "%.0f-%.0f ms" % (r["lo"], r["hi"]) if r["median"] is not None else "-",
                "%.1f %%" % (100 * r["near"]) if r["median"] is not None else "-",
                r["line_ms"] if r["line_ms"] is not None else "-"))
    return 0 if all(r is not None and r["median"] is not None for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
