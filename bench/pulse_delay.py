"""pulse_delay.py -- mouth-to-ear delay of a call on a sound server
(PulseAudio, or PipeWire's PulseAudio service), beside the design floor.

One Callisk, sound through SDL's PulseAudio driver to a headless server this
script starts (soundserver.sound_server: PulseAudio, or pipewire +
wireplumber + pipewire-pulse), calls a test peer on loopback that sends every voice datagram
straight back as its own voice (and answers pings): the far side of a call
with a zero-length network. Callisk's microphone and loudspeaker are the
same null sink ("room"), so one recording of that sink, on one clock, holds
each test burst (played into the room) and, one mouth-to-ear delay later,
the burst coming back out of Callisk's loudspeaker. The lag between the two
is what a listener at the far end of a two-party call would hear as delay
(the sending half here is the same code as the far side's), with no
network.

  scripts/in-netns.sh /usr/bin/python3 bench/pulse_delay.py --build $PWD/build [--bursts 8]
      [--server pulseaudio|pipewire|both]

Printed: the lag of each burst's first echo, their median and range, and
the design floor beside it with the ratio; how evenly Callisk's voice
datagrams left (the gaps between their arrivals at the peer, kernel time
stamps: median, 5th and 95th percentile, largest, and how many came less
than 50 ms after the one before, i.e. two blocks together); and the CPU of
Callisk and of the server over the bursts (in % of one core), a call's
cost on that server. With --server both the same run measures one server
and then the other and ends with the two side by side. The floor is what the design
allows at best: a 100 ms capture block is complete before it is sent, the
play-out holds 20 ms at least, and the loudspeaker takes 10 ms at a time,
so 130 ms.
Everything above it is capture and playback device latency, the server's
own buffering and Callisk's play-out queue; when Callisk logs its own
estimate of these parts in the activity list, those lines are printed too.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)
import numpy as np  # noqa: E402

import callisk  # noqa: E402
import wire  # noqa: E402
import soundserver  # noqa: E402

FLOOR_MS = 130.0  # capture block + the play-out's least delay + one device period
REC_RATE = 8000
BURST_S = 0.06
GAP_S = 1.2  # between bursts [s]


class EchoPeer(threading.Thread):
    """The far side: answers pings and sends a voice datagram back for
    every one it gets, so that Callisk's play-out runs as in a call. Only the
    burst is sent back as it came; every other block goes back as silence,
    so that the burst's echo, picked up again by Callisk's microphone in the
    same room, is not sent round a second time: from the first block that is
    not silent after arming, two blocks (the 60 ms burst spans at most two),
    well before the echo comes back. Digital silence encodes to five equal
    GSM frames, which is how silence is told here."""

    def __init__(self, ip="127.0.0.3"):
        super().__init__(daemon=True)
        self.peer = wire.Peer(ip)
        self.stop = threading.Event()
        self.armed = threading.Event()
        self.silence = None
        self.passing = 0  # blocks of the burst still to send back
        self.seq = 0
        self.voice_at = []  # kernel arrival times of Callisk's voice datagrams [s]

    def run(self):
        while not self.stop.is_set():
            d = self.peer.recv(0.1)
            if d is None:
                continue
            self.peer.seen.clear()
            if d.is_control:
                if d.type == wire.CTRL["PING"]:
                    self.peer.ctrl("PING_REPLY", d.src)
                continue
            self.voice_at.append(d.at)
            codes = d.data[10:]
            frames = [codes[i:i + 33] for i in range(0, len(codes), 33)]
            quiet = len(set(frames)) == 1
            if quiet and self.silence is None:
                self.silence = codes
            if self.silence is None:
                continue
            if self.passing:
                self.passing -= 1
            elif self.armed.is_set() and not quiet:
                self.armed.clear()
                self.passing = 2
            out = codes if self.passing else self.silence
            self.seq = (self.seq + 1) & 0xFFFF
            self.peer.send(struct.pack(">BHHHBH", 4, self.peer.cid, len(out), self.seq, 0, 0) + out,
                           d.src)


def burst_samples(rate):
    t = np.arange(int(BURST_S * rate)) / rate
    ramp = np.minimum(1.0, np.minimum(t, BURST_S - t) / 0.005)
    return (0.4 * 32767 * np.sin(2 * np.pi * 700 * t) * ramp).astype("<i2")


# [5 ms frames] below the level before an onset: 40 ms. An echo starts a
# capture block (100 ms) after its burst at the earliest, 40 ms after the
# 60 ms burst ends; a longer wait would miss the echo of a short delay.
QUIET_FRAMES = 8


def onsets(rec, rate, level):
    """Sample positions where the 5 ms envelope first rises above level
    after at least QUIET_FRAMES frames below it."""
    frame = int(0.005 * rate)
    n = len(rec) // frame
    env = np.abs(rec[:n * frame].astype(float)).reshape(n, frame).max(axis=1)
    out, quiet = [], QUIET_FRAMES
    for i, v in enumerate(env):
        if v >= level:
            if quiet >= QUIET_FRAMES:
                out.append(i * frame)
            quiet = 0
        else:
            quiet += 1
    return out


def process_ns(pid):
    return soundserver._task_ns(pid)


def gaps_summary(times):
    """Figures of the gaps between consecutive arrivals [ms]."""
    g = np.diff(np.array(times)) * 1000.0
    if len(g) == 0:
        return None
    close = np.nonzero(g < 50.0)[0]
    pair_every = float(np.median(np.diff(np.array(times)[close]))) if len(close) > 1 else None
    return {"n": len(g), "median": float(np.median(g)), "p5": float(np.percentile(g, 5)),
            "p95": float(np.percentile(g, 95)), "max": float(g.max()), "close": len(close),
            "pair_every_s": pair_every}


def measure(a, kind):
    """One call on a server of this kind; prints its figures and returns
    (median lag [ms] or None, gaps summary, Callisk CPU %, server CPU %)."""
    work = tempfile.mkdtemp(prefix="ck-delay-")
    server = soundserver.sound_server(["room"], kind=kind)
    echo = EchoPeer()
    echo.start()
    c = None
    try:
        rec_path = os.path.join(work, "room.raw")
        recorder = server.record("room", rec_path, rate=REC_RATE)
        time.sleep(1.0)
        c = callisk.Callisk(name="Delay", build=a.build,
                            env=server.client_env(mic="room", spk="room"))
        c.started()
        if c.command("CALL %s:%d" % echo.peer.addr) != 0:
            sys.exit("the call to the echo peer failed: %r" % c.logs())
        time.sleep(3.0)  # past the connected sound; silence learnt

        burst_path = os.path.join(work, "burst.raw")
        with open(burst_path, "wb") as f:
            f.write(burst_samples(44100).tobytes())
        t0, ck0, srv0 = time.time(), process_ns(c.proc.pid), server.cpu_seconds()
        for _ in range(a.bursts):
            echo.armed.set()
            server.play("room", burst_path, rate=44100, wait=True)
            time.sleep(GAP_S)
        t1, ck1, srv1 = time.time(), process_ns(c.proc.pid), server.cpu_seconds()
        time.sleep(1.0)
        t_stop = time.time()
        recorder.terminate()
        recorder.wait()
        logs = c.logs()
        ck_cpu = 100.0 * (ck1 - ck0) / 1e9 / (t1 - t0)
        srv_cpu = 100.0 * (srv1 - srv0) / (t1 - t0)
        gaps = gaps_summary([t for t in list(echo.voice_at) if t0 <= t <= t1])

        rec = np.frombuffer(open(rec_path, "rb").read(), dtype="<i2")
        # From the first burst on: the call's own sounds (calling,
        # connected) end 3 s before it. Counted back from the recording's
        # end, which came at t_stop: an idle monitor delivers nothing for a
        # while, so its start says little of the time. What parec still
        # held at the end is lost, which only puts the first burst later
        # in the recording than this bound, 1 s before it.
        first = len(rec) - int((t_stop - t0 + 1.0) * REC_RATE)
        starts = [s for s in onsets(rec, REC_RATE, 0.1 * 32767) if s >= first]
        print("  onsets [s]: %s" % " ".join("%.2f" % (s / REC_RATE) for s in starts))
        # A burst, then its echo; anything further was not sent back.
        pairs = []
        i = 0
        while i + 1 < len(starts):
            d = starts[i + 1] - starts[i]
            if 0.1 * REC_RATE < d < 0.7 * REC_RATE:
                pairs.append(1000.0 * d / REC_RATE)
                i += 2
            else:
                i += 1
        print("mouth-to-ear on %s (one Callisk, echo peer on loopback, %d bursts)" % (server.name, a.bursts))
        med = None
        if not pairs:
            print("  no echo found; onsets at %r; Callisk log %r" % (starts[:20], logs[-10:]))
        else:
            med = float(np.median(pairs))
            print("  lags [ms]: %s" % " ".join("%.0f" % p for p in pairs))
            print("  median %.0f ms, range %.0f-%.0f ms" % (med, min(pairs), max(pairs)))
            print("  design floor %.0f ms (100 ms capture block + 20 ms play-out + 10 ms device); "
                  "ratio %.2f; above the floor %.0f ms" % (FLOOR_MS, med / FLOOR_MS, med - FLOOR_MS))
        if gaps:
            print("  Callisk's voice datagrams, %d gaps [ms]: median %.1f, 5th-95th percentile %.1f-%.1f, "
                  "largest %.1f; %d under 50 ms (two blocks together)%s"
                  % (gaps["n"], gaps["median"], gaps["p5"], gaps["p95"], gaps["max"], gaps["close"],
                     ", one such every %.1f s" % gaps["pair_every_s"] if gaps["pair_every_s"] else ""))
        print("  CPU in the call, %% of a core: Callisk %.2f, server %.2f, both %.2f"
              % (ck_cpu, srv_cpu, ck_cpu + srv_cpu))
        stats = [l for l in logs if l.startswith("Line: ")]
        for l in stats[-3:]:
            print("  Callisk's own line: %s" % l)
        return med, gaps, ck_cpu, srv_cpu
    finally:
        echo.stop.set()
        if c:
            c.stop()
            c.close()
        server.stop()
        subprocess.call(["rm", "-rf", work])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--bursts", type=int, default=8)
    ap.add_argument("--server", choices=soundserver.KINDS + ("both",),
                    help="which sound server (default: sound_server()'s choice)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if not callisk.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")
    kinds = soundserver.server_kinds(a.server)
    results = []
    for k in kinds:
        results.append((k, measure(a, k)))
        print()
    if len(results) > 1:
        print("side by side       %-26s %10s %14s %10s %12s" % ("server", "median", "gaps p5-p95", "together",
                                                                 "CPU ck+srv"))
        for k, (med, gaps, ck, srv) in results:
            print("                   %-26s %7s ms %6.0f-%3.0f ms %10s %5.2f+%.2f %%"
                  % (soundserver.SERVERS[k].name, "%.0f" % med if med else "-", gaps["p5"] if gaps else 0,
                     gaps["p95"] if gaps else 0, gaps["close"] if gaps else "-", ck, srv))
    return 0 if all(r[1][0] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
