"""soundserver.py -- a headless PulseAudio server of a test's own.

One server per test run: its socket, home and runtime directory live in a
temporary directory, it loads only the native protocol (anonymous) and one
null sink per name given. A sink stands for a loudspeaker (Callisk plays
into it, its monitor is recorded) or for a microphone (a test plays into it
and Callisk captures its monitor). Its clock is the system clock, so unlike
SDL's disk driver it does not drift.

    srv = PulseServer(["mic_a", "spk_a"])          # srv.add_sink("mic_b") later
    env = srv.client_env(mic="mic_a", spk="spk_a")   # for Callisk
    rec = srv.record("spk_a", "out.raw", rate=8000)   # start before Callisk
    srv.play("mic_a", "speech.raw", rate=44100)
    ...
    srv.kill(); srv.start()                           # a crash and a restart
    srv.stop()

Only the standard library: the benchmarks use it too.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time


class PulseServer:
    def __init__(self, sinks, root=None, rate=44100, client_latency_ms=50):
        self.sinks = list(sinks)
        # pacat's and parec's buffering: short adds to the delays a test
        # measures, shorter than this wakes the server, pacat, parec and the
        # client hundreds of times a second, which a loaded 2-core machine
        # does not keep up with.
        self.client_latency_ms = client_latency_ms
        self.rate = rate
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="ck-pulse-")
        os.makedirs(self.root, exist_ok=True)
        self.socket = os.path.join(self.root, "native")
        self.script = os.path.join(self.root, "server.pa")
        with open(self.script, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % self.socket)
            for s in self.sinks:
                f.write("load-module module-null-sink sink_name=%s rate=%d channels=1\n" % (s, rate))
        # A process of another user (the tests may drop root) needs to reach it.
        os.chmod(self.root, 0o755)
        self.proc = None
        self.children = []
        self.start()

    def _env(self):
        e = dict(os.environ)
        e.update({"HOME": self.root, "XDG_RUNTIME_DIR": self.root,
                  "PULSE_SERVER": "unix:" + self.socket})
        e.pop("DISPLAY", None)  # no X11 bell or session modules
        return e

    def start(self, timeout=10.0):
        """Starts the server and waits until it answers."""
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        log = open(os.path.join(self.root, "server.log"), "ab")
        # Without shared memory: with it, now and then one client's record
        # stream stops getting its data (the server holds it, logging "Cannot
        # send block reference with non-registered memfd ID"), and that
        # process hears nothing from its microphone for the rest of the run.
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "-F", self.script, "--exit-idle-time=-1", "--daemonize=no",
             "--disallow-exit", "--use-pid-file=no", "--log-target=stderr", "--disable-shm=yes"],
            env=self._env(), stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("pulseaudio ended at start-up: %s" % self.log_tail())
            if os.path.exists(self.socket) and subprocess.call(
                    ["pactl", "info"], env=self._env(), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL) == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("pulseaudio did not answer within %.0f s: %s" % (timeout, self.log_tail()))

    def log_tail(self, n=800):
        try:
            with open(os.path.join(self.root, "server.log"), "rb") as f:
                return f.read()[-n:].decode("utf-8", "replace")
        except OSError:
            return ""

    @property
    def pid(self):
        return self.proc.pid

    def cpu_seconds(self):
        """CPU time of the server's threads so far [s] (schedstat, ns)."""
        ns = 0
        base = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/schedstat" % (base, tid)) as f:
                    ns += int(f.read().split()[0])
            except OSError:
                pass
        return ns / 1e9

    def add_sink(self, name):
        """Loads one more null sink (a microphone or a loudspeaker)."""
        subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=%s" % name,
                        "rate=%d" % self.rate, "channels=1"], env=self._env(), check=True,
                       stdout=subprocess.DEVNULL)
        self.sinks.append(name)
        with open(self.script, "a") as f:  # and again after a restart
            f.write("load-module module-null-sink sink_name=%s rate=%d channels=1\n" % (name, self.rate))

    def client_env(self, mic, spk):
        """Environment for a client whose microphone is the monitor of sink
        mic and whose loudspeaker is sink spk, through SDL's driver."""
        return {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SERVER": "unix:" + self.socket,
                "PULSE_SOURCE": mic + ".monitor", "PULSE_SINK": spk}

    def record(self, spk, path, rate=8000):
        """Starts recording what is played into sink spk (raw s16le mono)
        into path (a file or a FIFO)."""
        p = subprocess.Popen(
            ["parec", "--device=%s.monitor" % spk, "--raw", "--rate=%d" % rate, "--channels=1",
             "--format=s16le", "--latency-msec=%d" % self.client_latency_ms, path],
            env=self._env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def play(self, mic, path, rate=44100):
        """Starts playing a raw s16le mono file (or what a FIFO delivers)
        into sink mic."""
        p = subprocess.Popen(
            ["pacat", "--playback", "--device=%s" % mic, "--raw", "--rate=%d" % rate,
             "--channels=1", "--format=s16le", "--latency-msec=%d" % self.client_latency_ms, path],
            env=self._env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def kill(self):
        """Ends the server at once, as a crash would."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        for p in self.children:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.children = []
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)
