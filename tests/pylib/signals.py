"""signals.py -- sound for end-to-end calls: speech and tones to feed a
process's capture, the GSM reference of what the far end should hear, and
the measures that compare a recording with that reference.

Rates: capture files are 44100 Hz, recordings and references 8000 Hz; all
are headerless signed 16-bit mono in host byte order.

    speech.wav --sox--> capture.raw (44.1 kHz) --Callisk A..B--> recording.raw (8 kHz)
    speech.wav --sox--> 8 kHz GSM --sox--> reference.raw (8 kHz)
    compare(recording, reference): lag, envelope correlation, piece correlation

gsm_tone, pcm_samples, window_freqs and near need no numpy, for the tests that do without it.
"""
import array
import os
import subprocess

try:
    import numpy as np
except ImportError:  # gsm_tone and pcm_samples do without
    np = None

CAPTURE_RATE = 44100  # [Hz] what Callisk asks the capture device for
PLAY_RATE = 8000  # [Hz] what Callisk plays
ENV_FRAME = 160  # [samples at 8 kHz] 20 ms loudness frame
PIECE = 800  # [samples at 8 kHz] 100 ms waveform piece
SECOND = 8000  # [samples at 8 kHz]

UTTERANCES = [
    "The quick brown fox jumps over the lazy dog, while seven wise owls "
    "watch quietly from the branches of an old oak tree.",
    "Please call me back tomorrow morning at nine, and bring the blue "
    "folder with the maps of the northern harbour.",
]


GSM_BLOCK = 165  # [bytes] five GSM codes: one 100 ms block
_gsm_cache = {}


def gsm_tone(freq, blocks=1):
    """GSM codes of a sine at freq Hz, 100 ms per block (165 bytes each)."""
    key = (freq, blocks)
    if key not in _gsm_cache:
        out = subprocess.run(
            ["sox", "-n", "-r", "8000", "-c", "1", "-t", "gsm", "-", "synth",
             "%.3f" % (0.1 * blocks), "sine", str(freq), "vol", "0.5"],
            check=True, stdout=subprocess.PIPE).stdout
        assert len(out) >= GSM_BLOCK * blocks, len(out)
        _gsm_cache[key] = out[:GSM_BLOCK * blocks]
    return _gsm_cache[key]


def pcm_samples(path):
    """Signed 16-bit host-order samples of a headerless file, as an array."""
    a = array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    a.frombytes(data[:len(data) // 2 * 2])
    return a


def window_freqs(samples, window=160, level=500, rate=PLAY_RATE):
    """(index, frequency) of each loud 20 ms window of the samples, the
    frequency from the window's zero crossings."""
    out = []
    for i in range(0, len(samples) - window + 1, window):
        w = samples[i:i + window]
        if (sum(x * x for x in w) / window) ** 0.5 < level:
            continue
        zc = sum(1 for a, b in zip(w, w[1:]) if (a < 0) != (b < 0))
        out.append((i, zc * rate / (2.0 * window)))
    return out


def near(freq, heard, tolerance=0.12):
    """Indexes of the windows of window_freqs whose frequency lies within
    tolerance of freq."""
    return [i for i, f in heard if abs(f - freq) <= tolerance * freq]


def read_raw(path):
    """Samples of a headerless 16-bit host-order file, as int16."""
    return np.fromfile(path, dtype=np.int16)


def write_raw(path, samples):
    np.asarray(samples, dtype=np.int16).tofile(path)


def _run(cmd):
    # sox dithers with a fresh random seed each run unless told -R; test
    # signals are the same in every run, so a check on them cannot flake.
    if cmd[0] == "sox":
        cmd = ["sox", "-R"] + cmd[1:]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_speech(text, workdir, stem, voice=None):
    """Speaks text with espeak-ng (in its voice `voice`, e.g. "en+f3", or its
    default); returns (capture samples at 44.1 kHz, GSM reference samples
    at 8 kHz), both int16, of the same utterance."""
    wav = os.path.join(workdir, stem + ".wav")
    cap = os.path.join(workdir, stem + "_44k.raw")
    gsm = os.path.join(workdir, stem + "_ref.gsm")
    ref = os.path.join(workdir, stem + "_ref.raw")
    _run(["espeak-ng", "-w", wav] + (["-v", voice] if voice else []) + [text])
    _run(["sox", wav, "-r", str(CAPTURE_RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", cap])
    _run(["sox", wav, "-r", str(PLAY_RATE), "-c", "1", gsm])
    _run(["sox", gsm, "-t", "raw", "-e", "signed", "-b", "16", ref])
    return read_raw(cap), read_raw(ref)


def decoded_speech(texts, workdir, stem, pauses=None, seed=5, edge=0.0):
    """The texts spoken one after another as a far end's decoder gives them:
    GSM-coded 8 kHz speech with a -60 dBFS noise floor throughout; pauses:
    (shortest, longest) [s] of floor between two texts, drawn from seed, or
    None for none; edge [s] of floor before the first and after the last."""
    rng = np.random.default_rng(seed)
    parts = [np.zeros(int(PLAY_RATE * edge))]
    for i, text in enumerate(texts):
        _, ref = make_speech(text, workdir, "%s_s%d" % (stem, i))
        parts.append(ref.astype(np.float64))
        if pauses and i + 1 < len(texts):
            parts.append(np.zeros(int(PLAY_RATE * rng.uniform(*pauses))))
    parts.append(np.zeros(int(PLAY_RATE * edge)))
    x = np.concatenate(parts)
    x += rng.uniform(-30, 30, len(x))
    x = np.clip(np.round(x), -32768, 32767).astype(np.int16)
    return gsm_roundtrip(x, workdir, stem)


def gsm_roundtrip(samples_8k, workdir, stem="rt"):
    """8 kHz samples through the GSM 06.10 codec (toast, then untoast)."""
    src = os.path.join(workdir, stem + ".raw")
    coded = os.path.join(workdir, stem + ".gsm")
    out = os.path.join(workdir, stem + "_dec.raw")
    write_raw(src, samples_8k)
    with open(coded, "wb") as f:
        subprocess.run(["toast", "-l", "-c", src], check=True, stdout=f)
    with open(out, "wb") as f:
        subprocess.run(["untoast", "-l", "-c", coded], check=True, stdout=f)
    return read_raw(out)


def resample(samples, rate_in, rate_out, workdir, stem="rs"):
    """Rate conversion through sox, for building test signals."""
    src = os.path.join(workdir, stem + "_in.raw")
    dst = os.path.join(workdir, stem + "_out.raw")
    write_raw(src, samples)
    _run(["sox", "-t", "raw", "-r", str(rate_in), "-e", "signed", "-b", "16", "-c", "1", src,
          "-t", "raw", "-r", str(rate_out), "-e", "signed", "-b", "16", "-c", "1", dst])
    return read_raw(dst)


def tone(freq, seconds, rate=CAPTURE_RATE, amplitude=0.25, gate=None, slot=0.2, ramp=0.005):
    """A sine of freq Hz; with gate (a sequence of 0/1 per slot seconds) it
    is switched on and off slot by slot with short ramps, which gives it an
    envelope that can be found again at the far end."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    x = amplitude * np.sin(2 * np.pi * freq * t)
    if gate is not None:
        env = gate_envelope(gate, n, rate, slot, ramp)
        x = x * env
    return np.round(x * 32767).astype(np.int16)


def noise_floor(level_dbfs, seconds=10.0, seed=1, rate=CAPTURE_RATE, band=(100.0, 3800.0)):
    """A microphone's steady noise floor: Gaussian noise with its power in
    `band` [Hz] (what reaches an 8 kHz call), RMS `level_dbfs` [dBFS] below
    full scale (32768). Made in the frequency domain, so it loops without a seam:
    sample k of a long stream is out[k % len(out)]."""
    n = int(seconds * rate)
    rng = np.random.default_rng(seed)
    spec = rng.normal(size=n // 2 + 1) + 1j * rng.normal(size=n // 2 + 1)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    spec[(f < band[0]) | (f > band[1])] = 0
    x = np.fft.irfft(spec, n)
    x *= 32768 * 10 ** (level_dbfs / 20.0) / np.sqrt(np.mean(x**2))
    return np.round(x).astype(np.int16)


def dbfs(x):
    """RMS of x in dB below full scale (32768)."""
    level = rms(x)
    return 20 * np.log10(level / 32768) if level > 0 else float("-inf")


def gate_pattern(seconds, slot=0.2, seed=1):
    """A reproducible on/off pattern, about half on, never more than three
    equal slots in a row."""
    rng = np.random.default_rng(seed)
    slots = int(np.ceil(seconds / slot))
    out = []
    for _ in range(slots):
        b = int(rng.integers(0, 2))
        if len(out) >= 3 and out[-1] == out[-2] == out[-3] == b:
            b = 1 - b
        out.append(b)
    return np.array(out, dtype=np.int8)


def gate_envelope(gate, n, rate, slot=0.2, ramp=0.005):
    per = int(round(slot * rate))
    env = np.repeat(np.asarray(gate, dtype=float), per)[:n]
    if len(env) < n:
        env = np.concatenate([env, np.zeros(n - len(env))])
    k = max(1, int(ramp * rate))
    kernel = np.ones(k) / k
    return np.convolve(env, kernel, mode="same")


# ---------------------------------------------------------------- measures


def envelope(x, frame=ENV_FRAME):
    """RMS per frame (20 ms at 8 kHz) as float."""
    x = np.asarray(x, dtype=float)
    n = len(x) // frame
    if n == 0:
        return np.zeros(0)
    return np.sqrt(np.mean(x[: n * frame].reshape(n, frame) ** 2, axis=1))


def pearson(a, b):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    a = a - a.mean()
    b = b - b.mean()
    d = np.sqrt(np.dot(a, a) * np.dot(b, b))
    return float(np.dot(a, b) / d) if d > 0 else 0.0


def sliding_ncc(segment, piece):
    """Normalised correlation (cosine) of piece against every placement in
    segment: result[k] compares piece with segment[k:k+len(piece)]."""
    segment = np.asarray(segment, dtype=float)
    piece = np.asarray(piece, dtype=float)
    n = len(piece)
    if len(segment) < n:
        return np.zeros(0)
    dots = np.correlate(segment, piece, mode="valid")
    sq = np.concatenate([[0.0], np.cumsum(segment**2)])
    norms = np.sqrt(sq[n:] - sq[:-n]) * np.sqrt(np.dot(piece, piece))
    out = np.zeros_like(dots)
    ok = norms > 1e-9
    out[ok] = dots[ok] / norms[ok]
    return out


def _window(rec, start, length):
    """rec[start:start+length], zero-padded where it runs off either end."""
    out = np.zeros(length)
    lo, hi = max(0, start), min(len(rec), start + length)
    if hi > lo:
        out[lo - start : hi - start] = rec[lo:hi]
    return out


def coarse_lag(rec, ref, lag_min, lag_max, span=2 * SECOND):
    """Lag in samples (recording position of reference sample 0) where the
    20 ms envelopes of the first `span` samples of the reference agree best,
    searched at 20 ms steps; only the start is used, so that a gap later in
    the recording does not pull the result."""
    er = envelope(ref[:span])
    best, best_lag = -2.0, lag_min
    for lag in range(lag_min, lag_max + 1, ENV_FRAME):
        seg = _window(rec, lag, len(er) * ENV_FRAME)
        c = pearson(envelope(seg), er)
        if c > best:
            best, best_lag = c, lag
    return best_lag, best


class SpeechMatch:
    """What compare_speech found: the lag of the first second [samples],
    the per-second lags, the envelope correlation and the piece correlations."""

    def __init__(self):
        self.lag = None
        self.second_lags = []
        self.envelope_corr = 0.0
        self.piece_corrs = []

    @property
    def piece_median(self):
        return float(np.median(self.piece_corrs)) if self.piece_corrs else 0.0

    def passes(self, env_min=0.9, piece_min=0.7):
        return self.envelope_corr >= env_min and self.piece_median >= piece_min

    def summary(self, rate=PLAY_RATE):
        lag = "none" if self.lag is None else "%.3f s" % (self.lag / rate)
        drift = ""
        if len(self.second_lags) > 1:
            drift = ", lag range %.1f ms" % (
                (max(self.second_lags) - min(self.second_lags)) * 1000.0 / rate)
        return "lag %s, envelope correlation %.3f, piece correlation median %.3f over %d pieces%s" % (
            lag, self.envelope_corr, self.piece_median, len(self.piece_corrs), drift)


def _second_envelope(rec, er, s, lags):
    """The recording's envelope of reference second s. The play-out delay
    steps by a whole 100 ms block now and then (a block dropped when the
    queue runs over, silence when it runs dry, as the two sound clocks drift
    apart), and a step inside a second shows as the second heard partly at
    one lag and partly at another. So the second is taken whole at its own
    lag or a neighbour's, or split once at a block edge where the lag steps
    between its own and a neighbour's, or by one block from either;
    whichever agrees best with the reference."""
    base = s * SECOND
    near = {lags[n] for n in (s - 1, s, s + 1) if 0 <= n < len(lags)}
    pairs = {(a, a) for a in near}
    for a in near:
        for b in near | {a - PIECE, a + PIECE}:
            if a != b:
                pairs.update({(a, b), (b, a)})
    best, best_env = -2.0, None
    for first, second in sorted(pairs):
        cuts = [SECOND] if first == second else range(PIECE, SECOND, PIECE)
        for cut in cuts:
            env = np.concatenate([envelope(_window(rec, base + first, cut)),
                                  envelope(_window(rec, base + cut + second, SECOND - cut))])
            c = pearson(env, er)
            if c > best:
                best, best_env = c, env
    return best_env


def compare_speech(rec, ref, lag_min, lag_max, track=int(0.3 * PLAY_RATE), piece_search=int(0.03 * PLAY_RATE)):
    """Compares a recording with the reference utterance.

    lag_min..lag_max bound where reference sample 0 may sit in the recording.
    Each second of the reference gets its own best lag (by its 20 ms
    envelope, within `track` samples of the previous second's lag), since
    rate differences and play-out gaps move the recording against any
    fixed reference; the envelopes of all seconds, each taken at its lag,
    are then correlated with the reference's as one series. Each 100 ms
    piece of the reference that carries speech is compared by waveform at
    its own best lag within `piece_search` samples of its second's lag."""
    rec = np.asarray(rec, dtype=float)
    ref = np.asarray(ref, dtype=float)
    m = SpeechMatch()
    lag0, _ = coarse_lag(rec, ref, lag_min, lag_max)
    nsec = int(np.ceil(len(ref) / SECOND))
    ref = np.concatenate([ref, np.zeros(nsec * SECOND - len(ref))])
    env_ref_all, env_rec_all = [], []
    prev = lag0
    lags = []
    for s in range(nsec):
        piece_ref = ref[s * SECOND : (s + 1) * SECOND]
        er = envelope(piece_ref)
        best, best_lag = -2.0, prev
        if np.std(er) > 1e-6:
            lo = prev - track if s else prev - 2 * ENV_FRAME
            hi = prev + track if s else prev + 2 * ENV_FRAME
            seg = _window(rec, s * SECOND + lo, SECOND + (hi - lo))
            for k in range(0, hi - lo + 1, 4):
                c = pearson(envelope(seg[k : k + SECOND]), er)
                if c > best:
                    best, best_lag = c, lo + k
        lags.append(best_lag)
        prev = best_lag
        env_ref_all.append(er)
    for s in range(nsec):
        env_rec_all.append(_second_envelope(rec, env_ref_all[s], s, lags))
    m.second_lags = lags
    m.lag = lags[0] if lags else lag0
    m.envelope_corr = pearson(np.concatenate(env_ref_all), np.concatenate(env_rec_all))
    # Waveform pieces that carry speech: RMS at least a tenth of the loudest.
    npieces = len(ref) // PIECE
    rms = np.array([np.sqrt(np.mean(ref[i * PIECE : (i + 1) * PIECE] ** 2)) for i in range(npieces)])
    loud = rms.max() if npieces else 0.0
    for i in range(npieces):
        if loud <= 0 or rms[i] < 0.1 * loud:
            continue
        lag = lags[min(i * PIECE // SECOND, len(lags) - 1)]
        start = i * PIECE + lag - piece_search
        seg = _window(rec, start, PIECE + 2 * piece_search)
        ncc = sliding_ncc(seg, ref[i * PIECE : (i + 1) * PIECE])
        m.piece_corrs.append(float(ncc.max()) if len(ncc) else 0.0)
    return m


PAUSE_RMS = 200  # [sample units] -44 dBFS: quieter 20 ms frames are silence
PAUSE_FRAMES = 3  # 60 ms of silence in a row make a pause
OUTLIER = 20  # [samples] lags closer than this agree
KEEP_MARGIN = 0.1  # a window's correlation at the last lag this close to its best keeps that lag


class LagTrack:
    """What speech_lag_steps found: (reference time [s], lag [samples],
    correlation) of every 100 ms window it could place, and (reference
    time [s], step [samples]) between each two placed windows with no
    pause between them. A 20 ms frame left out of speech steps the lag by
    -160, one put in (or an underrun's silence) by +160 or more."""

    def __init__(self, lags, steps):
        self.lags, self.steps = lags, steps

    @property
    def largest(self):
        """(reference time [s], step [samples]) of the largest step in
        speech, (None, 0) when there is none."""
        return max(self.steps, key=lambda ts: abs(ts[1])) if self.steps else (None, 0)

    def count(self, least):
        """Steps in speech of `least` samples or more, either way."""
        return sum(1 for _, d in self.steps if abs(d) >= least)

    def summary(self, least, rate=PLAY_RATE):
        """The figures, counting steps of `least` samples or more."""
        t, d = self.largest
        where = " at %.2f s of the utterance" % t if d else ""
        return "%d windows placed, %d steps in speech of %.0f ms or more, largest %+d samples%s" % (
            len(self.lags), self.count(least), 1000.0 * least / rate, d, where)


def speech_lag_steps(rec, ref, second_lags, window=PIECE, hop=PIECE // 2, search=1000, corr_min=0.7):
    """Follows the lag of the reference utterance in a recording finely:
    each 100 ms window of the reference that carries speech (RMS at least a
    tenth of the loudest window's, and no pause in it), every 50 ms, is
    placed by waveform within `search` samples of its second's lag
    (compare_speech's second_lags) and of the last window's, and counts
    where its best correlation reaches corr_min. A pause is PAUSE_FRAMES
    frames below PAUSE_RMS in a row; a shorter gap (a stop consonant's
    closure) is inside a word. A step between two placed windows is in
    speech when the reference has no pause between their centres: a
    play-out may shift the sound in a pause, not inside a word."""
    rec = np.asarray(rec, dtype=float)
    ref = np.asarray(ref, dtype=float)
    frames = envelope(ref)
    quiet = frames < PAUSE_RMS
    starts = range(0, len(ref) - window + 1, hop)
    levels = [np.sqrt(np.mean(ref[k : k + window] ** 2)) for k in starts]
    loud = max(levels) if levels else 0.0
    lags = []
    for k, level in zip(starts, levels):
        # A window that takes in a pause fits the recording anywhere the
        # pause has been lengthened or shortened: only speech is placed.
        if loud <= 0 or level < 0.1 * loud or not second_lags or _pause_between(quiet, k, k + window - 1):
            continue
        # Around its second's lag and the last window's, which differ
        # when the lag stepped inside the second.
        base = second_lags[min((k + window // 2) // SECOND, len(second_lags) - 1)]
        lo, hi = base - search, base + search
        if lags:
            lo, hi = min(lo, lags[-1][1] - search), max(hi, lags[-1][1] + search)
        seg = _window(rec, k + lo, window + hi - lo)
        ncc = sliding_ncc(seg, ref[k : k + window])
        if len(ncc) == 0:
            continue
        j = int(np.argmax(ncc))
        if lags:
            # Voiced speech fits nearly as well a pitch period or two off:
            # the last window's lag is kept while it fits about as well.
            near = np.arange(max(0, lags[-1][1] - OUTLIER - lo), min(len(ncc), lags[-1][1] + OUTLIER - lo + 1))
            if len(near):
                i = int(near[np.argmax(ncc[near])])
                if ncc[i] >= ncc[j] - KEEP_MARGIN:
                    j = i
        if ncc[j] >= corr_min:
            lags.append((k + window // 2, lo + j, float(ncc[j])))
    # Runs of placed windows with no pause between neighbours.
    runs = []
    for i, (c, _, _) in enumerate(lags):
        if i == 0 or _pause_between(quiet, lags[i - 1][0], c):
            runs.append([])
        runs[-1].append(i)
    steps = []
    for run in runs:
        # Voiced speech fits nearly as well a pitch period off, and a window
        # now and then is placed there: a lag off both its neighbours, which
        # agree, is theirs. A lag that really stepped stays stepped.
        vals = [lags[i][1] for i in run]
        for k in range(1, len(vals) - 1):
            if abs(vals[k - 1] - vals[k + 1]) <= OUTLIER and min(abs(vals[k] - vals[k - 1]),
                                                                 abs(vals[k] - vals[k + 1])) > OUTLIER:
                vals[k] = vals[k - 1]
        for k in range(1, len(run)):
            steps.append((lags[run[k]][0] / PLAY_RATE, vals[k] - vals[k - 1]))
    return LagTrack([(c / PLAY_RATE, l, n) for c, l, n in lags], steps)


def _pause_between(quiet, a, b):
    """True when the quiet 20 ms frames between samples a and b hold a
    pause (PAUSE_FRAMES of them in a row)."""
    run = 0
    for q in quiet[a // ENV_FRAME : b // ENV_FRAME + 1]:
        run = run + 1 if q else 0
        if run >= PAUSE_FRAMES:
            return True
    return False


def goertzel_level(x, freq, rate=PLAY_RATE):
    """Amplitude of the freq component of x (Hann window), in the units of
    x: a full-scale sine gives about 32767."""
    x = np.asarray(x, dtype=float)
    n = len(x)
    if n == 0:
        return 0.0
    w = np.hanning(n)
    k = 2 * np.pi * freq / rate
    # One DFT bin; the Hann window's coherent gain is 0.5.
    c = np.dot(x * w, np.exp(-1j * k * np.arange(n)))
    return float(2 * abs(c) / (0.5 * n))


def tone_track(x, freq, frame=400, hop=80, rate=PLAY_RATE):
    """Goertzel amplitude of freq in frames of `frame` samples (50 ms at
    8 kHz) every `hop` samples (10 ms)."""
    x = np.asarray(x, dtype=float)
    if len(x) < frame:
        return np.zeros(0)
    starts = np.arange(0, len(x) - frame + 1, hop)
    frames = np.lib.stride_tricks.sliding_window_view(x, frame)[starts]
    w = np.hanning(frame)
    basis = np.exp(-1j * 2 * np.pi * freq / rate * np.arange(frame)) * w
    return 2 * np.abs(frames @ basis) / (0.5 * frame)


def rms(x):
    x = np.asarray(x, dtype=float)
    return float(np.sqrt(np.mean(x**2))) if len(x) else 0.0


def gate_series(gate, slot, start_s, step_s, n):
    """The on/off pattern at times start_s + i * step_s."""
    idx = np.floor((start_s + np.arange(n) * step_s) / slot).astype(int)
    out = np.zeros(n)
    ok = (idx >= 0) & (idx < len(gate))
    out[ok] = np.asarray(gate)[idx[ok]]
    return out


class ToneMatch:
    """A gated tone found in a recording: correlation of its level track
    with its on/off pattern, the lag of the pattern's start [samples], the
    median level in well-inside 'on' slots."""

    def __init__(self, corr, lag, level):
        self.corr, self.lag, self.level = corr, lag, level

    def summary(self, rate=PLAY_RATE):
        lag = "none" if self.lag is None else "%.3f s" % (self.lag / rate)
        return "pattern correlation %.3f at lag %s, level %.0f" % (self.corr, lag, self.level)


def find_gated_tone(rec, freq, gate, slot, lag_min, lag_max, frame=400, hop=80, rate=PLAY_RATE, span=None):
    """Looks for a gated tone in a recording, searching where the pattern's
    start sits between lag_min and lag_max samples, in hop steps. `span`
    [s] limits the comparison to the pattern's first seconds."""
    track = tone_track(rec, freq, frame, hop, rate)
    step_s = hop / rate
    total = len(gate) * slot if span is None else min(span, len(gate) * slot)
    n = int(total / step_s)
    # A frame starting at sample j covers j..j+frame: it sees the pattern
    # at its centre.
    centre = (frame / 2) / rate
    pat = gate_series(gate, slot, centre, step_s, n)
    best, best_h = -2.0, None
    for h in range(max(0, lag_min // hop), lag_max // hop + 1):
        m = min(n, len(track) - h)
        if m < 0.8 * n:  # the recording must hold most of the pattern
            break
        c = pearson(track[h : h + m], pat[:m])
        if c > best:
            best, best_h = c, h
    if best_h is None:
        return ToneMatch(0.0, None, 0.0)
    seg = track[best_h : best_h + n]
    pat = pat[: len(seg)]
    # Only points well inside an 'on' run: the codec and the play-out blur edges.
    k = int(round(0.06 / step_s))
    on = np.convolve(pat, np.ones(2 * k + 1), mode="same") >= 2 * k + 1
    level = float(np.median(seg[on])) if on.any() else 0.0
    return ToneMatch(best, best_h * hop, level)


class PieceMatch:
    """A gated tone followed piece by piece: each piece's ToneMatch, lags
    made relative to the start of the whole pattern [samples]."""

    def __init__(self, pieces):
        self.pieces = pieces

    @property
    def corr(self):
        return float(np.median([m.corr for m in self.pieces])) if self.pieces else 0.0

    @property
    def lag(self):
        return int(np.median([m.lag for m in self.pieces])) if self.pieces else None

    @property
    def level(self):
        return float(np.median([m.level for m in self.pieces])) if self.pieces else 0.0

    def summary(self, rate=PLAY_RATE):
        if not self.pieces:
            return "no piece found"
        lags = [m.lag / rate for m in self.pieces]
        return ("pattern correlation median %.3f (lowest %.3f) over %d pieces, median lag %.3f s (range %.0f ms), "
                "level %.0f" % (self.corr, min(m.corr for m in self.pieces), len(self.pieces), self.lag / rate,
                   1000 * (max(lags) - min(lags)), self.level))


def follow_gated_tone(rec, freq, gate, slot, lag_min, lag_max, piece_slots=10, drift=0.3, rate=PLAY_RATE):
    """Finds a gated tone piece by piece (piece_slots slots each). A bridge
    plays out through queues that gain or lose a whole block whenever the
    senders' sound clocks drift against its own, so the delay steps by
    100 ms now and then: the first piece is searched between lag_min and
    lag_max, each later one within `drift` seconds of the one before."""
    pieces = []
    prev = None
    for k0 in range(0, len(gate) - piece_slots + 1, piece_slots):
        off = int(round(k0 * slot * rate))
        if prev is None:
            lo, hi = lag_min + off, lag_max + off
        else:
            lo, hi = prev + off - int(drift * rate), prev + off + int(drift * rate)
        m = find_gated_tone(rec, freq, gate[k0 : k0 + piece_slots], slot, max(0, lo), max(0, hi))
        if m.lag is None:
            break
        m.lag -= off
        prev = m.lag
        pieces.append(m)
    return PieceMatch(pieces)


def tone_peak(rec, freq, frame=400, hop=80, rate=PLAY_RATE):
    """Highest Goertzel level of freq anywhere in rec."""
    t = tone_track(rec, freq, frame, hop, rate)
    return float(t.max()) if len(t) else 0.0
