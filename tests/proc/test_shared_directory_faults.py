"""A Callisk locator writing through to a Redis of the test's own (one
redis-server for the whole file, on a loopback port, no persistence), and
what happens when Redis goes wrong: stopped with SIGSTOP for 30 s under
2,000 registrations a second, killed in the middle of a pipeline and
started again, replaced by a stand-in that accepts and closes, turned into
a replica (READONLY) or filled up (OOM with noeviction), protected by a
password, and named through a name server that never answers; and the
connection's keep-alive. Each prints its figures.

    scripts/in-netns.sh python3 tests/proc/test_shared_directory_faults.py --build build [Faults.test_...]

The registration load comes from build/lookup_load ("register" to fill the
directory, "announce" for clients that register again every PERIOD s),
each client from an address of its own in 127.16.0.0/12."""

import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
from callisk import CallTest, proc_status, settings_line  # noqa: E402
from redisserver import REDIS, RedisServer, free_tcp_port  # noqa: E402

STALL = 30  # [s] Redis stopped
CLIENTS, PERIOD = 40000, 20  # 2,000 registrations a second
# [MiB] what the locator may grow by while Redis is stopped. Its queue for
# Redis (32,768 requests of 64 bytes, 2 MiB) is allocated at start and has
# been gone through before the stall (the directory was filled through it);
# hiredis may hold 256 KiB unsent and 4,096 commands awaiting answers; the
# rest is room for the allocator. (Writing every registration straight into
# hiredis, 60,000 commands in 30 s come to well over this.)
STALL_GROWTH_MIB = 4
UNREACHABLE = r"^Shared directory unreachable: "
REACHABLE = r"^Shared directory reachable: "
MIN_TTL = ("local m = 1000 for _, k in ipairs(redis.call('KEYS', 'ck:dir:*')) do "
           "local t = redis.call('TTL', k) if t < m then m = t end end return m")


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def load(*args):
    return os.path.join(callisk.BUILD, "lookup_load"), *[str(a) for a in args]


def count(c, pattern, since=0):
    rx = re.compile(pattern)
    return sum(1 for l in c.logs(since) if rx.search(l))


def summary(c):
    """The counters a stopped locator logged: {written, dropped, refused,
    waited}, waited the most that waited for Redis at once [KiB]."""
    for l in c.logs():
        m = re.match(r"Shared directory: (\d+) written, (\d+) dropped, (\d+) refused, \d+ look-ups answered; "
                     r"at most (\d+) KiB waited", l)
        if m:
            return dict(zip(("written", "dropped", "refused", "waited"), map(int, m.groups())))
    raise AssertionError("no counters logged: %r" % c.logs()[-5:])


@unittest.skipUnless(REDIS, "redis-server is not installed (scripts/install-deps.sh)")
class Faults(CallTest):

    @classmethod
    def setUpClass(cls):
        cls.redis = RedisServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.redis.cleanup()

    def setUp(self):
        super().setUp()
        r = self.redis
        r.password = None
        if not r.alive():
            r.start()
        r.command("FLUSHALL")

    def locator(self, url=None, extra="", name="Loc", mode=None):
        port = callisk.free_ports(1)
        line = settings_line(port, name=name).rstrip("\n") + ";directory=%s%s\n" % (url or self.redis.url, extra)
        c = self.callisk(port=port, settings=line, name=name, label=name)
        if mode is not None:
            os.chmod(c.config, mode)
        return c.started()

    def fill(self, loc, n, seed):
        """n names registered at loc by lookup_load, all written to Redis."""
        subprocess.run(load("register", "127.0.0.1:%d" % loc.port, n, seed), check=True,
                       stdout=subprocess.DEVNULL)
        end = time.time() + 20
        while self.redis.command("DBSIZE") < n and time.time() < end:
            time.sleep(0.2)
        self.assertEqual(self.redis.command("DBSIZE"), n)

    def announce(self, loc, n, seconds, seed, period):
        return subprocess.Popen(load("announce", "127.0.0.1:%d" % loc.port, n, seconds, seed, period),
                                stdout=subprocess.PIPE, text=True)

    def test_stalled_redis_under_registration_load(self):
        """SIGSTOP for 30 s while 40,000 clients register every 20 s: the
        outage is logged within 5 s, local look-ups are answered all the
        while, memory grows by a bounded amount, and after SIGCONT the
        directory says reachable once and every name is written again."""
        loc = self.locator()
        loc.wait_log("Shared directory reachable: " + self.redis.url)
        self.fill(loc, CLIENTS, 5)
        gen = self.announce(loc, CLIENTS, STALL + PERIOD + 30, 5, PERIOD)
        try:
            bob = self.peer("127.0.0.2")
            asker = self.peer("127.0.0.3")
            bob.ctrl("ANNOUNCE", loc.addr, name="bob")
            time.sleep(3)
            before = rss_kib(loc.proc.pid)
            mark = loc.mark()
            os.kill(self.redis.pid, signal.SIGSTOP)
            t_stop = time.time()
            try:
                answered, peak = 0, before
                for i in range(STALL):
                    bob.ctrl("ANNOUNCE", loc.addr, name="bob")
                    addr = asker.lookup(loc.addr, "bob", timeout=1.0)
                    answered += addr == bob.addr
                    peak = max(peak, rss_kib(loc.proc.pid))
                    time.sleep(max(0.0, t_stop + i + 1 - time.time()))
            finally:
                os.kill(self.redis.pid, signal.SIGCONT)
            t_cont = time.time()
            _, t_down, line = loc.expect(UNREACHABLE, 1, start=mark)
            print("\n    %s, %.1f s after SIGSTOP" % (line, t_down - t_stop))
            print("    local look-ups answered during the stall: %d of %d" % (answered, STALL))
            print("    resident memory: %.1f MiB before, %.1f MiB at most during the stall (+%.1f MiB; bound %d MiB)"
                  % (before / 1024, peak / 1024, (peak - before) / 1024, STALL_GROWTH_MIB), flush=True)
            self.assertLessEqual(t_down - t_stop, 5.0, "the outage was logged late")
            self.assertEqual(answered, STALL, "local look-ups went unanswered while Redis was stopped")
            self.assertLessEqual(peak - before, STALL_GROWTH_MIB * 1024, "memory grew with the stall")
            self.assertEqual(count(loc, UNREACHABLE, mark), 1)

            back = loc.mark()
            _, t_up, _ = loc.expect(REACHABLE, 15, start=back)
            # Every name has been written since SIGCONT: its time to live
            # was set again after Redis came back.
            end = t_cont + PERIOD + 15
            while True:
                since = time.time() - t_cont
                min_ttl = self.redis.command("EVAL", MIN_TTL, "0")
                if min_ttl >= 120 - since or time.time() > end:
                    break
                time.sleep(1)
            print("    reachable again %.1f s after SIGCONT; every name written again within %.0f s "
                  "(%d keys, least time to live %d s)" % (t_up - t_cont, since, self.redis.command("DBSIZE"),
                                                          min_ttl))
            self.assertGreaterEqual(min_ttl, 120 - since, "names not written again after Redis came back")
            self.assertEqual(self.redis.command("DBSIZE"), CLIENTS + 1)
            self.assertEqual(count(loc, REACHABLE, back), 1)
            self.assertEqual(count(loc, UNREACHABLE, back), 0)
        finally:
            gen.terminate()
            gen.communicate()
        loc.stop()
        print("    counters: %s" % summary(loc))

    def test_the_connection_has_keep_alive(self):
        """A Redis host that loses power or is cut off answers nothing, not
        even a reset: the connection carries TCP keep-alive with its first
        probe within seconds (the system's default is two hours), as the
        socket's timer in ss shows."""
        loc = self.locator()
        loc.wait_log("Shared directory reachable: " + self.redis.url)
        out = subprocess.run(["ss", "-tnoH", "state", "established", "dport", "= :%d" % self.redis.port],
                             capture_output=True, text=True, check=True).stdout.strip()
        print("\n    " + out, flush=True)
        self.assertEqual(len(out.splitlines()), 1, "one connection to Redis: %r" % out)
        m = re.search(r"timer:\(keepalive,([\d.]+)(ms|sec|min)", out)
        self.assertIsNotNone(m, "no keep-alive on the connection: %r" % out)
        self.assertNotEqual(m.group(2), "min", "keep-alive probes only after the system's default: %r" % out)

    def test_redis_killed_mid_pipeline_and_started_again(self):
        """SIGKILL while 2,000 registrations a second are written, started
        again (empty) 3 s later: one outage line, one reachable line, and
        the directory is written again in full."""
        n, period = 20000, 10
        loc = self.locator()
        loc.wait_log("Shared directory reachable: " + self.redis.url)
        self.fill(loc, n, 6)
        gen = self.announce(loc, n, 40, 6, period)
        try:
            time.sleep(2)
            mark = loc.mark()
            self.redis.kill()
            loc.expect(UNREACHABLE, 5, start=mark)
            time.sleep(3)
            self.redis.start()
            t0 = time.time()
            loc.expect(REACHABLE, 15, start=mark)
            while self.redis.command("DBSIZE") < n and time.time() - t0 < period + 15:
                time.sleep(0.5)
            print("\n    %d of %d names back in the restarted Redis %.1f s after it started"
                  % (self.redis.command("DBSIZE"), n, time.time() - t0), flush=True)
            self.assertEqual(self.redis.command("DBSIZE"), n)
            self.assertEqual(count(loc, UNREACHABLE, mark), 1)
            self.assertEqual(count(loc, REACHABLE, mark), 1)
        finally:
            gen.terminate()
            gen.communicate()
        self.assertTrue(loc.alive())

    def test_a_server_that_accepts_and_closes(self):
        """Protected mode, maxclients or a proxy without its back end: the
        connection is taken and closed at once, silently or after an error
        reply (which answers the locator's PING but carries nothing out).
        The locator says so once and dials again ever more slowly."""
        # (what the stand-in is, what it sends on each connection before closing it)
        standins = [
            ("closes at once", b""),
            ("protected mode", b"-DENIED Redis is running in protected mode because protected mode is enabled\r\n"),
        ]
        rows = []
        for what, greeting in standins:
            srv = socket.socket()
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind(("127.0.0.1", 0))
            srv.listen(16)
            self.addCleanup(srv.close)
            accepted = []

            def serve(srv=srv, accepted=accepted, greeting=greeting):
                while True:
                    try:
                        conn, _ = srv.accept()
                    except OSError:
                        return
                    accepted.append(time.time())
                    if greeting:
                        conn.sendall(greeting)
                        time.sleep(0.05)  # the reply is read before the close
                    conn.close()
            threading.Thread(target=serve, daemon=True).start()
            loc = self.locator(url="redis://127.0.0.1:%d" % srv.getsockname()[1], name="Loc%d" % len(rows))
            rows.append((what, greeting, accepted, loc))
        time.sleep(13)
        for what, greeting, accepted, loc in rows:
            with self.subTest(what):
                gaps = [b - a for a, b in zip(accepted, accepted[1:])]
                print("\n    %s: %d connections in 13 s, %s s apart" % (what, len(accepted),
                                                                    ", ".join("%.2f" % g for g in gaps)), flush=True)
                # Dialled at 0, 0.25, 0.75, 1.75, 3.75 and 7.75 s: the gaps double.
                self.assertGreaterEqual(len(accepted), 4)
                self.assertLessEqual(len(accepted), 8, "redialled too often")
                for a, b in zip(gaps, gaps[1:]):
                    self.assertGreater(b, a, "the back-off did not grow: %r" % gaps)
                self.assertGreaterEqual(gaps[-1], 2.0, "the back-off did not grow: %r" % gaps)
                self.assertEqual(count(loc, UNREACHABLE), 1, loc.logs())
                self.assertEqual(count(loc, REACHABLE), 0)
                if greeting:
                    self.assertEqual(count(loc, r"^Shared directory refuses the login: DENIED"), 1, loc.logs())

    def test_writes_refused_readonly_then_oom(self):
        """A replica after fail-over answers READONLY, a full Redis with
        noeviction answers OOM: each is logged once however many writes it
        refuses, counted, and look-ups are still answered; once writes go
        through again the names are written."""
        r = self.redis
        loc = self.locator()
        loc.wait_log("Shared directory reachable: " + r.url)
        asker = self.peer("127.0.0.3")
        users = [self.peer("127.0.0.%d" % (10 + i)) for i in range(40)]

        def register(prefix):
            for i, p in enumerate(users):
                p.ctrl("ANNOUNCE", loc.addr, name="%s%d" % (prefix, i))
            time.sleep(0.5)

        try:
            mark = loc.mark()
            self.assertEqual(r.command("REPLICAOF", "127.0.0.1", str(free_tcp_port())), "OK")
            register("ro")
            self.assertIsNone(r.command("GET", "ck:dir:ro1"))
            register("ro-again")
            self.assertEqual(r.command("REPLICAOF", "NO", "ONE"), "OK")
            r.command("CONFIG", "SET", "maxmemory-policy", "noeviction")
            r.command("CONFIG", "SET", "maxmemory", "1")
            register("full")
            register("full-again")
            self.assertEqual(asker.lookup(loc.addr, "full-again3"), users[3].addr, "look-ups answered meanwhile")
        finally:
            r.command("REPLICAOF", "NO", "ONE")
            r.command("CONFIG", "SET", "maxmemory", "0")
        ro = [l for l in loc.logs(mark) if l.startswith("Shared directory refuses writes: READONLY")]
        oom = [l for l in loc.logs(mark) if l.startswith("Shared directory refuses writes: OOM")]
        print("\n    " + "\n    ".join(ro + oom))
        self.assertEqual(len(ro), 1, loc.logs(mark))
        self.assertEqual(len(oom), 1, loc.logs(mark))
        self.assertEqual(count(loc, UNREACHABLE, mark), 0, "refused writes are no outage")
        register("ok")
        self.assertIsNotNone(r.command("GET", "ck:dir:ok7"), "writes did not resume")
        loc.stop()
        counters = summary(loc)
        print("    counters: %s" % counters, flush=True)
        self.assertGreaterEqual(counters["refused"], 4 * len(users))

    def test_a_password(self):
        """With requirepass set: the right password in the url or in a file
        logs in; a wrong one and none are logged once each as refused, and
        never reach reachable. The password shows nowhere: not in the log,
        not on stderr; a settings file holding it that others may read is
        said, and written back for its owner alone."""
        r = self.redis
        secret = "s3cret-%d" % os.getpid()
        r.command("CONFIG", "SET", "requirepass", secret)
        r.password = secret
        self.addCleanup(lambda: r.command("CONFIG", "SET", "requirepass", ""))
        base = "127.0.0.1:%d" % r.port
        shown = "redis://:***@" + base

        good = self.locator(url="redis://:%s@%s" % (secret, base), name="Good", mode=0o644)
        good.wait_log("Shared directory reachable: " + shown)
        self.assertTrue(any(l.startswith("Settings file %s holds the shared directory's password" % good.config)
                            for l in good.logs()), good.logs())
        bob = self.peer("127.0.0.2")
        bob.ctrl("ANNOUNCE", good.addr, name="bob")
        time.sleep(0.3)
        self.assertIsNotNone(r.command("GET", "ck:dir:bob"))

        pwfile = os.path.join(tempfile.mkdtemp(prefix="ck-pw-"), "redis-password")
        with open(pwfile, "w") as f:
            f.write(secret + "\n")
        os.chmod(pwfile, stat.S_IRUSR)
        from_file = self.locator(url="redis://" + base, extra=";directorypassfile=" + pwfile, name="File")
        from_file.wait_log("Shared directory reachable: redis://" + base)

        wrong = self.locator(url="redis://:not-%s@%s" % (secret, base), name="Wrong")
        none = self.locator(url="redis://" + base, name="None")
        wrong.expect(r"^Shared directory refuses the login: WRONGPASS", 5)
        none.expect(r"^Shared directory refuses the login: NOAUTH", 5)
        time.sleep(4)  # a few more tries each
        for c, kind in ((wrong, "WRONGPASS"), (none, "NOAUTH")):
            print("\n    %s: %s" % (c.label, [l for l in c.logs() if "Shared directory" in l]))
            self.assertEqual(count(c, r"^Shared directory refuses the login: " + kind), 1, c.logs())
            self.assertEqual(count(c, REACHABLE), 0)
        for c in (good, from_file, wrong, none):
            c.stop()
            self.assertNotIn(secret, "\n".join(c.logs()) + c.stderr, "%s showed the password" % c.label)
        self.assertEqual(os.stat(good.config).st_mode & 0o777, 0o600)
        self.assertIn(";directory=redis://:%s@%s" % (secret, base), good.settings())

    def test_stopping_while_the_name_server_never_answers(self):
        """The Redis host is a name and the name server takes the query and
        never answers (seen by Callisk alone, through a private mount
        namespace): stopping Callisk does not wait for it."""
        ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ns.bind(("127.0.0.53", 53))
        self.addCleanup(ns.close)
        tmp = tempfile.mkdtemp(prefix="ck-ns-")
        resolv = os.path.join(tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\noptions timeout:30 attempts:1\n")
        wrapper = os.path.join(tmp, "callisk-launch")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare -m --propagation private sh -c '
                    '\'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"\' sh %s %s "$@"\n'
                    % (resolv, os.path.join(callisk.BUILD, "callisk-launch")))
        os.chmod(wrapper, stat.S_IRWXU)
        port = callisk.free_ports(1)
        line = settings_line(port, name="Loc").rstrip("\n") + ";directory=redis://redis-host.ck-test:6379\n"
        loc = self.callisk(port=port, settings=line, build=tmp).started()
        ns.settimeout(5)
        query, _ = ns.recvfrom(512)
        self.assertIn(b"redis-host", query, "the name server was not asked")
        p = self.peer("127.0.0.2")
        p.ctrl("ANNOUNCE", loc.addr, name="bob")
        self.assertEqual(self.peer("127.0.0.3").lookup(loc.addr, "bob"), p.addr, "the locator answers meanwhile")
        rc, took = loc.stop()
        print("\n    stopped %.2f s after SIGTERM while the name server kept its answer (exit %d)" % (took, rc),
              flush=True)
        self.assertEqual(rc, 0)
        # Shut-down takes a few hundred milliseconds; waiting for the name
        # server would take its 30 s.
        self.assertLess(took, 3.0)


if __name__ == "__main__":
    callisk.main()
