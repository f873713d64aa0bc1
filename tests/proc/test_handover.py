#!/usr/bin/env python3
"""test_handover.py -- a call from the command line or a link, and one
Callisk per settings file: a second start hands its request to the running
Callisk (which comes forward) instead of starting beside it; --call places
the call at once, a link only fills the name field; `xdg-open callisk:...`
and `gio open` reach Callisk through its desktop entry; a crashed
Callisk's socket, simultaneous starts and hostile input on the socket.

    test_handover.py --build BUILD_DIR   (inside scripts/in-netns.sh)
"""
import glob
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
import xsession as X  # noqa: E402
from callisk import CallTest, settings_line  # noqa: E402

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
QUIET = 1.5  # [s] a link must place nothing for this long (a call announces at once)


def window_stack(display):
    """Top-level window ids of the screen, the topmost first (as xwininfo
    lists them)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=10).stdout
    return [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+) ", out, re.M)]


class HandOver(CallTest):

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="ck-handover-")
        self.run_dir = os.path.join(self.tmp, "run")
        os.mkdir(self.run_dir, 0o700)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def instance(self, args=(), **kw):
        """Callisk through the launcher, with its own start's hand-over."""
        env = dict(kw.pop("env", {}), XDG_RUNTIME_DIR=self.run_dir)
        return self.callisk(args=list(args), env=env, **kw).started()

    def start(self, c, *args, env=None, wait=True):
        """The installed program as a user starts it, on c's settings file
        (HOME there too); returns the process, or (status, stderr) once it
        has ended when wait."""
        e = dict(c.display.env() if c and c.display else os.environ)
        e.update(XDG_RUNTIME_DIR=self.run_dir, SDL_AUDIODRIVER="dummy")
        if not (c and c.display):
            e["SDL_VIDEODRIVER"] = "dummy"
        if c:
            e["HOME"] = c.dir
        e.update(env or {})
        p = subprocess.Popen([os.path.join(callisk.BUILD, "callisk")] + list(args), env=e,
                             cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             errors="replace")
        if not wait:
            return p
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            self.fail("callisk %s did not end within 20 s" % " ".join(args))
        return p.returncode, out + err

    def sockets(self):
        return glob.glob(os.path.join(self.run_dir, "callisk", "*.sock"))

    # ------------------------------------------------------------ a second start

    def test_a_second_start_hands_over_and_brings_the_window_forward(self):
        c = self.instance(video=True, config_name=".callisk_config")
        cover = subprocess.Popen(["xmessage", "-geometry", "400x400+0+0", "a window over Callisk's"],
                                 env=c.display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._owned.append(type("Owned", (), {"close": lambda _: (cover.kill(), cover.wait())})())
        mine = int(c.hands.wid)
        deadline = time.time() + 10
        while window_stack(c.display.display)[0] == mine and time.time() < deadline:
            time.sleep(0.1)
        self.assertNotEqual(window_stack(c.display.display)[0], mine, "the cover did not go over Callisk's window")
        mark = c.mark()
        for args in ([], ["-config", c.config], ["--config=%s/./%s" % (c.dir, os.path.basename(c.config))]):
            with self.subTest(args=args):
                rc, said = self.start(c, *args)
                self.assertEqual(rc, 0, said)
                self.assertIn("handed over to the Callisk already running (pid %d)" % c.proc.pid, said)
                self.assertNotIn("port", said)
        deadline = time.time() + 5
        while window_stack(c.display.display)[0] != mine and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(window_stack(c.display.display)[0], mine, "Callisk's window did not come forward")
        self.assertTrue(c.alive())
        c.expect_none(r"^Listening|^Calling|^Link", start=mark)
        # --background finds it running and leaves the window where it is
        cover.kill()
        cover.wait()
        rc, said = self.start(c, "--background")
        self.assertEqual(rc, 0, said)

    # ------------------------------------------------------------ --call and links

    def xdg_home(self):
        """A private XDG data and configuration home in which the desktop
        entry of the tree is the handler of callisk: links, and a PATH on
        which `callisk` is this build's."""
        entries = []
        for f in glob.glob(os.path.join(SRC, "assets", "*.desktop")):
            with open(f) as text:
                if "x-scheme-handler/callisk;" in text.read():
                    entries.append(f)
        self.assertEqual(len(entries), 1, "one desktop entry takes callisk: links")
        entry = os.path.basename(entries[0])
        data, config, bin_dir = (os.path.join(self.tmp, d) for d in ("share", "config", "bin"))
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        os.makedirs(bin_dir)
        shutil.copy(entries[0], os.path.join(data, "applications", entry))
        os.symlink(os.path.join(callisk.BUILD, "callisk"), os.path.join(bin_dir, "callisk"))
        env = {"XDG_DATA_HOME": data, "XDG_DATA_DIRS": data, "XDG_CONFIG_HOME": config,
               "PATH": bin_dir + ":" + os.environ["PATH"]}
        for k in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                  "DBUS_SESSION_BUS_ADDRESS", "BROWSER"):
            env[k] = ""
        e = dict(os.environ, **env)
        subprocess.run(["update-desktop-database", os.path.join(data, "applications")], env=e, check=True,
                       timeout=30)
        subprocess.run(["xdg-mime", "default", entry, "x-scheme-handler/callisk"], env=e, check=True, timeout=30)
        chosen = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/callisk"], env=e,
                                capture_output=True, text=True, timeout=30).stdout.strip()
        self.assertEqual(chosen, entry)
        return env

    def test_call_places_at_once_and_a_link_waits_for_call(self):
        c = self.instance(video=True, config_name=".callisk_config")
        p = self.peer("127.0.0.2")
        env = self.xdg_home()
        # --call in the user's own shell: placed at once
        mark = c.mark()
        rc, said = self.start(c, "--call", p.text())
        self.assertEqual(rc, 0, said)
        c.wait_log("Calling " + p.text(), since=mark)
        p.expect("ANNOUNCE", 3)
        self.assertEqual(c.command("HANGUP"), 0)
        p.expect("HANGUP", 3, skip=("ANNOUNCE", "PING", "voice"))
        # the same address from a link, through xdg-open and through gio:
        # the field is filled and nothing is sent until Call is pressed
        for opener in (["xdg-open"], ["gio", "open"]):
            with self.subTest(opener=opener[0]):
                mark = c.mark()
                link = "callisk://%s/" % p.text()
                r = subprocess.run(opener + [link], env=dict(c.display.env(), XDG_RUNTIME_DIR=self.run_dir,
                                                             HOME=c.dir, **env),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                c.wait_log("Link: %s (press Call)" % p.text(), since=mark)
                p.quiet(QUIET, skip=("HANGUP",))
                c.expect_none(r"^Calling|^Searching", start=mark, what="a link places no call")
                c.hands.click_rect(X.CALL)
                c.wait_log("Calling " + p.text(), since=mark)
                p.expect("ANNOUNCE", 3)
                c.hands.click_rect(X.CALL)  # Hang up
                c.wait_log("Hanging up", since=mark)
                p.expect("HANGUP", 3, skip=("ANNOUNCE", "PING", "voice"))
        # a malformed link is refused where the user looks, and calls nobody
        mark = c.mark()
        r = subprocess.run(["xdg-open", "callisk:%s%%0AConnected: forged" % p.text()],
                           env=dict(c.display.env(), XDG_RUNTIME_DIR=self.run_dir, HOME=c.dir, **env),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        c.wait_log("Link refused: control character", since=mark)
        p.quiet(QUIET)
        c.expect_none(r"^Calling|^Connected|^Link:", start=mark)

    def test_with_none_running_the_start_does_it_itself(self):
        p = self.peer("127.0.0.2")
        port = callisk.free_ports(1)
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        cfg = os.path.join(home, "settings")
        with open(cfg, "w") as f:
            f.write(settings_line(port, name="Carol"))
        base = type("Home", (), {"dir": home, "display": None})()
        rows = [
            # (what, arguments, logged, sends an announcement)
            ("--call", ["--call", p.text()], "Calling " + p.text(), True),
            ("link", ["callisk:" + p.text()], "Link: %s (press Call)" % p.text(), False),
            ("malformed link", ["callisk:%C0%8A"], "Link refused: not UTF-8 text", False),
        ]
        for what, args, logged, announces in rows:
            with self.subTest(what):
                first = self.start(base, "--headless", "-config", cfg, *args, wait=False)
                self._owned.append(type("Owned", (), {"close": lambda _, q=first: (q.kill(), q.wait())})())
                lines = []
                deadline = time.time() + 10
                while time.time() < deadline and not any(logged in l for l in lines):
                    line = first.stderr.readline()
                    if not line:
                        break
                    lines.append(line)
                self.assertTrue(any(logged in l for l in lines), lines)
                if announces:
                    p.expect("ANNOUNCE", 3)
                    p.expect("ANNOUNCE", 4, skip=("PING", "voice"))
                else:
                    p.quiet(QUIET)
                first.terminate()
                self.assertEqual(first.wait(10), 0)
                p.quiet(0.5, skip=("HANGUP", "PING", "voice"))
        self.assertEqual(self.sockets(), [], "socket left behind")

    # ------------------------------------------------------------ crashes and races

    def test_a_crashed_callisks_socket_does_not_stop_the_next_start(self):
        c = self.instance()
        self.assertEqual(len(self.sockets()), 1)
        c.proc.kill()
        c.proc.wait()
        self.assertEqual(len(self.sockets()), 1, "a killed Callisk cannot remove its socket")
        again = self.callisk(settings=False, workdir=c.dir, args=[], env={"XDG_RUNTIME_DIR": self.run_dir})
        again.started()
        self.assertNotIn("does not answer", again.stderr)
        rc, said = self.start(c, "-config", c.config)
        self.assertIn("pid %d" % again.proc.pid, said)
        self.assertEqual(again.stop()[0], 0)
        self.assertEqual(self.sockets(), [])

    def test_starts_at_the_same_moment_leave_one_callisk(self):
        port = callisk.free_ports(1)
        cfg = os.path.join(self.tmp, "settings")
        with open(cfg, "w") as f:
            f.write(settings_line(port, name="Carol"))
        procs = [self.start(None, "--headless", "-config", cfg, wait=False) for _ in range(4)]
        for q in procs:
            self._owned.append(type("Owned", (), {"close": lambda _, q=q: (q.kill(), q.wait())})())
        ended = []
        deadline = time.time() + 15
        while len(ended) < 3 and time.time() < deadline:
            ended = [q for q in procs if q.poll() is not None]
            time.sleep(0.1)
        running = [q for q in procs if q.poll() is None]
        self.assertEqual(len(running), 1, "%d of 4 still run" % len(running))
        for q in ended:
            self.assertEqual(q.returncode, 0)
            self.assertIn("pid %d" % running[0].pid, q.stderr.read())
        running[0].terminate()
        self.assertEqual(running[0].wait(10), 0)
        said = running[0].stderr.read()
        self.assertEqual(said.count("Listening on port"), 1, said)

    def test_a_runtime_directory_open_to_others_is_not_used(self):
        os.makedirs(os.path.join(self.run_dir, "callisk"), 0o700)
        os.chmod(os.path.join(self.run_dir, "callisk"), 0o755)
        c = self.instance()
        self.assertIn("is open to other users: every start runs on its own", c.stderr)
        self.assertEqual(self.sockets(), [])

    # ------------------------------------------------------------ hostile input

    def ask(self, path, data, wait=5.0):
        """Sends data on a new connection; the answer (b"" when closed
        without one)."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(wait)
        s.connect(path)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        try:
            while not got.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        s.close()
        return got

    def test_hostile_input_on_the_socket_changes_nothing(self):
        c = self.instance()
        p = self.peer("127.0.0.2")
        path, = self.sockets()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        mark = c.mark()
        rows = [
            (b"HELLO\n", b"ERR not understood\n"),
            (b"\n", b"ERR not understood\n"),
            (b"SHOW please\n", b"ERR not understood\n"),
            (b"CALL\n", b"ERR not understood\n"),
            (b"CALL " + p.text().encode() + b"\x1b[2J\n", b"ERR not understood\n"),
            (b"CALL " + p.text().encode() + b"\rConnected\n", b"ERR not understood\n"),
            (b"CALL " + b"a" * 255 + b"\n", b"ERR not understood\n"),
            (b"LINK \n", b"ERR not understood\n"),
            (b"LINK alice <6.6.6.6:51981>\n", b"ERR not understood\n"),
            (b"REFUSED 999\n", b"ERR not understood\n"),
            (b"REFUSED -1\n", b"ERR not understood\n"),
            (b"CALL " + b"a" * 2000 + b"\n", b"ERR too long\n"),
            (b"x" * (1 << 20), b"ERR too long\n"),
            (b"PING", b""),  # no end of line: dropped after a second
            (b"\0\xff\xfe" * 100 + b"\n", b"ERR not understood\n"),
        ]
        for data, answer in rows:
            with self.subTest(data=data[:40]):
                self.assertEqual(self.ask(path, data), answer)
        # a client that says nothing holds the socket for a second at most
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(path)
        self.assertEqual(self.ask(path, b"PING\n", wait=10), b"OK\n")
        silent.close()
        c.expect_none(r"^Calling|^Searching|^Link|^Connected", start=mark)
        p.quiet(0.2)
        # another user's process is turned away, even where it can reach the socket
        for d in (self.tmp, self.run_dir, os.path.dirname(path)):
            os.chmod(d, 0o711)
        os.chmod(path, 0o666)
        nobody = subprocess.run(
            [sys.executable, "-c",
             "import os, socket, sys\n"
             "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
             "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
             "s.settimeout(5)\n"
             "try:\n    s.sendall(b'CALL ' + sys.argv[2].encode() + b'\\n')\nexcept OSError:\n    pass\n"
             "try:\n    print(repr(s.recv(100)))\nexcept OSError:\n    print(repr(b''))\n", path, p.text()],
            capture_output=True, text=True, timeout=20)
        self.assertEqual(nobody.stdout.strip(), "b''", nobody.stderr)
        c.wait_log("Hand-over refused: a process of user 65534", since=mark)
        p.quiet(QUIET)
        # and after all that the socket still serves its user
        self.assertEqual(self.ask(path, b"CALL " + p.text().encode() + b"\n"), b"OK\n")
        c.wait_log("Calling " + p.text(), since=mark)
        p.expect("ANNOUNCE", 3)


if __name__ == "__main__":
    callisk.main()
