"""Starting and ending Callisk: port fall-back, the three ways a start fails
(one line on stderr, status 1), the shut-down order and its duration, key
learning at shut-down, and settings that a caller's name must not change."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
from callisk import CallTest, settings_line  # noqa: E402


def hold(base, n):
    socks = []
    for p in range(base, base + n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", p))
        socks.append(s)
    return socks


class StartUp(CallTest):

    def test_a_held_port_moves_callisk_to_the_next_and_is_saved(self):
        base = callisk.free_ports(2)
        held = hold(base, 1)
        try:
            c = self.callisk(port=base).started()
            self.assertEqual(c.port, base + 1)
            rc, _ = c.stop()
        finally:
            for s in held:
                s.close()
        self.assertEqual(rc, 0)
        self.assertEqual(callisk.parse_settings(c.settings())["port"], str(base + 1))

    def test_starts_that_fail_end_with_status_1_and_say_why(self):
        base = callisk.free_ports(5)
        cases = [
            # (what fails, environment, settings port, words expected on stderr)
            ("all five ports", {}, base, "port"),
            ("sound device", {"SDL_AUDIODRIVER": "disk",
                              "SDL_DISKAUDIOFILEIN": "/nonexistent/in.raw",
                              "SDL_DISKAUDIOFILE": "/dev/null"}, None, "sound"),
            ("window", {"SDL_VIDEODRIVER": "x11", "DISPLAY": ":59999"}, None, "window"),
        ]
        held = hold(base, 5)
        try:
            for what, env, port, word in cases:
                with self.subTest(what):
                    c = self.callisk(port=port, env=env)
                    rc = c.wait_exit(10)
                    time.sleep(0.1)
                    self.assertEqual(rc, 1)
                    lines = [l for l in c.stderr.splitlines()
                             if l.startswith("callisk:")]
                    self.assertEqual(len(lines), 1, c.stderr)
                    self.assertIn(word, lines[0])
                    self.assertFalse([l for l in c.logs() if l.startswith("Listening")])
        finally:
            for s in held:
                s.close()

    def test_shut_down_saves_first_departs_then_ends_promptly(self):
        loc = self.peer("127.0.0.4")
        port = callisk.free_ports(1)
        c = self.callisk(settings=settings_line(port, name="Carol", locator=loc.text())).started()
        loc.expect("ANNOUNCE")
        os.unlink(c.config)  # so the saved file's time is the save's
        rc, took = c.stop()
        self.assertEqual(rc, 0)
        depart = loc.expect("DEPART", skip=("ANNOUNCE",))
        departed = depart.at  # when it arrived
        self.assertEqual(depart.name, "Carol")
        saved = os.stat(c.config).st_mtime
        exited = [t for t, l in c.lines if l and l.startswith("EXIT ")][0]
        self.assertLessEqual(saved, departed, "departure before the settings were saved")
        # 100 ms pause plus at most one pass of each worker (a 100 ms tick or
        # a 100 ms sleep) and the audio and window teardown
        print("shut-down: %.0f ms from the save to the end of ck_main; %.0f ms from SIGTERM to exit"
              % ((exited - saved) * 1000, took * 1000))
        self.assertLess(exited - saved, 1.0)

    def test_learning_a_key_does_not_hold_up_shut_down(self):
        port = callisk.free_ports(1)
        c = self.callisk(settings=settings_line(port, name="Carol", pttkey=-1)).started()
        c.wait_log("Hold new PTT key...")
        rc, took = c.stop(timeout=5)
        self.assertEqual(rc, 0)
        self.assertLess(took, 3.0)
        self.assertEqual(callisk.parse_settings(c.settings())["pttkey"], "-1")


class CallerNames(CallTest):
    """A caller's name arrives from the network and is saved with the recent
    callers, ahead of this user's locator and key."""

    def test_a_callers_name_cannot_set_the_locator_or_the_key(self):
        for evil in ("a;locator=6.6.6.6:1", "xencryptkey=k", "b,c;pttkey=3"):
            with self.subTest(evil):
                port = callisk.free_ports(1)
                c = self.callisk(settings=settings_line(port, name="Carol", aliases="x/127.0.0.1:1"))
                c.started()
                p = self.peer("127.0.0.2")
                p.ctrl("ANNOUNCE", c.addr, name=evil)
                time.sleep(0.1)
                p.ctrl("PING", c.addr)
                p.expect("RINGING")
                c.wait_log("Incoming call: " + evil)
                self.assertEqual(c.stop()[0], 0)
                line = c.settings()
                self.assertEqual(line.count(";"), 9, line)
                s = callisk.parse_settings(line)
                self.assertEqual(s["locator"], "")
                self.assertEqual(s["encryptkey"], "")
                self.assertEqual(s["pttkey"], "60")
                self.assertNotIn("echocancel", s)  # on by default, written only when off
                self.assertIn(evil.replace(";", "_").replace(",", "_"), s["callerlist"])
                # and a restart keeps them
                again = self.callisk(settings=line).started()
                self.assertEqual(again.port, port)
                self.assertEqual(again.stop()[0], 0)
                s = callisk.parse_settings(again.settings())
                self.assertEqual((s["locator"], s["encryptkey"], s["pttkey"]), ("", "", "60"))
                p.close()
                self._owned.remove(p)


if __name__ == "__main__":
    callisk.main()
