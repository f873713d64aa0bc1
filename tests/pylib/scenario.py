"""scenario.py -- the steps and measures that scenarios of real calls share:
a Row holds one scenario's processes (each with a virtual screen and sound
through pipes), its loopback captures and its notes, starts them on ports of
its own, and checks what each process heard against what another said;
run_rows runs a table of scenarios (the real-call tests), run_scenario one
scenario body for the scripts of a single scenario (faults, flood). A check
that misses raises ScenarioFailure, saying what.

numpy is needed: import system_python first.
"""
import math
import os
import re
import shutil
import time
import traceback

import numpy as np

import signals as S
import wire
from callisk import Callisk, ScenarioFailure, settings_line

RATE = S.PLAY_RATE
SILENT_LOCATOR = "127.0.0.1:59999"  # nothing listens there
# [Hz] one tone per member. Low tones: the capture path fills each 100 ms
# block up with a repeated sample or two, a phase step that grows with the
# frequency. No sum, difference or 2f1 - f2 of two tones (the mix formula is
# not linear) lies within 110 Hz of the third.
TONES = {"a": 440, "b": 550, "c": 770}
SLOT = 0.2  # [s] on/off slot of a gated tone
PIECE_SLOTS = 10  # slots of a gated tone followed as one piece (2 s)


def fail(msg):
    raise ScenarioFailure(msg)


class Row:
    """One scenario: its processes, helpers for the common steps, and the
    figures it measured."""

    def __init__(self, number, build, root, speech, strict_audio=True, pulse=None):
        self.number = number
        self.strict_audio = strict_audio
        # Sound through the disk driver's pipes, or with pulse (a server
        # from soundserver.sound_server, PulseAudio or PipeWire's PulseAudio
        # service) through SDL's PulseAudio driver.
        self.pulse = pulse
        # What speech_heard asks for: envelope correlation, and when set, the
        # longest delay [s] and the largest step [samples] of the lag from
        # one second to the next (a dropped 20 ms frame steps it by 160).
        self.env_min = 0.9
        self.max_delay = None
        self.max_lag_step = None
        # [s] what the test's own sound path adds to a measured delay
        # (pacat and parec through a server); taken off before max_delay.
        self.delay_offset = 0.0
        # [dBFS] when set, every microphone of the row carries a steady
        # noise floor this loud (a loop of its own for each process).
        self.mic_floor_dbfs = None
        self.figures = []  # (what, envelope correlation, delay [s], largest lag step [samples])
        self.build = build
        self.dir = os.path.join(root, "row%d" % number)
        os.makedirs(self.dir, exist_ok=True)
        self.speech = speech
        self.procs = []
        self.captures = []
        self.notes = []
        self.base = 52000 + 20 * number  # ports of this row: base+1 ...

    def port(self, i):
        return self.base + i

    def start(self, label, port, audio=True, video=True, run=0, netns=None, **cfg):
        """One process of the row (netns: a network namespace to run it in)."""
        cfg.setdefault("name", label)
        cfg.setdefault("locator", SILENT_LOCATOR)
        workdir = os.path.join(self.dir, label if run == 0 else "%s-run%d" % (label, run))
        if "config_text" in cfg:
            text = cfg.pop("config_text")
        else:
            text = settings_line(port, **cfg)
        sound = ("pulse" if self.pulse else "stream") if audio else "dummy"
        floor = None
        if audio and self.mic_floor_dbfs is not None:
            floor = S.noise_floor(self.mic_floor_dbfs, seed=len(self.procs) + 1)
        p = Callisk(text, label=label.upper(), workdir=workdir, video=video, sound=sound, build=self.build,
                    pulse=self.pulse, netns=netns, mic_floor=floor)
        self.procs.append(p)
        return p

    def start_all(self, *specs):
        """Starts several processes at once, then waits until each is ready."""
        procs = [self.start(*spec[:2], **spec[2]) for spec in specs]
        for p, spec in zip(procs, specs):
            got = p.started().port
            if got != spec[1]:
                fail("%s listens on port %d, configured %d" % (p.label, got, spec[1]))
        return procs

    def capture(self, ports):
        c = wire.LoopbackCapture(ports)
        self.captures.append(c)
        return c

    def audio_fail(self, msg):
        """A shortfall in what was heard. Under a sanitizer build, whose
        threads run many times slower, it is printed, not failed: that run
        is there for the sanitizer's reports; the release run judges sound."""
        if self.strict_audio:
            fail(msg)
        self.note("not judged under the sanitizer: " + msg)

    def note(self, text):
        self.notes.append(text)
        print("    row %d: %s" % (self.number, text), flush=True)

    def close(self):
        for c in self.captures:
            c.stop()
        for p in self.procs:
            p.close()

    # ------------------------------------------------------------ common steps

    def ring_and_accept(self, caller, callee, callee_text, called=None, seen=None):
        """caller has pressed Call: the callee rings and accepts; both log
        Connected. called: the address the caller called, seen: where the
        callee sees the caller ("a.b.c.d:port"; both 127.0.0.1 and the
        other's port unless given, as without a relay between them).
        Returns the time both were connected."""
        called = called or "127.0.0.1:%d" % callee.port
        seen = seen or "127.0.0.1:%d" % caller.port
        caller.expect(r"^Calling %s$" % re.escape(called), 8, what='"Calling %s"' % called)
        callee.expect(r"^Incoming call: (%s|%s)$" % (re.escape(callee_text), re.escape(seen)), 10,
                      what='"Incoming call: ..."')
        caller.expect(r"^Peer is ringing\.\.\.$", 6, what='"Peer is ringing..."')
        mark = callee.mark()
        callee.accept()
        callee.expect(r"^Calling %s$" % re.escape(seen), 8, start=mark, what='"Calling %s" after Accept' % seen)
        _, t1, _ = caller.expect(r"^Connected: %s$" % re.escape(called), 15, what='"Connected: %s"' % called)
        _, t2, _ = callee.expect(r"^Connected: %s$" % re.escape(seen), 15, what='"Connected: %s"' % seen)
        return max(t1, t2)

    def speech_heard(self, what, speaker, listener, offset, ref):
        """Checks that listener's recording holds the utterance that speaker's
        capture took in from sample `offset`; returns the delay [s]."""
        t_said = speaker.feeder.time_of_sample(offset)
        if t_said is None:
            fail("%s: %s's capture never reached the utterance" % (what, speaker.label))
        rec = listener.recorder.samples()
        p0 = listener.recorder.position_at(t_said)
        if len(rec) < p0 + len(ref):
            fail("%s: %s's recording ends %.1f s too early" % (what, listener.label, (p0 + len(ref) - len(rec)) / RATE))
        m = S.compare_speech(rec, ref, p0 - int(0.3 * RATE), p0 + int(2.0 * RATE))
        delay = listener.recorder.time_at(m.lag) - t_said
        lags = m.second_lags
        step = max([abs(b - a) for a, b in zip(lags, lags[1:])] or [0])
        measured, delay = delay, delay - self.delay_offset
        self.figures.append((what, m.envelope_corr, delay, step))
        self.note("%s: %s; delay through Callisk %.3f s%s; largest lag step %d samples"
                  % (what, m.summary(), delay, " (%.3f s measured, less %.3f s of the test's own sound path)"
                     % (measured, self.delay_offset) if self.delay_offset else "", step))
        if not m.passes(env_min=self.env_min):
            self.audio_fail("%s: %s's recording does not hold %s's speech (wanted envelope correlation >= %.2f and "
                            "piece median >= 0.7): %s" % (what, listener.label, speaker.label, self.env_min,
                                                          m.summary()))
        if self.max_delay is not None and delay > self.max_delay:
            self.audio_fail("%s: %.3f s from %s's mouth to %s's ear, over %.3f s" % (what, delay, speaker.label,
                                                                                 listener.label, self.max_delay))
        if self.max_lag_step is not None and step > self.max_lag_step:
            self.audio_fail("%s: the lag steps by %d samples between two seconds of speech (a frame dropped or "
                            "inserted; at most %d)" % (what, step, self.max_lag_step))
        return delay

    def silent_while(self, what, listener, t0, t1, limit=40.0):
        """Checks that listener played nothing between t0 and t1."""
        rec = listener.recorder.samples()
        a, b = listener.recorder.position_at(t0), listener.recorder.position_at(t1)
        seg = rec[a:b]
        if b - a < 0.5 * (t1 - t0) * RATE:
            fail("%s: %s's recording is too short to judge" % (what, listener.label))
        level = S.rms(seg)
        peak = int(np.abs(seg.astype(int)).max()) if len(seg) else 0
        self.note("%s: %s's recording RMS %.1f, peak %d over %.1f s" % (what, listener.label, level, peak, t1 - t0))
        if level > limit:
            fail("%s: %s's recording is not silent (RMS %.1f > %.0f)" % (what, listener.label, level, limit))

    def burst_after(self, what, listener, t, length, within=1.5):
        """Checks that listener played one sound of about `length` seconds
        starting within `within` seconds after t."""
        rec = listener.recorder.samples()
        a = listener.recorder.position_at(t - 0.2)
        seg = rec[a : a + int((within + length + 1.0) * RATE)]
        env = S.envelope(seg)
        loud = np.nonzero(env > 200)[0]
        if len(loud) == 0:
            fail("%s: %s played nothing in the %.1f s after the log line (recording sample %d of %d)"
                 % (what, listener.label, within + length + 0.8, a, len(rec)))
        first, last = loud[0] * 0.02 - 0.2, (loud[-1] + 1) * 0.02 - 0.2
        span = last - first
        self.note("%s: %s played a sound from %.2f s to %.2f s after the log line (%.2f s long)"
                  % (what, listener.label, first, last, span))
        if first > within or abs(span - length) > 0.15:
            fail("%s: wanted a sound of %.2f s within %.1f s, found %.2f s starting at %.2f s"
                 % (what, length, within, span, first))

    def tone_measure(self, what, listener, speaker, offset, gate, freq, w0, w1):
        """Follows the gated tone speaker's capture took in from `offset` in
        listener's recording, for the part of the pattern said between the
        wall-clock times w0 and w1 - 1.2 s (so that it has been played by
        w1); returns (PieceMatch, delay [s]), the delay being the median of
        the pieces' delays, which are kept in PieceMatch.delays."""
        if speaker.feeder.time_of_sample(offset) is None:
            fail("%s: %s's capture never reached its tone" % (what, speaker.label))
        # Slots by the samples actually captured, not by nominal time: the
        # capture clock runs a few per cent off the wall clock, which over a
        # long pattern is seconds, and within a window tens of milliseconds.
        per_slot = SLOT * S.CAPTURE_RATE
        k0 = max(0, int(math.ceil((speaker.feeder.sample_at(w0) - offset) / per_slot)))
        k1 = min(len(gate), int(math.floor((speaker.feeder.sample_at(w1 - 1.2) - offset) / per_slot)))
        if k1 - k0 < 15:
            fail("%s: window too short for a tone check" % what)
        sub = gate[k0:k1]
        t_sub = speaker.feeder.time_of_sample(offset + int(round(k0 * per_slot)))
        rec = listener.recorder.samples()
        p = listener.recorder.position_at(t_sub)
        m = S.follow_gated_tone(rec, freq, sub, SLOT, p - int(0.2 * RATE), p + int(1.2 * RATE),
                                piece_slots=PIECE_SLOTS)
        # Each piece: when its first slot was captured, when it was played.
        m.delays = []
        for i, piece in enumerate(m.pieces):
            said = speaker.feeder.time_of_sample(offset + int(round((k0 + i * PIECE_SLOTS) * per_slot)))
            played = listener.recorder.time_at(piece.lag + int(round(i * PIECE_SLOTS * SLOT * RATE)))
            m.delays.append(played - said)
        delay = float(np.median(m.delays)) if m.delays else float("nan")
        return m, delay

    def tone_heard(self, what, listener, speaker, offset, gate, freq, w0, w1):
        """Checks that the gated tone speaker's capture took in from `offset`
        is heard by listener in the wall-clock window w0..w1 (the part of the
        pattern said in it); returns the delay [s]."""
        m, delay = self.tone_measure(what, listener, speaker, offset, gate, freq, w0, w1)
        self.note("%s: %d Hz of %s in %s's recording: %s, delay %.3f s" % (what, freq, speaker.label, listener.label,
                                                                          m.summary(), delay))
        # A tone that is not there correlates 0.3 at most; one heard through
        # a bridge whose delay steps by whole blocks, 0.7 and up.
        if m.corr < 0.6:
            self.audio_fail("%s: %s does not hear %s's %d Hz tone (pattern correlation %.2f < 0.6)"
                 % (what, listener.label, speaker.label, freq, m.corr))
        return delay, m.level

    def tone_absent(self, what, listener, freq, w0, w1, against):
        """Checks that freq never rises above 20 % of `against` (the level of
        the tones that are heard) in listener's recording between w0 and w1.
        Levels are taken over one slot (200 ms): a click where the play-out
        skips a block spreads over every frequency for a few milliseconds,
        while a tone that is really heard lasts whole slots. A member's own
        voice sent back to it arrives at full level; what two tones make of
        each other through two GSM passes and the mix stays under 10 %."""
        rec = listener.recorder.samples()
        a, b = listener.recorder.position_at(w0), listener.recorder.position_at(w1)
        peak = S.tone_peak(rec[a:b], freq, frame=int(SLOT * RATE))
        self.note("%s: %d Hz in %s's recording peaks at %.0f (heard tones at %.0f)" % (what, freq, listener.label,
                                                                                   peak, against))
        if peak > 0.2 * against:
            self.audio_fail("%s: %s hears %d Hz (peak %.0f, over 20 %% of %.0f)" % (what, listener.label, freq, peak, against))


def run_scenario(name, build, root, keep, body, detail=""):
    """Runs body(row) on one Row in root, for scripts of a single scenario
    (faults, flood); prints "<name>: PASS|FAIL (<seconds> s<detail>)" and
    returns the exit status, 0 when it passed."""
    row = Row(1, build, root, None)
    started = time.time()
    ok = False
    try:
        body(row)
        ok = True
    except ScenarioFailure as e:
        print("FAIL: %s" % e, flush=True)
    except Exception:
        print("ERROR\n%s" % traceback.format_exc(), flush=True)
    finally:
        row.close()
    if not keep:
        shutil.rmtree(root, ignore_errors=True)
    print("%s: %s (%.0f s%s)" % (name, "PASS" if ok else "FAIL", time.time() - started, detail), flush=True)
    return 0 if ok else 1


def speech_files(root, voice=None):
    """(capture, reference) of each of signals.UTTERANCES, made in
    root/speech (in espeak-ng's voice `voice`, or its default)."""
    d = os.path.join(root, "speech")
    os.makedirs(d, exist_ok=True)
    tag = "" if voice is None else "_" + voice.replace("+", "_")
    return [S.make_speech(t, d, "u%d%s" % (i, tag), voice) for i, t in enumerate(S.UTTERANCES)]


def run_rows(rows, wanted, make_row, heading="row %d: %s", before_close=None, started=None):
    """Runs fn(make_row(number, *extra)) for each (number, title, fn, *extra)
    of rows whose number is wanted (every row when wanted is empty); prints
    "row N: PASS|FAIL|ERROR (<seconds> s)" as each ends, calls
    before_close(row) and closes the row, and at the end prints which rows
    passed and failed. Returns the exit status: 0 when at least one row ran
    and all that ran passed."""
    started = started or time.time()
    results = []
    for number, title, fn, *extra in rows:
        if wanted and number not in wanted:
            continue
        print(heading % (number, title), flush=True)
        row = make_row(number, *extra)
        t = time.time()
        try:
            fn(row)
            results.append((number, True))
            print("row %d: PASS (%.0f s)" % (number, time.time() - t), flush=True)
        except ScenarioFailure as e:
            results.append((number, False))
            print("row %d: FAIL (%.0f s): %s" % (number, time.time() - t, e), flush=True)
        except Exception:
            results.append((number, False))
            print("row %d: ERROR (%.0f s)\n%s" % (number, time.time() - t, traceback.format_exc()), flush=True)
        finally:
            if before_close:
                before_close(row)
            row.close()
    failed = [n for n, ok in results if not ok]
    print("rows passed: %s; failed: %s; %.0f s" % ([n for n, ok in results if ok], failed, time.time() - started))
    return 1 if failed or not results else 0
