"""redisserver.py -- a redis-server of the test's own on a loopback port,
without snapshots or an append log, and a minimal client for it; stdlib
only. For the shared directory's tests and bench/locator_rate.py."""
import shutil
import socket
import subprocess
import tempfile
import time

REDIS = shutil.which("redis-server")


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RedisServer:
    """A redis-server on 127.0.0.1:port (a free one unless given), no
    snapshots, no append log; its files in a temporary directory that
    cleanup() removes. start() again after stop() brings it back empty."""

    def __init__(self, port=None):
        self.port = port or free_tcp_port()
        self.url = "redis://127.0.0.1:%d" % self.port
        self.dir = None
        self.proc = None
        self.password = None  # sent with AUTH before each command() when set

    @property
    def pid(self):
        return self.proc.pid

    def start(self):
        self.dir = self.dir or tempfile.mkdtemp(prefix="ck-redis-")
        self.proc = subprocess.Popen(
            [REDIS or "redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 10
        while time.time() < end:
            try:
                if self.command("PING") == "PONG":
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise AssertionError("redis-server did not start on port %d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def kill(self):
        """SIGKILL: gone at once, whatever it was doing (start() brings it
        back empty)."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def cleanup(self):
        self.stop()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def command(self, *args):
        """One command (after AUTH when a password is set); its reply as str,
        int or None; an error reply as its text."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
            f = s.makefile("rb")
            if self.password:
                _send(s, ("AUTH", self.password))
                _reply(f)
            _send(s, args)
            return _reply(f)


def _send(s, args):
    out = "*%d\r\n" % len(args) + "".join("$%d\r\n%s\r\n" % (len(str(a).encode()), a) for a in args)
    s.sendall(out.encode())


def _reply(f):
    line = f.readline().decode().rstrip("\r\n")
    kind, rest = line[0], line[1:]
    if kind in "+-":
        return rest
    if kind == ":":
        return int(rest)
    if kind == "$":
        n = int(rest)
        return None if n < 0 else f.read(n + 2)[:-2].decode()
    if kind == "*":
        return [_reply(f) for _ in range(int(rest))]
    raise AssertionError("unexpected reply %r" % line)
