"""The program itself as a locator on a server: `callisk --headless` picks
SDL's dummy drivers whatever the environment says, serves registrations and
look-ups, writes every log line to stderr with a UTC time stamp, and on
SIGTERM saves its settings, departs from its own locator and exits with 0.
Also the command line's answers: --help, --version, a wrong option."""

import calendar
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
from callisk import CallTest, settings_line  # noqa: E402
from wire import CTRL, control  # noqa: E402

STAMP = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (.*)")


def program():
    return os.path.join(os.path.abspath(callisk.BUILD), "callisk")


class CommandLine(CallTest):

    def test_help_version_and_wrong_lines(self):
        cases = [
            # (arguments, exit status, words on stdout, words on stderr)
            (["--help"], 0, "--headless", ""),
            (["--version"], 0, "callisk 2.8.1", ""),
            (["--frobnicate"], 2, "", "unknown option '--frobnicate'"),
            (["-config"], 2, "", "needs a file path"),
            (["extra"], 2, "", "unexpected argument"),
        ]
        for args, status, out_words, err_words in cases:
            with self.subTest(args):
                r = subprocess.run([program()] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=10,
                                   env=dict(os.environ, DISPLAY=":59999"))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(out_words, r.stdout)
                self.assertIn(err_words, r.stderr)
                if status:
                    self.assertEqual(r.stdout, "")


class HeadlessLocator(CallTest):

    def test_serves_logs_to_stderr_and_ends_cleanly_on_sigterm(self):
        home = tempfile.mkdtemp(prefix="ck-headless-")
        self.addCleanup(shutil.rmtree, home, True)
        upstream = self.peer("127.0.0.4")  # the headless one's own locator
        port = callisk.free_ports(1)
        config = os.path.join(home, "settings")
        with open(config, "w") as f:
            f.write(settings_line(port, name="hub", locator=upstream.text()))
        # A display that cannot be reached and a sound driver that cannot
        # open: only the dummy drivers that --headless selects can start.
        env = dict(os.environ, SDL_VIDEODRIVER="x11", DISPLAY=":59999",
                   SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILEIN="/nonexistent/in.raw")
        t0 = time.time()
        proc = subprocess.Popen([program(), "--headless", "-config", config], cwd=home,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            at = ("127.0.0.1", port)
            # registered with its own locator, by the configured name
            reg = upstream.expect("ANNOUNCE", timeout=10)
            self.assertEqual(reg.name, "hub")
            # a registration and a look-up by two test peers
            alice, bob = self.peer("127.0.0.2"), self.peer("127.0.0.3")
            alice.ctrl("ANNOUNCE", at, name="Alice")
            time.sleep(0.2)
            bob.ctrl("LOOKUP", at, name="ALICE")
            d = bob.expect("LOOKUP_REPLY")
            self.assertEqual(d.data, control(CTRL["LOOKUP_REPLY"], cid=d.cid, name="alice",
                                             addr=alice.addr))
            # a stranger's ping rings: a log line while running
            bob.ctrl("PING", at)
            bob.expect("RINGING")
            os.unlink(config)  # so the saved file is the one written at the end
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        t1 = time.time()
        self.assertEqual(proc.returncode, 0, err)
        depart = upstream.expect("DEPART", skip=("ANNOUNCE",))
        self.assertEqual(depart.name, "hub")
        with open(config) as f:
            self.assertEqual(callisk.parse_settings(f.read())["port"], str(port))

        logged = []
        for line in err.splitlines():
            m = STAMP.fullmatch(line)
            self.assertIsNotNone(m, "a stderr line without a time stamp: %r" % line)
            y, mo, d_, h, mi, s, ms = (int(g) for g in m.groups()[:7])
            when = calendar.timegm((y, mo, d_, h, mi, s)) + ms / 1000.0
            self.assertTrue(t0 - 1 <= when <= t1 + 1, line)
            logged.append(m.group(8))
        self.assertEqual(logged, ["Listening on port %d" % port, "Callisk version 2.8.1 started",
                                  "Incoming call: %s:%d" % bob.addr], err)
        self.assertEqual(out, "")


if __name__ == "__main__":
    callisk.main()
