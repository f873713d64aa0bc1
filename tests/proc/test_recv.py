"""The receive worker of a running Callisk: blocks played whole and back to
back, and voice outside a call, heard in what Callisk plays (SDL's disk sound driver writes
it to a file); incoming calls: the dialog, a second caller, a rejected caller,
the accept button, conference-room mode, undecryptable voice."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
import wire  # noqa: E402
from callisk import CallTest  # noqa: E402
from signals import gsm_tone, near, pcm_samples, window_freqs  # noqa: E402
from wire import voice  # noqa: E402

RATE = 8000
SKIP = ("voice", "PING")


class PlayOut(CallTest):
    """What reaches the loudspeaker, in a two-party call with a test peer.
    SDL's disk driver writes what is played, silence included, in real time
    but through a file buffer of a few kilobytes: the file is read only after
    it has had time to catch up, and test tones (1200, 2400 Hz) are told from
    Callisk's own sounds by their frequency."""

    LOW, HIGH = 1200, 2400

    def setUp(self):
        super().setUp()
        self.c = self.callisk(name="Carol", sound="disk").started()
        self.m = self.peer("127.0.0.3")

    def heard(self):
        return window_freqs(pcm_samples(self.c.played))

    def test_a_lone_block_plays_whole_and_two_play_back_to_back(self):
        self.assertEqual(self.c.command("CALL " + self.m.text()), 0)
        time.sleep(0.5)  # nothing has come: nothing plays

        # One block after silence is played, whole, once its time has come.
        self.m.send(voice(gsm_tone(self.LOW), cid=self.m.cid, seq=1), self.c.addr)
        time.sleep(1.5)
        low = near(self.LOW, self.heard())
        self.assertGreaterEqual(len(low), 4, "a lone block was not played whole: %r" % low)
        # Its end fades out within about a block's time: the sender stopped.
        self.assertLessEqual(len(low), 5 + 7, "one block was played longer than itself and its fade: %r" % low)

        # The next two, 100 ms apart, play one after the other without a gap.
        self.m.send(voice(gsm_tone(self.HIGH), cid=self.m.cid, seq=2), self.c.addr)
        time.sleep(0.1)
        self.m.send(voice(gsm_tone(self.HIGH, 1), cid=self.m.cid, seq=3), self.c.addr)
        time.sleep(1.5)
        high = near(self.HIGH, self.heard())
        self.assertGreaterEqual(len(high), 9, "two blocks were not both played: %r" % high)
        self.assertLessEqual(max(high) - min(high), 0.2 * RATE + 8 * 160, high)  # and the fade
        gaps = [b - a for a, b in zip(high, high[1:])]
        self.assertLessEqual(max(gaps), 2 * 160, "a gap between the blocks: %r" % high)

    def test_voice_before_the_call_is_up_is_not_played(self):
        call = self.c.begin("CALL " + self.m.text())
        self.c.wait_log("Calling " + self.m.text())
        self.m.expect("ANNOUNCE")
        for seq in range(1, 11):  # a second of voice from a member, inCall still 0
            self.m.send(voice(gsm_tone(self.LOW), cid=self.m.cid, seq=seq), self.c.addr)
            time.sleep(0.1)
        self.assertEqual(self.c.done("CALL", call), 0)
        time.sleep(1.0)
        self.assertEqual(near(self.LOW, self.heard()), [], "voice outside a call was played")
        self.assertFalse([l for l in self.c.logs() if l.startswith("Incoming call")])
        # the same voice once the call is up is heard
        for seq in range(11, 14):
            self.m.send(voice(gsm_tone(self.LOW), cid=self.m.cid, seq=seq), self.c.addr)
            time.sleep(0.1)
        time.sleep(1.0)
        self.assertTrue(near(self.LOW, self.heard()), "voice in the call was not played")


class Incoming(CallTest):
    """Senders that are not in a call: the incoming-call dialog."""

    def setUp(self):
        super().setUp()
        self.c = self.callisk(name="Carol").started()
        self.p = self.peer("127.0.0.2")
        self.q = self.peer("127.0.0.3")

    def test_a_second_caller_gets_nothing_while_the_dialog_is_up(self):
        self.p.ctrl("PING", self.c.addr)
        d = self.p.expect("RINGING")
        self.assertEqual(d.data, wire.control(wire.CTRL["RINGING"], cid=d.cid))
        self.c.wait_log("Incoming call: " + self.p.text())
        mark = self.c.mark()
        self.q.ctrl("PING", self.c.addr)
        self.q.send(voice(gsm_tone(500), cid=self.q.cid), self.c.addr)
        self.q.quiet(0.5, skip=())
        self.c.no_log(".*", 0.1, since=mark)  # not even logged

    def test_a_rejected_caller_is_ignored_control_included(self):
        self.p.ctrl("PING", self.c.addr)
        self.p.expect("RINGING")
        # RINGING goes out before the dialog's log line: wait for that line,
        # so that it does not land after the mark below
        self.c.wait_log("Incoming call: " + self.p.text())
        self.assertEqual(self.c.command("REJECT"), 0)
        mark = self.c.mark()
        self.p.ctrl("PING", self.c.addr)
        self.p.ctrl("LAN_QUERY", self.c.addr, name="carol")
        self.p.ctrl("ANNOUNCE", self.c.addr, name="mallory")
        self.p.quiet(0.5, skip=())
        self.c.no_log("Incoming call: .*", 0.1, since=mark)
        # its announcement was dropped too
        self.q.ctrl("LOOKUP", self.c.addr, name="mallory")
        self.q.quiet(0.3, skip=())
        # the dialog is free again for others
        self.q.ctrl("PING", self.c.addr)
        self.q.expect("RINGING")

    def test_accept_calls_back_the_ringing_address(self):
        # the directory knows the caller's name, but accepting calls the
        # address the ringing came from: the name is not searched for or
        # looked up.
        self.p.ctrl("ANNOUNCE", self.c.addr, name="bob!")
        time.sleep(0.1)
        self.p.ctrl("PING", self.c.addr)
        self.p.expect("RINGING")
        self.c.wait_log("Incoming call: bob!")
        mark = self.c.mark()
        self.assertEqual(self.c.command("ACCEPT"), 0)
        self.c.wait_log("Calling " + self.p.text(), since=mark)
        self.c.expect_none(r"^Searching for|^Failed to resolve", start=mark, what="Accept looks nothing up")
        a = self.p.expect("ANNOUNCE")
        self.assertEqual(a.name, "Carol")
        self.p.expect("PING")
        self.p.expect("ANNOUNCE")
        self.p.ctrl("PING", self.c.addr)
        self.p.expect("PING_REPLY", skip=SKIP)  # a member of a call that is up

    def test_conference_room_enrols_without_asking(self):
        self.assertEqual(self.c.command("CONFROOM"), 0)
        self.p.ctrl("PING", self.c.addr)
        self.c.wait_log("Conference mode: adding " + self.p.text())
        self.p.quiet(0.3, skip=("voice",))  # no RINGING
        self.p.ctrl("PING", self.c.addr)
        self.p.expect("PING_REPLY", skip=SKIP)

    def test_undecryptable_voice_is_reported_and_dropped(self):
        # encrypted voice while no key is set, from anyone
        self.p.send(voice(gsm_tone(500), cid=self.p.cid, flags=1), self.c.addr)
        self.c.wait_log("decryption failed, check encrypt key")
        self.p.quiet(0.3, skip=())
        self.c.no_log("Incoming call: .*", 0.1)


if __name__ == "__main__":
    callisk.main()
