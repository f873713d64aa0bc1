"""Two Callisk locators sharing one directory in Redis (a redis-server of the
test's own on a loopback port, without persistence): a name registered at
the first is found at the second and a call by name through the second
reaches it; departures delete; entries carry the 120 s expiry as a time to
live; with Redis stopped both locators keep answering for the names they
know themselves, and catch up once it is back."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
from callisk import CallTest  # noqa: E402
from redisserver import REDIS, RedisServer  # noqa: E402
from wire import CTRL, control  # noqa: E402


@unittest.skipUnless(REDIS, "redis-server is not installed (scripts/install-deps.sh)")
class SharedDirectory(CallTest):

    @classmethod
    def setUpClass(cls):
        cls.redis = RedisServer().start()  # one for the file, emptied before each test

    @classmethod
    def tearDownClass(cls):
        cls.redis.cleanup()

    def setUp(self):
        super().setUp()
        if not self.redis.alive():
            self.redis.start()
        self.redis.command("FLUSHALL")
        url = self.redis.url
        self.loc = []
        for name in ("Loc1", "Loc2"):
            port = callisk.free_ports(1)
            line = callisk.settings_line(port, name=name).rstrip("\n") + ";directory=%s\n" % url
            c = self.callisk(port=port, settings=line).started()
            c.wait_log("Shared directory reachable: " + url)
            self.loc.append(c)

    def ask(self, peer, loc, name, kind="LOOKUP", timeout=1.0):
        peer.ctrl(kind, loc.addr, name=name)
        return peer.recv(timeout)

    def test_a_name_registered_at_one_locator_is_found_at_the_other(self):
        l1, l2 = self.loc
        bob, asker = self.peer("127.0.0.2"), self.peer("127.0.0.3")
        bob.ctrl("ANNOUNCE", l1.addr, name="Bob")
        t0 = time.time()
        d = None
        while d is None and time.time() - t0 < 0.1:
            d = self.ask(asker, l2, "bob", timeout=0.01)
        if d is None:
            d = self.ask(asker, l2, "bob")
        self.assertIsNotNone(d, "the second locator does not know bob 100 ms after his registration")
        print("found at the second locator %.1f ms after registering at the first"
              % (1000 * (time.time() - t0)))
        time.sleep(0.1)
        asker.drain()  # answers to the earlier tries
        self.assertEqual(d.data, control(CTRL["LOOKUP_REPLY"], cid=d.cid, name="bob", addr=bob.addr))
        self.assertEqual(d.src, l2.addr)

        # Redis keeps it as long as a learnt entry lives.
        ttl = self.redis.command("TTL", "ck:dir:bob")
        self.assertTrue(110 <= ttl <= 120, "time to live %r" % ttl)

        # A call request through the second locator reaches bob.
        asker.ctrl("CONNECT_REQUEST", l2.addr, name="bob")
        n = bob.expect("CONNECT_NOTIFY")
        self.assertEqual(n.src, l2.addr)
        self.assertEqual(n.addr, asker.addr)
        self.assertEqual(asker.expect("LOOKUP_REPLY").addr, bob.addr)

        # A departure with another client identifier deletes nothing; bob's
        # own deletes it everywhere but where he is still held himself.
        asker.ctrl("DEPART", l2.addr, name="bob", cid=bob.cid ^ 1)
        time.sleep(0.2)
        self.assertIsNotNone(self.redis.command("GET", "ck:dir:bob"))
        bob.ctrl("DEPART", l2.addr, name="bob")
        time.sleep(0.2)
        self.assertIsNone(self.redis.command("GET", "ck:dir:bob"))
        self.assertIsNone(self.ask(asker, l2, "bob", timeout=0.5))

    def test_identifiers_guessed_through_the_second_locator(self):
        """A sender forging bob's address sends departures with guessed
        client identifiers to a locator of the farm that does not hold him.
        Each goes on to Redis, which deletes only for the right one, and a
        look-up there then tells whether it was: an oracle as quick as the
        per-/24 rate of departures (ten a second). Per name those are
        budgeted as the locator that holds him budgets wrong identifiers
        (4 at once, then 1 a minute): his own identifier as the 11th guess
        deletes nothing."""
        l1, l2 = self.loc
        bob, asker = self.peer("127.0.0.2"), self.peer("127.0.0.3")
        bob.ctrl("ANNOUNCE", l1.addr, name="Bob")
        time.sleep(0.2)
        held = self.redis.command("GET", "ck:dir:bob")
        self.assertIsNotNone(held)
        # From bob's own address, as a forger would send them: ten wrong, then his.
        for i in range(1, 11):
            bob.ctrl("DEPART", l2.addr, name="bob", cid=(bob.cid + i - 1) % 65535 + 1)
        bob.ctrl("DEPART", l2.addr, name="bob")
        time.sleep(0.3)
        self.assertEqual(self.redis.command("GET", "ck:dir:bob"), held, "a guessed identifier deleted his copy")
        self.assertEqual(self.ask(asker, l2, "bob").addr, bob.addr)

    def test_a_call_by_name_through_the_second_locator(self):
        l1, l2 = self.loc
        bob = self.peer("127.0.0.2")
        bob.ctrl("ANNOUNCE", l1.addr, name="Bob")
        time.sleep(0.2)
        port = callisk.free_ports(1)
        carol = self.callisk(port=port, settings=callisk.settings_line(
            port, name="Carol", locator="127.0.0.1:%d" % l2.port)).started()
        carol.begin("CALL bob")
        # The second locator tells bob first (through Redis), then Carol
        # announces herself to bob, at the address the first locator learnt.
        n = bob.expect("CONNECT_NOTIFY", timeout=6, skip=("voice", "LAN_QUERY"))
        self.assertEqual(n.src, l2.addr)
        a = bob.expect("ANNOUNCE", timeout=3, skip=("voice", "LAN_QUERY"))
        self.assertEqual(a.name, "Carol")
        self.assertEqual(a.src, carol.addr)
        carol.wait_log("Calling %s:%d" % bob.addr)

    def test_without_redis_each_locator_answers_what_it_knows(self):
        l1, l2 = self.loc
        bob, carol, asker = self.peer("127.0.0.2"), self.peer("127.0.0.4"), self.peer("127.0.0.3")
        bob.ctrl("ANNOUNCE", l1.addr, name="Bob")
        time.sleep(0.2)
        self.redis.stop()
        for loc in self.loc:
            loc.expect(r"^Shared directory unreachable: redis://127\.0\.0\.1:%d \(" % self.redis.port, 5)
        carol.ctrl("ANNOUNCE", l2.addr, name="Carol")
        time.sleep(0.2)
        self.assertEqual(self.ask(asker, l1, "bob").addr, bob.addr)
        self.assertEqual(self.ask(asker, l2, "carol").addr, carol.addr)
        self.assertIsNone(self.ask(asker, l1, "carol", timeout=0.5), "nothing to ask while it is away")

        marks = [loc.mark() for loc in self.loc]
        self.redis.start()
        for loc, mark in zip(self.loc, marks):
            loc.wait_log("Shared directory reachable: redis://127.0.0.1:%d" % self.redis.port,
                         timeout=15, since=mark)
        # Clients register every 3 s: the next registration writes it through.
        carol.ctrl("ANNOUNCE", l2.addr, name="Carol")
        bob.ctrl("ANNOUNCE", l1.addr, name="Bob")
        time.sleep(0.2)
        self.assertEqual(self.ask(asker, l1, "carol").addr, carol.addr)
        self.assertEqual(self.ask(asker, l2, "bob").addr, bob.addr)


if __name__ == "__main__":
    callisk.main()
