"""quality.py -- measures that judge a recorded voice as a listener would:
the lag of a recording tracked along the utterance (a play-out that
time-stretches moves it by a pitch period now and then), short-time
objective intelligibility (STOI), silent holes in speech, and the steps of
the lag inside speech (content cut or repeated).

Signals are 8000 Hz signed 16-bit mono arrays, as in signals.py: `ref` is
what the far end should hear, `rec` a recording that holds it somewhere.

    al = align(ref, rec, lag_min, lag_max)      # lags per piece, al.aligned()
    stoi(ref, al.aligned())                     # 0..1
    silent_holes(ref, al.aligned())             # 20 ms windows gone quiet
    speech_cuts(al, ref)                        # lag steps inside speech
    judge(ref, rec, lag_min, lag_max).summary() # all of them in one line

Levels in dBFS are RMS against 32768 (a full-scale square wave is 0 dBFS,
a full-scale sine -3 dBFS). numpy is needed: import system_python first.
"""
import math

import numpy as np

import signals as S

RATE = S.PLAY_RATE  # [Hz]
WINDOW = S.ENV_FRAME  # [samples] 20 ms: the loudness window of holes and speech
FULL_SCALE = 32768.0
EPS = np.finfo(float).eps


def _f(x):
    return np.asarray(x, dtype=float)


def _level(dbfs):
    """RMS of a level in dBFS."""
    return FULL_SCALE * 10.0 ** (dbfs / 20.0)


def window_rms(x, window=WINDOW):
    """RMS of each whole `window`-sample window of x (20 ms at 8 kHz)."""
    return S.envelope(x, window)


# ----------------------------------------------------------------- speech


def speech_level(ref_rms, floor_dbfs=-55.0):
    """The loud level of an utterance from its window RMS: the 95th
    percentile of the windows above the absolute floor (so that one loud
    click does not set it); 0 when no window is above the floor."""
    above = ref_rms[ref_rms >= _level(floor_dbfs)]
    return float(np.percentile(above, 95)) if len(above) else 0.0


def speaking(ref_rms, speech_db=40.0, floor_dbfs=-55.0):
    """Which windows of the original speak: RMS within `speech_db` of the
    utterance's loud level (speech_level) and above `floor_dbfs`."""
    loud = speech_level(ref_rms, floor_dbfs)
    if loud <= 0:
        return np.zeros(len(ref_rms), dtype=bool)
    return (ref_rms >= loud * 10.0 ** (-speech_db / 20.0)) & (ref_rms >= _level(floor_dbfs))


# --------------------------------------------------------------- alignment


def _xcorr_ncc(segment, piece):
    """Normalised correlation (cosine) of piece against every placement in
    segment, as signals.sliding_ncc, through the FFT."""
    n = len(piece)
    m = len(segment) - n + 1
    if m <= 0:
        return np.zeros(0)
    size = 1 << int(math.ceil(math.log2(len(segment) + n)))
    dots = np.fft.irfft(np.fft.rfft(segment, size) * np.conj(np.fft.rfft(piece, size)), size)[:m]
    sq = np.concatenate([[0.0], np.cumsum(segment * segment)])
    norms = np.sqrt(np.maximum(sq[n:] - sq[:-n], 0.0)) * math.sqrt(float(np.dot(piece, piece)))
    out = np.zeros(m)
    ok = norms > 1e-6 * max(1.0, float(norms.max()) if m else 1.0)
    out[ok] = dots[ok] / norms[ok]
    return out


def _take(rec, start, length):
    """rec[start:start+length], zero where it runs off either end."""
    out = np.zeros(length, dtype=rec.dtype)
    lo, hi = max(0, start), min(len(rec), start + length)
    if hi > lo:
        out[lo - start : hi - start] = rec[lo:hi]
    return out


def _lag_ncc(ref, rec, start, length, lo, hi):
    """Normalised correlation of ref[start:start+length] with rec at each
    lag lo..hi (rec position of ref sample `start`, less `start`): element
    k is lag lo + k."""
    piece = ref[start : start + length]
    return _xcorr_ncc(_take(rec, start + lo, length + hi - lo), piece)


def _best_lag(ref, rec, start, length, lo, hi):
    """(lag, correlation) of the best match among the lags lo..hi."""
    ncc = _lag_ncc(ref, rec, start, length, lo, hi)
    if not len(ncc):
        return lo, 0.0
    k = int(np.argmax(ncc))
    return lo + k, float(ncc[k])


class Alignment:
    """The lag of a recording along the reference.

    ratio is the recording's clock against the reference's (rec samples
    per ref sample, 1.0 unless the recording runs measurably fast or
    slow); the lags are those of the recording brought to ref's rate
    (`rec`: the recording resampled by 1 / ratio, or itself when ratio is
    1), so that they stand still between steps however the clocks differ.

    starts[i] [samples of ref] is where piece i begins (all pieces are
    `piece` samples long, the last one may be shorter); lags[i] [samples]
    puts ref sample n of piece i at rec sample n + lags[i]; corrs[i] is the
    piece's normalised waveform correlation at that lag; tracked[i] says
    whether the lag was found in the piece itself (a piece with sound that
    matched) or carried over from the piece before (quiet, concealed,
    holding a lag change, or unmatched). edges are the lag changes,
    (position in ref [samples], lag before, lag after), each placed at its
    sample; segments the same as (start, end, lag) runs covering the whole
    reference."""

    def __init__(self, ref_len, rec, dtype, ratio, piece, starts, lags, corrs, tracked, edges):
        self.ref_len = ref_len
        self.rec = rec
        self.dtype = dtype
        self.ratio = ratio
        self.piece = piece
        self.starts = starts
        self.lags = lags
        self.corrs = corrs
        self.tracked = tracked
        self.edges = edges
        bounds = [0] + [p for p, _, _ in edges] + [ref_len]
        first = edges[0][1] if edges else (int(lags[0]) if len(lags) else 0)
        seg_lags = [first] + [b for _, _, b in edges]
        self.segments = [(bounds[k], bounds[k + 1], seg_lags[k]) for k in range(len(seg_lags))
                         if bounds[k + 1] > bounds[k]]

    def lag_at(self, n):
        """The lag [samples] at ref sample n."""
        for start, end, lag in self.segments:
            if n < end:
                return lag
        return self.segments[-1][2] if self.segments else 0

    def rec_lags(self):
        """Per piece, the lag in the recording's own samples: where the
        piece's first sample sits in the recording as it was, less its
        position in ref."""
        return np.round((self.starts + self.lags) * self.ratio - self.starts).astype(int)

    def tracked_lags(self):
        """rec_lags() of the tracked pieces (all of them when none is)."""
        lags = self.rec_lags()
        return lags[self.tracked] if self.tracked.any() else lags

    def aligned(self):
        """The recording put back on the reference's time line: as long as
        ref, ref sample n lined up with sample n + lag_at(n) of the
        recording at ref's rate, segment by segment (zero where the
        recording does not reach); of the recording's dtype (rounded and
        clipped for integers)."""
        out = np.zeros(self.ref_len)
        for start, end, lag in self.segments:
            out[start:end] = _take(self.rec, start + lag, end - start)
        if np.issubdtype(self.dtype, np.integer):
            info = np.iinfo(self.dtype)
            out = np.clip(np.round(out), info.min, info.max)
        return out.astype(self.dtype)


def _refine_edge(ref, rec, lo, hi, a, b):
    """Where in ref[lo:hi] the lag changes from a to b: the split with the
    least squared difference between ref and the recording, scaled by one
    gain for both sides (least squares), taken at lag a before the split
    and at lag b after it; the middle of the near-best splits when several
    agree (a change in true silence can sit anywhere in it)."""
    r = ref[lo:hi]
    ya = _take(rec, lo + a, hi - lo)
    yb = _take(rec, lo + b, hi - lo)
    half = (hi - lo) // 2
    num = float(np.dot(r[:half], ya[:half]) + np.dot(r[half:], yb[half:]))
    den = float(np.dot(ya[:half], ya[:half]) + np.dot(yb[half:], yb[half:]))
    g = num / den if den > 0 else 1.0
    ea = np.concatenate([[0.0], np.cumsum((r - g * ya) ** 2)])
    eb = np.concatenate([[0.0], np.cumsum((r - g * yb) ** 2)])
    cost = ea + (eb[-1] - eb)  # cost[k]: split before ref[lo + k]
    k = int(np.argmin(cost))
    tol = 1e-4 * float(np.mean(r * r)) + 1e-9
    near = cost <= cost[k] + tol
    first = k
    while first > 0 and near[first - 1]:
        first -= 1
    last = k
    while last + 1 < len(cost) and near[last + 1]:
        last += 1
    return lo + (first + last) // 2


def _peak(ncc, k):
    """The position of the peak at ncc[k] to a fraction of a sample (a
    parabola through it and its neighbours)."""
    if 0 < k < len(ncc) - 1:
        den = ncc[k - 1] - 2 * ncc[k] + ncc[k + 1]
        if den < 0:
            return k + 0.5 * (ncc[k - 1] - ncc[k + 1]) / den
    return float(k)


class _Track:
    """One tracking pass (see align): per-piece lags, correlations and
    tracked flags."""

    def __init__(self, ref, rec, starts, lens, sound, lag_min, lag_max, R, drift, min_corr, recover, rate, P):
        n = len(starts)
        self.lags = np.zeros(n, dtype=int)
        self.corrs = np.zeros(n)
        self.tracked = np.zeros(n, dtype=bool)
        # The first lag: up to one second of the first sound, over the whole range.
        prev = lag_min
        first = np.flatnonzero(sound)
        if len(first):
            best_c = -2.0
            for i0 in first[:: max(1, rate // P)][:5]:
                s0 = int(starts[i0])
                lag, c = _best_lag(ref, rec, s0, min(rate, len(ref) - s0), lag_min, lag_max)
                if c > best_c:
                    prev, best_c = lag, c
                if c >= min_corr:
                    break
        misses = 0
        for i in range(n):
            s, m = int(starts[i]), int(lens[i])
            self.lags[i] = prev
            if not sound[i]:
                continue
            if misses >= recover:
                lag, c = _best_lag(ref, rec, s, m, min(lag_min, prev) - R, max(lag_max, prev) + R)
            else:
                ncc = _lag_ncc(ref, rec, s, m, prev - R, prev + R)
                # Near the lag before (drift, a short stretch) the best
                # match wins; farther away only when clearly better: voiced
                # speech also matches itself one pitch period off.
                k_w = int(np.argmax(ncc))
                k_n = R - drift + int(np.argmax(ncc[R - drift : R + drift + 1]))
                k = k_w if ncc[k_w] > ncc[k_n] + 0.05 else k_n
                if ncc[R] >= ncc[k] - 0.01:  # no jitter by a sample or two
                    k = R
                lag, c = prev - R + k, float(ncc[k])
            self.corrs[i] = c
            if c >= min_corr:
                self.lags[i], self.tracked[i] = lag, True
                prev, misses = lag, 0
            else:
                misses += 1


def _clock_ratio(ref, rec, track, starts, lens, drift):
    """The recording's clock against ref's, from how the lag moves inside
    the pieces: the median over tracked pieces of the lag of the second
    half less that of the first (to a fraction of a sample), per half
    piece. A stretch or a cut moves one piece's halves apart and leaves
    the median alone; a clock that runs fast or slow moves them all."""
    moves = []
    for i in np.flatnonzero(track.tracked):
        s, m = int(starts[i]), int(lens[i])
        h = m // 2
        lag = int(track.lags[i])
        pos = []
        for a in (s, s + h):
            ncc = _lag_ncc(ref, rec, a, h, lag - drift, lag + drift)
            k = int(np.argmax(ncc))
            pos.append(_peak(ncc, k) if ncc[k] > 0.5 else None)
        if None not in pos:
            moves.append((pos[1] - pos[0]) / h)
    return 1.0 + float(np.median(moves)) if len(moves) >= 5 else 1.0


def _fine_ratio(ref, rec, track, starts, lens):
    """What is left of a clock difference once _clock_ratio's has been
    taken out, from the lags of the tracked pieces to a fraction of a
    sample: the median of the slopes between every two pieces of a run
    without a step (each piece's lag within 3 samples of the one before),
    per piece."""
    pos = np.full(len(starts), np.nan)
    for i in np.flatnonzero(track.tracked):
        lag = int(track.lags[i])
        ncc = _lag_ncc(ref, rec, int(starts[i]), int(lens[i]), lag - 2, lag + 2)
        k = int(np.argmax(ncc))
        pos[i] = lag - 2 + _peak(ncc, k)
    slopes = []
    run = []
    for i in range(len(pos) + 1):
        if i < len(pos) and np.isfinite(pos[i]) and (not run or abs(pos[i] - pos[run[-1]]) < 3):
            run.append(i)
            continue
        if len(run) >= 2:
            r = np.array(run)
            jj, ii = np.triu_indices(len(r), 1)[1], np.triu_indices(len(r), 1)[0]
            slopes.append((pos[r[jj]] - pos[r[ii]]) / (r[jj] - r[ii]))
        run = [i] if i < len(pos) and np.isfinite(pos[i]) else []
    slopes = np.concatenate(slopes) if slopes else np.zeros(0)
    return 1.0 + float(np.median(slopes)) / int(lens[0]) if len(slopes) >= 5 else 1.0


def align(ref, rec, lag_min, lag_max, piece=0.2, search=0.12, min_corr=0.6, quiet_db=30.0,
          recover=5, rate=RATE):
    """Tracks the lag of rec against ref along the utterance.

    lag_min..lag_max [samples] bound where ref's first sound sits in rec
    (rec position minus ref position). The reference is cut into pieces of
    `piece` seconds; each piece that carries sound (RMS within `quiet_db`
    of the utterance's loud piece level) is found in rec by normalised
    waveform correlation within `search` seconds of the previous piece's
    lag, so that a pitch period removed or inserted (2.5-15 ms) and a
    20 ms frame or a 100 ms block gone or repeated are followed; a move of
    more than 3 ms must match clearly better than the lag before. A piece
    whose best correlation stays under `min_corr` (a concealed piece, a
    hole, another sound), that holds a lag change (it matches clearly worse
    than both neighbours) or that stands alone between two pieces at
    another lag with a correlation under 0.8 keeps the lag before it and is
    marked untracked; after `recover` such pieces of sound in a row the
    next one is searched over the whole range again. The first lag comes
    from up to a second of the first sound, searched over lag_min..lag_max.

    Slow drift: when the lag moves inside the pieces or creeps from piece
    to piece (the recording's clock fast or slow against ref's), the
    recording is resampled to ref's rate (the ratio to 1/80000 at 8 kHz)
    and tracked again (see Alignment.ratio, _clock_ratio, _fine_ratio);
    followed to 1 % at least. Where two pieces' lags differ, the change is
    placed at its sample (see _refine_edge).

    Returns an Alignment: per-piece lags, correlations and tracked flags,
    the lag changes, and aligned() for "rec aligned to ref"."""
    ref = _f(ref)
    recf = _f(rec)
    P = max(1, int(round(piece * rate)))
    R = max(1, int(round(search * rate)))
    drift = min(R, max(1, int(round(0.003 * rate))))  # [samples] followed freely from piece to piece
    starts = np.arange(0, len(ref), P)
    n = len(starts)
    lens = np.minimum(P, len(ref) - starts)
    prms = np.array([math.sqrt(float(np.mean(ref[s : s + m] ** 2))) for s, m in zip(starts, lens)])
    loud = float(np.percentile(prms[prms > 0], 95)) if (prms > 0).any() else 0.0
    sound = (prms > 0) & (prms >= loud * 10.0 ** (-quiet_db / 20.0)) & (lens >= P // 2)
    args = (starts, lens, sound)
    opts = (R, drift, min_corr, recover, rate, P)
    tr = _Track(ref, recf, *args, lag_min, lag_max, *opts)
    # A clock far off is seen only in part at first (the lags it gives are
    # rough): measure again on the corrected recording, a few times, the
    # last times finely.
    ratio = 1.0
    raw = recf
    for _ in range(6):
        step = _clock_ratio(ref, recf, tr, starts, lens, drift)
        if abs(step - 1) < 5e-4:  # under a sample a piece: measured finely
            step = _fine_ratio(ref, recf, tr, starts, lens)
        fine = 10 * rate  # ratios to 1/80000 at 8 kHz
        rate_in = int(round(fine * ratio * step))
        if rate_in == int(round(fine * ratio)):
            break
        ratio = rate_in / fine
        recf = resample_fft(raw, rate_in, fine)
        # The same bounds on the recording at ref's rate, for ref's first and last samples.
        ends = [lag / ratio + e * (1 / ratio - 1) for lag in (lag_min, lag_max) for e in (0, len(ref))]
        tr = _Track(ref, recf, *args, int(math.floor(min(ends))), int(math.ceil(max(ends))), *opts)
    lags, corrs, tracked = tr.lags, tr.corrs, tr.tracked
    # A piece that holds a lag change matches at neither lag as well as
    # its neighbours do at theirs: its own lag says little, the change is
    # placed between the neighbours' lags below.
    weak = np.zeros(n, dtype=bool)
    for i in range(1, n - 1):
        if (tracked[i - 1] and tracked[i] and tracked[i + 1] and not lags[i - 1] == lags[i] == lags[i + 1]
                and corrs[i] < 0.9 * min(corrs[i - 1], corrs[i + 1])):
            weak[i] = True
    tracked &= ~weak
    # A lone piece at another lag than both its neighbours, matched only
    # loosely, is a concealment that happened to resemble speech elsewhere.
    for i in range(1, n - 1):
        if (tracked[i] and tracked[i - 1] and tracked[i + 1] and lags[i - 1] == lags[i + 1] != lags[i]
                and corrs[i] < 0.8):
            lags[i], tracked[i] = lags[i - 1], False
    # Untracked pieces take the lag before them; before the first tracked
    # piece, the first tracked lag.
    idx = np.flatnonzero(tracked)
    if len(idx):
        lags[: idx[0]] = lags[idx[0]]
        for i in range(idx[0] + 1, n):
            if not tracked[i]:
                lags[i] = lags[i - 1]
    edges = []
    last_tracked = 0
    for i in range(1, n):
        if lags[i] != lags[i - 1]:
            lo = int(starts[last_tracked])
            if edges:
                lo = max(lo, edges[-1][0] + 1)
            hi = int(starts[i] + lens[i])
            edges.append((_refine_edge(ref, recf, lo, hi, int(lags[i - 1]), int(lags[i])),
                          int(lags[i - 1]), int(lags[i])))
        if tracked[i]:
            last_tracked = i
    rec = np.asarray(rec)
    return Alignment(len(ref), recf, rec.dtype, ratio, P, starts, lags, corrs, tracked, edges)


# --------------------------------------------------------------------- STOI

STOI_RATE = 10000  # [Hz]
STOI_FRAME = 256  # [samples at 10 kHz] Hann frame, 50 % overlap
STOI_FFT = 512
STOI_BANDS = 15  # one-third octave bands
STOI_LOWEST = 150.0  # [Hz] centre of the lowest band
STOI_SEGMENT = 30  # [frames] 384 ms
STOI_BETA = -15.0  # [dB] lower signal-to-distortion bound of the clipping
STOI_RANGE = 40.0  # [dB] frames this far below ref's loudest are silent


def _fft_length(n, multiple):
    """The smallest multiple * m >= n with m even and made of the primes
    2, 3 and 5: a length the FFT is quick at, whatever `multiple` holds."""
    need = max(2, -(-n // multiple))
    best = None
    f5 = 1
    while f5 <= 2 * need:
        f35 = f5
        while f35 <= 2 * need:
            m = 2 * f35
            while m < need:
                m *= 2
            best = m if best is None else min(best, m)
            f35 *= 3
        f5 *= 5
    return multiple * best


def resample_fft(x, rate_in, rate_out):
    """Band-limited rate conversion through the FFT: the spectrum of x
    (zero-padded by 64 samples, so that the ends do not wrap into each
    other) is cut or extended with zeros to the new length. Returns
    round(len(x) * rate_out / rate_in) samples (float)."""
    x = _f(x)
    if rate_in == rate_out:
        return x.copy()
    g = math.gcd(int(rate_in), int(rate_out))
    q, p = int(rate_in) // g, int(rate_out) // g
    n_out = int(round(len(x) * p / q))
    L = _fft_length(len(x) + 64, q)
    Lo = L // q * p
    X = np.fft.rfft(x, L)
    Y = np.zeros(Lo // 2 + 1, dtype=complex)
    k = min(len(X), len(Y))
    Y[:k] = X[:k]
    if Lo > L:
        Y[L // 2] *= 0.5  # the old Nyquist bin is now a pair of ordinary ones
    else:
        Y[-1] = Y[-1].real
    return np.fft.irfft(Y, Lo)[:n_out] * (Lo / L)


def _hann(n):
    """The Hann window of n points without its two zero end points."""
    return np.hanning(n + 2)[1:-1]


def _frames(x, n, hop):
    """Frames of n samples every hop, starting at 0, as long as a frame
    ends before the last sample (as the measure's framing does)."""
    count = max(0, (len(x) - n - 1) // hop + 1) if len(x) > n else 0
    if count == 0:
        return np.zeros((0, n))
    return np.lib.stride_tricks.sliding_window_view(x, n)[: count * hop : hop]


def _remove_silent_frames(x, y, dyn_range, n, hop):
    """Drops the frames of both signals where x is more than dyn_range dB
    below its loudest frame, and puts the rest back together by
    overlap-add of the windowed frames."""
    w = _hann(n)
    fx = _frames(x, n, hop) * w
    fy = _frames(y, n, hop) * w
    energy = 20 * np.log10(np.linalg.norm(fx, axis=1) / math.sqrt(n) + EPS)
    keep = energy > energy.max() - dyn_range if len(energy) else np.zeros(0, dtype=bool)
    fx, fy = fx[keep], fy[keep]
    count = len(fx)
    if count == 0:
        return np.zeros(0), np.zeros(0)
    half = n // 2  # hop is n / 2: each output hop gets two halves
    ox = np.zeros((count + 1, half))
    oy = np.zeros((count + 1, half))
    ox[:-1] += fx[:, :half]
    ox[1:] += fx[:, half:]
    oy[:-1] += fy[:, :half]
    oy[1:] += fy[:, half:]
    return ox.ravel(), oy.ravel()


def _third_octave_matrix(rate, nfft, bands, lowest):
    """0/1 matrix (bands x nfft/2+1) of the FFT bins of each one-third
    octave band: from the bin nearest the lower edge (centre * 2^-1/6) up
    to, not including, the bin nearest the upper edge (centre * 2^1/6)."""
    f = np.linspace(0, rate, nfft + 1)[: nfft // 2 + 1]
    k = np.arange(bands)
    cf = lowest * 2.0 ** (k / 3.0)
    lo = np.sqrt(cf * lowest * 2.0 ** ((k - 1) / 3.0))
    hi = np.sqrt(cf * lowest * 2.0 ** ((k + 1) / 3.0))
    A = np.zeros((bands, len(f)))
    for j in range(bands):
        a = int(np.argmin((f - lo[j]) ** 2))
        b = int(np.argmin((f - hi[j]) ** 2))
        A[j, a:b] = 1
    return A


def _band_envelopes(x, A):
    """One-third octave band magnitudes (bands x frames) of x: Hann frames
    of STOI_FRAME samples every half frame, zero-padded to STOI_FFT."""
    fr = _frames(x, STOI_FRAME, STOI_FRAME // 2) * _hann(STOI_FRAME)
    power = np.abs(np.fft.rfft(fr, STOI_FFT, axis=1)) ** 2  # frames x bins
    return np.sqrt(A @ power.T)


def stoi(ref, rec_aligned, rate=RATE):
    """Short-time objective intelligibility of rec_aligned against ref,
    after Taal, Hendriks, Heusdens and Jensen (2011): at most 1 (ref
    itself), falling as noise and distortion take intelligibility away (on
    espeak-ng speech, white noise at 0 dB SNR scores about 0.7, at -5 dB
    about 0.6; another utterance about 0.2).

    Both signals are resampled to 10 kHz; frames where ref is more than
    40 dB below its loudest frame (256-sample Hann frames, 50 % overlap) are
    dropped from both. The rest is cut into the same frames, zero-padded
    to a 512-point FFT and summed into 15 one-third octave bands from
    150 Hz. For every run of 30 frames (384 ms) and band, the recording's
    band envelope is scaled to the reference's energy and clipped at
    (1 + 10^(15/20)) times the reference (a signal-to-distortion floor of
    -15 dB), and correlated with the reference's envelope; the score is the
    mean of these correlations. A band envelope of the recording that is
    silent for a whole segment scores 0 there.

    ref and rec_aligned must be equally long (see Alignment.aligned);
    raises ValueError when fewer than 30 frames of ref carry sound."""
    x, y = _f(ref), _f(rec_aligned)
    if len(x) != len(y):
        raise ValueError("stoi: ref has %d samples, rec_aligned %d" % (len(x), len(y)))
    x = resample_fft(x, rate, STOI_RATE)
    y = resample_fft(y, rate, STOI_RATE)
    x, y = _remove_silent_frames(x, y, STOI_RANGE, STOI_FRAME, STOI_FRAME // 2)
    A = _third_octave_matrix(STOI_RATE, STOI_FFT, STOI_BANDS, STOI_LOWEST)
    X = _band_envelopes(x, A)
    Y = _band_envelopes(y, A)
    N = STOI_SEGMENT
    if X.shape[1] < N:
        raise ValueError("stoi: only %d frames with sound, %d needed" % (X.shape[1], N))
    clip = 1.0 + 10.0 ** (-STOI_BETA / 20.0)
    total, count = 0.0, 0
    for j in range(X.shape[0]):
        xs = np.lib.stride_tricks.sliding_window_view(X[j], N)  # segments x N
        ys = np.lib.stride_tricks.sliding_window_view(Y[j], N)
        alpha = np.linalg.norm(xs, axis=1) / (np.linalg.norm(ys, axis=1) + EPS)
        yp = np.minimum(ys * alpha[:, None], xs * clip)
        xc = xs - xs.mean(axis=1, keepdims=True)
        yc = yp - yp.mean(axis=1, keepdims=True)
        d = np.sum(xc * yc, axis=1) / (np.linalg.norm(xc, axis=1) * np.linalg.norm(yc, axis=1) + EPS)
        total += float(d.sum())
        count += len(d)
    return total / count


# ---------------------------------------------------------------- holes


class Holes:
    """What silent_holes found: count of hole windows among speech_windows
    (fraction = count / speech_windows), the longest run of consecutive
    hole windows [ms], positions (ref sample where each hole window
    starts) and runs ((start [samples], length [ms]) of each run)."""

    def __init__(self, count, speech_windows, longest_ms, positions, runs):
        self.count = count
        self.speech_windows = speech_windows
        self.fraction = count / speech_windows if speech_windows else 0.0
        self.longest_ms = longest_ms
        self.positions = positions
        self.runs = runs

    def summary(self):
        return "%d of %d speech windows silent (%.1f %%), longest %.0f ms" % (
            self.count, self.speech_windows, 100 * self.fraction, self.longest_ms)


def silent_holes(ref, rec_aligned, hole_db=30.0, speech_db=40.0, floor_dbfs=-55.0, window=WINDOW,
                 rate=RATE):
    """Windows of `window` samples (20 ms) where the original speaks and
    the recording has gone silent.

    The original speaks in a window whose RMS is within `speech_db` (40 dB)
    of the utterance's loud level (the 95th percentile of its windows
    above the floor) and above `floor_dbfs` (-55 dBFS); of those, a hole is
    a window where rec_aligned's RMS is more than `hole_db` (30 dB) below
    ref's in the same window, whatever is left there (comfort noise at
    -60 dBFS under speech at -20 dBFS is a hole; speech turned down by
    20 dB is not). A run is a sequence of hole windows one after the
    other; a window where the original does not speak ends it. rec_aligned
    shorter than ref counts as silence where it is missing.

    Returns Holes."""
    x = _f(ref)
    y = np.zeros(len(x))
    y[: min(len(x), len(rec_aligned))] = _f(rec_aligned)[: len(x)]
    rx = window_rms(x, window)
    ry = window_rms(y, window)
    speech = speaking(rx, speech_db, floor_dbfs)
    hole = speech & (ry < rx * 10.0 ** (-hole_db / 20.0))
    idx = np.flatnonzero(hole)
    runs = []
    if len(idx):
        breaks = np.flatnonzero(np.diff(idx) > 1)
        firsts = np.concatenate([[idx[0]], idx[breaks + 1]])
        lasts = np.concatenate([idx[breaks], [idx[-1]]])
        runs = [(int(a) * window, (int(b) - int(a) + 1) * window * 1000.0 / rate) for a, b in zip(firsts, lasts)]
    longest = max((ms for _, ms in runs), default=0.0)
    return Holes(len(idx), int(speech.sum()), longest, idx * window, runs)


# ----------------------------------------------------------------- cuts


class Cuts:
    """The lag steps speech_cuts found: steps ((position in ref [samples],
    step [ms], in speech)); a positive step means the recording gained
    content there (repeated or inserted), a negative one that it lost some.
    largest_ms is the largest |step| inside speech (0 without any), cuts
    the number inside speech of at least cut_ms, stretches the others
    inside speech (a time stretch moves the lag by one pitch period,
    2.5-15 ms)."""

    def __init__(self, steps, cut_ms):
        self.steps = steps
        self.cut_ms = cut_ms
        inside = [abs(ms) for _, ms, sp in steps if sp]
        self.in_speech = len(inside)
        self.largest_ms = max(inside, default=0.0)
        self.cuts = sum(1 for ms in inside if ms >= cut_ms)
        self.stretches = self.in_speech - self.cuts

    def summary(self):
        return "lag steps in speech: %d (largest %.1f ms; %d cuts of %.0f ms or more, %d stretches), %d in pauses" % (
            self.in_speech, self.largest_ms, self.cuts, self.cut_ms, self.stretches, len(self.steps) - self.in_speech)


def speech_cuts(al, ref, min_step_ms=1.5, cut_ms=18.0, speech_db=40.0, floor_dbfs=-55.0, rate=RATE):
    """The steps of the tracked lag (an Alignment's edges) of more than
    `min_step_ms`, each with its size [ms] and whether it lies inside
    speech: the 20 ms of ref just before and just after it both speak (as
    silent_holes defines it). A step of a pitch period (2.5-15 ms) is a
    time stretch; a step of a 20 ms frame or more inside speech means
    content was cut (negative) or repeated (positive). `cut_ms` (18 ms)
    parts the two: after a clock correction (Alignment.ratio) a frame's
    step can measure a sample short. Drift the clock correction leaves
    moves the lag by well under min_step_ms from one piece to the next and
    is not a step; two steps closer together than a piece may show as one
    (their sum) or none.

    Returns Cuts."""
    x = _f(ref)
    rx = window_rms(x, WINDOW)
    loud = speech_level(rx, floor_dbfs)
    need = max(loud * 10.0 ** (-speech_db / 20.0), _level(floor_dbfs)) if loud > 0 else math.inf

    def speaks(a, b):
        a, b = max(0, a), min(len(x), b)
        return b - a >= WINDOW // 2 and math.sqrt(float(np.mean(x[a:b] ** 2))) >= need

    steps = []
    for pos, before, after in al.edges:
        ms = (after - before) * 1000.0 / rate
        if abs(ms) <= min_step_ms:
            continue
        steps.append((pos, ms, speaks(pos - WINDOW, pos) and speaks(pos, pos + WINDOW)))
    return Cuts(steps, cut_ms)


# ------------------------------------------------------------------ judge


class Verdict:
    """What judge found: the alignment, the lag [samples] (median and
    range over tracked pieces), the envelope correlation of the aligned
    recording, STOI (nan when ref is too short), Holes and Cuts."""

    def __init__(self, al, envelope_corr, stoi_score, holes, cuts, rate=RATE):
        self.alignment = al
        lags = al.tracked_lags()
        self.lag = int(np.median(lags)) if len(lags) else 0
        self.lag_range = int(lags.max() - lags.min()) if len(lags) else 0
        self.envelope_corr = envelope_corr
        self.stoi = stoi_score
        self.holes = holes
        self.cuts = cuts
        self.rate = rate

    def summary(self):
        al = self.alignment
        return ("lag %.3f s (range %.1f ms, %d of %d pieces tracked), envelope correlation %.3f, STOI %.3f, "
                "holes %.1f %% of speech (longest %.0f ms), %s" % (
                    self.lag / self.rate, self.lag_range * 1000.0 / self.rate, int(al.tracked.sum()),
                    len(al.lags), self.envelope_corr, self.stoi, 100 * self.holes.fraction,
                    self.holes.longest_ms, self.cuts.summary()))


def judge(ref, rec, lag_min, lag_max, rate=RATE):
    """align, then STOI, silent_holes and speech_cuts of the aligned
    recording, and the envelope correlation of signals.compare_speech (20 ms
    RMS, Pearson) between ref and the aligned recording. Returns Verdict."""
    al = align(ref, rec, lag_min, lag_max, rate=rate)
    y = al.aligned()
    env = S.pearson(S.envelope(ref), S.envelope(y))
    try:
        score = stoi(ref, y, rate)
    except ValueError:
        score = float("nan")
    return Verdict(al, env, score, silent_holes(ref, y, rate=rate), speech_cuts(al, ref, rate=rate), rate)
