"""test_pulse_talk.py -- people talking in calls on a real sound server,
judged as a listener would: nothing cut out of the speech, and the speech
heard whole, both ways.

The calls run on the sound server of test_pulse_calls.py (its
sound_server(): a headless PulseAudio server of the run's own), through
SDL's PulseAudio driver, and every microphone carries a steady noise floor
of -60 dBFS, as a real one has. Each row is a call by address: A calls B,
B clicks Accept in its window, each says espeak-ng speech (another
utterance than the other side at every moment), A hangs up.

  1-4  both start talking 0.5, 1, 2 and 4 s after the call is connected
       (a call for each: what the play-out does right after Accept is
       the point), one utterance each;
  5    double talk: both talk at once for 12 s, two utterances each;
  6    through the lossy relay (relay.py: 5 % loss, each datagram 0 to
       40 ms late, both ways), both talking for 12 s.

For each direction it prints the envelope correlation of each utterance,
the mouth-to-ear delay less the test's own sound path (measured at the
start of the run, as test_pulse_calls.py does), the lag's steps inside
speech (signals.speech_lag_steps: a 20 ms frame left out steps it by 160
samples), the level the listener hears once both are quiet, the listener's
own play-out line (its stderr at the end of the call) and its last "Line:"
estimate beside the delay measured, and quality.judge's intelligibility
(STOI), silent holes and lag steps. A row fails when an utterance's
envelope correlation is under ENV_MIN, or when speech is cut: on a clean
line, a step of the lag of STEP_LIMIT or more inside the speech of either
direction; through the lossy relay, where a lost block is concealed (and
the lag then reads wrongly for its 100 ms), content lost inside speech
(quality.speech_cuts: a negative step of 18 ms or more), a silent hole
longer than one block (HOLE_LONGEST_MS) or holes over HOLE_SHARE of the
speech.

    python3 tests/proc/test_pulse_talk.py --build build [--rows 1,6] [--seed N] [--keep DIR]

Runs only inside a loopback-only network namespace (scripts/in-netns.sh).
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)

import quality as Q  # noqa: E402
import signals as S  # noqa: E402
import test_pulse_calls as P  # noqa: E402
from callisk import CAPTURE_RATE, refuse_outside_netns  # noqa: E402
from relay import Profile, Relay  # noqa: E402
from scenario import RATE, Row, fail, run_rows, speech_files  # noqa: E402

MIC_FLOOR_DBFS = -60.0  # [dBFS] every microphone's own noise
VOICE_B = "en+f3"  # espeak-ng's voice for B; A speaks in its default one
ENV_MIN = 0.95  # envelope correlation of each utterance heard
# ... through the lossy relay, where each lost block is concealed: the
# envelope of 100 ms of a repeated pitch period is not the word's
ENV_MIN_LOSSY = 0.85
# [samples] 15 ms. A frame left out or put in inside speech steps the lag
# by 160 (measured within a few samples of it); a play-out that stretches
# speech by one pitch period at a time steps it by 12 ms at most (a voice
# at 85 Hz), espeak-ng's voice by about 8 ms.
STEP_LIMIT = 120
SETTLE = 1.5  # [s] after connecting, in rows 5 and 6: the connected sound has ended
TAIL = 2.5  # [s] after the last utterance reached the microphones, before hanging up
LOSSY = Profile(loss=0.05, delay=0.02, jitter=0.02)
# Through the lossy relay: a block lost is concealed for its 100 ms; a hole
# (speech over 30 dB down) longer than that, or holes over 2 % of the
# speech, mean concealment failed or more was lost than the network lost.
HOLE_LONGEST_MS = 100
HOLE_SHARE = 0.02
FACE_A, FACE_B = "127.0.0.21", "127.0.0.22"  # the relay's two sides


def playout_line(p, since, timeout=5.0):
    """The play-out line p writes to stderr when a call ends, the first
    one after `since` lines of it; waits for it."""
    end = time.time() + timeout
    while True:
        lines = [l for l in p.stderr.splitlines() if l.startswith("play-out:")]
        if len(lines) > since:
            return lines[since]
        if time.time() > end:
            fail("%s wrote no play-out line to stderr within %.0f s of the call's end" % (p.label, timeout))
        time.sleep(0.1)


def last_line_estimate(p):
    """(text, delay [ms]) of p's last "Line:" log line, or (None, None)."""
    lines = [l for l in p.logs() if l.startswith("Line: ")]
    if not lines:
        return None, None
    m = re.search(r"delay (\d+) ms", lines[-1])
    return lines[-1], int(m.group(1)) if m else None


def heard(r, what, speaker, listener, clips, offsets):
    """Measures what listener heard of the utterances speaker said (clips:
    (capture, reference) each, said from capture sample offsets[i]). Returns
    the direction's figures; fails only when there is nothing to measure."""
    rec = listener.recorder.samples()
    out = dict(env=[], tracks=[], verdicts=[], delay=None, median_delay=None)
    for i, ((_, ref), off) in enumerate(zip(clips, offsets)):
        t_said = speaker.feeder.time_of_sample(off)
        if t_said is None:
            fail("%s: %s's capture never reached utterance %d" % (what, speaker.label, i + 1))
        p0 = listener.recorder.position_at(t_said)
        if len(rec) < p0 + len(ref):
            fail("%s: %s's recording ends %.1f s too early" % (what, listener.label, (p0 + len(ref) - len(rec)) / RATE))
        # Where the whole utterance fits best first: a start heard late and
        # then cut to catch up leaves the first seconds, which
        # compare_speech places by, unlike the reference.
        whole, _ = S.coarse_lag(rec, ref, p0 - int(0.3 * RATE), p0 + int(2.0 * RATE), span=len(ref))
        m = S.compare_speech(rec, ref, whole - int(0.2 * RATE), whole + int(0.2 * RATE))
        track = S.speech_lag_steps(rec, ref, m.second_lags)
        if out["delay"] is None:
            out["delay"] = listener.recorder.time_at(m.lag) - t_said - r.delay_offset
            lags = sorted(l for _, l, _ in track.lags)
            if lags:
                out["median_delay"] = out["delay"] + (lags[len(lags) // 2] - m.lag) / RATE
        v = Q.judge(ref, rec, whole - int(0.2 * RATE), whole + int(0.2 * RATE))
        out["env"].append(m.envelope_corr)
        out["tracks"].append(track)
        out["verdicts"].append(v)
        r.note("%s, utterance %d: %s; %s" % (what, i + 1, m.summary(), track.summary(STEP_LIMIT)))
        r.note("%s, utterance %d, as a listener: STOI %.3f, holes %.1f %% of the speech (longest %.0f ms), %s"
               % (what, i + 1, v.stoi, 100 * v.holes.fraction, v.holes.longest_ms, v.cuts.summary()))
    return out


def conversation(r, start, turns, line=None, seed=7):
    """A calls B by address (through the relay with profile `line` on both
    directions once connected and faults from `seed`, when given) and B
    accepts; `start` seconds after both are connected both begin to talk,
    A the utterances turns[0] and B turns[1] (indexes of r.speech, B's in
    its own voice, r.speech_b), each
    side's back to back; A hangs up once both have been quiet for TAIL
    seconds. Then both directions are measured, printed and judged."""
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    relay = called = seen = None
    if line is not None:
        pr = r.port(5)
        relay = Relay(("127.0.0.1", pa), ("127.0.0.1", pb), (FACE_A, pr), (FACE_B, pr), seed=seed)
        called, seen = "%s:%d" % (FACE_A, pr), "%s:%d" % (FACE_B, pr)
    try:
        stderr_lines = {p: len([l for l in p.stderr.splitlines() if l.startswith("play-out:")]) for p in (a, b)}
        a.call(called or "127.0.0.1:%d" % pb)
        t_conn = r.ring_and_accept(a, b, "a", called, seen)
        if relay is not None:
            relay.set_profile(line)
        clips = {p: [said[i] for i in turn] for p, said, turn in zip((a, b), (r.speech, r.speech_b), turns)}
        # A clip is taken in once the pipe ahead of it has drained.
        ahead = a.feeder.pipe_bytes / 2 / CAPTURE_RATE
        time.sleep(max(0.0, t_conn + start - ahead - time.time()))
        offsets = {p: [p.feeder.play(cap, "utterance") for cap, _ in clips[p]] for p in (a, b)}
        longest = max(sum(len(ref) for _, ref in clips[p]) for p in (a, b)) / RATE
        time.sleep(ahead + longest + TAIL)
        for p in (a, b):
            t = p.feeder.time_of_sample(offsets[p][0])
            if t is not None:
                r.note("%s's first utterance reached its microphone %.2f s after both were connected"
                       % (p.label, t - t_conn))
        # Only the far microphone's noise floor is heard now.
        t_quiet = time.time()
        quiet = {}
        for p in (a, b):
            seg = p.recorder.samples()[p.recorder.position_at(t_quiet - 1.2):p.recorder.position_at(t_quiet - 0.2)]
            quiet[p] = S.dbfs(seg)
        mark_a, mark_b = a.mark(), b.mark()
        a.hang_up()
        a.expect(r"^Hanging up$", 5, start=mark_a, what='"Hanging up"')
        b.expect(r"^Peer hung up$", 6, start=mark_b, what='"Peer hung up"')
        playout = {p: playout_line(p, stderr_lines[p]) for p in (a, b)}
        if relay is not None:
            for name, c in relay.counts().items():
                r.note("relay %s: dropped %d of %d datagrams, forwarded %d" % (name, c["dropped"], c["received"],
                                                                              c["forwarded"]))
    finally:
        if relay is not None:
            relay.close()

    problems = []
    for speaker, listener in ((a, b), (b, a)):
        what = "%s to %s" % (speaker.label, listener.label)
        d = heard(r, what, speaker, listener, clips[speaker], offsets[speaker])
        text, estimate = last_line_estimate(listener)
        steps = [(i, t, s) for i, track in enumerate(d["tracks"]) for t, s in track.steps if abs(s) >= STEP_LIMIT]
        largest = max(((i, t, s) for i, track in enumerate(d["tracks"]) for t, s in track.steps),
                      key=lambda x: abs(x[2]), default=(0, 0.0, 0))
        r.note("%s: %s hears %.1f dBFS once both are quiet; its %s" % (what, listener.label, quiet[listener],
                                                                       playout[listener]))
        median = "-" if d["median_delay"] is None else "%.0f" % (1000 * d["median_delay"])
        r.note("%s: mouth to ear %.0f ms as the speech starts, %s ms over the first utterance (less the test's own "
               "%.0f ms), %s's own estimate %s (%s)"
               % (what, 1000 * d["delay"], median, 1000 * r.delay_offset, listener.label,
                  "%d ms" % estimate if estimate is not None else "-", text or "no Line: logged"))
        vs = d["verdicts"]
        print("FIGURES row %d %s: envelope correlation %s, STOI %s, holes %s %% (longest %.0f ms), mouth to ear "
              "%.0f ms at the start, %s ms median (Line: %s ms), %d lag steps of %.0f ms or more in speech, "
              "largest %+d samples; %s"
              % (r.number, what, " ".join("%.3f" % e for e in d["env"]), " ".join("%.3f" % v.stoi for v in vs),
                 " ".join("%.1f" % (100 * v.holes.fraction) for v in vs),
                 max(v.holes.longest_ms for v in vs), 1000 * d["delay"], median,
                 "-" if estimate is None else estimate, len(steps), 1000.0 * STEP_LIMIT / RATE, largest[2],
                 playout[listener]), flush=True)
        env_min = ENV_MIN if line is None else ENV_MIN_LOSSY
        low = [(i, e) for i, e in enumerate(d["env"]) if e < env_min]
        if low:
            problems.append("%s: envelope correlation %s under %.2f" % (
                what, ", ".join("%.3f (utterance %d)" % (e, i + 1) for i, e in low), env_min))
        if line is not None:
            # Concealed blocks read as lag steps to the lag follower: judge
            # lost content and holes instead.
            for i, v in enumerate(vs):
                lost = [(pos, ms) for pos, ms, sp in v.cuts.steps if sp and ms <= -v.cuts.cut_ms]
                if lost:
                    problems.append("%s: utterance %d lost %.0f ms of speech at %.2f s" % (
                        what, i + 1, -lost[0][1], lost[0][0] / RATE))
                if v.holes.longest_ms > HOLE_LONGEST_MS or v.holes.fraction > HOLE_SHARE:
                    problems.append("%s: utterance %d has holes over %.1f %% of its speech, the longest %.0f ms" % (
                        what, i + 1, 100 * v.holes.fraction, v.holes.longest_ms))
        elif steps:
            i, t, s = max(steps, key=lambda x: abs(x[2]))
            problems.append("%s: %d lag steps of %d samples or more inside speech (speech cut out or put in), "
                            "largest %+d samples at %.2f s of utterance %d" % (what, len(steps), STEP_LIMIT, s, t,
                                                                               i + 1))
    if problems:
        fail("; ".join(problems))


def rows(seed):
    """(number, title, body) of every row; seed: the lossy relay's."""
    out = [(n, "both talk %g s after Accept" % s, lambda r, s=s: conversation(r, s, ([0], [1])))
           for n, s in enumerate((0.5, 1, 2, 4), 1)]
    out.append((5, "double talk: both talk at once for 12 s", lambda r: conversation(r, SETTLE, ([0, 1], [1, 0]))))
    out.append((6, "through a lossy relay (5 % loss, 0-40 ms late), both talk for 12 s",
                lambda r: conversation(r, SETTLE, ([0, 1], [1, 0]), line=LOSSY, seed=seed)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rows", default="", help="comma-separated row numbers (default: all)")
    ap.add_argument("--seed", type=int, default=7, help="seed of the lossy relay's faults")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if refuse_outside_netns():
        return 2
    missing = P.sound_server_missing()
    if missing:
        print("needs " + missing)
        return 2
    wanted = {int(x) for x in args.rows.split(",") if x.strip()}
    root = args.keep or tempfile.mkdtemp(prefix="callisk-talk-")
    os.makedirs(root, exist_ok=True)
    speech = speech_files(root)
    # Two people, two voices: one synthetic voice at one steady pitch for
    # both would give an echo canceller the same harmonics on both sides
    # to take for an echo path.
    speech_b = speech_files(root, VOICE_B)
    started = time.time()
    server, offset = P.sound_server(root, speech)
    try:
        def make_row(number):
            row = Row(number, args.build, root, speech, pulse=server)
            row.delay_offset = offset
            row.mic_floor_dbfs = MIC_FLOOR_DBFS
            row.speech_b = speech_b
            return row

        status = run_rows(rows(args.seed), wanted, make_row,
                          "row %%d (%s, talk): %%s" % server.name, None, started)
    finally:
        server.stop()
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
