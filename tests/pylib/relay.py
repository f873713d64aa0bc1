"""relay.py -- a lossy, late and disorderly network between two Callisk
processes on loopback: a userspace UDP relay whose faults come from a
seeded generator, so that a run can be repeated.

    A --> face_a (127.0.0.21:p) ==[a->b faults]==> face_b (127.0.0.22:p) --> B
    A <-- face_a               <==[b->a faults]==  face_b               <-- B

A calls the relay's A-facing address; the relay sends on to B from its
B-facing socket, and what B sends to that socket goes back to A from the
A-facing one. Each Callisk answers the source of what it receives, so
both see one stable peer: A has face_a as its member, B learns A's name
at face_b (from A's announcement) and calls face_b when it accepts.

Faults, per direction (Profile): independent loss, a fixed delay with
uniform jitter, adjacent swaps (a datagram held back until the next one of
its direction has gone), and an outage that drops everything. The profile
can be changed while the relay runs; datagrams already scheduled keep
their times.
"""
import heapq
import random
import select
import socket
import threading
import time

from wire import Datagram

HOLD_MAX = 0.25  # [s] a datagram held for a swap goes on alone after this


class Profile:
    """What happens to one direction's datagrams: loss [0..1], delay and
    jitter [s] (each datagram waits delay + uniform(-jitter, +jitter),
    never less than 0), reorder [0..1] (chance that a datagram is held and
    sent after the next one), outage (drop everything)."""

    def __init__(self, loss=0.0, delay=0.0, jitter=0.0, reorder=0.0, outage=False):
        self.loss, self.delay, self.jitter, self.reorder, self.outage = loss, delay, jitter, reorder, outage

    def __repr__(self):
        return "Profile(loss=%g, delay=%g, jitter=%g, reorder=%g, outage=%s)" % (
            self.loss, self.delay, self.jitter, self.reorder, self.outage)


CLEAN = Profile()


class Direction:
    """One direction's generator, profile, held datagram and counts."""

    def __init__(self, name, seed, dest):
        self.name = name
        self.rng = random.Random("%s-%s" % (seed, name))
        self.dest = dest
        self.profile = CLEAN
        self.held = None  # (data, held since)
        self.received = self.dropped = self.swapped = self.forwarded = 0
        self.delays = []  # [s] of every datagram scheduled
        self.controls = []  # (time forwarded, control type) of control datagrams


class Relay:
    """The relay between a (A's address) and b (B's address), listening at
    face_a for A and at face_b for B. Runs a thread until close()."""

    def __init__(self, a, b, face_a, face_b, seed=1):
        for addr in (a, b, face_a, face_b):
            assert addr[0].startswith("127."), "the relay stays on loopback"
        self.face_a, self.face_b = face_a, face_b
        self.sock_a = self._bind(face_a)
        self.sock_b = self._bind(face_b)
        # Datagrams arriving at face_a came from A and go to B through face_b.
        self.dirs = {"a->b": Direction("a->b", seed, b), "b->a": Direction("b->a", seed, a)}
        self.out_sock = {"a->b": self.sock_b, "b->a": self.sock_a}
        self.lock = threading.Lock()
        self.queue = []  # heap of (due time, order, direction name, data)
        self.order = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind(addr):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(addr)
        s.setblocking(False)
        return s

    def set_profile(self, profile, which=("a->b", "b->a")):
        """Applies profile to the named directions; returns the time."""
        with self.lock:
            for name in which:
                self.dirs[name].profile = profile
            return time.time()

    def counts(self):
        """Copy of each direction's counts: received, dropped, swapped, forwarded."""
        with self.lock:
            return {n: dict(received=d.received, dropped=d.dropped, swapped=d.swapped, forwarded=d.forwarded)
                    for n, d in self.dirs.items()}

    def controls(self, name, since=0.0, until=None, ctype=None):
        """Times at which control datagrams of direction `name` (of type
        ctype, if given) were passed on."""
        with self.lock:
            seen = list(self.dirs[name].controls)
        return [t for t, c in seen if t >= since and (until is None or t <= until) and (ctype is None or c == ctype)]

    # ------------------------------------------------------------ the thread

    def _schedule(self, d, data, due):
        heapq.heappush(self.queue, (due, self.order, d.name, data))
        self.order += 1

    def _arrive(self, d, data, now):
        d.received += 1
        p = d.profile
        # One draw per decision, in the same order for every datagram, so a
        # seed gives the same faults to the same sequence of datagrams.
        lost = d.rng.random() < p.loss
        wait = max(0.0, p.delay + d.rng.uniform(-p.jitter, p.jitter))
        hold = d.rng.random() < p.reorder
        if p.outage or lost:
            d.dropped += 1
            return
        d.delays.append(wait)
        if d.held is not None:
            # The held datagram goes right after this one: the two swap.
            self._schedule(d, data, now + wait)
            self._schedule(d, d.held[0], now + wait)
            d.held = None
            d.swapped += 1
        elif hold:
            d.held = (data, now)
        else:
            self._schedule(d, data, now + wait)

    def _run(self):
        socks = {self.sock_a: self.dirs["a->b"], self.sock_b: self.dirs["b->a"]}
        while self.running:
            now = time.time()
            with self.lock:
                for d in self.dirs.values():
                    if d.held is not None and now - d.held[1] > HOLD_MAX:
                        self._schedule(d, d.held[0], now)
                        d.held = None
                wait = 0.05
                if self.queue:
                    wait = min(wait, max(0.0, self.queue[0][0] - now))
            try:
                readable, _, _ = select.select(list(socks), [], [], wait)
            except (OSError, ValueError):
                return
            now = time.time()
            with self.lock:
                for s in readable:
                    while True:
                        try:
                            data, _ = s.recvfrom(65535)
                        except (BlockingIOError, InterruptedError):
                            break
                        except OSError:
                            break
                        self._arrive(socks[s], data, now)
                while self.queue and self.queue[0][0] <= now:
                    _, _, name, data = heapq.heappop(self.queue)
                    d = self.dirs[name]
                    try:
                        self.out_sock[name].sendto(data, d.dest)
                    except OSError:
                        continue
                    d.forwarded += 1
                    seen = Datagram(data)
                    if seen.is_control:
                        d.controls.append((time.time(), seen.type))

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock_a.close()
        self.sock_b.close()
