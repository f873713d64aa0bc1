"""The relay of a running locator against hostile test peers: strangers
that try to use a call's relay, to make allocations faster than the limits
allow, and to get more bytes back than they send.

    python3 tests/proc/test_relay_hostile.py --build build [RelayHostile.test_...]

One headless Callisk is the locator on loopback; test peers on 127.x.y.z
register with it (their registrations say they can be called through a
relay) and speak the relay's messages built here. Runs inside a
loopback-only network namespace (scripts/in-netns.sh).
"""
import os
import random
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
from callisk import CallTest  # noqa: E402
from signals import gsm_tone  # noqa: E402
from wire import CTRL, control, voice  # noqa: E402

CAN_RELAY = 1  # the registration value: can be called through a relay
IDLE = 30  # [s] an allocation without its call's traffic expires
GRANT_BURST = 8  # allocations granted at once to one /24 network
RELAY_MAX = 256  # allocations at once, in all


class RelayHostile(CallTest):
    def setUp(self):
        super().setUp()
        self.loc = self.callisk(name="locator").started()
        self.L = self.loc.addr

    def register(self, peer, name):
        peer.ctrl("ANNOUNCE", self.L, name=name, value=CAN_RELAY)

    @staticmethod
    def pace(i):
        """A pause every 40 datagrams: a burst of hundreds would overflow the
        locator's socket buffer, and what it never reads it cannot refuse."""
        if i % 40 == 39:
            time.sleep(0.03)

    def call_through_relay(self, ann, bob):
        """ann asks for bob; both bind; returns (relay, ann's token, bob's token)."""
        self.register(ann, "ann")
        self.register(bob, "bob")
        time.sleep(0.1)
        mine = os.urandom(16)
        ann.ctrl("RELAY_REQUEST", self.L, name="bob", token=mine)
        offer = ann.expect("RELAY_OFFER")
        notice = bob.expect("RELAY_NOTIFY")
        self.assertEqual(offer.token, mine, "the offer echoes the request's token")
        self.assertEqual(offer.addr, notice.addr)
        self.assertEqual((offer.name, notice.name), ("bob", "ann"))
        relay = offer.addr
        ann.ctrl("RELAY_BIND", relay, token=offer.token)
        bob.ctrl("RELAY_BIND", relay, token=notice.token)
        return relay, offer.token, notice.token

    def test_a_stranger_cannot_use_an_allocation(self):
        """Whatever a stranger sends to a call's relay (voice, binds with
        guessed tokens, with the tokens themselves from its own address)
        reaches neither side and comes back to nobody; it is counted, and it
        does not keep the allocation alive: 30 s after the call's last
        datagram the relay closes and says what it dropped."""
        ann, bob, eve = self.peer("127.0.1.2"), self.peer("127.0.2.3"), self.peer("127.0.3.4")
        relay, token_a, token_b = self.call_through_relay(ann, bob)
        v = voice(gsm_tone(440), cid=ann.cid)
        attempts = [v, control("RELAY_BIND", token=bytes(16)), control("RELAY_BIND", token=token_a),
                    control("RELAY_BIND", token=token_b), control("PING"), control("HANGUP")]
        attempts += [control("RELAY_BIND", token=os.urandom(16)) for _ in range(20)]
        sent_by_eve = 0
        for n in range(10):
            ann.send(v, relay)
            bob.send(voice(gsm_tone(550), cid=bob.cid, seq=n), relay)
            for a in attempts[n::10]:
                eve.send(a, relay)
                sent_by_eve += 1
        t_last = time.time()  # the call's last datagram
        got_b = [d for d in iter(lambda: bob.recv(0.3), None)]
        got_a = [d for d in iter(lambda: ann.recv(0.3), None)]
        self.assertEqual(len(got_b), 10, "bob got %r" % got_b[:3])
        self.assertEqual(len(got_a), 10, "ann got %r" % got_a[:3])
        self.assertTrue(all(d.src == relay and d.data == v for d in got_b))
        self.assertTrue(all(d.src == relay and d.cid == bob.cid for d in got_a))
        eve.quiet(0.3, skip=())

        mark = self.loc.mark()
        while True:
            eve.send(v, relay)
            sent_by_eve += 1
            closed = [l for l in self.loc.logs(mark) if l.startswith("Relay at %s:%d closed" % relay)]
            if closed or time.time() - t_last > IDLE + 10:
                break
            time.sleep(1.0)
        t_closed = time.time()
        self.assertTrue(closed, "the relay did not close within %d s of the call's last datagram" % (IDLE + 10))
        print("\n    closed %.1f s after the call's last datagram: %s" % (t_closed - t_last, closed[0]), flush=True)
        self.assertGreaterEqual(t_closed - t_last, IDLE - 0.5, "closed before 30 s without the call's traffic")
        m = re.fullmatch(r"Relay at \S+ closed: (\d+) datagrams relayed in \d+ s, (\d+) from other addresses "
                         r"dropped, (\d+) over the rate dropped", closed[0])
        self.assertIsNotNone(m, closed[0])
        relayed, strangers, over = (int(x) for x in m.groups())
        self.assertEqual(relayed, 20)
        self.assertEqual(over, 0)
        # The stranger's last one or two may have come as the socket closed.
        self.assertTrue(sent_by_eve - 2 <= strangers <= sent_by_eve, "%d of %d counted" % (strangers, sent_by_eve))
        for p in (ann, bob, eve):
            p.quiet(0.2, skip=())

    def test_allocations_come_no_faster_than_the_limits(self):
        """One /24 network is granted 8 at once; 40 networks asking 8 each
        fill the relay's 256 and no more; while they hold them nobody else
        gets one."""
        callees = []
        for i in range(40 * GRANT_BURST + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.2.%d.%d" % (i // 200, i % 200 + 1), 0))
            s.sendto(control("ANNOUNCE", cid=0x4000 + i, name="c%d" % i, value=CAN_RELAY), self.L)
            callees.append(s)
            self.pace(i)
        askers = [self.peer("127.3.%d.2" % n) for n in range(40)]
        for n, p in enumerate(askers):
            self.register(p, "asker%d" % n)
        time.sleep(0.3)
        for s in callees:
            s.close()
        # One network asks for 20 at once.
        first = askers[0]
        for i in range(20):
            first.ctrl("RELAY_REQUEST", self.L, name="c%d" % i, token=os.urandom(16))
        offers = [d for d in iter(lambda: first.recv(0.3), None) if d.kind == "RELAY_OFFER"]
        self.assertEqual(len(offers), GRANT_BURST)
        # Every network asks for 8 more than it was granted so far.
        granted = len(offers)
        k = 20
        for p in askers[1:]:
            for _ in range(GRANT_BURST):
                p.ctrl("RELAY_REQUEST", self.L, name="c%d" % k, token=os.urandom(16))
                k += 1
                self.pace(k)
        for p in askers[1:]:
            granted += len([d for d in iter(lambda: p.recv(0.05), None) if d.kind == "RELAY_OFFER"])
        print("\n    %d requests from 40 networks: %d allocations" % (20 + 39 * GRANT_BURST, granted), flush=True)
        self.assertEqual(granted, RELAY_MAX)
        late = self.peer("127.4.0.9")
        self.register(late, "late")
        time.sleep(0.1)
        late.ctrl("RELAY_REQUEST", self.L, name="c%d" % (40 * GRANT_BURST), token=os.urandom(16))
        late.quiet(0.5, skip=())

    def test_no_more_bytes_back_than_sent(self):
        """A registered stranger sends every kind of datagram, in every size,
        to the locator and to a relay of its own: it gets back at most as
        many bytes as it sent."""
        eve, bob = self.peer("127.0.3.4"), self.peer("127.0.2.3")
        self.register(eve, "eve")
        self.register(bob, "bob")
        time.sleep(0.1)
        sent = received = 0
        eve.ctrl("RELAY_REQUEST", self.L, name="bob", token=os.urandom(16))
        sent += 78
        offer = eve.expect("RELAY_OFFER")
        received += len(offer.data)
        relay = offer.addr
        rng = random.Random(7)
        kinds = [k for k in CTRL if k != "ANNOUNCE"]  # a registration of another name would change eve's own
        for i in range(400):
            k = rng.choice(kinds)
            to = self.L if i % 2 else relay
            r = rng.random()
            if r < 0.5:
                d = control(k, cid=eve.cid, name=rng.choice(["bob", "eve", "nobody", ""]),
                            addr=(rng.choice(["127.0.2.3", "127.0.3.4", "127.0.0.1"]), rng.randrange(65536)),
                            token=offer.token if r < 0.1 else os.urandom(16))
            elif r < 0.8:
                d = control(k, cid=eve.cid)
            else:
                d = os.urandom(rng.randrange(1, 1200))
            eve.send(d, to)
            sent += len(d)
            while True:
                got = eve.recv(0)
                if got is None:
                    break
                received += len(got.data)
        for got in iter(lambda: eve.recv(0.5), None):
            received += len(got.data)
        print("\n    the stranger sent %d bytes and got %d back" % (sent, received), flush=True)
        self.assertLessEqual(received, sent)


if __name__ == "__main__":
    callisk.main()
