"""test_faults.py -- one call between two real Callisk processes through a
seeded userspace relay that loses, delays, jitters, reorders and cuts the
datagrams, one fault after another (the rows of FAULTS).

    A (127.0.0.1:pa) <--> relay 127.0.0.21:pr | 127.0.0.22:pr <--> B (127.0.0.1:pb)

A calls the relay's A-facing address; B sees A at the relay's B-facing
address and calls it back when it accepts. Both speak a gated tone for the
whole call. Every row applies its fault to both directions for a while,
then lets the network heal for RECOVERY seconds, and checks:
  - the call never drops: no "Hanging up", "Disconnected", "Not
    responding" or "Peer hung up" on either side, both processes running,
    and in the healed window each side still answers the other's pings
    (only a call member in a call gets a ping reply);
  - the audio comes back: each side hears the other's tone pattern in the
    healed window;
  - the play-out delay comes back to its normal value, the delay measured
    before the first fault.
It prints per row and direction the datagrams dropped and swapped, the
longest silence in the recording, how well the tone is heard during the
fault and after it, and the delay before and after it. A row stops the run
at the first thing it misses and says what.

    python3 tests/proc/test_faults.py --build build [--rows 1,5] [--seed N] [--keep DIR]

Runs only inside a loopback-only network namespace (scripts/in-netns.sh).
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)

import signals as S  # noqa: E402
import wire  # noqa: E402
from callisk import refuse_outside_netns  # noqa: E402
from relay import CLEAN, Profile, Relay  # noqa: E402
from scenario import SLOT, TONES, fail, run_scenario  # noqa: E402

RATE = S.PLAY_RATE
FACE_A, FACE_B = "127.0.0.21", "127.0.0.22"

# (number, title, profile applied to both directions, seconds it lasts).
# The loss rows outlast the 30 s after which a member that answers no ping
# is dropped, so a call that loses its liveness under loss is caught.
FAULTS = [
    (1, "10 % loss", Profile(loss=0.10), 35),
    (2, "20 % loss", Profile(loss=0.20), 35),
    (3, "reordering (a quarter of the datagrams held back behind the next)", Profile(reorder=0.25), 20),
    (4, "+-50 ms jitter (each datagram 0 to 100 ms late)", Profile(delay=0.05, jitter=0.05), 20),
    (5, "2 s outage (everything dropped)", Profile(outage=True), 2),
]
BASELINE = 8.0  # [s] clean call before the first fault, where the normal delay is measured
RECOVERY = 8.0  # [s] healed network after each fault
SETTLE = 0.5  # [s] after healing, before the healed window's tone is judged
# [s] how far the delay after a fault may lie from the normal delay. Play-out
# goes in 100 ms blocks: a datagram's block goes to the sound device as it
# arrives, the device holds three blocks at most, and after an underrun
# play-out restarts only with two blocks queued. So a healed call keeps
# whatever backlog the fault left in the device, up to the three-slot cap,
# and loses it only as fast as the sender's sound clock runs slower than the
# player's (or not at all, when it runs faster). Bunched arrivals under
# jitter and a restart after a gap each leave at most a block more, so a
# correct call comes back to within two blocks above normal; 50 ms more
# covers the measure's spread (the pieces of one window differ by up to
# 80 ms on a busy machine). Below normal: the normal figure may itself have
# been taken with a block in the device.
DELAY_UP = 0.25
DELAY_DOWN = 0.15
# Pattern correlation that means "this tone is heard again". A clean call
# gives 0.85 to 0.98 on a quiet machine, and down to 0.73 when the machine
# is so busy (load 6 to 9 on two cores) that the processes' sound threads
# run late and the play-out skips now and then; a tone that is not there
# gives 0.3 at most (silence 0, another tone about 0.1, a call that dropped
# 0.0 to 0.3). 0.6 sits between the two with room on both sides.
HEARD = 0.6
# [s] after an outage, the silence in the recording ends this soon after the
# network heals: the next datagram comes within 0.1 s, play-out restarts
# once two blocks are queued (0.2 s), the device and the recording pipe add
# some 50 ms, and the gated tone may be off for three slots (0.6 s) at that
# moment; 0.25 s more for a busy machine.
RESUME_LIMIT = 1.2
ENDINGS = r"^(Hanging up|Disconnected: .*|Not responding: .*|Peer hung up)$"


class FaultCall:
    """The call of the run: A, B, the relay, and the tones they speak."""

    def __init__(self, r, seed, seconds):
        self.r = r
        pa, pb, pr = r.port(1), r.port(2), r.port(5)
        self.a, self.b = r.start_all(("a", pa, {}), ("b", pb, {}))
        self.relay = Relay(("127.0.0.1", pa), ("127.0.0.1", pb), (FACE_A, pr), (FACE_B, pr), seed=seed)
        self.face_a, self.face_b = "%s:%d" % (FACE_A, pr), "%s:%d" % (FACE_B, pr)
        self.seconds = seconds

    def connect(self):
        a, b = self.a, self.b
        a.call(self.face_a)
        a.expect(r"^Calling %s$" % self.face_a, 8, what='"Calling %s"' % self.face_a)
        b.expect(r"^Incoming call: (a|%s)$" % self.face_b, 10, what='"Incoming call: ..." from the relay')
        a.expect(r"^Peer is ringing\.\.\.$", 6, what='"Peer is ringing..."')
        mark = b.mark()
        b.accept()
        b.expect(r"^Calling %s$" % self.face_b, 8, start=mark,
                 what='"Calling %s" after Accept (A as the relay shows it)' % self.face_b)
        _, t1, _ = a.expect(r"^Connected: %s$" % self.face_a, 15, what='"Connected: %s"' % self.face_a)
        _, t2, _ = b.expect(r"^Connected: %s$" % self.face_b, 15, what='"Connected: %s"' % self.face_b)
        time.sleep(max(0.0, max(t1, t2) + 1.5 - time.time()))  # the connected sound ends
        self.gates = {k: S.gate_pattern(self.seconds, SLOT, seed=51 + i) for i, k in enumerate("ab")}
        self.offsets = {k: p.feeder.play(S.tone(TONES[k], self.seconds, gate=self.gates[k], slot=SLOT), "tone")
                        for k, p in (("a", a), ("b", b))}
        self.t_talk = time.time()

    def heard(self, w0, w1):
        """{"A to B": (PieceMatch, delay), "B to A": ...} for the tone said
        between w0 and w1 - 1.2 s."""
        out = {}
        for k, speaker, listener in (("a", self.a, self.b), ("b", self.b, self.a)):
            what = "%s to %s" % (speaker.label, listener.label)
            out[what] = self.r.tone_measure(what, listener, speaker, self.offsets[k], self.gates[k], TONES[k], w0, w1)
        return out

    def still_in_call(self, title, marks, since):
        """Fails unless neither side logged the end of a call since `marks`,
        both run, and each answered the other's pings since `since`."""
        for p in (self.a, self.b):
            if not p.alive():
                fail("%s: %s is no longer running" % (title, p.label))
            p.expect_none(ENDINGS, start=marks[p.label], what="the call must not drop (%s)" % title)
        for direction, who in (("b->a", "B"), ("a->b", "A")):
            replies = self.relay.controls(direction, since=since, ctype=wire.CTRL["PING_REPLY"])
            if not replies:
                fail("%s: %s answered no ping of its peer in the %.0f s after the network healed; it no longer "
                     "holds the peer as a call member" % (title, who, time.time() - since))

    def listener(self, what):
        """The process that hears direction `what` ("A to B" or "B to A")."""
        return self.b if what == "A to B" else self.a

    def close(self):
        self.relay.close()


def pieces(m):
    """The delays of a tone's pieces, as text."""
    return " ".join("%.3f" % d for d in m.delays)


def longest_silence(listener, w0, w1):
    """(seconds, wall-clock end) of the longest stretch between w0 and w1
    in which listener's recording stays below RMS 200 in every 20 ms (the
    tones are near 8000 when on). The gated tones are off for up to three
    slots (0.6 s) in a row on their own."""
    rec = listener.recorder.samples()
    p0, p1 = listener.recorder.position_at(w0), listener.recorder.position_at(w1)
    quiet = S.envelope(rec[p0:p1]) < 200
    best, best_end, run = 0, p0, 0
    for i, q in enumerate(quiet):
        run = run + 1 if q else 0
        if run > best:
            best, best_end = run, p0 + (i + 1) * S.ENV_FRAME
    return best * S.ENV_FRAME / RATE, listener.recorder.time_at(best_end)


def run(r, seed, wanted):
    rows = [f for f in FAULTS if not wanted or f[0] in wanted]
    # The tones last the whole run with room to spare: the measures between
    # the faults take seconds of their own on a busy machine (up to 6 s per
    # fault at a load of 8 on two cores), and a tone that has run out
    # leaves the last window too short to judge.
    seconds = BASELINE + sum(d + RECOVERY for _, _, _, d in rows) + 40
    call = FaultCall(r, seed, seconds)
    try:
        faults(r, call, rows)
    finally:
        call.close()


def faults(r, call, rows):
    call.connect()
    time.sleep(BASELINE)
    t_end = time.time()
    normal = call.heard(call.t_talk + SETTLE, t_end)
    table = []
    for what, (m, delay) in normal.items():
        gap, _ = longest_silence(call.listener(what), call.t_talk + SETTLE, t_end)
        r.note("clean call, %s: %s; normal delay %.3f s (pieces %s); longest silence %.2f s"
               % (what, m.summary(), delay, pieces(m), gap))
        table.append(("-", "clean call", what, "", "", gap, m.corr, delay))
        if m.corr < HEARD:
            fail("clean call through the relay, %s: tone not heard (pattern correlation %.2f < %.1f)"
                 % (what, m.corr, HEARD))
    before = {k: d for k, (_, d) in normal.items()}
    for number, title, profile, duration in rows:
        print("fault %d: %s, %.0f s" % (number, title, duration), flush=True)
        marks = {p.label: p.mark() for p in (call.a, call.b)}
        c0 = call.relay.counts()
        t0 = call.relay.set_profile(profile)
        time.sleep(duration)
        t1 = call.relay.set_profile(CLEAN)
        c1 = call.relay.counts()
        time.sleep(RECOVERY)
        call.still_in_call("fault %d (%s)" % (number, title), marks, t1)
        # The tone during the fault is only reported: how it sounds is the
        # fault's business; that it comes back afterwards is the check.
        during = call.heard(t0 + SETTLE, t1 + 1.2) if duration >= 5 else {}
        after = call.heard(t1 + SETTLE, time.time())
        for what, (m, delay) in after.items():
            name = "a->b" if what == "A to B" else "b->a"
            got = {k: c1[name][k] - c0[name][k] for k in c1[name]}
            gap, gap_end = longest_silence(call.listener(what), t0, t1 + RECOVERY)
            heard_during = "during the fault %s; " % during[what][0].summary() if what in during else ""
            resumed = ", ending %.2f s after the network healed" % (gap_end - t1) if profile.outage else ""
            r.note("fault %d, %s: relay dropped %d of %d, swapped %d; %safter it %s; longest silence %.2f s%s; "
                   "delay normal %.3f s, before %.3f s, after %.3f s (pieces %s)"
                   % (number, what, got["dropped"], got["received"], got["swapped"], heard_during, m.summary(), gap,
                      resumed, normal[what][1], before[what], delay, pieces(m)))
            table.append((number, title.split(" (")[0], what, "%d/%d" % (got["dropped"], got["received"]),
                          got["swapped"], gap, during[what][0].corr if what in during else None, m.corr,
                          before[what], delay))
            if profile.outage and gap_end - t1 > RESUME_LIMIT:
                fail("fault %d (%s): %s: sound came back only %.2f s after the network healed (allowed %.1f s)"
                     % (number, title, what, gap_end - t1, RESUME_LIMIT))
            if m.corr < HEARD:
                fail("fault %d (%s): %s: the tone is not heard again after the network healed (pattern correlation "
                     "%.2f < %.1f)" % (number, title, what, m.corr, HEARD))
            if not -DELAY_DOWN <= delay - normal[what][1] <= DELAY_UP:
                fail("fault %d (%s): %s: the delay does not come back to normal: %.3f s after, %.3f s normal "
                     "(allowed %.2f s below to %.2f s above)" % (number, title, what, delay, normal[what][1],
                                                                DELAY_DOWN, DELAY_UP))
            before[what] = delay
    print_table(table)


def print_table(table):
    """The figures of every row and direction in one table."""
    head = ("row", "fault", "dir", "dropped", "swapped", "silence", "corr during", "corr after", "delay before",
            "delay after")
    print("\n%-3s %-15s %-6s %9s %7s %7s %11s %10s %12s %11s" % head)
    for row in table:
        if row[0] == "-":
            _, title, what, _, _, gap, corr, delay = row
            print("%-3s %-15s %-6s %9s %7s %6.2fs %11s %10.3f %12s %10.3fs" % ("-", title, what, "", "", gap, "",
                                                                               corr, "", delay))
            continue
        number, title, what, dropped, swapped, gap, during, corr, before, after = row
        print("%-3d %-15s %-6s %9s %7d %6.2fs %11s %10.3f %11.3fs %10.3fs" % (
            number, title, what, dropped, swapped, gap, "-" if during is None else "%.3f" % during, corr, before,
            after))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rows", default="", help="comma-separated fault rows (default: all)")
    ap.add_argument("--seed", type=int, default=7, help="seed of the relay's faults")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if refuse_outside_netns():
        return 2
    if not os.access(os.path.join(args.build, "callisk-launch"), os.X_OK):
        print("no test launcher in %s" % args.build)
        return 2
    wanted = {int(x) for x in args.rows.split(",") if x.strip()}
    root = args.keep or tempfile.mkdtemp(prefix="callisk-faults-")
    os.makedirs(root, exist_ok=True)
    return run_scenario("faults", args.build, root, args.keep, lambda r: run(r, args.seed, wanted),
                        ", seed %d" % args.seed)


if __name__ == "__main__":
    sys.exit(main())
