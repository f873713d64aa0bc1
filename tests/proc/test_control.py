"""Control datagrams against a running Callisk: both roles (peer and locator),
every control type from a member and from a non-member, replies compared byte
for byte, the locator's sequences, and the one-notice-per-second limit."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
from callisk import CallTest  # noqa: E402
from wire import CTRL, control  # noqa: E402

SKIP = ("voice", "PING")  # the call's own pings and voice, when a call is up


class NonMember(CallTest):
    """Datagrams from senders that are not in a call with Callisk."""

    def setUp(self):
        super().setUp()
        self.c = self.callisk(name="Carol").started()
        self.p = self.peer("127.0.0.2")
        self.q = self.peer("127.0.0.3")

    def ask(self, peer, name):
        """A CTRL_LOOKUP for name; the reply, or None."""
        peer.ctrl("LOOKUP", self.c.addr, name=name)
        return peer.recv(1.0)

    def test_types_only_members_may_send_are_ignored(self):
        mark = self.c.mark()
        for kind in ("PING_REPLY", "RINGING", "HANGUP"):
            self.p.ctrl(kind, self.c.addr)
        self.p.quiet(0.5)
        self.c.no_log(r"Connected: .*|Peer is ringing\.\.\.|Peer hung up|Incoming call: .*",
                      0.1, since=mark)

    def test_local_network_search(self):
        self.p.ctrl("LAN_QUERY", self.c.addr, name="CAROL")
        d = self.p.expect("LAN_ANSWER")
        cid = d.cid
        self.assertNotEqual(cid, 0)
        # the answer carries the name as configured, capitals included
        self.assertEqual(d.data, control(CTRL["LAN_ANSWER"], cid=cid, name="Carol"))
        for name in ("bob", "carolx", None):
            if name is None:
                self.p.send(control(CTRL["LAN_QUERY"], cid=self.p.cid), self.c.addr)
            else:
                self.p.ctrl("LAN_QUERY", self.c.addr, name=name)
        self.p.quiet(0.5)

    def test_locator_look_ups(self):
        cases = [
            # (name registered, name asked, name in the reply)
            ("Bob", "BOB", "bob"),
            ("erin", "erin", "erin"),
        ]
        r = self.peer("127.0.0.5")
        self.p.ctrl("ANNOUNCE", self.c.addr, name="Bob")
        r.ctrl("ANNOUNCE", self.c.addr, name="erin")
        time.sleep(0.2)
        expected = {"bob": self.p.addr, "erin": r.addr}
        cid = None
        for _, asked, stored in cases:
            d = self.ask(self.q, asked)
            self.assertIsNotNone(d, "no reply to a look-up of %r" % asked)
            cid = cid or d.cid
            # the name as it came in, lower-cased; the address the directory holds
            self.assertEqual(d.data, control(CTRL["LOOKUP_REPLY"], cid=cid, name=stored,
                                             addr=expected[stored]))
        self.assertIsNone(self.ask(self.q, "nobody"), "an unknown name was answered")

    def test_a_broadcast_answer_nobody_asked_for_is_ignored(self):
        r = self.peer("127.0.0.5")
        r.ctrl("LAN_ANSWER", self.c.addr, name="erin")
        time.sleep(0.2)
        self.assertIsNone(self.ask(self.q, "erin"), "learnt a name nobody searched for")

    def test_a_look_up_answer_not_from_the_locator_is_ignored(self):
        # No locator is configured here: nobody may teach Callisk a name
        # at an address of their choosing.
        self.p.ctrl("LOOKUP_REPLY", self.c.addr, name="Dave", addr=("127.0.0.9", 999))
        time.sleep(0.2)
        self.assertIsNone(self.ask(self.q, "dave"), "learnt a name from a stranger's answer")

    def test_requests_without_a_named_record_are_ignored(self):
        # A 10-byte announcement teaches nothing, and neither a 10-byte nor a
        # nameless look-up draws an answer.
        self.p.send(control(CTRL["ANNOUNCE"], cid=self.p.cid), self.c.addr)
        time.sleep(0.1)
        self.q.send(control(CTRL["LOOKUP"], cid=self.q.cid), self.c.addr)
        self.q.ctrl("LOOKUP", self.c.addr, name="")
        self.q.quiet(0.5)

    def test_connect_request(self):
        self.p.ctrl("ANNOUNCE", self.c.addr, name="bob")
        time.sleep(0.1)
        self.q.ctrl("CONNECT_REQUEST", self.c.addr, name="bob")
        n = self.p.expect("CONNECT_NOTIFY")
        self.assertEqual(n.data, control(CTRL["CONNECT_NOTIFY"], cid=n.cid, addr=self.q.addr))
        r = self.q.expect("LOOKUP_REPLY")
        self.assertEqual(r.data, control(CTRL["LOOKUP_REPLY"], cid=n.cid, name="bob", addr=self.p.addr))
        # asked by the registered address itself: notice first, then the reply
        self.p.ctrl("CONNECT_REQUEST", self.c.addr, name="bob")
        self.assertEqual(self.p.expect("CONNECT_NOTIFY").addr, self.p.addr)
        self.p.expect("LOOKUP_REPLY")
        self.q.ctrl("CONNECT_REQUEST", self.c.addr, name="nobody")
        self.q.quiet(0.3)
        self.p.quiet(0.1)

    def test_announce_addr_overrides_only_from_the_learnt_address(self):
        self.p.ctrl("ANNOUNCE", self.c.addr, name="bob")
        time.sleep(0.1)
        self.q.ctrl("ANNOUNCE_ADDR", self.c.addr, name="bob", addr=("127.0.0.8", 7))
        time.sleep(0.1)
        self.assertEqual(self.ask(self.q, "bob").addr, self.p.addr)
        self.p.ctrl("ANNOUNCE_ADDR", self.c.addr, name="bob", addr=("127.0.0.9", 9))
        time.sleep(0.1)
        self.assertEqual(self.ask(self.q, "bob").addr, ("127.0.0.9", 9))

    def test_depart_from_the_wrong_address_is_ignored(self):
        self.p.ctrl("ANNOUNCE", self.c.addr, name="bob")
        time.sleep(0.1)
        self.q.ctrl("DEPART", self.c.addr, name="bob")
        self.q.quiet(0.2)
        self.assertIsNotNone(self.ask(self.q, "bob"), "removed by a stranger's CTRL_DEPART")
        self.p.ctrl("DEPART", self.c.addr, name="bob")
        self.p.quiet(0.2)
        self.assertIsNone(self.ask(self.q, "bob"), "kept after its own CTRL_DEPART")

    def test_a_connect_notify_not_from_the_locator_is_ignored(self):
        a = self.peer("127.0.0.6")
        self.p.ctrl("CONNECT_NOTIFY", self.c.addr, addr=a.addr)
        a.quiet(0.5)


class Member(CallTest):
    """Datagrams from a peer that Callisk has called."""

    def test_member_types(self):
        c = self.callisk(name="Carol").started()
        m = self.peer("127.0.0.3")
        call = c.begin("CALL " + m.text())
        c.wait_log("Calling " + m.text())
        m.expect("ANNOUNCE")
        m.expect("PING")  # with the first announcement, so that the callee rings at once
        # a member's ping while the call is not up yet (MakeCall is in its
        # 2 s wait) gets no reply and does not ring either
        m.ctrl("PING", c.addr)
        m.quiet(0.3, skip=("voice",))
        self.assertEqual(c.done("CALL", call), 0)
        m.expect("ANNOUNCE")

        m.ctrl("PING", c.addr)
        d = m.expect("PING_REPLY", skip=SKIP)
        self.assertEqual(d.data, control(CTRL["PING_REPLY"], cid=d.cid))

        mark = c.mark()
        m.ctrl("PING_REPLY", c.addr)
        c.wait_log("Connected: " + m.text(), since=mark)
        m.ctrl("RINGING", c.addr)
        c.wait_log("Peer is ringing...", since=mark)
        m.ctrl("PING_REPLY", c.addr)
        c.no_log("Connected: .*", 0.4, since=c.mark())

        m.ctrl("LAN_QUERY", c.addr, name="carol")
        m.expect("LAN_ANSWER", skip=SKIP)

        mark = c.mark()
        m.ctrl("HANGUP", c.addr)
        c.wait_log("Peer hung up", since=mark)
        c.wait_log("Hanging up", since=mark, timeout=2)  # the call fell to one member
        m.drain()
        m.ctrl("PING", c.addr)  # now a stranger: a call attempt
        m.expect("RINGING", skip=SKIP)
        c.wait_log("Incoming call: " + m.text(), since=mark)


class Locator(CallTest):
    """Callisk registered with a locator (a test peer) and its notices."""

    def test_registration_and_connect_notices(self):
        loc = self.peer("127.0.0.4")
        port = callisk.free_ports(1)
        c = self.callisk(settings=callisk.settings_line(
            port, name="Carol", locator=loc.text(), mycalladdr="127.0.0.7:4321")).started()
        a = loc.expect("ANNOUNCE")
        t0 = time.time()
        self.assertEqual(a.name, "Carol")
        self.assertEqual(loc.expect("ANNOUNCE_ADDR").data,
                         control(CTRL["ANNOUNCE_ADDR"], cid=a.cid, name="Carol",
                                 addr=("127.0.0.7", 4321)))

        caller = self.peer("127.0.0.6")
        # two notices within one wall-clock second: one ping
        time.sleep(1.05 - time.time() % 1.0)
        for _ in range(2):
            loc.ctrl("CONNECT_NOTIFY", c.addr, addr=caller.addr)
        self.assertEqual(caller.expect("PING").data, control(CTRL["PING"], cid=a.cid))
        caller.quiet(0.5)
        # the next second: answered again
        time.sleep(1.05 - time.time() % 1.0)
        loc.ctrl("CONNECT_NOTIFY", c.addr, addr=caller.addr)
        caller.expect("PING")
        # without the record: nothing
        time.sleep(1.05 - time.time() % 1.0)
        loc.send(control(CTRL["CONNECT_NOTIFY"], cid=loc.cid), c.addr)
        caller.quiet(0.3)

        # look-up answers: the locator's teach the directory, a stranger's not
        asker = self.peer("127.0.0.5")
        caller.ctrl("LOOKUP_REPLY", c.addr, name="Mallory", addr=("127.0.0.9", 9))
        loc.ctrl("LOOKUP_REPLY", c.addr, name="Dave", addr=("127.0.0.9", 999))
        time.sleep(0.2)
        asker.ctrl("LOOKUP", c.addr, name="dave")
        self.assertEqual(asker.expect("LOOKUP_REPLY").data,
                         control(CTRL["LOOKUP_REPLY"], cid=a.cid, name="dave",
                                 addr=("127.0.0.9", 999)))
        asker.ctrl("LOOKUP", c.addr, name="mallory")
        asker.quiet(0.5)

        # registration again about 3 s after the first
        again = loc.expect("ANNOUNCE", timeout=4, skip=("ANNOUNCE_ADDR",))
        self.assertEqual(again.name, "Carol")
        self.assertGreater(time.time() - t0, 2.5)


if __name__ == "__main__":
    callisk.main()
