"""soundserver.py -- a headless sound server of a test's own: PulseAudio, or
PipeWire with its PulseAudio service, behind one interface.

One server per test run: its socket, home and runtime directory live in a
temporary directory, and it holds one null sink per name given. A sink
stands for a loudspeaker (Callisk plays into it, its monitor is recorded)
or for a microphone (a test plays into it and Callisk captures its
monitor). Its clock is the system clock, so unlike SDL's disk driver it
does not drift. Both kinds speak the PulseAudio protocol on their socket,
so clients (SDL's PulseAudio driver, pacat, parec, pactl) are the same.

    srv = sound_server(["mic_a", "spk_a"])           # the machine's kind
    srv.add_sink("mic_b")                            # later
    env = srv.client_env(mic="mic_a", spk="spk_a")   # for Callisk
    rec = srv.record("spk_a", "out.raw", rate=8000)  # start before Callisk
    srv.play("mic_a", "speech.raw", rate=44100)
    ...
    srv.kill(); srv.start()                          # a crash and a restart
    srv.stop()

sound_server() takes PulseAudio where the pulseaudio binary is installed,
else PipeWire's PulseAudio service; CALLISK_SOUND_SERVER=pulseaudio or
pipewire chooses. Only the standard library: the benchmarks use it too.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

KINDS = ("pulseaudio", "pipewire")


def _task_ns(pid):
    """CPU time of every thread of pid so far [ns] (schedstat)."""
    ns = 0
    base = "/proc/%d/task" % pid
    try:
        tids = os.listdir(base)
    except OSError:
        return 0
    for tid in tids:
        try:
            with open("%s/%s/schedstat" % (base, tid)) as f:
                ns += int(f.read().split()[0])
        except OSError:
            pass
    return ns


class _Server:
    """What both kinds share: null sinks through pactl, the clients' side
    (pacat, parec, SDL's environment) and the helpers' ends."""

    name = "?"  # for messages

    def __init__(self, sinks, root, rate, client_latency_ms, prefix):
        self.sinks = list(sinks)
        # pacat's and parec's buffering: short adds to the delays a test
        # measures, shorter than this wakes the server, pacat, parec and the
        # client hundreds of times a second, which a loaded 2-core machine
        # does not keep up with.
        self.client_latency_ms = client_latency_ms
        self.rate = rate
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix=prefix)
        os.makedirs(self.root, exist_ok=True)
        self.socket = os.path.join(self.root, "native")
        # A process of another user (the tests may drop root) needs to reach it.
        os.chmod(self.root, 0o755)
        self.children = []

    def _env(self):
        raise NotImplementedError

    def _pactl(self, *args, check=True):
        return subprocess.run(["pactl"] + list(args), env=self._env(), check=check,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def _answers(self):
        return os.path.exists(self.socket) and self._pactl("info", check=False) == 0

    def _sink_args(self, name):
        return ["module-null-sink", "sink_name=%s" % name, "rate=%d" % self.rate, "channels=1"]

    def log_tail(self, n=800):
        try:
            with open(os.path.join(self.root, "server.log"), "rb") as f:
                return f.read()[-n:].decode("utf-8", "replace")
        except OSError:
            return ""

    @property
    def pid(self):
        """The main process (PulseAudio's, or PipeWire's graph)."""
        return list(self.pids.values())[0]

    def cpu_seconds(self):
        """CPU time of all the server's processes and threads so far [s]."""
        return sum(_task_ns(p) for p in self.pids.values()) / 1e9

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

    def play(self, mic, path, rate=44100, wait=False):
        """Starts playing a raw s16le mono file (or what a FIFO delivers)
        into sink mic; with wait, plays it to the end first."""
        cmd = ["pacat", "--playback", "--device=%s" % mic, "--raw", "--rate=%d" % rate, "--channels=1",
               "--format=s16le", "--latency-msec=%d" % self.client_latency_ms, path]
        if wait:
            subprocess.run(cmd, env=self._env(), check=True, stdout=subprocess.DEVNULL)
            return None
        p = subprocess.Popen(cmd, env=self._env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def _end_children(self):
        for p in self.children:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.children = []

    @staticmethod
    def _end(proc, sig=signal.SIGTERM, timeout=5):
        if proc and proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


class PulseServer(_Server):
    """A headless PulseAudio: only the native protocol (anonymous) and the
    null sinks, no session, no X11."""

    name = "PulseAudio"

    def __init__(self, sinks, root=None, rate=44100, client_latency_ms=50):
        super().__init__(sinks, root, rate, client_latency_ms, "ck-pulse-")
        self.script = os.path.join(self.root, "server.pa")
        with open(self.script, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % self.socket)
            for s in self.sinks:
                f.write("load-module %s\n" % " ".join(self._sink_args(s)))
        self.proc = None
        self.start()

    def _env(self):
        e = dict(os.environ)
        e.update({"HOME": self.root, "XDG_RUNTIME_DIR": self.root,
                  "PULSE_SERVER": "unix:" + self.socket})
        e.pop("DISPLAY", None)  # no X11 bell or session modules
        return e

    @property
    def pids(self):
        return {"pulseaudio": self.proc.pid}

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
            if self._answers():
                return
            time.sleep(0.05)
        raise RuntimeError("pulseaudio did not answer within %.0f s: %s" % (timeout, self.log_tail()))

    def add_sink(self, name):
        """Loads one more null sink (a microphone or a loudspeaker)."""
        self._pactl("load-module", *self._sink_args(name))
        self.sinks.append(name)
        with open(self.script, "a") as f:  # and again after a restart
            f.write("load-module %s\n" % " ".join(self._sink_args(name)))

    def kill(self):
        """Ends the server at once, as a crash would."""
        self._end(self.proc, signal.SIGKILL)

    def stop(self):
        self._end_children()
        self._end(self.proc)
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)


# WirePlumber's main configuration as it comes, less what needs a D-Bus
# session (the portal's permission store) or hardware (the ALSA, V4L2 and
# camera monitors, and the ALSA device reservation, which is D-Bus too):
# without a session bus WirePlumber quits at start-up otherwise. What stays
# is what links streams to the null sinks and suspends idle nodes, as on a
# desktop.
_WIREPLUMBER_MAIN = """\
load_module("metadata")
default_access.properties["enable-flatpak-portal"] = false
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
"""


class PipeWireServer(_Server):
    """A headless PipeWire: the graph (`pipewire`, its own configuration as
    installed), the session manager (`wireplumber`, no D-Bus) and the
    PulseAudio service (`pipewire-pulse`, on a socket in the temporary
    directory), each with the directory as home and runtime directory. Null
    sinks come from the PulseAudio service's module-null-sink, which makes
    PipeWire null-audio-sink nodes with monitors."""

    name = "PipeWire (pipewire-pulse)"
    PROGRAMS = ("pipewire", "wireplumber", "pipewire-pulse")

    def __init__(self, sinks, root=None, rate=44100, client_latency_ms=50):
        super().__init__(sinks, root, rate, client_latency_ms, "ck-pipewire-")
        self.run_dir = os.path.join(self.root, "run")
        self.config = os.path.join(self.root, "config")
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        conf = os.path.join(self.config, "pipewire", "pipewire-pulse.conf.d")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "90-callisk-test.conf"), "w") as f:
            f.write('pulse.properties = { server.address = [ "unix:%s" ] }\n' % self.socket)
        wp = os.path.join(self.config, "wireplumber")
        for d in ("main.lua.d", "bluetooth.lua.d"):
            os.makedirs(os.path.join(wp, d), exist_ok=True)
        with open(os.path.join(wp, "main.lua.d", "90-enable-all.lua"), "w") as f:
            f.write(_WIREPLUMBER_MAIN)
        with open(os.path.join(wp, "bluetooth.lua.d", "90-enable-all.lua"), "w") as f:
            f.write("-- no Bluetooth: it needs the system bus and a radio\n")
        self.procs = {}
        self.start()

    def _env(self):
        e = dict(os.environ)
        e.update({"HOME": self.root, "XDG_RUNTIME_DIR": self.run_dir, "XDG_CONFIG_HOME": self.config,
                  "PULSE_SERVER": "unix:" + self.socket})
        for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"):
            e.pop(k, None)
        return e

    @property
    def pids(self):
        return {n: p.pid for n, p in self.procs.items()}

    def _write_sinks(self):
        """The null sinks as commands the PulseAudio service runs before it
        serves its first client: after a restart no client can come in
        between and open the default device instead of its own sink."""
        with open(os.path.join(self.config, "pipewire", "pipewire-pulse.conf.d", "91-callisk-sinks.conf"),
                  "w") as f:
            f.write("pulse.cmd = [\n")
            for s in self.sinks:
                f.write('    { cmd = "load-module" args = "%s" }\n' % " ".join(self._sink_args(s)))
            f.write("]\n")

    def _sinks_listed(self):
        out = subprocess.run(["pactl", "list", "short", "sinks"], env=self._env(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        names = {l.split("\t")[1] for l in out.splitlines() if "\t" in l}
        return all(s in names for s in self.sinks)

    def start(self, timeout=10.0):
        """Starts the three processes and waits until the PulseAudio service
        answers with every null sink."""
        for f in (self.socket, os.path.join(self.run_dir, "pipewire-0"),
                  os.path.join(self.run_dir, "pipewire-0.lock")):
            if os.path.exists(f):
                os.unlink(f)
        self._write_sinks()
        self.procs = {}
        log = open(os.path.join(self.root, "server.log"), "ab")
        end = time.time() + timeout
        try:
            for prog in self.PROGRAMS:
                self.procs[prog] = subprocess.Popen([prog], env=self._env(), stdout=log, stderr=log,
                                                    stdin=subprocess.DEVNULL)
                # The others connect to the graph's socket.
                while prog == "pipewire" and not os.path.exists(os.path.join(self.run_dir, "pipewire-0")):
                    self._check(end, prog)
            while not (self._answers() and self._sinks_listed()):
                self._check(end, "pipewire-pulse")
        except RuntimeError:
            self.kill()
            raise
        finally:
            log.close()

    def _check(self, end, waiting_for):
        for n, p in self.procs.items():
            if p.poll() is not None:
                raise RuntimeError("%s ended at start-up: %s" % (n, self.log_tail()))
        if time.time() > end:
            raise RuntimeError("%s did not answer in time: %s" % (waiting_for, self.log_tail()))
        time.sleep(0.05)

    def add_sink(self, name):
        """Adds one more null sink (a microphone or a loudspeaker)."""
        self._pactl("load-module", *self._sink_args(name))
        self.sinks.append(name)
        self._write_sinks()  # and again after a restart

    def kill(self):
        """Ends all three at once, as a crash would."""
        for p in self.procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
        for p in self.procs.values():
            p.wait()

    def stop(self):
        self._end_children()
        for n in reversed(self.PROGRAMS):
            self._end(self.procs.get(n))
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)


SERVERS = {"pulseaudio": PulseServer, "pipewire": PipeWireServer}


def server_kinds(choice):
    """The servers a benchmark's --server choice names ("both": each of
    KINDS; none: default_kind()); exits saying what is missing when one of
    them cannot run here."""
    kinds = list(KINDS) if choice == "both" else [choice or default_kind()]
    for k in kinds:
        missing = missing_programs(k)
        if missing:
            raise SystemExit("%s needs %s (bench/README.md says how to install it)" % (k, " ".join(missing)))
    return kinds


def missing_programs(kind):
    """The programs a server of this kind needs that are not on PATH, the
    clients (pactl, pacat, parec) included."""
    progs = ["pulseaudio"] if kind == "pulseaudio" else list(PipeWireServer.PROGRAMS)
    return [p for p in progs + ["pactl", "pacat", "parec"] if not shutil.which(p)]


def default_kind():
    """CALLISK_SOUND_SERVER when set; else PulseAudio where it is installed,
    else PipeWire's PulseAudio service (a desktop's where PulseAudio is
    not)."""
    kind = os.environ.get("CALLISK_SOUND_SERVER", "")
    if kind:
        if kind not in SERVERS:
            raise ValueError("CALLISK_SOUND_SERVER=%s: wanted one of %s" % (kind, ", ".join(KINDS)))
        return kind
    return "pulseaudio" if shutil.which("pulseaudio") else "pipewire"


def sound_server(sinks, root=None, kind=None, **kw):
    """A server of the given kind (default_kind() without one), started,
    with these null sinks."""
    return SERVERS[kind or default_kind()](sinks, root=root, **kw)
