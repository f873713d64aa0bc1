"""callisk.py -- one real Callisk process for end-to-end tests: its own
configuration file, working directory and virtual screen, sound from a
capture stream the test feeds and into a recording the test reads, and
its log lines as the test launcher prints them.

    CaptureFeeder --fifo--> SDL disk capture --> Callisk --> SDL disk playback --fifo--> Recorder
    callisk-launch stdout: "LOG <line>" ... "EXIT <rc>"  --> LogFollower

Both sound streams go through small pipes that the test keeps full (capture)
or empty (recording), so the wall-clock time of every captured and played
sample is known to within a few tens of milliseconds.
"""
import fcntl
import os
import re
import select
import signal
import subprocess
import threading
import time

import numpy as np

import xsession as X
from xsession import Hands, XvfbDisplay

F_SETPIPE_SZ = 1031  # fcntl.h
PIPE_BYTES = 4096
CAPTURE_RATE = 44100  # [Hz]
PLAY_RATE = 8000  # [Hz]


class ScenarioFailure(AssertionError):
    pass


def config_line(port, name="", callers=(), locator="", mycalladdr="", key="", aliases="", log_aliases=0, pttkey=60):
    """The one configuration line, in the form Callisk writes it."""
    callerlist = "".join(c + "," for c in callers) + ";"
    return "port=%u;name=%s;callerlist=%s;locator=%s;mycalladdr=%s;encryptkey=%s;aliases=%s;log_aliases=%d;pttkey=%d\n" % (
        port, name, callerlist, locator, mycalladdr, key, aliases, log_aliases, pttkey)


def parse_config(text):
    """Key -> value of a configuration line (first occurrence of each key)."""
    out = {}
    for key in ("port", "name", "callerlist", "locator", "mycalladdr", "encryptkey", "aliases", "log_aliases", "pttkey"):
        m = re.search(r"(?:^|;)" + key + r"=([^;\n]*)", text)
        if m:
            out[key] = m.group(1)
    return out


def _fifo(path):
    os.mkfifo(path)
    # Read-write: opening never waits for the other end, and the pipe
    # survives the other end closing.
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        fcntl.fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES)
    except OSError:
        pass
    return fd


class CaptureFeeder:
    """Feeds a capture FIFO with silence, and with clips when asked. Keeps
    the pipe full, so a byte is captured about when PIPE_BYTES more have
    been written after it."""

    CHUNK = 1024  # [bytes]

    def __init__(self, path):
        self.path = path
        self.fd = _fifo(path)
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
        silence = bytes(self.CHUNK)
        while self.running:
            try:
                _, w, _ = select.select([], [self.fd], [], 0.1)
            except (OSError, ValueError):
                return
            if not w:
                continue
            with self.lock:
                if self.pending:
                    chunk = bytes(self.pending[: self.CHUNK])
                else:
                    chunk = silence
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

    def time_of_sample(self, offset):
        """Wall-clock time [s] at which capture-stream sample `offset` was
        taken in (its byte left the pipe), or None if not yet."""
        with self.lock:
            b = np.array(self.marks_b, dtype=float)
            t = np.array(self.marks_t)
        target = offset * 2 + PIPE_BYTES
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
        return int((np.interp(when, t, b) - PIPE_BYTES) // 2)

    def stop(self):
        self.running = False
        self.thread.join(2)
        os.close(self.fd)


class Recorder:
    """Drains a playback FIFO as the process writes it, remembering when
    each byte arrived."""

    def __init__(self, path):
        self.path = path
        self.fd = _fifo(path)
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


class LogFollower:
    """Collects the launcher's output lines with their arrival times."""

    def __init__(self, stream):
        self.cond = threading.Condition()
        self.lines = []  # (time, text) of "LOG " lines, prefix removed
        self.exit_code = None
        self.other = []
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            with self.cond:
                if line.startswith("LOG "):
                    self.lines.append((time.time(), line[4:]))
                elif line.startswith("EXIT "):
                    try:
                        self.exit_code = int(line[5:])
                    except ValueError:
                        self.exit_code = -999
                else:
                    self.other.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def find(self, pattern, start=0):
        rx = re.compile(pattern)
        with self.cond:
            for i in range(start, len(self.lines)):
                if rx.search(self.lines[i][1]):
                    return i, self.lines[i][0], self.lines[i][1]
        return None

    def wait(self, pattern, timeout, start=0, alive=lambda: True):
        """(index, time, text) of the first line from `start` on matching
        `pattern`, waiting up to `timeout` seconds; None when none came."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        i = start
        with self.cond:
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i][1]):
                        return i, self.lines[i][0], self.lines[i][1]
                    i += 1
                left = deadline - time.time()
                if left <= 0 or (self.exit_code is not None and not alive()):
                    return None
                self.cond.wait(min(left, 0.2))

    def texts(self):
        with self.cond:
            return [t for _, t in self.lines]


class Callisk:
    """One Callisk process under test.

    cfg: the configuration line (config_line). The process runs in
    `workdir` (its alias log lands there) with HOME pointing there too, on a
    virtual screen of its own, with sound through the disk driver."""

    def __init__(self, label, build_dir, workdir, cfg, audio=True, video=True, extra_env=None):
        self.label = label
        self.port = None  # as listened on, once ready
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.config_path = os.path.join(workdir, "callisk.cfg")
        with open(self.config_path, "w") as f:
            f.write(cfg)
        self.display = XvfbDisplay() if video else None
        env = self.display.env() if video else dict(os.environ)
        env["HOME"] = workdir
        env["SDL_VIDEODRIVER"] = "x11" if video else "dummy"
        # Callisk draws in software and shows the window without GL by
        # default; a setting left in the environment must not change that
        # (Mesa's rasteriser threads would take CPU the calls need, and its
        # races would show in a ThreadSanitizer build as ours).
        env.pop("SDL_RENDER_DRIVER", None)
        env.pop("SDL_FRAMEBUFFER_ACCELERATION", None)
        self.feeder = self.recorder = None
        if audio:
            self.feeder = CaptureFeeder(os.path.join(workdir, "capture.fifo"))
            self.recorder = Recorder(os.path.join(workdir, "playback.fifo"))
            env["SDL_AUDIODRIVER"] = "disk"
            env["SDL_DISKAUDIOFILEIN"] = self.feeder.path
            env["SDL_DISKAUDIOFILE"] = self.recorder.path
        else:
            env["SDL_AUDIODRIVER"] = "dummy"
        env.update(extra_env or {})
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        launcher = os.path.join(build_dir, "callisk-launch")
        self.started = time.time()
        self.proc = subprocess.Popen([launcher, self.config_path], cwd=workdir, env=env,
                                     stdout=subprocess.PIPE, stderr=self.stderr, start_new_session=True)
        self.log = LogFollower(self.proc.stdout)
        self.hands = Hands(self.display.display) if video else None

    # ------------------------------------------------------------ log

    def alive(self):
        return self.proc.poll() is None

    def expect(self, pattern, timeout, start=0, what=None):
        """Waits for a log line; fails the scenario, saying what it missed."""
        got = self.log.wait(pattern, timeout, start, self.alive)
        if got is None:
            state = "running" if self.alive() else "exited with %s" % self.proc.poll()
            raise ScenarioFailure("%s: no log line %s within %.0f s (%s); its log: %s%s" % (
                self.label, what or repr(pattern), timeout, state, self.log.texts()[-8:], self._stderr_tail()))
        return got

    def expect_none(self, pattern, start=0, until=None, what=None):
        """Fails if a line matching pattern was logged from index `start`
        on (and, with `until`, no later than that wall-clock time)."""
        rx = re.compile(pattern)
        for t, text in self.log.lines[start:]:
            if rx.search(text) and (until is None or t <= until):
                raise ScenarioFailure("%s: logged %r, which it should not have (%s)" % (self.label, text, what or pattern))

    def mark(self):
        """Index of the next log line, to wait for lines after this moment."""
        return len(self.log.lines)

    def _stderr_tail(self):
        try:
            with open(self.stderr_path, "rb") as f:
                lines = [l for l in f.read().decode(errors="replace").splitlines()
                         if "disk i/o audio driver" not in l]
        except OSError:
            return ""
        return "; stderr: %s" % lines[-5:] if lines else ""

    def ready(self, timeout=20):
        """Waits until start-up is done and the window takes clicks; returns
        the port from "Listening on port %d"."""
        _, _, text = self.expect(r"^Listening on port \d+$", timeout, what='"Listening on port %d"')
        self.expect(r"^Callisk version \S+ started$", timeout, what='"Callisk version %s started"')
        if self.hands:
            self.hands.find_window("Callisk", timeout)
            self.hands.settle()
        self.port = int(text.split()[-1])
        return self.port

    # ------------------------------------------------------------ as a person would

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

    # ------------------------------------------------------------ shut-down

    def quit(self, timeout=10):
        """Ctrl+Q in the window; waits for the process to end; returns its
        exit status."""
        self.hands.key("ctrl+q")
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ScenarioFailure("%s: still running %.0f s after Ctrl+Q" % (self.label, timeout))
        self.log.thread.join(2)
        return self.proc.returncode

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
        for part in (self.feeder, self.recorder, self.display):
            if part is not None:
                part.stop()
        if self.recorder is not None:
            # Kept with the process's other files, for a look after a failure.
            with open(os.path.join(self.workdir, "recording.raw"), "wb") as f:
                f.write(self.recorder.samples().tobytes())
        self.stderr.close()

    def config_text(self):
        with open(self.config_path) as f:
            return f.read()
