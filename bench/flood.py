"""flood.py -- a two-party call under a flood: while A and B talk (each
speaking a gated tone, with one shared key unless --no-key), ck-flood sends
B about 50,000 datagrams a second for 60 s from 10,000 distinct 127.16.x.y
sources: garbage, voice under a wrong key, and well-formed control datagrams
of every type (most naming names never seen before). When the flood ends,
B rejects the stranger whose call is showing, as a person would.

    scripts/in-netns.sh python3 bench/flood.py --build build [--seconds 60]
        [--rate 50000] [--sources 10000] [--no-key] [--victims N] [--keep DIR]

It prints the achieved send rate, what B's socket had to drop, B's CPU
time, the resident memory (VmRSS) of A and B before, at the peak and after
the flood, the log lines the flood caused, and how the call sounds before
and from one second after the flood (tone pattern correlation, delay,
longest silence). With --victims N every control datagram comes from one of
N victims' addresses per type and names that victim (reflection): it also
prints, per type, the bytes B sent the victims per byte of that type B took
in, which must not exceed 1. It exits 1 when Callisk stopped, the call dropped, the
call was not clean again within a second after the flood, or B's memory
grew by more than the names the flood can teach it account for.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "proc"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)

import signals as S  # noqa: E402
from callisk import ScenarioFailure, cpu_seconds, proc_status, refuse_outside_netns, socket_drops  # noqa: E402
from scenario import SLOT, TONES, fail, run_scenario  # noqa: E402
from test_faults import DELAY_DOWN, DELAY_UP, ENDINGS, HEARD, longest_silence  # noqa: E402

KEY = "Fl00d-shared-K3y-0123456789abcdefgh"
CLEAN_AFTER = 1.0  # [s] after the flood's end the call must sound clean again
MEASURE = 8.5  # [s] of call judged before and after the flood (three 2 s pieces)
# What the directory may learn from a flood. A learnt name costs one entry of
# about 120 bytes beside its name (links, two addresses, hashes, the
# allocator's header; see build/directory_bench) and its share of the two
# indexes' chains: under 200 bytes with a name of up to 31 characters.
# Announcements and broadcast answers name their source address, and an
# address holds one name at most, so they add one entry per source at most;
# look-up answers count only from the locator, which the flood is not.
# Learnt names live 120 s, longer than the flood.
ENTRY_KB = 0.2
RSS_SLACK_KB = 16 * 1024  # allocator arenas, the log ring, the window
# [s] longest silence allowed in the clean window: the gated tone is off for
# up to three 0.2 s slots in a row by itself, plus 0.1 s.
QUIET_LIMIT = 0.7


class Sampler:
    """Samples B's resident memory every half second while it runs, and
    every 10 s the drops at its socket and its CPU time."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.peak = 0
        self.drops = []  # (time, datagrams dropped so far, CPU time so far [s])
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.peak = max(self.peak, proc_status(self.pid, "VmRSS"))
            except OSError:
                return
            if not self.drops or time.time() - self.drops[-1][0] >= 10:
                self.drops.append((time.time(), socket_drops(self.port), cpu_seconds(self.pid)))
            time.sleep(0.5)

    def stop(self):
        self.running = False
        self.thread.join(2)


def sound(r, a, b, offsets, gates, w0, w1, label):
    """Measures both directions for the tone said between w0 and w1 - 1.2;
    returns {what: (pattern correlation, delay, longest silence)}."""
    out = {}
    for k, speaker, listener in (("a", a, b), ("b", b, a)):
        what = "%s to %s" % (speaker.label, listener.label)
        m, delay = r.tone_measure(what, listener, speaker, offsets[k], gates[k], TONES[k], w0, w1)
        gap, _ = longest_silence(listener, w0 + delay, w1)
        out[what] = (m.corr, delay, gap)
        r.note("%s, %s: %s; delay %.3f s; longest silence %.2f s" % (label, what, m.summary(), delay, gap))
    return out


def flood_call(r, args):
    pa, pb = r.port(1), r.port(2)
    key = "" if args.no_key else KEY
    a, b = r.start_all(("a", pa, {"key": key}), ("b", pb, {"key": key}))
    a.call("127.0.0.1:%d" % pb)
    t_conn = r.ring_and_accept(a, b, "a")
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))
    seconds = MEASURE + args.seconds + CLEAN_AFTER + MEASURE + 15
    gates = {k: S.gate_pattern(seconds, SLOT, seed=61 + i) for i, k in enumerate("ab")}
    tones = {k: S.tone(TONES[k], seconds, gate=gates[k], slot=SLOT) for k in "ab"}
    offsets = {"a": a.feeder.play(tones["a"], "tone"), "b": b.feeder.play(tones["b"], "tone")}
    t_talk = time.time()
    time.sleep(MEASURE + 1.5)
    before = sound(r, a, b, offsets, gates, t_talk + 0.5, time.time(), "before the flood")
    for what, (corr, _, _) in before.items():
        if corr < HEARD:
            fail("before the flood, %s: the tone is not heard (pattern correlation %.2f)" % (what, corr))

    rss0 = {p.label: proc_status(p.proc.pid, "VmRSS") for p in (a, b)}
    cpu0, drops0 = cpu_seconds(b.proc.pid), socket_drops(pb)
    marks = {p.label: p.mark() for p in (a, b)}
    # A's datagrams only (a kernel filter keeps the flood out of the capture):
    # its pings to B, and B's answers, which B sends only once it has read
    # the ping out of its flooded socket.
    cap = r.capture({pa})
    sampler = Sampler(b.proc.pid, pb)
    cmd = [os.path.join(args.build, "ck-flood"), "--target", "127.0.0.1:%d" % pb, "--rate", str(args.rate),
           "--seconds", str(args.seconds), "--sources", str(args.sources)]
    if args.only_type:
        cmd += ["--only-type", str(args.only_type)]
    if args.victims:
        cmd += ["--victims", str(args.victims), "--name", "b"]
    print("flooding B: %s" % " ".join(cmd), flush=True)
    t_start = time.time()
    flood = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 60)
    t_end = time.time()
    sampler.stop()
    cpu1, drops1 = cpu_seconds(b.proc.pid) if b.alive() else float("nan"), socket_drops(pb)
    print(flood.stdout.rstrip(), flush=True)
    if flood.returncode != 0:
        fail("ck-flood failed (%s): %s" % (flood.returncode, flood.stderr.strip()))
    m = re.search(r"sent (\d+) datagrams in ([\d.]+) s: (\d+) datagrams/s", flood.stdout)
    sent, rate = (int(m.group(1)), int(m.group(3))) if m else (0, 0)
    for p in (a, b):
        if not p.alive():
            fail("%s stopped during the flood (exit status %s)" % (p.label, p.proc.poll()))
    # The flood's strangers call B too: each raises the incoming-call dialog
    # (once per 30 s, while it shows) and B rings for 25 s over the call. As
    # a person in a call would, B refuses the stranger showing at the end.
    shown = [t for t, text in b.timed_logs(marks["B"]) if text.startswith("Incoming call")]
    rejected = bool(shown) and time.time() - shown[-1] < 29.0
    if rejected:
        b.reject()

    time.sleep(CLEAN_AFTER + MEASURE + 0.5)
    rss1 = {p.label: proc_status(p.proc.pid, "VmRSS") for p in (a, b)}
    normal = {what: d for what, (_, d, _) in before.items()}
    after = sound(r, a, b, offsets, gates, t_end + CLEAN_AFTER - max(normal.values()), time.time(),
                  "from %.0f s after the flood" % CLEAN_AFTER)
    dropped = drops1 - drops0
    seen = cap.datagrams(since=t_start, until=t_end)
    pings = [d.at - t_start for d in seen if d.ctrl == "PING" and d.src[1] == pa and d.dst[1] == pb]
    answers = [d.at - t_start for d in seen if d.ctrl == "PING_REPLY" and d.src[1] == pb and d.dst[1] == pa]
    voice_ab = sum(1 for d in seen if d.is_voice and d.src[1] == pa)
    voice_ba = sum(1 for d in seen if d.is_voice and d.src[1] == pb)
    logged = {}
    for text in b.logs(marks["B"]):
        kind = re.sub(r"[:(].*", "", text).strip()
        logged[kind] = logged.get(kind, 0) + 1

    print("\nflood against B: %.1f s, %d datagrams, %d datagrams/s achieved (asked %d) from %d sources"
          % (t_end - t_start, sent, rate, args.rate, args.sources))
    print("B's socket dropped %d of them (%.1f %%): B took in about %.0f datagrams/s"
          % (dropped, 100.0 * dropped / max(1, sent), (sent - dropped) / max(1e-9, t_end - t_start)))
    steps = sampler.drops + [(t_end, drops1, cpu1)]
    intake = []
    for (t0, d0, c0), (t1, d1, c1) in zip(steps, steps[1:]):
        if t1 - t0 > 5:
            took = rate - (d1 - d0) / (t1 - t0)
            intake.append("%.0f/s at %.0f us and %.0f %% of a core" % (took, 1e6 * (c1 - c0) / (took * (t1 - t0)),
                                                                    100 * (c1 - c0) / (t1 - t0)))
    print("B took in, per 10 s (the rest dropped at its socket): %s" % ", ".join(intake))
    print("B's CPU time during the flood: %.1f s in %.1f s (%.0f %% of a core)"
          % (cpu1 - cpu0, t_end - t_start, 100.0 * (cpu1 - cpu0) / (t_end - t_start)))
    # One learnt entry per flooding source at most.
    entries = args.sources
    limit_kb = int(entries * ENTRY_KB + RSS_SLACK_KB)
    print("names the flood can teach B: at most %d (%d kB); allowed growth %d kB" % (entries, entries * ENTRY_KB,
                                                                                     limit_kb))
    print("during the flood A pinged B %d times (at %s s); B answered %d (at %s s)"
          % (len(pings), " ".join("%.0f" % t for t in pings), len(answers), " ".join("%.0f" % t for t in answers)))
    print("voice datagrams during the flood: A sent B %d, B sent A %d" % (voice_ab, voice_ba))
    for p in (a, b):
        peak = " peak %d kB," % sampler.peak if p is b else ""
        print("%s VmRSS: before %d kB,%s after %d kB (%+d kB)" % (p.label, rss0[p.label], peak, rss1[p.label],
                                                                  rss1[p.label] - rss0[p.label]))
    print("B's log lines during and after the flood: %s%s" % (logged or "none", "; B rejected the stranger "
                                                              "showing when the flood ended" if rejected else ""))
    for p in (a, b):
        lines = [(t - t_start, text) for t, text in p.timed_logs(marks[p.label])]
        print("%s's log from the flood's start on: %s" % (p.label, ", ".join("%.1f s %s" % l for l in lines[:12])
                                                       or "nothing"))
    print("%-7s %14s %14s %14s %14s %13s %13s" % ("dir", "corr before", "corr after", "delay before",
                                                  "delay after", "quiet before", "quiet after"))
    for what in before:
        (c0, d0, g0), (c1, d1, g1) = before[what], after[what]
        print("%-7s %14.3f %14.3f %13.3fs %13.3fs %12.2fs %12.2fs" % (what, c0, c1, d0, d1, g0, g1))

    missed = []
    for p in (a, b):
        try:
            p.expect_none(ENDINGS, start=marks[p.label], what="the call must survive the flood")
        except ScenarioFailure as e:
            missed.append(str(e))
    for what, (corr, delay, gap) in after.items():
        if corr < HEARD:
            missed.append("%s: the tone is not heard from %.0f s after the flood (pattern correlation %.2f < %.1f)"
                          % (what, CLEAN_AFTER, corr, HEARD))
        if gap > QUIET_LIMIT:
            missed.append("%s: %.2f s of silence from %.0f s after the flood (allowed %.1f s)"
                          % (what, gap, CLEAN_AFTER, QUIET_LIMIT))
        if not -DELAY_DOWN <= delay - normal[what] <= DELAY_UP:
            missed.append("%s: delay %.3f s after the flood, %.3f s before (allowed %.2f s below to %.2f s above)"
                          % (what, delay, normal[what], DELAY_DOWN, DELAY_UP))
    if args.victims:
        # Every answer B sent a victim was drawn by requests of one type (see
        # ck_flood.cpp). Per byte B took in: the flood's bytes of that type
        # times the share of the flood B's socket did not drop.
        taken = 1.0 - dropped / max(1, sent)
        print("\nflood naming %d victims per type: bytes B sent the victims per byte of requests"
              % args.victims)
        print("  %-22s %12s %14s %12s %12s" % ("type", "sent [B]", "victims got [B]", "per sent",
                                              "per taken in"))
        names = {5: "PING", 6: "PING_REPLY", 11: "ANNOUNCE", 12: "LOOKUP", 13: "LOOKUP_REPLY",
                 14: "CONNECT_REQUEST", 15: "CONNECT_NOTIFY", 16: "DEPART", 18: "ANNOUNCE_ADDR",
                 20: "LAN_QUERY", 21: "LAN_ANSWER", 22: "RINGING", 23: "HANGUP"}
        for t, out, got in re.findall(r"victims type (\d+): sent (\d+) bytes, victims received (\d+)",
                                      flood.stdout):
            t, out, got = int(t), int(out), int(got)
            per_taken = got / max(1.0, out * taken)
            print("  %-22s %12d %14d %12.4f %12.4f" % ("%d %s" % (t, names.get(t, "?")), out, got,
                                                      got / max(1, out), per_taken))
            if per_taken > 1.0:
                missed.append("type %d drew %.2f bytes to its victims per byte B took in (allowed 1)"
                              % (t, per_taken))
    growth = rss1["B"] - rss0["B"]
    if growth > limit_kb:
        missed.append("B's resident memory grew by %d kB (allowed %d kB)" % (growth, limit_kb))
    if missed:
        fail("; ".join(missed))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rate", type=int, default=50000, help="datagrams per second")
    ap.add_argument("--sources", type=int, default=10000, help="distinct source addresses")
    ap.add_argument("--no-key", action="store_true", help="an unencrypted call")
    ap.add_argument("--only-type", type=int, default=0,
                    help="flood with control datagrams of this type only (13: look-up answers), fresh names")
    ap.add_argument("--victims", type=int, default=0,
                    help="control datagrams come from and name this many victims per type; prints what "
                         "each type drew to them per byte")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if refuse_outside_netns("Callisk broadcasts and the flood must stay on loopback"):
        return 2
    for tool in ("callisk-launch", "ck-flood"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            print("no %s in %s (build with scripts/build.sh release)" % (tool, args.build))
            return 2
    root = args.keep or tempfile.mkdtemp(prefix="callisk-flood-")
    os.makedirs(root, exist_ok=True)
    return run_scenario("flood", args.build, root, args.keep, lambda r: flood_call(r, args))


if __name__ == "__main__":
    sys.exit(main())
