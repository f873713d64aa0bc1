"""call_cost.py -- what a two-party call costs each Callisk, both directions
at once (capture conversion, GSM encoding, encryption, sending, receiving,
decryption, decoding, play-out), in % of one core, beside bare libgsm
encoding and decoding of the same audio measured in the same run.

  scripts/in-netns.sh /usr/bin/python3 bench/call_cost.py --build $PWD/build [--seconds 20] [--idle 10]

Two Callisks run as in the end-to-end rows (tests/pylib/callisk.py): each on
a virtual screen of its own (Xvfb), sound through SDL's disk driver from a
capture pipe this script keeps fed with speech (espeak-ng) into a recording
pipe it drains. A calls B through its window, B accepts, both speak without
a pause. The CPU time of every thread of both processes
(/proc/PID/task/TID/schedstat) is taken over --seconds of call, and over
--idle seconds before the call as the idle baseline; the whole thing runs
once without a key and once with the same key on both sides (AES-256).

The reference, build/gsm_cost, encodes and decodes the same speech at 8 kHz
for as many seconds as the call lasted: one process's share of a call is
encoding its own voice and decoding the peer's. It is measured once after
the calls (mean of 10 passes) and once a second during each measured call,
so that a stretch in which the shared machine runs everything slower shows
in the reference too.

Per-thread roles: ck-capture converts 44.1 kHz to 8 kHz, encodes, encrypts
and sends; ck-recv receives, decrypts, decodes and writes play-out blocks;
ck-playback reports played blocks; SDLAudioC/SDLAudioP are SDL's device
threads, which with the disk driver read and write the pipes (that driver's
own cost, besides a copy of ours); the main thread paints the window (the
amplitude bars move while people speak), and under Xvfb SDL hands each
finished frame to Mesa's software GL (llvmpipe-N threads), which a desktop
with a graphics card does not run; both are printed as the window's cost.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pylib"))
sys.path.insert(0, HERE)
import numpy as np  # noqa: E402,F401  (the sound pipes need it; fail early without)

import signals as S  # noqa: E402
from callisk import Callisk, isolated_netns, settings_line  # noqa: E402
from idle_wakeups import snapshot  # noqa: E402

KEY = "Vq7#rT2pLx9!mZ4wKd8sHj3nBc6yFg1Q"


def group(name, tid, pid):
    if tid == pid:
        return "main"
    if name.startswith("SDLAudio"):
        return "sdl-audio"
    if name.startswith("llvmpipe"):
        return "window"
    if name.startswith("ck-"):
        return "callisk"
    return "other"


class Usage:
    """CPU and wake-ups per thread of one process between two snapshots."""

    def __init__(self, pid, before, after, seconds):
        self.rows = []  # (tid, name, group, cpu %, wake-ups/s)
        for tid in sorted(after):
            if tid not in before:
                continue
            name = after[tid][0]
            self.rows.append((tid, name, group(name, tid, pid),
                              100.0 * (after[tid][2] - before[tid][2]) / 1e9 / seconds,
                              (after[tid][1] - before[tid][1]) / seconds))

    def total(self, *groups):
        return sum(r[3] for r in self.rows if not groups or r[2] in groups)

    def thread(self, tid):
        return {r[0]: r for r in self.rows}.get(tid)


def measure(procs, seconds, probe=None):
    """Usage of each process over `seconds`; with probe (a callable), it is
    called about once a second meanwhile and its results are returned too."""
    probes = []
    stop = threading.Event()

    def probing():
        while not stop.wait(1.0):
            probes.append(probe())

    before = [snapshot(p.proc.pid) for p in procs]
    t0 = time.monotonic()
    worker = threading.Thread(target=probing) if probe else None
    if worker:
        worker.start()
    time.sleep(seconds)
    after = [snapshot(p.proc.pid) for p in procs]
    dt = time.monotonic() - t0
    stop.set()
    if worker:
        worker.join()
    return [Usage(p.proc.pid, b, a, dt) for p, b, a in zip(procs, before, after)], dt, probes


def connect(a, b):
    """A presses Call with B's address; B accepts; both log Connected."""
    a.call("127.0.0.1:%d" % b.port)
    b.expect(r"^Incoming call: ", 10, what='"Incoming call: ..."')
    a.expect(r"^Peer is ringing\.\.\.$", 6, what='"Peer is ringing..."')
    b.accept()
    a.expect(r"^Connected: 127\.0\.0\.1:%d$" % b.port, 15, what="A connected")
    b.expect(r"^Connected: 127\.0\.0\.1:%d$" % a.port, 15, what="B connected")


def one_run(build, root, label, key, speech, idle_s, call_s, probe):
    """Idle and call usage of A and B, B's and A's recording level, and the
    reference measured about once a second during the call."""
    procs = []
    try:
        ports = (53101, 53102) if not key else (53111, 53112)
        for who, port in zip("ab", ports):
            procs.append(Callisk(settings_line(port, name=who, locator="127.0.0.1:59999", key=key),
                                 label=who.upper(), workdir=os.path.join(root, label, who), video=True,
                                 sound="stream", build=build))
        for p in procs:
            p.started()
        a, b = procs
        idle, _, _ = measure(procs, idle_s)
        connect(a, b)
        time.sleep(2.0)  # the connected sound
        # Speech without a pause on both sides, for longer than measured.
        for p, (cap, _) in zip(procs, speech):
            fed = 0
            while fed < (call_s + 4) * S.CAPTURE_RATE:
                p.feeder.play(cap)
                fed += len(cap)
        time.sleep(1.0)
        t0 = time.time()
        call, dt, probes = measure(procs, call_s, probe)
        levels = []
        for p in procs:
            rec = p.recorder.samples()
            seg = rec[p.recorder.position_at(t0):p.recorder.position_at(t0 + dt)]
            levels.append((S.rms(seg), len(seg) / S.PLAY_RATE))
        for p in procs:
            bad = [t for t in p.logs() if t.startswith("decryption failed")]
            if bad:
                raise SystemExit("%s: %s" % (p.label, bad[0]))
        return idle, call, levels, probes
    finally:
        for p in procs:
            p.close()


class GsmReference:
    """Bare libgsm encoding and decoding of the same speech at 8 kHz, for as
    many seconds as a call is measured (build/gsm_cost)."""

    def __init__(self, build, root, speech, seconds):
        cap = speech[0][0]
        at8k = S.resample(cap, S.CAPTURE_RATE, S.PLAY_RATE, root, "ref8k")
        n = int(seconds * S.PLAY_RATE)
        tiled = np.tile(at8k, n // len(at8k) + 1)[:n]
        self.path = os.path.join(root, "ref8k_tiled.raw")
        S.write_raw(self.path, tiled)
        self.tool = os.path.join(build, "gsm_cost")

    def run(self, passes):
        """(encode CPU s, decode CPU s, the tool's line): mean of `passes`."""
        line = subprocess.run([self.tool, self.path, str(passes)], check=True,
                              stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        m = re.search(r"audio_s=([\d.]+) encode_cpu_s=([\d.]+) decode_cpu_s=([\d.]+)", line)
        return float(m.group(2)), float(m.group(3)), line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--keep", default="")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if not isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")
    root = a.keep or tempfile.mkdtemp(prefix="callisk-cost-")
    os.makedirs(root, exist_ok=True)
    try:
        speech = [S.make_speech(t, root, "u%d" % i) for i, t in enumerate(S.UTTERANCES)]
        gsm = GsmReference(build, root, speech, a.seconds)
        results = []
        for label, key in (("no key", ""), ("AES-256 key", KEY)):
            idle, call, levels, probes = one_run(build, root, label.replace(" ", "-"), key, speech, a.idle,
                                                 a.seconds, lambda: gsm.run(1))
            results.append((label, idle, call, levels, probes))
        enc, dec, gsm_line = gsm.run(10)
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)

    ref = 100.0 * (enc + dec) / a.seconds
    print("bare libgsm, same speech at 8 kHz, %.0f s: %s" % (a.seconds, gsm_line))
    print("  reference: encoding %.0f s + decoding %.0f s = %.3f %% of a core (encode %.3f %%, decode %.3f %%)"
          % (a.seconds, a.seconds, ref, 100.0 * enc / a.seconds, 100.0 * dec / a.seconds))
    for label, idle, call, levels, probes in results:
        print()
        print("two-party call, %s, both speaking, %.0f s measured (idle baseline %.0f s before the call)"
              % (label, a.seconds, a.idle))
        # The same reference, taken once a second while this call was
        # measured: on a shared machine everything may run slower for a
        # while, and then this rises with Callisk's figures.
        during = sorted(100.0 * (e + d) / a.seconds for e, d, _ in probes)
        ref_now = float(np.median(during)) if during else ref
        print("  bare libgsm during this call (%d samples): median %.3f %% of a core (%.3f to %.3f), "
              "%.2f times the figure above" % (len(during), ref_now, during[0] if during else ref,
                                               during[-1] if during else ref, ref_now / ref))
        for who, i, c, (level, heard) in zip("AB", idle, call, levels):
            print("  %s: heard %.1f s of the other's speech at RMS %.0f" % (who, heard, level))
            print("    %-16s %9s %9s %11s" % ("thread", "idle CPU%", "call CPU%", "call wake/s"))
            for tid, name, grp, cpu, wakes in c.rows:
                if cpu == 0 and wakes == 0:
                    continue  # helper threads that never ran
                ii = i.thread(tid)
                print("    %-16s %9.3f %9.3f %11.1f" % ("main" if grp == "main" else name,
                                                         ii[3] if ii else 0.0, cpu, wakes))
            print("    whole process     idle %.3f %%, call %.3f %% of a core (call minus idle %.3f %%)"
                  % (i.total(), c.total(), c.total() - i.total()))
            print("    Callisk's ck-* threads %.3f %%, SDL disk-driver threads %.3f %%, window (main thread and "
                  "GL renderer) %.3f %%" % (c.total("callisk"), c.total("sdl-audio"), c.total("main", "window")))
            print("    ratio to bare libgsm: whole process %.1f, ck-* threads %.1f, call minus idle %.1f"
                  % (c.total() / ref, c.total("callisk") / ref, (c.total() - i.total()) / ref))
            print("    ratio to bare libgsm measured during this call: whole process %.1f, ck-* threads %.1f"
                  % (c.total() / ref_now, c.total("callisk") / ref_now))
        both = sum(u.total() for u in call)
        print("  both processes during the call: %.3f %% of a core" % both)
        for who, c in zip("AB", call):
            path = c.total("callisk", "sdl-audio")
            print("  %s: call path (ck-* and SDL audio threads) %.3f %% of a core, goal < 2 %%: %s; whole process "
                  "%.3f %%: %s" % (who, path, "met" if path < 2 else "missed", c.total(),
                                  "met" if c.total() < 2 else "missed"))


if __name__ == "__main__":
    main()
