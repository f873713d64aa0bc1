"""callisk.py -- one real Callisk process under test, and what it needs: its
settings file (settings_line, parse_settings), free ports, a check that the
test runs in a loopback-only network namespace, and a unittest base class
that ends every process and peer a test made (CallTest).

Callisk runs through the test launcher, build/callisk-launch CONFIG, which
starts it with "-config CONFIG" and prints
    LOG <line>           every log line, as the window shows it
    DONE <command> <rc>  after each window stand-in read from its stdin
                         (CALL <text>, HANGUP, ACCEPT, REJECT, CONFROOM,
                         SETPTT, QUIT)
    EXIT <rc>            when Callisk has ended
Each process gets a working directory of its own (HOME points there too),
its settings file in it, and
  video=False  SDL's dummy video driver (no window), or
  video=True   a virtual screen of its own (Xvfb) and xdotool hands on the
               window (call, accept, change_settings, ...);
  sound="dummy"   SDL's dummy sound driver,
  sound="disk"    SDL's disk driver from a file of silence into `played`,
  sound="stream"  SDL's disk driver through two pipes: a CaptureFeeder the
                  test feeds with clips, a Recorder that times every
                  played sample (numpy needed).

    CaptureFeeder --fifo--> SDL disk capture --> Callisk --> SDL disk playback --fifo--> Recorder
"""
import fcntl
import itertools
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import numpy as np
except ImportError:  # only sound="stream" needs it
    np = None

import xsession as X
from wire import Peer

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.abspath(os.environ.get("CALLISK_BUILD") or os.path.join(ROOT, "build"))

F_SETPIPE_SZ = 1031  # fcntl.h
PIPE_BYTES = 4096
CAPTURE_RATE = 44100  # [Hz]
_SINK_NUMBERS = itertools.count(1)  # null sinks of this run: unique names
PLAY_RATE = 8000  # [Hz]


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(callisk\s+VERSION\s+(\S+)", f.read()).group(1)


VERSION = _version()


class ScenarioFailure(AssertionError):
    pass


def isolated_netns():
    """True when loopback is the only interface, so broadcasts stay here."""
    return all(n == "lo" for n in os.listdir("/sys/class/net"))


def refuse_outside_netns(why="Callisk broadcasts"):
    """True, after saying why, when this is no loopback-only network
    namespace: for a script's main() to return 2 then."""
    if isolated_netns():
        return False
    print("refusing to run: %s; run inside a loopback-only network namespace (scripts/in-netns.sh)" % why)
    return True


def proc_status(pid, key):
    """A "key: value kB" field of /proc/pid/status, in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time of the whole process, threads that ended
    included [s]."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def socket_drops(port):
    """Datagrams dropped at the UDP socket bound to `port` (its receive
    buffer was full), from /proc/net/udp of this network namespace."""
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if int(parts[1].split(":")[1], 16) == port:
                return int(parts[-1])
    return 0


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


# --- the settings file --------------------------------------------------------

def settings_line(port, name="", callers=(), locator="", mycalladdr="", key="", aliases="", log_aliases=0,
                  pttkey=60):
    """The one settings line exactly as Callisk writes it; callers: the
    recent-callers entries."""
    if isinstance(callers, str):
        raise TypeError("callers is a list of entries")
    callerlist = "".join(c + "," for c in callers) + ";"
    return ("port=%u;name=%s;callerlist=%s;locator=%s;mycalladdr=%s;encryptkey=%s;aliases=%s;log_aliases=%d;"
            "pttkey=%d\n" % (port, name, callerlist, locator, mycalladdr, key, aliases, log_aliases, pttkey))


def parse_settings(text):
    """Key -> value of a settings line (the first occurrence of each key)."""
    out = {}
    for part in text.strip().split(";"):
        if "=" in part:
            k, v = part.split("=", 1)
            out.setdefault(k, v)
    return out


# --- sound through pipes -------------------------------------------------------

def _fifo(path, size=PIPE_BYTES):
    """A FIFO of about size bytes, open read-write; (fd, its size)."""
    os.mkfifo(path)
    # Read-write: opening never waits for the other end, and the pipe
    # survives the other end closing.
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        size = fcntl.fcntl(fd, F_SETPIPE_SZ, size)
    except OSError:
        pass
    return fd, size


class CaptureFeeder:
    """Feeds a capture FIFO with silence, and with clips when asked. Keeps
    the pipe full, so a byte is captured about when pipe_bytes more have
    been written after it."""

    def __init__(self, path, pipe_bytes=PIPE_BYTES, chunk=1024, floor=None):
        """pipe_bytes, chunk: the pipe's size and the writes [bytes]. A
        reader with a buffer of its own (pacat) needs a pipe much longer
        than it asks for at a time, or it runs dry now and then. floor: a
        loop of samples (int16) added to everything written, silence and
        clips alike, as a real microphone's own noise is; sample k of the
        stream gets floor[k % len(floor)]."""
        self.path = path
        self.fd, self.pipe_bytes = _fifo(path, pipe_bytes)
        self.chunk = chunk
        self.floor = None if floor is None or len(floor) == 0 else np.asarray(floor, dtype=np.int16)
        self.lock = threading.Lock()
        self.pending = bytearray()
        self.written = 0  # [bytes] since the start
        self.marks_t = []
        self.marks_b = []
        self.clips = []  # (label, first byte, samples)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def play(self, samples, label=""):
        """Queues a clip (44.1 kHz int16) after whatever is queued; returns
        the capture-stream sample offset at which it starts."""
        data = np.asarray(samples, dtype=np.int16).tobytes()
        with self.lock:
            start = self.written + len(self.pending)
            self.pending += data
            self.clips.append((label, start, len(data)))
        return start // 2

    def _run(self):
        silence = bytes(self.chunk)
        while self.running:
            try:
                _, w, _ = select.select([], [self.fd], [], 0.1)
            except (OSError, ValueError):
                return
            if not w:
                continue
            with self.lock:
                if self.pending:
                    chunk = bytes(self.pending[: self.chunk])
                else:
                    chunk = silence
                at = self.written // 2
            if self.floor is not None:
                chunk = self._add_floor(chunk, at)
            try:
                n = os.write(self.fd, chunk)
            except BlockingIOError:
                continue
            except OSError:
                return
            with self.lock:
                if self.pending:
                    del self.pending[:n]
                self.written += n
                self.marks_t.append(time.time())
                self.marks_b.append(self.written)

    def _add_floor(self, chunk, at):
        """chunk (bytes of int16) with the floor from stream sample `at` on
        added, clipped to the int16 range."""
        x = np.frombuffer(chunk, dtype=np.int16).astype(np.int32)
        idx = (at + np.arange(len(x))) % len(self.floor)
        return np.clip(x + self.floor[idx], -32768, 32767).astype(np.int16).tobytes()

    def time_of_sample(self, offset):
        """Wall-clock time [s] at which capture-stream sample `offset` was
        taken in (its byte left the pipe), or None if not yet."""
        with self.lock:
            b = np.array(self.marks_b, dtype=float)
            t = np.array(self.marks_t)
        target = offset * 2 + self.pipe_bytes
        if len(b) == 0 or b[-1] < target:
            return None
        return float(np.interp(target, b, t))

    def sample_at(self, when):
        """Capture-stream sample taken in at wall-clock time `when` (the
        inverse of time_of_sample), or None before the first write. The
        capture device's clock may run a few per cent off the wall clock,
        so a long stream's samples drift away from their nominal times."""
        with self.lock:
            b = np.array(self.marks_b, dtype=float)
            t = np.array(self.marks_t)
        if len(b) == 0:
            return None
        return int((np.interp(when, t, b) - self.pipe_bytes) // 2)

    def stop(self):
        self.running = False
        self.thread.join(2)
        os.close(self.fd)


class Recorder:
    """Drains a playback FIFO as the process writes it, remembering when
    each byte arrived."""

    def __init__(self, path):
        self.path = path
        self.fd, _ = _fifo(path)
        self.lock = threading.Lock()
        self.data = bytearray()
        self.marks_t = []
        self.marks_b = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.1)
            except (OSError, ValueError):
                return
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            except OSError:
                return
            now = time.time()
            with self.lock:
                self.data += chunk
                self.marks_t.append(now)
                self.marks_b.append(len(self.data))

    def samples(self):
        with self.lock:
            n = len(self.data) // 2 * 2
            return np.frombuffer(bytes(self.data[:n]), dtype=np.int16).copy()

    def position_at(self, when):
        """Recording sample played at wall-clock time `when` (extrapolated
        at the nominal rate outside the marks)."""
        with self.lock:
            b = np.array(self.marks_b, dtype=float)
            t = np.array(self.marks_t)
        if len(b) == 0:
            return 0
        if when <= t[0]:
            return int(max(0.0, b[0] / 2 - (t[0] - when) * PLAY_RATE))
        if when >= t[-1]:
            return int(b[-1] / 2 + (when - t[-1]) * PLAY_RATE)
        return int(np.interp(when, t, b) / 2)

    def time_at(self, pos):
        """Wall-clock time at which recording sample `pos` was played."""
        with self.lock:
            b = np.array(self.marks_b, dtype=float)
            t = np.array(self.marks_t)
        if len(b) == 0:
            return None
        target = pos * 2
        if target <= b[0]:
            return float(t[0] - (b[0] - target) / 2 / PLAY_RATE)
        if target >= b[-1]:
            return float(t[-1] + (target - b[-1]) / 2 / PLAY_RATE)
        # The first mark at or after the byte: a chunk arrives once written.
        return float(np.interp(target, b, t))

    def stop(self):
        self.running = False
        self.thread.join(2)
        os.close(self.fd)


# --- a Callisk process --------------------------------------------------------

class Callisk:
    """One Callisk started through the test launcher.

    settings: the settings file's text (settings_line); None writes
    settings_line(port, name=name), port a free one unless given; False
    writes no file. workdir: kept after close(); without it a temporary
    directory is made and removed. label names the process in failures.
    args: the program's own start as well (a list, maybe empty: --call,
    a link, ...), with the hand-over to a Callisk already running on the
    same settings file; config_name: the settings file's name in the
    working directory (".callisk_config" is the one a plain `callisk`
    with HOME there reads). netns: the network namespace to run in (a
    name, as nettopo.Node.ns), instead of the test's own. mic_floor: with
    sound="stream" or "pulse", a loop of samples at the capture rate added
    to everything the microphone takes in (CaptureFeeder's floor): the
    noise floor a real microphone has."""

    def __init__(self, settings=None, port=None, name="Carol", label="callisk", workdir=None, video=False,
                 sound="dummy", capture_seconds=30, env=None, build=None, pulse=None, args=None,
                 config_name="callisk.cfg", netns=None, mic_floor=None):
        self.label = label
        self.own_dir = workdir is None
        self.dir = tempfile.mkdtemp(prefix="ck-proc-") if workdir is None else workdir
        os.makedirs(self.dir, exist_ok=True)
        self.config = os.path.join(self.dir, config_name)
        self.port = port
        if settings is None:
            self.port = port if port is not None else free_ports(1)
            settings = settings_line(self.port, name=name)
        if settings is not False:
            with open(self.config, "w") as f:
                f.write(settings)
        if self.port is not None:
            self.addr = ("127.0.0.1", self.port)
        self.display = X.XvfbDisplay() if video else None
        e = self.display.env() if video else dict(os.environ)
        e["HOME"] = self.dir
        e["SDL_VIDEODRIVER"] = "x11" if video else "dummy"
        # Callisk draws in software and shows the window without GL by
        # default; a setting left in the environment must not change that
        # (Mesa's rasteriser threads would take CPU the calls need, and its
        # races would show in a ThreadSanitizer build as ours).
        e.pop("SDL_RENDER_DRIVER", None)
        e.pop("SDL_FRAMEBUFFER_ACCELERATION", None)
        self.feeder = self.recorder = None
        self.helpers = []  # pacat / parec between the pipes and a sound server
        self.played = os.path.join(self.dir, "played.raw")
        if sound == "disk":
            captured = os.path.join(self.dir, "captured.raw")
            with open(captured, "wb") as f:
                f.write(b"\0" * (CAPTURE_RATE * 2 * capture_seconds))
            e.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILEIN=captured, SDL_DISKAUDIOFILE=self.played)
        elif sound == "stream":
            self.feeder = CaptureFeeder(os.path.join(self.dir, "capture.fifo"), floor=mic_floor)
            self.recorder = Recorder(os.path.join(self.dir, "playback.fifo"))
            e.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILEIN=self.feeder.path,
                     SDL_DISKAUDIOFILE=self.recorder.path)
        elif sound == "pulse":
            # The same pipes, through a sound server (soundserver.sound_server):
            # pacat plays the capture pipe into a null sink that is this
            # process's microphone, parec records the monitor of its
            # loudspeaker sink into the playback pipe. Each adds its own
            # buffering (the server's client_latency_ms) to the delays
            # measured. pacat reads ahead: with a short pipe it runs dry now
            # and then, and what the sink then rewinds the microphone's
            # monitor loses, a third of the capture on a loaded machine.
            tag = "%s_%d" % (re.sub(r"\W", "_", label), next(_SINK_NUMBERS))
            mic, spk = tag + "_mic", tag + "_spk"
            pulse.add_sink(mic)
            pulse.add_sink(spk)
            self.feeder = CaptureFeeder(os.path.join(self.dir, "capture.fifo"), pipe_bytes=32768, chunk=4096,
                                        floor=mic_floor)
            self.recorder = Recorder(os.path.join(self.dir, "playback.fifo"))
            self.pulse, self.sinks = pulse, (mic, spk)
            self.start_sound_helpers()
            e.update(pulse.client_env(mic=mic, spk=spk))
        else:
            e["SDL_AUDIODRIVER"] = sound
        e.update(env or {})
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.lines = []  # (arrival time, output line); (time, None) at the end
        self.cond = threading.Condition()
        self.exit_code = None
        self.started_at = time.time()
        where = ["ip", "netns", "exec", netns] if netns else []
        self.proc = subprocess.Popen(
            where + [os.path.join(build or BUILD, "callisk-launch"), self.config]
            + (["--"] + list(args) if args is not None else []), cwd=self.dir, env=e,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, text=True, errors="replace",
            bufsize=1, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.hands = X.Hands(self.display.display) if video else None

    def start_sound_helpers(self):
        """(Again, after the sound server was restarted:) pacat and parec
        between the pipes and this process's two null sinks. The recorder
        first: an idle monitor delivers nothing for a while."""
        mic, spk = self.sinks
        self.helpers = [self.pulse.record(spk, self.recorder.path, rate=PLAY_RATE),
                        self.pulse.play(mic, self.feeder.path, rate=CAPTURE_RATE)]

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self.cond:
                self.lines.append((time.time(), line))
                if line.startswith("EXIT "):
                    try:
                        self.exit_code = int(line[5:])
                    except ValueError:
                        self.exit_code = -999
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.time(), None))
            self.cond.notify_all()

    @property
    def stderr(self):
        """What the process wrote to stderr so far."""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _stderr_tail(self):
        lines = [l for l in self.stderr.splitlines() if "disk i/o audio driver" not in l]
        return "; stderr: %s" % lines[-5:] if lines else ""

    def alive(self):
        return self.proc.poll() is None

    # ------------------------------------------------------------ log lines

    def mark(self):
        """Index of the next output line: waits from here on see only lines
        that come after this moment."""
        with self.cond:
            return len(self.lines)

    def timed_logs(self, since=0):
        """(arrival time, text) of the log lines from mark `since` on."""
        with self.cond:
            return [(t, l[4:]) for t, l in self.lines[since:] if l and l.startswith("LOG ")]

    def logs(self, since=0):
        """The log lines from mark `since` on."""
        return [l for _, l in self.timed_logs(since)]

    def _wait_line(self, match, timeout, since, what):
        end = time.time() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.lines):
                    t, l = self.lines[i]
                    i += 1
                    if l is None:
                        raise ScenarioFailure("%s exited (status %s) while waiting for %s; its log: %s%s" % (
                            self.label, self.proc.poll(), what, self.logs()[-8:], self._stderr_tail()))
                    m = match(l)
                    if m:
                        return i - 1, t, l, m
                left = end - time.time()
                if left <= 0:
                    raise ScenarioFailure("%s: no %s within %.1f s; its log since: %s%s" % (
                        self.label, what, timeout, self.logs(since)[-8:], self._stderr_tail()))
                self.cond.wait(min(left, 0.2))

    def wait_log(self, text, timeout=5.0, since=0, regex=False):
        """The first log line from mark `since` on that equals text (or, with
        regex, that the regular expression matches whole); returns the
        match object."""
        rx = re.compile(text if regex else re.escape(text))
        return self._wait_line(lambda l: l.startswith("LOG ") and rx.fullmatch(l[4:]), timeout, since,
                               "log line %r" % text)[3]

    def expect(self, pattern, timeout, start=0, what=None):
        """The first log line from mark `start` on in which the regular
        expression pattern is found, as (mark, arrival time, text); fails
        saying `what` it missed."""
        rx = re.compile(pattern)
        i, t, l, _ = self._wait_line(lambda l: l.startswith("LOG ") and rx.search(l[4:]), timeout, start,
                                     "log line %s" % (what or repr(pattern)))
        return i, t, l[4:]

    def no_log(self, pattern, seconds, since=0):
        """Waits seconds, then asserts no log line from mark `since` on
        matches the regular expression pattern whole."""
        rx = re.compile(pattern)
        time.sleep(seconds)
        bad = [l for l in self.logs(since) if rx.fullmatch(l)]
        if bad:
            raise ScenarioFailure("%s: unexpected log %r" % (self.label, bad))

    def expect_none(self, pattern, start=0, until=None, what=None):
        """Fails if a log line in which pattern is found was logged from mark
        `start` on (and, with `until`, no later than that wall-clock time)."""
        rx = re.compile(pattern)
        for t, text in self.timed_logs(start):
            if rx.search(text) and (until is None or t <= until):
                raise ScenarioFailure("%s: logged %r, which it should not have (%s)" % (self.label, text,
                                                                                     what or pattern))

    def started(self, timeout=20.0):
        """Waits until start-up is done (and the window takes clicks);
        sets port and addr from "Listening on port %d"; returns self."""
        m = self.wait_log(r"Listening on port (\d+)", timeout, regex=True)
        self.wait_log("Callisk version %s started" % VERSION, timeout)
        if self.hands:
            self.hands.find_window("Callisk", timeout)
            self.hands.settle()
        self.port = int(m.group(1))
        self.addr = ("127.0.0.1", self.port)
        return self

    # ------------------------------------------------------------ the launcher's stand-ins for clicks

    def begin(self, cmd):
        """Hands cmd to the launcher without waiting; the mark for done()."""
        since = self.mark()
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return since

    def done(self, cmd, since, timeout=10.0):
        """Exit code of cmd, begun at since."""
        word = cmd.split(" ")[0]
        line = self._wait_line(lambda l: l.startswith("DONE %s " % word), timeout, since,
                               "completion of %r" % cmd)[2]
        return int(line.rsplit(" ", 1)[1])

    def command(self, cmd, timeout=10.0):
        return self.done(cmd, self.begin(cmd), timeout)

    # ------------------------------------------------------------ the window, as a person would (video=True)

    def type_into(self, rect, text, erase=0):
        """Clicks a text field, removes `erase` characters and types text."""
        self.hands.click_rect(rect)
        if erase:
            self.hands.erase(erase)
        if text:
            self.hands.type_text(text)

    def call(self, text, erase=40):
        """Types a name or an address into the name field and presses Call."""
        self.type_into(X.NAME_FIELD, text, erase)
        self.hands.click_rect(X.CALL)

    def hang_up(self):
        self.hands.click_rect(X.CALL)

    def accept(self):
        self.hands.click_rect(X.ACCEPT)

    def reject(self):
        self.hands.click_rect(X.REJECT)

    def talk_mode(self):
        self.hands.click_rect(X.TALK_MODE)

    def pick_recent(self, row):
        """Opens the recent-callers list and picks a row, which calls it."""
        self.hands.click_rect(X.PULLDOWN)
        time.sleep(0.2)
        self.hands.click(*X.pulldown_row_point(row))

    def change_settings(self, name=None, key=None, port=None, locator=None, erase=40):
        """Opens the settings view, replaces the given fields and leaves the
        view again, which saves."""
        self.hands.click_rect(X.SETTINGS)
        time.sleep(0.2)
        for rect, value in ((X.CFG_NAME, name), (X.CFG_KEY, key), (X.CFG_PORT, port), (X.CFG_LOCATOR, locator)):
            if value is not None:
                self.type_into(rect, str(value), erase)
        self.hands.click_rect(X.SETTINGS)
        time.sleep(0.3)

    def quit(self, timeout=10):
        """Ctrl+Q in the window; waits for the process to end; returns its
        exit status."""
        self.hands.key("ctrl+q")
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ScenarioFailure("%s: still running %.0f s after Ctrl+Q" % (self.label, timeout))
        self.reader.join(2)
        return self.proc.returncode

    # ------------------------------------------------------------ ending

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
            raise ScenarioFailure("%s did not exit within %.1f s; its log: %s" % (self.label, timeout,
                                                                               self.logs()[-8:]))
        self.reader.join(2)
        self.exit_code = rc
        return rc

    def settings(self):
        """The settings file's text as it is now."""
        with open(self.config) as f:
            return f.read()

    def close(self):
        """Ends whatever is left of the process and its helpers."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(3)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.reader.join(2)
        for h in self.helpers:
            if h.poll() is None:
                h.terminate()
                h.wait()
        for part in (self.feeder, self.recorder, self.display):
            if part is not None:
                part.stop()
        if self.recorder is not None and not self.own_dir:
            # Kept with the process's other files, for a look after a failure.
            with open(os.path.join(self.dir, "recording.raw"), "wb") as f:
                f.write(self.recorder.samples().tobytes())
        for f in (self.proc.stdin, self.proc.stdout, self._stderr):
            try:
                f.close()
            except OSError:
                pass
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


# --- unittest ------------------------------------------------------------------

class CallTest(unittest.TestCase):
    """Test case that ends every Callisk and peer it made; refuses to run
    outside a loopback-only network namespace."""

    def setUp(self):
        if not isolated_netns():
            self.fail("Callisk broadcasts: run inside scripts/in-netns.sh")
        self._owned = []

    def tearDown(self):
        for o in reversed(self._owned):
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
    """unittest.main for a test file, taking --build BUILD_DIR first."""
    global BUILD
    args = sys.argv[1:]
    if "--build" in args:
        i = args.index("--build")
        BUILD = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
