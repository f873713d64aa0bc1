"""ckproc.py -- harness for whole-process tests of Callisk.

Starts Callisk through the test launcher (build/callisk-launch CONFIG), each
process with its own settings file and working directory, SDL's dummy video
driver and the dummy or the disk sound driver; follows its log through the
launcher's "LOG <line>" output; drives it with the launcher's stand-ins for
window clicks (CALL, ACCEPT, REJECT, ...); and speaks the datagram format from
test peers bound to 127.0.0.x. Every wait has a time-out and fails with what
was expected and what was seen instead.

Run as: python3 tests/proc/test_X.py --build BUILD_DIR (inside a loopback-only
network namespace: scripts/in-netns.sh; ctest does this).
"""

import os
import queue
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("CALLISK_BUILD", "build")

CTRL = {
    "PING": 5, "PING_REPLY": 6, "ANNOUNCE": 11, "LOOKUP": 12, "LOOKUP_REPLY": 13,
    "CONNECT_REQUEST": 14, "CONNECT_NOTIFY": 15, "DEPART": 16, "ANNOUNCE_ADDR": 18,
    "LAN_QUERY": 20, "LAN_ANSWER": 21, "RINGING": 22, "HANGUP": 23,
}
CTRL_NAME = {v: k for k, v in CTRL.items()}

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
BLOCK = 1600          # [bytes] 100 ms of 8 kHz 16-bit mono
GSM_BLOCK = 165       # [bytes] five GSM codes, one block


def isolated_netns():
    """True when loopback is the only interface, so broadcasts stay here."""
    return all(n == "lo" for n in os.listdir("/sys/class/net"))


# --- the datagram format -----------------------------------------------------

def control(ctype, cid=0x1234, name=None, addr=None, value=None):
    """A control datagram: 10 bytes, or 78 with the name-and-address record."""
    head = struct.pack(">BHHHBH", 4, cid, 0xFFFF, ctype, 0, 0)
    if name is None and addr is None and value is None:
        return head
    raw = (name or "").encode("latin-1")[:32]
    ip, port = addr if addr else ("0.0.0.0", 0)
    body = (raw.ljust(32, b"\0") + b"\0" * 4 + socket.inet_aton(ip) + struct.pack(">H", port)
            + b"\0\0" + struct.pack(">H", value or 0) + b"\0" * 22)
    assert len(body) == 68
    return head + body


def voice(codes, cid=0x1234, seq=1, flags=0):
    """A voice datagram carrying GSM codes (in clear unless flags say not)."""
    return struct.pack(">BHHHBH", 4, cid, len(codes), seq, flags, 0) + codes


class Datagram:
    def __init__(self, data, src, at=None):
        self.data = data
        self.src = src
        self.at = at  # arrival time (kernel timestamp), seconds since the epoch
        self.cid = struct.unpack(">H", data[1:3])[0] if len(data) >= 3 else None
        self.length = struct.unpack(">H", data[3:5])[0] if len(data) >= 5 else None
        self.type = struct.unpack(">H", data[5:7])[0] if len(data) >= 7 else None
        self.control = self.length == 0xFFFF

    @property
    def name(self):
        if len(self.data) < 78:
            return None
        return self.data[10:42].split(b"\0", 1)[0].decode("latin-1")

    @property
    def addr(self):
        if len(self.data) < 78:
            return None
        return socket.inet_ntoa(self.data[46:50]), struct.unpack(">H", self.data[50:52])[0]

    def __repr__(self):
        kind = CTRL_NAME.get(self.type, self.type) if self.control else "voice"
        extra = "" if self.name is None else " name=%r addr=%s:%d" % ((self.name,) + self.addr)
        return "<%s %dB from %s:%d%s>" % (kind, len(self.data), self.src[0], self.src[1], extra)


class Peer:
    """A test peer on 127.0.0.x speaking Callisk's datagram format."""

    def __init__(self, ip="127.0.0.2", port=0, cid=None, reuse=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if reuse:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((ip, port))
        self.addr = self.sock.getsockname()
        self.cid = cid if cid is not None else random.randint(1, 65534)
        self.seen = []

    def text(self):
        return "%s:%d" % self.addr

    def close(self):
        self.sock.close()

    def send(self, data, to):
        self.sock.sendto(data, to)

    def ctrl(self, kind, to, **kw):
        """Sends the control datagram kind ("PING", ...) to to; keywords as
        for control()."""
        kw.setdefault("cid", self.cid)
        self.send(control(CTRL[kind], **kw), to)

    def recv(self, timeout):
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return None
        data, anc, _, src = self.sock.recvmsg(8192, socket.CMSG_SPACE(16))
        at = time.time()
        for level, kind, raw in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(raw) >= 16:
                sec, nsec = struct.unpack("@qq", raw[:16])
                at = sec + nsec / 1e9
        d = Datagram(data, src, at)
        self.seen.append(d)
        return d

    def expect(self, kind, timeout=3.0, skip=("voice",)):
        """The next datagram of kind ("PING", "voice", ...), ignoring kinds in
        skip; fails if something else or nothing arrives."""
        end = time.time() + timeout
        other = []
        while True:
            d = self.recv(end - time.time())
            if d is None:
                raise AssertionError("%s: no %s within %.1fs; got %r" % (self.text(), kind, timeout, other))
            k = CTRL_NAME.get(d.type, d.type) if d.control else "voice"
            if k == kind:
                return d
            if k in skip:
                continue
            other.append(d)
            raise AssertionError("%s: expected %s, got %r" % (self.text(), kind, other))

    def quiet(self, seconds, skip=("voice",)):
        """Asserts nothing but kinds in skip arrives within seconds."""
        end = time.time() + seconds
        while True:
            d = self.recv(end - time.time())
            if d is None:
                return
            k = CTRL_NAME.get(d.type, d.type) if d.control else "voice"
            if k not in skip:
                raise AssertionError("%s: expected nothing, got %r" % (self.text(), d))

    def drain(self):
        while self.recv(0) is not None:
            pass


# --- ports, settings and sound ----------------------------------------------

def free_ports(n=1):
    """A base port such that base .. base+n-1 are all free (UDP, 0.0.0.0),
    away from 51981..51985 that broadcasts and defaults use."""
    for _ in range(200):
        base = random.randint(20000, 50000)
        held = []
        try:
            for p in range(base, base + n):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(("0.0.0.0", p))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free block of %d ports" % n)


def settings_line(port, name="", callers="", locator="", mycalladdr="", key="",
                  aliases="", log_aliases=0, pttkey=60):
    """The settings line exactly as Callisk writes it."""
    return ("port=%d;name=%s;callerlist=%s;;locator=%s;mycalladdr=%s;encryptkey=%s;"
            "aliases=%s;log_aliases=%d;pttkey=%d\n"
            % (port, name, callers, locator, mycalladdr, key, aliases, log_aliases, pttkey))


def parse_settings(text):
    out = {}
    for part in text.strip().split(";"):
        if "=" in part:
            k, v = part.split("=", 1)
            out.setdefault(k, v)
    return out


_gsm_cache = {}


def gsm_tone(freq, blocks=1):
    """GSM codes of a sine at freq Hz, 100 ms per block (165 bytes each)."""
    key = (freq, blocks)
    if key not in _gsm_cache:
        out = subprocess.run(
            ["sox", "-n", "-r", "8000", "-c", "1", "-t", "gsm", "-", "synth",
             "%.3f" % (0.1 * blocks), "sine", str(freq), "vol", "0.5"],
            check=True, stdout=subprocess.PIPE).stdout
        assert len(out) >= GSM_BLOCK * blocks, len(out)
        _gsm_cache[key] = out[:GSM_BLOCK * blocks]
    return _gsm_cache[key]


def pcm_samples(path):
    """Signed 16-bit native-order samples of a raw file, as a list."""
    import array
    a = array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    a.frombytes(data[:len(data) // 2 * 2])
    return a


def tone_segments(samples, rate=8000, window=0.02, level=500):
    """[(start_s, end_s, freq_hz)] of loud stretches, the frequency from the
    zero-crossing rate."""
    n = int(rate * window)
    segs = []
    cur = None
    for i in range(0, len(samples) - n + 1, n):
        w = samples[i:i + n]
        rms = (sum(x * x for x in w) / n) ** 0.5
        if rms >= level:
            zc = sum(1 for a, b in zip(w, w[1:]) if (a < 0) != (b < 0))
            f = zc * rate / (2.0 * n)
            if cur is None:
                cur = [i / rate, (i + n) / rate, [f]]
            else:
                cur[1] = (i + n) / rate
                cur[2].append(f)
        elif cur is not None:
            segs.append((cur[0], cur[1], sorted(cur[2])[len(cur[2]) // 2]))
            cur = None
    if cur is not None:
        segs.append((cur[0], cur[1], sorted(cur[2])[len(cur[2]) // 2]))
    return segs


# --- a Callisk process --------------------------------------------------------

class Callisk:
    """One Callisk started through the test launcher."""

    def __init__(self, port=None, name="Carol", settings=None, sound="dummy",
                 capture_seconds=30, env=None, label="callisk"):
        self.label = label
        self.dir = tempfile.mkdtemp(prefix="ck-proc-")
        self.config = os.path.join(self.dir, "callisk.cfg")
        self.port = port if port is not None else free_ports(1)
        if settings is None:
            settings = settings_line(self.port, name=name)
        if settings is not False:
            with open(self.config, "w") as f:
                f.write(settings)
        e = dict(os.environ)
        e.update({"SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": sound})
        self.played = os.path.join(self.dir, "played.raw")
        if sound == "disk":
            captured = os.path.join(self.dir, "captured.raw")
            with open(captured, "wb") as f:
                f.write(b"\0" * (44100 * 2 * capture_seconds))
            e["SDL_DISKAUDIOFILEIN"] = captured
            e["SDL_DISKAUDIOFILE"] = self.played
        e.update(env or {})
        self.lines = []
        self.cond = threading.Condition()
        self.exit_code = None
        self.proc = subprocess.Popen(
            [os.path.join(os.path.abspath(BUILD), "callisk-launch"), self.config], cwd=self.dir, env=e,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True, bufsize=1)
        self.stderr = ""
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((time.time(), line.rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.time(), None))
            self.cond.notify_all()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    # log lines
    def mark(self):
        with self.cond:
            return len(self.lines)

    def logs(self, since=0):
        with self.cond:
            return [l[4:] for _, l in self.lines[since:] if l and l.startswith("LOG ")]

    def _wait_line(self, match, timeout, since, what):
        end = time.time() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.lines):
                    t, l = self.lines[i]
                    i += 1
                    if l is None:
                        raise AssertionError("%s exited while waiting for %s; log %r; stderr %r"
                                             % (self.label, what, self.logs(), self.stderr))
                    m = match(l)
                    if m:
                        return t, l, m
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("%s: no %s within %.1fs; log %r"
                                         % (self.label, what, timeout, self.logs(since)))
                self.cond.wait(left)

    def wait_log(self, text, timeout=5.0, since=0, regex=False):
        """The first log line from since on that equals text (or, with regex,
        that the regular expression matches whole); returns the match."""
        rx = re.compile(text if regex else re.escape(text))
        pattern = text
        return self._wait_line(lambda l: l.startswith("LOG ") and rx.fullmatch(l[4:]),
                               timeout, since, "log line %r" % pattern)[2]

    def no_log(self, pattern, seconds, since=0):
        """Waits seconds, then asserts no log line from since on matches the
        regular expression pattern."""
        rx = re.compile(pattern)
        time.sleep(seconds)
        bad = [l for l in self.logs(since) if rx.fullmatch(l)]
        if bad:
            raise AssertionError("%s: unexpected log %r" % (self.label, bad))

    def started(self, timeout=10.0):
        m = self.wait_log(r"Listening on port (\d+)", timeout, regex=True)
        self.port = int(m.group(1))
        self.wait_log("Callisk version 2.8.1 started", timeout)
        self.addr = ("127.0.0.1", self.port)
        return self

    # window stand-ins
    def begin(self, cmd):
        """Hands cmd to the launcher without waiting; the mark for done()."""
        since = self.mark()
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return since

    def done(self, cmd, since, timeout=10.0):
        """Exit code of cmd, begun at since."""
        word = cmd.split(" ")[0]
        _, line, _ = self._wait_line(lambda l: l.startswith("DONE %s " % word), timeout, since,
                                     "completion of %r" % cmd)
        return int(line.rsplit(" ", 1)[1])

    def command(self, cmd, timeout=10.0):
        return self.done(cmd, self.begin(cmd), timeout)

    # ending
    def stop(self, timeout=10.0):
        """SIGTERM (the window's quit); returns (exit code, seconds to exit)."""
        t0 = time.time()
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout), time.time() - t0

    def wait_exit(self, timeout=10.0):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("%s did not exit within %.1fs; log %r"
                                 % (self.label, timeout, self.logs()))
        self.exit_code = rc
        return rc

    def settings(self):
        with open(self.config) as f:
            return f.read()

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self.readers:
            t.join(2)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


class CallTest(unittest.TestCase):
    """Test case that stops every Callisk and peer it made."""

    def setUp(self):
        if not isolated_netns():
            self.fail("Callisk broadcasts: run inside scripts/in-netns.sh")
        self._owned = []

    def tearDown(self):
        for o in reversed(self._owned):
            if isinstance(o, Callisk):
                o.cleanup()
            else:
                o.close()

    def callisk(self, **kw):
        c = Callisk(**kw)
        self._owned.append(c)
        return c

    def peer(self, ip="127.0.0.2", **kw):
        p = Peer(ip, **kw)
        self._owned.append(p)
        return p


def main():
    global BUILD
    args = sys.argv[1:]
    if "--build" in args:
        i = args.index("--build")
        BUILD = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
