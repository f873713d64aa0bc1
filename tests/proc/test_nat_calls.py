"""test_nat_calls.py -- calls between homes, through home routers and
carrier NATs, by name through a locator on the public side.

One small internet in network namespaces (tests/pylib/nettopo.py) serves
every row: a public segment with the locator (two addresses) and a second
locator that refuses to relay, open hosts, and homes behind routers of each
kind, some behind a carrier NAT. Each row starts its two Callisks (headless,
sound through SDL's disk driver and pipes), calls by name with the
launcher's stand-ins for the window's buttons, and checks when the callee
rings, that both hear each other's speech, and what the logs say.

  direct rows     B rings within 5 s of the call button
  relay rows      B rings within 8 s; both logs say the call is relayed and
                  so does the "Line:"
  keep-alives     routers with short UDP time-outs (6 s unreplied, 12 s
                  stream: the kernel's 30 s and 60 s a home router uses,
                  scaled down by 5); an idle push-to-talk call of 36 s (6
                  time-outs, as 3 minutes are of 30 s) keeps its router
                  entries and carries voice both ways afterwards; a user
                  registered 120 s (20 time-outs, as 10 minutes are of 30 s)
                  still rings. scripts/nat-idle-long.sh runs the same at
                  full length.

    python3 tests/proc/test_nat_calls.py --build build [--rows 1,7] [--keep DIR]
        [--timeouts 6,12] [--idle-call 36] [--idle-registered 120]

Runs as root inside a loopback-only network namespace (scripts/in-netns.sh);
every namespace it makes carries the pid in its name and is deleted at the
end. No interface of them leads out.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)

import nettopo  # noqa: E402
import signals as S  # noqa: E402
from callisk import Callisk, refuse_outside_netns, settings_line  # noqa: E402
from scenario import RATE, Row, fail, run_rows  # noqa: E402

PORT = 51981  # every Callisk here: the local-network search asks on this port
TALK_KEY = 60  # Control, the default push-to-talk key
SPEECH = ["Seven wise owls watch quietly from the branches of an old oak tree.",
          "Bring the blue folder with the maps of the northern harbour."]


class Net:
    """The topology, its locators and the long-lived registered user."""

    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.t = nettopo.Topology()
        self.procs = []
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        args, root, t = self.args, self.root, self.t
        t.public()
        self.loc = t.open_host("loc", count=2)  # .2 preferred by its route, .3 beside it
        self.loc2 = t.open_host("norelay")
        self.open = [t.open_host("o1"), t.open_host("o2")]
        self.cone = [t.host("c1", t.router("rc1", "cone", lan="10.0.1.0/24")),
                     t.host("c2", t.router("rc2", "cone", lan="10.0.2.0/24"))]
        self.noin = t.host("n1", t.router("rn", "cone-no-input", lan="10.0.3.0/24"))
        shared = t.router("rs", "cone", lan="10.0.4.0/24")
        self.shared = [t.host("s1", shared), t.host("s2", shared)]
        self.sym = [t.host("y1", t.router("ry1", "symmetric", lan="10.0.5.0/24")),
                    t.host("y2", t.router("ry2", "symmetric", lan="10.0.6.0/24"))]
        # A symmetric router with a port forwarded to its host, as a user
        # sets one up to be reachable.
        self.forwarded_router = t.router("rf", "symmetric", lan="10.0.10.0/24")
        self.forwarded = t.host("f1", self.forwarded_router)
        t.forward_udp(self.forwarded_router, PORT, self.forwarded)
        carrier = {}
        for tag, kind, n in (("cgc", "cone", 7), ("cg1", "symmetric", 8), ("cg2", "symmetric", 9)):
            cg = t.router(tag, kind, lan="100.64.%d.0/24" % n)
            home = t.router("h" + tag, "cone", upstream=cg.lan, lan="10.0.%d.0/24" % n)
            carrier[tag] = t.host("g" + tag, home)
        self.carrier_cone, self.carrier = carrier["cgc"], [carrier["cg1"], carrier["cg2"]]
        timeouts = tuple(int(x) for x in args.timeouts.split(","))
        self.short_routers = [t.router("rk%d" % i, "cone", lan="10.0.%d.0/24" % (20 + i), udp_timeout=timeouts)
                              for i in range(3)]
        self.short = [t.host("k%d" % i, r) for i, r in enumerate(self.short_routers)]
        t.wait_links()
        self.locator = self._start(settings_line(PORT, name="locator"), "L", self.loc)
        self.norelay = self._start(settings_line(PORT, name="norelay").rstrip("\n") + ";relay=0\n", "L2", self.loc2)
        # Registered now and left idle until the last row calls it.
        self.idle_user = self._start(settings_line(PORT, name="dora", locator=self.at(0)), "D", self.short[2])
        self.idle_since = time.time()
        self.speech = [S.make_speech(text, root, "s%d" % i) for i, text in enumerate(SPEECH)]

    def _start(self, settings, label, host):
        p = Callisk(settings, label=label, netns=host.ns, workdir=os.path.join(self.root, label),
                    build=self.args.build)
        self.procs.append(p)
        return p.started()

    def at(self, i, locator=None):
        """The locator's address i as a setting."""
        return "%s:%d" % ((locator or self.loc).addrs[i], PORT)

    def close(self):
        for p in self.procs:
            p.close()
        self.t.close()


# ================================================================ steps


def start_pair(r, a_host, b_host, locator):
    """A and B (names a<row>, b<row>) in their homes, registered with the
    locator. Both speak at once, and the sound paths here have no echo:
    the echo canceller is off, as with a headset."""
    procs = []
    for label, host in (("a", a_host), ("b", b_host)):
        text = settings_line(PORT, name="%s%d" % (label, r.number), locator=locator).rstrip("\n")
        procs.append(r.start(label, PORT, video=False, netns=host.ns, config_text=text + ";echocancel=0\n"))
    a, b = procs
    for p in (a, b):
        p.started()
    # The first registration goes out at start-up; let it land.
    time.sleep(0.5)
    return a, b


def call_until_ring(r, a, b, limit):
    """A calls B by name; B rings within limit [s]; returns the seconds."""
    t0 = time.time()
    a.begin("CALL b%d" % r.number)
    _, t_ring, line = b.expect(r"^Incoming call: ", limit + 4, what='"Incoming call: ..."')
    ring = t_ring - t0
    r.note("B rang %.2f s after A's call button (%s)" % (ring, line))
    r.ring = ring
    if ring > limit:
        fail("B rang %.2f s after the call button, over %.0f s" % (ring, limit))
    if line != "Incoming call: a%d" % r.number:
        fail("B's dialog names %r, not the caller's name" % line)
    return ring


def accept_and_connect(r, a, b):
    b.command("ACCEPT")
    _, t1, _ = a.expect(r"^Connected: ", 15, what='"Connected: ..." at A')
    _, t2, _ = b.expect(r"^Connected: ", 15, what='"Connected: ..." at B')
    return max(t1, t2)


def speech_both_ways(r, a, b, t_conn, talk=None):
    """A and B speak at once (talk(p, down) holds or lets go of their talk
    keys around it, in push-to-talk); both hear the other."""
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))  # the connected sound ends
    (cap_a, ref_a), (cap_b, ref_b) = r.net.speech
    if talk:
        talk(a, 1), talk(b, 1)
    off_a = a.feeder.play(cap_a, "A speaks")
    off_b = b.feeder.play(cap_b, "B speaks")
    time.sleep(max(len(ref_a), len(ref_b)) / RATE + 2.0)
    if talk:
        talk(a, 0), talk(b, 0)
    r.speech_heard("A to B", a, b, off_a, ref_a)
    r.speech_heard("B to A", b, a, off_b, ref_b)


def figures(r):
    env = {what: e for what, e, _, _ in r.figures}
    r.note("FIGURE row %d: ring %.2f s, envelope A to B %.3f, B to A %.3f"
           % (r.number, r.ring, env.get("A to B", float("nan")), env.get("B to A", float("nan"))))


def direct_row(a_host, b_host, locator_index=0):
    def body(r):
        a, b = start_pair(r, a_host(r.net), b_host(r.net), r.net.at(locator_index))
        call_until_ring(r, a, b, 5.0)
        t_conn = accept_and_connect(r, a, b)
        speech_both_ways(r, a, b, t_conn)
        for p in (a, b):
            p.expect_none(r"through the relay|^Line: relayed", what="a direct call uses no relay")
        figures(r)
    return body


def relay_row(a_host, b_host, locator_index=1):
    def body(r):
        a, b = start_pair(r, a_host(r.net), b_host(r.net), r.net.at(locator_index))
        call_until_ring(r, a, b, 8.0)
        relay = a.expect(r"^Calling b%d through the relay at ([\d.]+:\d+)$" % r.number, 1,
                         what='"Calling b%d through the relay at ..."' % r.number)[2].rsplit(" ", 1)[1]
        b.expect(r"^Call from a%d through the relay at %s$" % (r.number, re.escape(relay)), 1,
                 what='"Call from a%d through the relay at %s"' % (r.number, relay))
        if not relay.startswith(r.net.loc.addrs[locator_index] + ":"):
            fail("the relay %s is not on the address the locator was asked at (%s)"
                 % (relay, r.net.loc.addrs[locator_index]))
        t_conn = accept_and_connect(r, a, b)
        speech_both_ways(r, a, b, t_conn)
        for p in (a, b):
            _, _, line = p.expect(r"^Line: relayed, rtt ", 6, start=0,
                                  what='a "Line: relayed, ..."')
            r.note("%s: %s" % (p.label, line))
        r.net.locator.expect(r"^Relaying a call from a%d to b%d at %s$" % (r.number, r.number, re.escape(relay)),
                             1, what="the locator's relaying line")
        figures(r)
    return body


# ================================================================ rows


def row_no_relay(r):
    """Both symmetric, the locator refuses to relay: A's log says why the
    call cannot be made, instead of nothing."""
    net = r.net
    a, b = start_pair(r, net.sym[0], net.sym[1], net.at(0, net.loc2))
    t0 = time.time()
    a.begin("CALL b%d" % r.number)
    _, t, line = a.expect(r"^No answer from b%d: " % r.number, 12, what='"No answer from b%d: ..."' % r.number)
    r.note("A, %.1f s after the call button: %s" % (t - t0, line))
    want = "No answer from b%d: both sides may be behind NATs that need a relay, and the locator offers none" \
        % r.number
    if line != want:
        fail("A logged %r, not %r" % (line, want))
    b.expect_none(r"^Incoming call", what="B never rings")
    net.norelay.expect_none(r"^Relaying", what="a locator with relay=0 relays nothing")


def row_forwarded_port(r):
    """B behind a symmetric router with a forwarded port, its settings
    naming that address (mycalladdr): the locator hands it out, and A's call
    reaches B directly, no relay."""
    net = r.net
    mine = "%s:%d" % (net.forwarded_router.ip, PORT)
    procs = []
    for label, host, extra in (("a", net.cone[0], ""), ("b", net.forwarded, mine)):
        text = settings_line(PORT, name="%s%d" % (label, r.number), locator=net.at(0), mycalladdr=extra)
        procs.append(r.start(label, PORT, video=False, netns=host.ns,
                             config_text=text.rstrip("\n") + ";echocancel=0\n"))
    a, b = procs
    for p in procs:
        p.started()
    time.sleep(0.5)
    call_until_ring(r, a, b, 5.0)
    a.expect(r"^Calling %s$" % re.escape(mine), 1, what='"Calling %s" (the forwarded address)' % mine)
    t_conn = accept_and_connect(r, a, b)
    speech_both_ways(r, a, b, t_conn)
    for p in (a, b):
        p.expect_none(r"through the relay|^Line: relayed", what="a forwarded port needs no relay")
    figures(r)


def conntrack_ids(router, peer_ip):
    """{conntrack id: (inside port, outside port)} of the router's UDP entries
    towards peer_ip."""
    out = router.run("conntrack", "-L", "-p", "udp", "-o", "id")
    ids = {}
    for line in out.splitlines():
        if "dst=%s " % peer_ip in line:
            m = re.search(r"\bid=(\d+)", line)
            sports = re.findall(r"sport=(\d+)", line)
            dports = re.findall(r"dport=(\d+)", line)
            if m and sports and dports:
                ids[m.group(1)] = (sports[0], dports[-1])
    return ids


def row_idle_push_to_talk(r):
    """Push-to-talk on both sides, routers with short UDP time-outs: after an
    idle stretch of six time-outs every router entry of the call is the one
    made when it started, and each side's speech is heard."""
    net = r.net
    ra, rb = net.short_routers[0], net.short_routers[1]
    a, b = start_pair(r, net.short[0], net.short[1], net.at(0))
    for p in (a, b):
        p.command("TALKMODE")
        p.expect(r"^Push-to-talk mode$", 3)
    call_until_ring(r, a, b, 5.0)
    t_conn = accept_and_connect(r, a, b)
    entry = {}
    for name, router, peer in (("A's", ra, rb.ip), ("B's", rb, ra.ip)):
        ids = conntrack_ids(router, peer)
        if len(ids) != 1:
            fail("%s router holds %d entries towards the other home, not 1: %s" % (name, len(ids), ids))
        entry[name] = ids
        timeouts = [e["timeout"] for e in router.conntrack_udp()]
        if not timeouts or max(timeouts) > int(net.args.timeouts.split(",")[1]):
            fail("%s router's UDP time-outs are not the short ones: %s" % (name, timeouts))
    idle = net.args.idle_call
    r.note("idle for %d s (router time-outs %s s)" % (idle, net.args.timeouts))
    time.sleep(max(0.0, t_conn + idle - time.time()))
    for name, router, peer in (("A's", ra, rb.ip), ("B's", rb, ra.ip)):
        now = conntrack_ids(router, peer)
        if now != entry[name]:
            fail("%s router lost the call's entry while idle: %s then, %s now" % (name, entry[name], now))
    (cap_a, ref_a), (cap_b, ref_b) = net.speech
    for speaker, listener, cap, ref, what in ((a, b, cap_a, ref_a, "A to B"), (b, a, cap_b, ref_b, "B to A")):
        speaker.command("KEY %d 1" % TALK_KEY)
        off = speaker.feeder.play(cap, what)
        time.sleep(len(ref) / RATE + 1.5)
        speaker.command("KEY %d 0" % TALK_KEY)
        time.sleep(0.5)
        r.speech_heard(what + " after the idle stretch", speaker, listener, off, ref)
    r.figures = [(w.replace(" after the idle stretch", ""), e, d, s) for w, e, d, s in r.figures]
    figures(r)


def row_idle_registered(r):
    """A user registered long ago behind a router with short time-outs (D,
    started with the topology) is still reachable: called by name, D rings."""
    net = r.net
    router = net.short_routers[2]
    first = conntrack_ids(router, net.loc.addrs[0])
    wait = net.idle_since + net.args.idle_registered - time.time()
    if wait > 0:
        r.note("waiting %.0f s more for D's idle stretch" % wait)
        time.sleep(wait)
    r.note("D registered and idle for %.0f s (router time-outs %s s)" % (time.time() - net.idle_since,
                                                                         net.args.timeouts))
    ids = conntrack_ids(router, net.loc.addrs[0])
    if len(ids) != 1 or (first and ids != first):
        fail("D's router entry towards the locator changed: %s, now %s" % (first, ids))
    e = r.start("e", PORT, video=False, netns=net.cone[0].ns, name="e%d" % r.number, locator=net.at(0))
    e.started()
    time.sleep(0.5)
    t0 = time.time()
    e.begin("CALL dora")
    _, t, line = net.idle_user.expect(r"^Incoming call: e%d$" % r.number, 9, what='"Incoming call: e%d" at D'
                                      % r.number)
    r.ring = t - t0
    r.note("D rang %.2f s after E's call button" % r.ring)
    if r.ring > 5.0:
        fail("D rang %.2f s after the call button, over 5 s" % r.ring)
    r.note("FIGURE row %d: ring %.2f s" % (r.number, r.ring))


ROWS = [
    (1, "open / open", direct_row(lambda n: n.open[0], lambda n: n.open[1])),
    (2, "cone / cone", direct_row(lambda n: n.cone[0], lambda n: n.cone[1])),
    (3, "cone / cone without input filter, locator asked at its second address",
     direct_row(lambda n: n.cone[0], lambda n: n.noin, locator_index=1)),
    (4, "both homes behind one router (no hairpin)", direct_row(lambda n: n.shared[0], lambda n: n.shared[1])),
    (5, "carrier NAT + home router / cone", direct_row(lambda n: n.carrier_cone, lambda n: n.cone[1])),
    (12, "cone / symmetric with a forwarded port and mycalladdr", row_forwarded_port),
    (6, "idle push-to-talk call behind short UDP time-outs", row_idle_push_to_talk),
    (7, "relay: cone / symmetric", relay_row(lambda n: n.cone[0], lambda n: n.sym[0])),
    (8, "relay: symmetric / symmetric", relay_row(lambda n: n.sym[0], lambda n: n.sym[1])),
    (9, "relay: carrier NAT on both sides", relay_row(lambda n: n.carrier[0], lambda n: n.carrier[1])),
    (10, "symmetric / symmetric, the locator refuses to relay", row_no_relay),
    (11, "a registered user idle behind short UDP time-outs", row_idle_registered),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rows", default="", help="comma-separated row numbers (default: all)")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    ap.add_argument("--timeouts", default="6,12", help="short routers' UDP time-outs [s]: unreplied,stream")
    ap.add_argument("--idle-call", type=float, default=36, help="[s] idle stretch of the push-to-talk call")
    ap.add_argument("--idle-registered", type=float, default=120, help="[s] idle stretch of the registered user")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if refuse_outside_netns("the topology's namespaces must not touch the machine's own network"):
        return 2
    root = args.keep or tempfile.mkdtemp(prefix="callisk-nat-")
    os.makedirs(root, exist_ok=True)
    wanted = {int(x) for x in args.rows.split(",") if x.strip()}
    net = None
    try:
        net = Net(args, root)

        def make_row(number):
            r = Row(number, args.build, root, None)
            r.net, r.ring = net, float("nan")
            # These rows judge that speech crosses the NATs (a path that
            # carries none correlates under 0.3); how play-out copes with a
            # starved CPU is for the real-call rows, which run alone. Here
            # five processes share the machine with the topology.
            r.env_min = 0.8
            return r

        # The idle call mostly waits: it runs beside the other rows.
        beside = [row for row in ROWS if row[2] is row_idle_push_to_talk and (not wanted or row[0] in wanted)]
        results = []
        threads = [threading.Thread(target=lambda: results.append(run_rows(beside, set(), make_row)))
                   for _ in beside]
        for t in threads:
            t.start()
        rest = [row for row in ROWS if row not in beside and (not wanted or row[0] in wanted)]
        status = run_rows(rest, set(), make_row) if rest else 0
        for t in threads:
            t.join()
        status = max([status] + results)
    finally:
        if net:
            net.close()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
