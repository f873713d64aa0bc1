"""test_e2e_tools.py -- checks the end-to-end call tests' own instruments
on signals whose answer is known: the speech measure accepts a delayed,
GSM-coded, drifting copy with a play-out gap and rejects silence, noise and
another utterance; the lag follower finds a frame left out of a word and
silence put into one, and not the same done in a pause; the tone finder
sees the tones of a coded mix and not the one left out; the listener's
measures (quality.py) score known damage in the known order, follow the lag
through stretches, cuts and concealments on a clock 1 % off, and find holes
exactly; the loopback capture decodes datagram headers and is handed only
the ports it watches; the fault relay loses, swaps, delays and cuts as its
profile says, the same way for the same seed, and each side sees it at one
address.

    python3 tests/proc/test_e2e_tools.py [--build DIR]   (root, loopback-only namespace)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)
import numpy as np  # noqa: E402

import socket  # noqa: E402
import struct  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import quality as Q  # noqa: E402
import signals as S  # noqa: E402
import wire  # noqa: E402
from relay import Profile, Relay  # noqa: E402

failures = []


def check(ok, what):
    print("%s: %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def callisk_like_path(cap44, work, lead_s, gap_at_s=None, gap_s=0.2, rate_skew=1.0, drop_at_s=None):
    """What a far end should record: 44.1 kHz capture converted to 8 kHz,
    cut into 100 ms blocks whose last samples are filled up (798 + 2),
    GSM-coded, delayed by lead_s, with an optional play-out gap, an optional
    100 ms block dropped from the play-out, and a playback clock off by
    rate_skew."""
    x8 = S.resample(cap44, 44100, 8000, work, "path")
    blocks = []
    for i in range(0, len(x8), 798):
        b = x8[i : i + 798]
        blocks.append(np.concatenate([b, np.repeat(b[-1:], 800 - len(b))]))
    coded = S.gsm_roundtrip(np.concatenate(blocks), work, "path")
    if rate_skew != 1.0:
        coded = S.resample(coded, int(round(8000 * rate_skew)), 8000, work, "skew")
    if drop_at_s is not None:
        cut = int(drop_at_s * 8000)
        coded = np.concatenate([coded[:cut], coded[cut + 800 :]])
    parts = [np.zeros(int(lead_s * 8000), np.int16)]
    if gap_at_s is None:
        parts.append(coded)
    else:
        cut = int(gap_at_s * 8000)
        parts += [coded[:cut], np.zeros(int(gap_s * 8000), np.int16), coded[cut:]]
    parts.append(np.zeros(16000, np.int16))
    return np.concatenate(parts)


def test_speech(work):
    cap0, ref0 = S.make_speech(S.UTTERANCES[0], work, "u0")
    cap1, ref1 = S.make_speech(S.UTTERANCES[1], work, "u1")
    lead = 1.35
    window = (0, int(3 * 8000))
    cases = [
        # (what, recording, should pass)
        ("delayed coded copy", callisk_like_path(cap0, work, lead), True),
        ("coded copy with a 200 ms play-out gap and a 1 % slow clock",
         callisk_like_path(cap0, work, lead, gap_at_s=2.5, rate_skew=1.01), True),
        ("coded copy missing a 100 ms block 0.6 s in", callisk_like_path(cap0, work, lead, drop_at_s=0.6), True),
        ("silence", np.zeros(int(10 * 8000), np.int16), False),
        ("noise", np.random.default_rng(7).normal(0, 2000, int(10 * 8000)).astype(np.int16), False),
        ("another utterance, coded", callisk_like_path(cap1, work, lead), False),
    ]
    for what, rec, should in cases:
        m = S.compare_speech(rec, ref0, *window)
        check(m.passes() == should, "speech measure %s %s: %s" % ("accepts" if should else "rejects", what, m.summary()))
        # The first second's lag is the delay, unless a block goes missing
        # in that very second: then it lies between the two delays.
        if should:
            lo, hi = (lead - 0.1, lead) if "missing" in what else (lead, lead)
            err_ms = max(0.0, lo - m.lag / 8000.0, m.lag / 8000.0 - hi) * 1000
            check(err_ms < 10, "lag of %s is %.1f ms outside %.2f..%.2f s" % (what, err_ms, lo, hi))


def edited(rec, edits):
    """rec with, at each (sample, n), n samples left out (n < 0) or n of
    silence put in (n > 0); samples are positions in rec as it is."""
    out, last = [], 0
    for at, n in sorted(edits):
        out.append(rec[last:at])
        if n < 0:
            last = at - n
        else:
            out.append(np.zeros(n, np.int16))
            last = at
    out.append(rec[last:])
    return np.concatenate(out)


def test_lag_steps(work):
    """The lag follower finds a 20 ms frame left out inside a word and
    100 ms of silence put in there, each as one step where it happened,
    and no step where the same is done in a pause."""
    cap, ref = S.make_speech(S.UTTERANCES[0], work, "steps")
    lead = 0.9
    base = callisk_like_path(cap, work, lead)
    base = np.clip(base.astype(int) + S.noise_floor(-60, rate=8000, seed=3)[np.arange(len(base)) % 80000],
                   -32768, 32767).astype(np.int16)
    quiet = S.envelope(ref) < S.PAUSE_RMS
    # The longest pause inside the utterance, and the middle of the longest
    # stretch of speech (each in 20 ms frames).
    runs = []
    for i, q in enumerate(quiet):
        if i == 0 or q != quiet[i - 1]:
            runs.append([q, i, 0])
        runs[-1][2] += 1
    inner = runs[1:-1]
    pause = max((r for r in inner if r[0]), key=lambda r: r[2])
    word = max((r for r in inner if not r[0]), key=lambda r: r[2])

    def at(frame):
        """Where reference frame `frame` lies in the recording: the path
        fills every 100 ms block up by 2 samples."""
        return int(lead * 8000 + frame * S.ENV_FRAME * 800 / 798)

    in_word, in_pause = at(word[1] + word[2] // 2), at(pause[1] + pause[2] // 2)
    cases = [
        # (what, edits, step expected [samples] or None)
        ("coded copy", [], None),
        ("a 20 ms frame left out inside a word", [(in_word, -160)], -160),
        ("100 ms of silence put in inside a word", [(in_word, 800)], 800),
        ("80 ms put in and 20 ms left out in a pause", [(in_pause, 640), (in_pause + 400, -160)], None),
    ]
    for what, edits, want in cases:
        rec = edited(base, edits)
        m = S.compare_speech(rec, ref, int((lead - 0.3) * 8000), int((lead + 0.3) * 8000))
        track = S.speech_lag_steps(rec, ref, m.second_lags)
        big = [(t, d) for t, d in track.steps if abs(d) >= 120]
        if want is None:
            ok = not big
        else:
            # Where the edit falls inside a window, the follower may hold
            # a lag a pitch period off for a window or two.
            t_edit = (in_word - lead * 8000) / 8000
            ok = len(big) == 1 and abs(big[0][1] - want) <= 100 and abs(big[0][0] - t_edit) <= 0.15
        check(ok and len(track.lags) > 60, "lag steps, %s: %s" % (what, track.summary(120)))


def test_tones(work):
    freqs = {"a": 500, "b": 1000, "c": 1500}
    gates = {k: S.gate_pattern(12, seed=i + 1) for i, k in enumerate(freqs)}
    tones = {k: S.tone(freqs[k], 12, gate=gates[k]).astype(int) for k in freqs}
    # A member's mix: the other two, as a bridge would send it.
    mix = np.clip(tones["b"] + tones["c"], -32768, 32767).astype(np.int16)
    coded = S.gsm_roundtrip(S.resample(mix, 44100, 8000, work, "mix"), work, "mix")
    lead = 0.73
    rec = np.concatenate([np.zeros(int(lead * 8000), np.int16), coded, np.zeros(8000, np.int16)])
    for k in ("b", "c"):
        m = S.find_gated_tone(rec, freqs[k], gates[k], 0.2, 0, 2 * 8000)
        check(m.corr > 0.8 and abs(m.lag / 8000.0 - lead) < 0.02,
              "tone %d Hz found in the coded mix: %s (placed at %.3f s)" % (freqs[k], m.summary(), lead))
    own = S.tone_peak(rec, freqs["a"])
    level = min(S.find_gated_tone(rec, freqs[k], gates[k], 0.2, 0, 2 * 8000).level for k in ("b", "c"))
    check(own < 0.05 * level, "tone 500 Hz left out of the mix stays below 5 %% of the others: peak %.0f vs %.0f"
          % (own, level))
    m = S.find_gated_tone(rec, freqs["a"], gates["a"], 0.2, 0, 2 * 8000)
    check(m.corr < 0.5, "the absent tone's pattern is not found: %s" % m.summary())


def played(ref, events, lead, seed=3):
    """ref as an adaptive play-out would play it after `lead` samples of
    silence. events, in order: (ref position, kind, samples) with kind
    "remove" or "insert" (one stretch of that many samples by overlap-add),
    "conceal" (that many samples replaced by the 10 ms before them
    repeated, fading into noise at -60 dBFS), "drop" (samples left out) or
    "repeat" (the samples before played twice). Returns (int16 recording,
    [(ref position from which, lag [samples])])."""
    x = np.asarray(ref, dtype=float)
    rng = np.random.default_rng(seed)
    out, n_out, cur = [np.zeros(lead)], lead, 0
    truth = [(0, lead)]
    for pos, kind, T in events:
        out.append(x[cur:pos])
        n_out += pos - cur
        cur = pos
        fade = np.linspace(1, 0, T, endpoint=False)
        if kind == "remove":
            out.append(x[pos : pos + T] * fade + x[pos + T : pos + 2 * T] * (1 - fade))
            cur = pos + 2 * T
        elif kind == "insert":
            out.append(x[pos : pos + T] * fade + x[pos - T : pos] * (1 - fade))
        elif kind == "conceal":
            noise = rng.normal(0, 32768 * 10 ** (-60 / 20), T)
            out.append(np.resize(x[pos - 80 : pos], T) * fade + noise * (1 - fade))
            cur = pos + T
        elif kind == "drop":
            out.append(np.zeros(0))
            cur = pos + T
        elif kind == "repeat":
            out.append(x[pos - T : pos])
        n_out += len(out[-1])
        truth.append((cur, n_out - cur))
    out += [x[cur:], np.zeros(8000)]
    return np.round(np.concatenate(out)).astype(np.int16), truth


def true_lag(truth, n):
    return [lag for start, lag in truth if start <= n][-1]


def test_stoi(work):
    cap0, ref0 = S.make_speech(S.UTTERANCES[0], work, "u0")
    cap1, ref1 = S.make_speech(S.UTTERANCES[1], work, "u1")
    speech = np.concatenate([ref0, ref1]).astype(float)
    rng = np.random.default_rng(11)
    # Unchanged to a listener: the level does not count, nor anything
    # where the original is silent (a second, noise at -20 dBFS inside).
    paused = np.concatenate([ref0, np.zeros(8000), ref1]).astype(float)
    noisy_pause = paused.copy()
    a = len(ref0) + 400
    noisy_pause[a : a + 7200] += rng.normal(0, 3277, 7200)
    for what, x, y in (("itself", speech, speech), ("itself 20 dB down", speech, 0.1 * speech),
                       ("itself with noise only where it pauses", paused, noisy_pause)):
        same = Q.stoi(x, y)
        check(same > 0.99, "STOI of speech against %s: %.4f" % (what, same))
    power = np.mean(speech**2)
    scores = []
    for snr in (20, 10, 0, -5):
        noisy = speech + rng.normal(0, np.sqrt(power / 10 ** (snr / 10)), len(speech))
        scores.append(Q.stoi(speech, noisy))
    check(all(a > b for a, b in zip(scores, scores[1:])),
          "STOI falls with the SNR of added white noise (20, 10, 0, -5 dB): %s"
          % ", ".join("%.3f" % v for v in scores))
    # 5 % of the 100 ms pieces lost, among those with speech (within 30 dB
    # of the loudest): left silent, or filled with the 10 ms before them.
    npieces = len(speech) // 800
    level = np.sqrt(np.mean(speech[: npieces * 800].reshape(npieces, 800) ** 2, axis=1))
    voiced = np.flatnonzero(level > 10 ** (-30 / 20) * level.max())
    lost = rng.choice(voiced[voiced > 0], int(round(0.05 * npieces)), replace=False)
    zero, repeat = speech.copy(), speech.copy()
    for i in lost:
        zero[i * 800 : (i + 1) * 800] = 0
        repeat[i * 800 : (i + 1) * 800] = np.resize(speech[i * 800 - 80 : i * 800], 800)
    z, r = Q.stoi(speech, zero), Q.stoi(speech, repeat)
    check(z < r, "STOI with %d of %d pieces zero-filled %.3f, below the same pieces concealed by repetition %.3f"
          % (len(lost), npieces, z, r))
    clean = S.resample(cap0, 44100, 8000, work, "clean")
    coded = S.gsm_roundtrip(clean, work, "clean")[: len(clean)]
    g = Q.stoi(clean, coded)
    check(g > 0.9, "STOI of the GSM-coded utterance against the uncoded one: %.3f" % g)
    n = min(len(ref0), len(ref1))
    other = Q.stoi(ref0[:n], ref1[:n])
    check(other < 0.5, "STOI of another utterance: %.3f" % other)
    silent = Q.stoi(ref0, np.zeros(len(ref0)))
    check(silent == 0.0, "STOI of silence: %.3f" % silent)


def test_align(work):
    _, ref = S.make_speech(S.UTTERANCES[0], work, "u0")
    s = lambda t: int(round(t * 8000))  # noqa: E731  [s] -> [samples]
    ms = lambda t: int(round(t * 8))  # noqa: E731  [ms] -> [samples]
    # One event every 0.6 s, each in speech but the drop at 2.52 s (a pause).
    events = [(s(0.3), "remove", ms(5)), (s(0.9), "insert", ms(8)), (s(1.5), "conceal", 800),
              (s(2.0), "drop", 160), (s(2.52), "drop", 160), (s(3.1), "remove", ms(12.5)),
              (s(3.7), "repeat", 160), (s(4.3), "conceal", 800), (s(4.9), "insert", ms(3)),
              (s(5.5), "remove", ms(15))]
    lead = s(1.35)
    rec, truth = played(ref, events, lead)
    wanted = [(pos, (T if kind in ("insert", "repeat") else -T) / 8.0, pos != s(2.52))
              for pos, kind, T in events if kind != "conceal"]
    cases = [("played", rec, 1.0)] + [
        ("played on a clock %s by 1 %%" % what, S.resample(rec, int(round(8000 * skew)), 8000, work, "skew"),
         1.0 / skew) for what, skew in (("slow", 1.01), ("fast", 0.99))]
    for what, r, ratio in cases:
        al = Q.align(ref, r, 0, s(3))
        check(abs(al.ratio / ratio - 1) < 1e-4, "%s: clock ratio %.5f (made %.5f)" % (what, al.ratio, ratio))
        # Pieces clear of every event sit at their lag exactly; after a
        # clock correction (to 1/80000, an error of 15 ppm is 0.8 samples
        # over the utterance) within 2 samples.
        slack = 0 if ratio == 1.0 else 2
        clear = [i for i, st in enumerate(al.starts)
                 if al.corrs[i] > 0.9 and all(st + al.piece <= p - 2 * T or st >= p + 2 * T for p, _, T in events)]
        off = [(al.starts[i], int(al.lags[i]), true_lag(truth, al.starts[i])) for i in clear
               if abs(al.lags[i] - true_lag(truth, al.starts[i])) > slack]
        check(len(clear) >= 15 and not off and all(al.tracked[clear]),
              "%s: %d clear pieces tracked at their lag%s" % (what, len(clear), ", off: %s" % off if off else ""))
        cuts = Q.speech_cuts(al, ref)
        got = [(pos, round(ms_, 3), sp) for pos, ms_, sp in cuts.steps]
        match = len(got) == len(wanted) and all(
            abs(p - wp) <= s(0.03) and abs(m - wm) <= 0.25 and sp == wsp
            for (p, m, sp), (wp, wm, wsp) in zip(got, wanted))
        check(match and cuts.cuts == 2 and cuts.stretches == 5 and abs(cuts.largest_ms - 20) <= 0.25,
              "%s: the lag steps found where they were made (position, ms, in speech): %s; %s"
              % (what, got, cuts.summary()))
        # Put back on ref's time line, the recording is ref away from the
        # events: to the sample when played on ref's clock; on another
        # clock the lags are whole samples of the corrected recording, and
        # up to half a sample off.
        y = al.aligned().astype(float)
        x = ref.astype(float)
        far = np.ones(len(x), dtype=bool)
        for p, _, T in events:
            far[max(0, p - 2 * T - 80) : p + 2 * T + 80] = False
        err = np.sqrt(np.mean((y[far] - x[far]) ** 2)) / np.sqrt(np.mean(x[far] ** 2))
        cos = np.dot(y[far], x[far]) / np.sqrt(np.dot(y[far], y[far]) * np.dot(x[far], x[far]))
        check(len(y) == len(x) and (err < 1e-3 if ratio == 1.0 else cos > 0.9),
              "%s: the aligned recording differs from ref by %.4f of its RMS away from the events "
              "(correlation %.4f)" % (what, err, cos))


def test_holes():
    rng = np.random.default_rng(21)
    n = 3 * 8000
    ref = rng.normal(0, 32768 * 0.1, n)  # -20 dBFS, speaking everywhere but in 1.5-1.8 s
    ref[12000:14400] = 0
    gaps = [(4000, 480), (9600, 800), (16000, 160)]  # [samples] 60, 100 and 20 ms
    holes = [k for a, m in gaps for k in range(a, a + m, 160)]
    quiet = rng.normal(0, 32768 * 10 ** (-60 / 20), n)  # -60 dBFS
    cases = []
    for what, fill in (("silence", np.zeros(n)), ("noise at -60 dBFS", quiet)):
        rec = ref.copy()
        for a, m in gaps:
            rec[a : a + m] = fill[a : a + m]
        cases.append(("gaps of %s" % what, rec, holes, [(a, m / 8.0) for a, m in gaps]))
    faded = ref.copy()
    faded[4000:5600] *= 0.1
    cases.append(("a piece 20 dB down", faded, [], []))
    cases.append(("the original's own pause", ref.copy(), [], []))
    for what, rec, positions, runs in cases:
        h = Q.silent_holes(ref, rec)
        check(h.speech_windows == 150 - 15 and list(h.positions) == positions and h.runs == runs
              and h.longest_ms == max((m for _, m in runs), default=0.0) and h.count == len(positions),
              "holes of %s: %s at %s" % (what, h.summary(), h.runs))


def test_judge(work):
    _, ref = S.make_speech(S.UTTERANCES[0], work, "u0")
    _, ref1 = S.make_speech(S.UTTERANCES[1], work, "u1")
    lead = int(1.35 * 8000)
    events = [(int(t * 8000), "remove", 40) for t in (0.7, 2.1, 3.5, 4.9)] + [(int(5.8 * 8000), "conceal", 800)]
    rec, _ = played(ref, events, lead)
    v = Q.judge(ref, rec, 0, 3 * 8000)
    check(lead - 200 <= v.lag <= lead and v.lag_range == 160 and v.stoi > 0.9 and v.envelope_corr > 0.95
          and v.holes.count == 0 and v.cuts.stretches == 4 and v.cuts.cuts == 0,
          "judge of a played copy with four stretches: %s" % v.summary())
    other = np.concatenate([np.zeros(lead), ref1, np.zeros(8000)]).astype(np.int16)
    v = Q.judge(ref, other, 0, 3 * 8000)
    check(v.stoi < 0.5 and v.envelope_corr < 0.5, "judge of another utterance: %s" % v.summary())
    # Three minutes, a stretch or a cut every 0.7 s.
    long_ref = np.resize(np.concatenate([ref, ref1]), 180 * 8000)
    kinds = [("remove", 40), ("insert", 60), ("conceal", 800), ("drop", 160), ("repeat", 160)]
    events = [(int(t * 8000),) + kinds[k % 5] for k, t in enumerate(np.arange(0.5, 179, 0.7))]
    rec, _ = played(long_ref, events, lead)
    t0 = time.process_time()
    v = Q.judge(long_ref, rec, 0, 3 * 8000)
    print("info: judge of a 3-minute recording took %.2f s of CPU: %s" % (time.process_time() - t0, v.summary()))


def test_capture():
    try:
        cap = wire.LoopbackCapture(ports={45001, 45002})
    except PermissionError:
        check(False, "loopback capture needs CAP_NET_RAW (run as root)")
        return
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 45001))
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b.bind(("127.0.0.2", 45002))
    voice = wire.voice(bytes(194), cid=77, seq=9, flags=wire.FLAG_ENCRYPTED, length=165)
    a.sendto(voice, ("127.0.0.2", 45002))
    b.sendto(wire.control("LOOKUP", 78, name="bob", addr=("127.0.0.9", 5000)), ("127.0.0.1", 45001))
    b.recvfrom(4096)
    a.recvfrom(4096)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.sendto(b"not watched", ("127.0.0.3", 45003))
    other.close()
    time.sleep(0.5)
    cap.stop()
    got = cap.datagrams()
    check(len(got) == 2, "capture saw each datagram once: %s" % got)
    check(cap.frames == 2, "the kernel passed on only the watched ports' frames: %d" % cap.frames)
    if len(got) == 2:
        v, c = got
        check(v.is_voice and v.encrypted and v.length == 165 and len(v.data) == 204 and v.src == ("127.0.0.1", 45001),
              "voice header decoded: %r" % v)
        name, addr = c.name, c.addr
        check(c.ctrl == "LOOKUP" and name == "bob" and addr == ("127.0.0.9", 5000) and c.cid == 78,
              "control header and payload decoded: %r %s %s" % (c, name, addr))
    a.close()
    b.close()


def through_relay(profile, n, spacing, seed=3):
    """Sends n numbered datagrams from A to B through a relay with `profile`
    on a->b, `spacing` seconds apart; returns ([(number, delay [s], source
    seen by B)], the relay's a->b counts, where A sees B's reply)."""
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 45011))
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b.bind(("127.0.0.1", 45012))
    relay = Relay(("127.0.0.1", 45011), ("127.0.0.1", 45012), ("127.0.0.21", 45013), ("127.0.0.22", 45013), seed)
    relay.set_profile(profile, ("a->b",))
    sent = {}
    got = []
    b.settimeout(0.01)
    try:
        for i in range(n):
            sent[i] = time.time()
            a.sendto(struct.pack(">I", i), ("127.0.0.21", 45013))
            deadline = time.time() + spacing
            while time.time() < deadline or (i == n - 1 and time.time() < deadline + 0.5):
                try:
                    data, src = b.recvfrom(64)
                except socket.timeout:
                    continue
                k = struct.unpack(">I", data)[0]
                got.append((k, time.time() - sent[k], src))
        b.sendto(b"reply", ("127.0.0.22", 45013))
        a.settimeout(1.0)
        _, back = a.recvfrom(64)
        return got, relay.counts()["a->b"], back
    finally:
        relay.close()
        a.close()
        b.close()


def test_relay():
    n = 400
    lossy, counts, back = through_relay(Profile(loss=0.2), n, 0.002)
    again, _, _ = through_relay(Profile(loss=0.2), n, 0.002)
    other, _, _ = through_relay(Profile(loss=0.2), n, 0.002, seed=4)
    kept = [k for k, _, _ in lossy]
    check(0.15 <= 1 - len(kept) / n <= 0.25 and counts["dropped"] == n - len(kept),
          "20 %% loss drops %d of %d (the relay counts %d)" % (n - len(kept), n, counts["dropped"]))
    check(kept == [k for k, _, _ in again] and kept != [k for k, _, _ in other],
          "the same seed drops the same datagrams, another seed others")
    check({src for _, _, src in lossy} == {("127.0.0.22", 45013)} and back == ("127.0.0.21", 45013),
          "B sees A only at the relay's B side, A sees B only at its A side: %s, %s"
          % ({src for _, _, src in lossy}, back))
    swapped, counts, _ = through_relay(Profile(reorder=0.25), 200, 0.005)
    order = [k for k, _, _ in swapped]
    inversions = [(x, y) for x, y in zip(order, order[1:]) if x > y]
    check(sorted(order) == list(range(200)) and len(inversions) == counts["swapped"] > 20
          and all(x == y + 1 for x, y in inversions),
          "reordering delivers everything, %d adjacent swaps (the relay counts %d)"
          % (len(inversions), counts["swapped"]))
    # Up to 100 ms late, plus what a busy machine adds to the relay's and
    # the receiver's wake-ups.
    late, _, _ = through_relay(Profile(delay=0.05, jitter=0.05), 100, 0.02)
    delays = [d for _, d, _ in late]
    check(len(late) == 100 and min(delays) >= 0 and max(delays) < 0.15 and max(delays) - min(delays) > 0.07,
          "+-50 ms jitter delays by %.0f to %.0f ms" % (1000 * min(delays), 1000 * max(delays)))
    cut, counts, _ = through_relay(Profile(outage=True), 50, 0.002)
    check(not cut and counts["dropped"] == 50, "an outage passes nothing on (%d got through)" % len(cut))


def main():
    with tempfile.TemporaryDirectory(prefix="callisk-e2e-tools-") as work:
        test_speech(work)
        test_lag_steps(work)
        test_tones(work)
        test_stoi(work)
        test_align(work)
        test_judge(work)
    test_holes()
    test_capture()
    test_relay()
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all tool checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
