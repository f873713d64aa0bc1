"""test_pulse_calls.py -- real calls through a real sound server.

One headless sound server for the whole run (soundserver.sound_server:
PulseAudio where it is installed, else PipeWire with its PulseAudio
service; CALLISK_SOUND_SERVER=pulseaudio|pipewire chooses; socket in a
temporary directory, a null sink as each process's microphone and one as
its loudspeaker). Every process's sound goes through SDL's PulseAudio
driver: pacat plays the capture stream into the microphone sink, parec
records the loudspeaker sink's monitor. On it run:

  1  the two-party call of test_e2e_calls (row 1): speech both ways, with
     envelope correlation >= 0.95 and no frame dropped or inserted in the
     speech (the lag never steps by 10 ms or more from one second to the
     next). The mouth-to-ear delay is printed, not judged (a figure, which
     bench/pulse_delay.py gives beside the design floor): what pacat, parec
     and the pipes add to it is measured first in the same run (the same
     path through one null sink, no Callisk) and taken off;
  6  the three-member conference of test_e2e_calls (row 6);
  10 the server killed during a call and started again (all three of
     PipeWire's processes at once): each side logs the
     loss of its microphone and loudspeaker once and their return, the call
     carries on, and speech is heard both ways afterwards.

    python3 tests/proc/test_pulse_calls.py --build build [--rows 1,10] [--keep DIR]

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

import signals as S  # noqa: E402
import test_e2e_calls as E  # noqa: E402
from callisk import refuse_outside_netns  # noqa: E402
from scenario import RATE, Row, fail, run_rows, speech_files  # noqa: E402
import soundserver  # noqa: E402

ENV_MIN = 0.95  # envelope correlation of speech
MAX_LAG_STEP = 80  # [samples] 10 ms; a dropped or inserted 20 ms frame is 160


def harness_delay(server, root, speech):
    """What the test's own sound path adds to a delay measured through a
    Callisk: the same pipes, pacat and parec, and one null sink between
    them instead of two Callisks and the network. [s]"""
    from callisk import CaptureFeeder, Recorder, PLAY_RATE, CAPTURE_RATE
    d = os.path.join(root, "harness")
    os.makedirs(d, exist_ok=True)
    server.add_sink("harness")
    feeder = CaptureFeeder(os.path.join(d, "capture.fifo"), pipe_bytes=32768, chunk=4096)
    recorder = Recorder(os.path.join(d, "playback.fifo"))
    helpers = [server.record("harness", recorder.path, rate=PLAY_RATE),
               server.play("harness", feeder.path, rate=CAPTURE_RATE)]
    try:
        time.sleep(1.0)
        cap, ref = speech[0]
        off = feeder.play(cap, "reference")
        time.sleep(len(ref) / RATE + 1.0)
        t_said = feeder.time_of_sample(off)
        rec = recorder.samples()
        p0 = recorder.position_at(t_said)
        m = S.compare_speech(rec, ref, p0 - int(0.3 * RATE), p0 + int(1.0 * RATE))
        delay = recorder.time_at(m.lag) - t_said
        print("    the test's own sound path (pacat, a null sink, parec): %.3f s (%s)" % (delay, m.summary()),
              flush=True)
        return delay
    finally:
        for h in helpers:
            h.terminate()
            h.wait()
        feeder.stop()
        recorder.stop()


def sound_server_missing():
    """What the sound server needs and this machine lacks, or None."""
    missing = soundserver.missing_programs(soundserver.default_kind())
    if missing:
        return ("a sound server, PulseAudio or PipeWire with pipewire-pulse and wireplumber, and "
                "pulseaudio-utils: %s not found (scripts/install-deps.sh --tests)" % " ".join(missing))
    return None


def sound_server(root, speech):
    """The run's sound server (the one the machine has, or the one
    CALLISK_SOUND_SERVER names), and what the test's own sound path adds
    to a delay measured through it [s]. The rows of test_pulse_talk.py run
    on it too."""
    server = soundserver.sound_server([], root=os.path.join(root, "server"),
                                      kind=soundserver.default_kind())
    print("sound server: %s" % server.name, flush=True)
    try:
        return server, harness_delay(server, root, speech)
    except BaseException:
        server.stop()
        raise


def row10_server_restart(r):
    """The server dies during a call and comes back: both sides log it,
    reopen their devices, and hear each other again without a restart."""
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    a.call("127.0.0.1:%d" % pb)
    t_conn = r.ring_and_accept(a, b, "a")
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))
    cap_a, ref_a = r.speech[0]
    cap_b, ref_b = r.speech[1]
    off = a.feeder.play(cap_a, "A speaks before")
    time.sleep(len(ref_a) / RATE + 1.5)
    r.speech_heard("before the restart, A to B", a, b, off, ref_a)

    marks = {p: p.mark() for p in (a, b)}
    r.pulse.kill()
    t_kill = time.time()
    for p in (a, b):
        p.expect(r"^Microphone lost, waiting for it$", 5, start=marks[p], what='"Microphone lost, waiting for it"')
        p.expect(r"^Speaker lost, waiting for it$", 5, start=marks[p], what='"Speaker lost, waiting for it"')
    time.sleep(max(0.0, t_kill + 2.0 - time.time()))
    r.pulse.start()
    t_back = time.time()
    for p in (a, b):
        p.start_sound_helpers()
    for p in (a, b):
        _, t_mic, _ = p.expect(r"^Microphone back$", 5, start=marks[p], what='"Microphone back"')
        r.note("%s: microphone back %.1f s after the server" % (p.label, t_mic - t_back))
    # The loudspeaker opens again with the next voice block.
    for p in (a, b):
        _, t_spk, _ = p.expect(r"^Speaker back$", 5, start=marks[p], what='"Speaker back"')
        r.note("%s: loudspeaker back %.1f s after the server" % (p.label, t_spk - t_back))
    for p in (a, b):
        for line in (r"^Microphone lost, waiting for it$", r"^Speaker lost, waiting for it$"):
            n = len([l for l in p.logs(marks[p]) if re.match(line, l)])
            if n != 1:
                fail("%s logged %r %d times, wanted once" % (p.label, line, n))
        p.expect_none(r"^(Hanging up|Peer hung up)$", start=marks[p], what="the call goes on")
    time.sleep(1.0)
    off_a = a.feeder.play(cap_a, "A speaks after")
    off_b = b.feeder.play(cap_b, "B speaks after")
    time.sleep(max(len(ref_a), len(ref_b)) / RATE + 2.0)
    r.speech_heard("after the restart, A to B", a, b, off_a, ref_a)
    r.speech_heard("after the restart, B to A", b, a, off_b, ref_b)


ROWS = [
    (1, "A calls B by address; speech both ways; A hangs up", E.row1_call_by_address, True),
    (6, "conference of three with tones; C leaves", E.row6_conference, False),
    (10, "the sound server killed and restarted during a call", row10_server_restart, False),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rows", default="", help="comma-separated row numbers (default: all)")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if refuse_outside_netns():
        return 2
    missing = sound_server_missing()
    if missing:
        print("needs " + missing)
        return 2
    wanted = {int(x) for x in args.rows.split(",") if x.strip()}
    root = args.keep or tempfile.mkdtemp(prefix="callisk-pulse-")
    os.makedirs(root, exist_ok=True)
    speech = speech_files(root)
    started = time.time()
    server, offset = sound_server(root, speech)
    try:
        def make_row(number, judged):
            row = Row(number, args.build, root, speech, pulse=server)
            row.delay_offset = offset
            if judged:
                row.env_min, row.max_lag_step = ENV_MIN, MAX_LAG_STEP
            return row

        def before_close(row):
            # Callisk's own view of each line: round trip, losses and its
            # mouth-to-ear estimate (capture + network + play-out + device).
            for p in row.procs:
                lines = [l for l in p.logs() if l.startswith("Line: ")]
                if lines:
                    print("    row %d: %s's last line: %s (%d lines)" % (row.number, p.label, lines[-1], len(lines)),
                          flush=True)
            for what, env, delay, step in row.figures:
                print("FIGURES row %d %s: envelope correlation %.3f, mouth to ear %.0f ms, largest lag step %d "
                      "samples" % (row.number, what, env, delay * 1000, step), flush=True)

        status = run_rows(ROWS, wanted, make_row, "row %%d (%s): %%s" % server.name, before_close, started)
    finally:
        server.stop()
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
