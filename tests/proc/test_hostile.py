"""A running Callisk against hostile test peers: each row of HOSTILE is one
attack, made with hand-built datagrams (some from forged loopback sources),
and the thing that must still hold afterwards: no ring, the call still up,
the voice still heard, nothing played that should not be, the file left
alone.

    python3 tests/proc/test_hostile.py --build build [HostileRows.test_row03_...]

Forged sources come from a raw socket (the test runs as root inside a
loopback-only network namespace: scripts/in-netns.sh). Voice under the key
is built here exactly as Callisk builds it: AES-256-CBC over a Fletcher-32
checksum and the codes, the chaining block in clear in front.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import callisk  # noqa: E402
import wire  # noqa: E402
from callisk import CallTest, settings_line  # noqa: E402
from signals import gsm_tone, near, pcm_samples, window_freqs  # noqa: E402
from wire import control, voice  # noqa: E402

KEY = "hostile-test-shared-key"
ALIAS_LOG = "ck_aliases.txt"
ALIAS_LOG_MAX = 1 << 20  # [bytes] where the alias log stops growing
NO_SUCH_UID = 54321  # a user id without an entry in the user database
# A played 100 ms block is 5 windows of 20 ms at the tone's frequency; fewer
# are stray windows (where two sounds meet), not a tone that was played.
BLOCK_WINDOWS = 5


# --- hostile means --------------------------------------------------------------

def forge(src, dst, payload):
    """Sends payload as a UDP datagram that claims to come from src."""
    assert dst[0].startswith("127.") and src[0].startswith("127."), "forged traffic stays on loopback"
    udp = struct.pack(">HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        s.sendto(ip + udp, (dst[0], 0))
    finally:
        s.close()


class Forger:
    """Sends datagrams claiming any loopback source, through one raw socket,
    at a pace the target's receive queue keeps up with (batch datagrams,
    then a pause)."""

    def __init__(self, batch=100, pause=0.006):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.batch, self.pause, self.sent = batch, pause, 0

    def close(self):
        self.sock.close()

    def send(self, src, dst, payload):
        assert dst[0].startswith("127.") and src[0].startswith("127."), "forged traffic stays on loopback"
        udp = struct.pack(">HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
        self.sock.sendto(ip + udp, (dst[0], 0))
        self.sent += 1
        if self.sent % self.batch == 0:
            time.sleep(self.pause)


def checksum32(data):
    """Fletcher-32 over big-endian 16-bit words, in blocks of 360 words."""
    s1 = s2 = 0xFFFF
    words = [data[i] << 8 | data[i + 1] for i in range(0, len(data) // 2 * 2, 2)]
    for at in range(0, len(words), 360):
        for w in words[at:at + 360]:
            s1 += w
            s2 += s1
        s1 = (s1 & 0xFFFF) + (s1 >> 16)
        s2 = (s2 & 0xFFFF) + (s2 >> 16)
    s1 = (s1 & 0xFFFF) + (s1 >> 16)
    s2 = (s2 & 0xFFFF) + (s2 >> 16)
    return (s2 << 16 | s1) & 0xFFFFFFFF


def sealed(codes, cid, key=KEY, seq=1):
    """Voice under the key, as a Callisk sends it."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    k = key.encode()[:32].ljust(32, b"\n")
    chain = os.urandom(16)
    body = struct.pack(">I", checksum32(codes)) + codes
    body += b"\0" * (-len(body) % 16)
    enc = Cipher(algorithms.AES(k), modes.CBC(chain)).encryptor()
    payload = struct.pack(">H", len(codes)) + chain + enc.update(body) + enc.finalize()
    return voice(payload, cid=cid, seq=seq, flags=wire.FLAG_ENCRYPTED, length=len(codes))


def talk(peer, to, datagrams, gap=0.1):
    """Sends the datagrams at the pace of speech."""
    for d in datagrams:
        peer.send(d, to)
        time.sleep(gap)


def incoming(c, since=0):
    return [l for l in c.logs(since) if l.startswith("Incoming call")]


# --- the rows ----------------------------------------------------------------------

def row_junk_rings(t):
    """Anything of ten bytes or more from a stranger rang."""
    c = t.callisk(name="Carol").started()
    p = t.peer("127.0.0.2")
    tone = gsm_tone(1000)
    junk = [
        ("ten zero bytes", b"\0" * 10),
        ("a header of length 0", voice(b"", cid=p.cid)),
        ("voice with a byte after its codes", voice(tone + b"\0", cid=p.cid, length=len(tone))),
        ("voice of 40 bytes", voice(b"\1" * 40, cid=p.cid)),
        ("voice longer than the datagram", voice(tone[:33], cid=p.cid, length=66)),
        ("voice with an unknown flag", voice(tone, cid=p.cid, flags=2)),
        ("voice from identifier 0", voice(tone, cid=0)),
        ("a control datagram other than a ping", control("RINGING", cid=p.cid)),
    ]
    for what, data in junk:
        p.send(data, c.addr)
        try:
            p.quiet(0.3, skip=())
        except AssertionError as e:
            raise AssertionError("%s: %s" % (what, e))
        t.assertEqual(incoming(c), [], what)
    # what a Callisk sends still rings: its voice
    p.send(voice(tone, cid=p.cid), c.addr)
    p.expect("RINGING")
    c.wait_log("Incoming call: " + p.text())


def row_rejected_host_new_port(t):
    """A rejected caller rang again at once from another port."""
    c = t.callisk(name="Carol").started()
    p = t.peer("127.0.0.2")
    p.ctrl("PING", c.addr)
    p.expect("RINGING")
    # the dialog's log line follows the RINGING datagram: wait for it, so
    # that it cannot land after the mark below
    c.wait_log("Incoming call: " + p.text())
    t.assertEqual(c.command("REJECT"), 0)
    mark = c.mark()
    p2 = t.peer("127.0.0.2")
    p2.ctrl("PING", c.addr)
    p2.send(voice(gsm_tone(1000), cid=p2.cid), c.addr)
    p2.quiet(0.5, skip=())
    t.assertEqual(incoming(c, mark), [], "the rejected host rang from a new port")
    # its other traffic is served: a look-up of a name the directory holds
    q = t.peer("127.0.0.3")
    q.ctrl("ANNOUNCE", c.addr, name="quinn")
    time.sleep(0.2)
    t.assertEqual(p2.lookup(c.addr, "quinn"), q.addr)
    # and another host rings
    q.ctrl("PING", c.addr)
    q.expect("RINGING")


def _call_peer(t, c, m):
    """c calls test peer m; m's first datagram (a ping) gives its identifier."""
    t.assertEqual(c.command("CALL " + m.text()), 0)
    m.expect("ANNOUNCE", skip=("voice", "PING", "ANNOUNCE"))
    m.ctrl("PING", c.addr)
    m.expect("PING_REPLY", skip=("voice", "PING", "ANNOUNCE"))


def row_forged_hangup(t):
    """A datagram forged from a member's address ended the call."""
    c = t.callisk(name="Carol").started()
    m = t.peer("127.0.0.4")
    _call_peer(t, c, m)
    mark = c.mark()
    forged = (m.cid + 1) % 65535 or 1
    forge(m.addr, c.addr, control("PING_REPLY", cid=forged))
    forge(m.addr, c.addr, control("HANGUP", cid=forged))
    c.no_log("Peer hung up|Connected: .*", 0.5, since=mark)
    m.drain()
    m.ctrl("PING", c.addr)
    m.expect("PING_REPLY", skip=("voice", "PING", "ANNOUNCE"))  # still a member of a call that is up
    # the member's own hang-up still ends it
    m.ctrl("HANGUP", c.addr)
    c.wait_log("Peer hung up", since=mark)


def row_voice_identity_replay_downgrade(t):
    """Voice from a member's address under another identifier, replayed
    voice, and clear voice after voice under the key were all played."""
    c = t.callisk(settings=settings_line(callisk.free_ports(1), name="Carol", key=KEY), sound="disk").started()
    m = t.peer("127.0.0.4")
    _call_peer(t, c, m)
    first = [sealed(gsm_tone(1200), m.cid, seq=i) for i in range(10)]
    talk(m, c.addr, first)
    time.sleep(0.4)
    talk(m, c.addr, first)  # the same datagrams again
    time.sleep(0.4)
    talk(m, c.addr, [voice(gsm_tone(2400), cid=m.cid, seq=i) for i in range(10)])  # in clear
    time.sleep(0.4)
    other = (m.cid + 1) % 65535 or 1
    talk(m, c.addr, [sealed(gsm_tone(1700), other, seq=i) for i in range(10)])
    time.sleep(0.4)
    talk(m, c.addr, [sealed(gsm_tone(3000), m.cid, seq=i) for i in range(10)])
    time.sleep(1.5)  # the disk driver catches up
    heard = window_freqs(pcm_samples(c.played))
    # ten blocks are 50 windows of 20 ms; played twice they would be 100
    t.assertGreaterEqual(len(near(1200, heard)), 25, "the member's voice under the key was not heard")
    t.assertLessEqual(len(near(1200, heard)), 75, "replayed voice was played")
    t.assertLess(len(near(2400, heard)), BLOCK_WINDOWS, "clear voice after voice under the key was played")
    t.assertLess(len(near(1700, heard)), BLOCK_WINDOWS, "voice under another identifier was played")
    t.assertGreaterEqual(len(near(3000, heard)), 25, "the member's voice is no longer heard")


def row_identifiers_starve_decoders(t):
    """One member sending under 64 identifiers took every decoder, and
    nobody new was heard again."""
    c = t.callisk(name="Carol", sound="disk").started()
    m1, m2 = t.peer("127.0.0.4"), t.peer("127.0.0.5")
    _call_peer(t, c, m1)
    _call_peer(t, c, m2)  # three members: the bridge mixes
    tone = gsm_tone(1200)
    for cid in range(1, 80):
        m1.send(voice(tone, cid=(m1.cid + cid) % 65535 or 1), c.addr)
        time.sleep(0.002)
    mark = c.mark()
    talk(m2, c.addr, [voice(gsm_tone(2400), cid=m2.cid, seq=i) for i in range(10)])
    time.sleep(1.5)
    t.assertNotIn("findCidContext failed", c.logs(mark))
    t.assertGreaterEqual(len(near(2400, window_freqs(pcm_samples(c.played)))), 25,
                         "a member who spoke after the identifier flood is not heard")


def row_port_zero(t):
    """A stranger at port 0 took the incoming-call dialog, which then stayed
    up for 30 s for a caller nobody could answer."""
    c = t.callisk(name="Carol").started()
    for data in (control("PING", cid=0x2222), voice(gsm_tone(1000), cid=0x2222)):
        forge(("127.0.0.2", 0), c.addr, data)
    time.sleep(0.3)
    t.assertEqual(incoming(c), [])
    q = t.peer("127.0.0.3")
    q.ctrl("PING", c.addr)
    q.expect("RINGING")


def row_conference_room(t):
    """The conference room enrolled anyone who sent anything, as fast as
    they came, and sent every one of them the mix."""
    c = t.callisk(name="Carol").started()
    t.assertEqual(c.command("CONFROOM"), 0)
    j = t.peer("127.0.0.9")
    j.send(b"\0" * 10, c.addr)
    j.ctrl("ANNOUNCE", c.addr, name="junk")
    time.sleep(0.3)
    t.assertFalse([l for l in c.logs() if l.startswith("Conference mode: adding")], "junk was enrolled")
    crowd = [t.peer("127.0.0.2") for _ in range(12)]
    mark = c.mark()
    for p in crowd:
        p.ctrl("PING", c.addr)
    time.sleep(0.3)
    added = {l.split()[-1] for l in c.logs(mark) if l.startswith("Conference mode: adding")}
    t.assertTrue(1 <= len(added) <= 5, "enrolled at once: %r" % sorted(added))
    members = [p for p in crowd if p.text() in added]
    if len(members) < 3:
        time.sleep(1.2)  # the room admits more again
        for p in crowd:
            if p.text() not in added:
                p.ctrl("PING", c.addr)
        time.sleep(0.3)
        added = {l.split()[-1] for l in c.logs(mark) if l.startswith("Conference mode: adding")}
        members = [p for p in crowd if p.text() in added]
    t.assertGreaterEqual(len(members), 3, "the room admits nobody more: %r" % sorted(added))
    answered, speaker, silent = members[0], members[1], members[2:]
    answered.ctrl("PING_REPLY", c.addr)
    for p in crowd:
        p.drain()
    talk(speaker, c.addr, [voice(gsm_tone(1000), cid=speaker.cid, seq=i) for i in range(10)])
    time.sleep(0.3)

    def voice_count(p):
        n = 0
        while True:
            d = p.recv(0)
            if d is None:
                return n
            n += d.kind == "voice"
    t.assertGreater(voice_count(answered), 0, "a member that answered a ping gets no mix")
    for p in silent:
        t.assertEqual(voice_count(p), 0, "%s never answered a ping and was sent the mix" % p.text())


def row_alias_log(t):
    """The alias log followed a symbolic link planted in its place, was
    created readable by all, and grew without bound."""
    port = callisk.free_ports(1)
    c = t.callisk(settings=settings_line(port, name="Carol", log_aliases=1)).started()
    p = t.peer("127.0.0.2")
    log = os.path.join(c.dir, ALIAS_LOG)
    victim = os.path.join(c.dir, "victim.txt")
    with open(victim, "w") as f:
        f.write("keep\n")
    os.symlink(victim, log)
    p.ctrl("ANNOUNCE", c.addr, name="through-a-link")
    time.sleep(0.3)
    with open(victim) as f:
        t.assertEqual(f.read(), "keep\n", "written through a symbolic link")
    os.unlink(log)
    old = os.umask(0)
    os.umask(old)
    p.ctrl("ANNOUNCE", c.addr, name="first")
    time.sleep(0.3)
    t.assertEqual(os.stat(log).st_mode & 0o777, 0o600, "created for others to read (umask %03o)" % old)
    with open(log) as f:
        t.assertEqual(f.read(), "first\n")
    os.truncate(log, ALIAS_LOG_MAX - 6)
    mark = c.mark()
    p.ctrl("ANNOUNCE", c.addr, name="fits")
    for i in range(5):
        p.ctrl("ANNOUNCE", c.addr, name="late%d" % i)
    time.sleep(0.4)
    t.assertEqual(os.path.getsize(log), ALIAS_LOG_MAX - 1, "the alias log grew past its limit")
    full = [l for l in c.logs(mark) if l.startswith("Alias log %s is full" % ALIAS_LOG)]
    t.assertEqual(len(full), 1, c.logs(mark))


def row_no_home(t):
    """Without a home directory the settings were read from and written to
    the current directory, which may be anybody's."""
    if os.geteuid() != 0:
        t.skipTest("needs root to run as a user without a home directory")
    import pwd
    try:
        pwd.getpwuid(NO_SUCH_UID)
        t.skipTest("user id %d exists here" % NO_SUCH_UID)
    except KeyError:
        pass
    import tempfile
    work = tempfile.mkdtemp(prefix="ck-nohome-")
    t.addCleanup(lambda: subprocess.run(["rm", "-rf", work]))
    os.chown(work, NO_SUCH_UID, NO_SUCH_UID)
    planted_port = callisk.free_ports(1)
    planted = settings_line(planted_port, name="planted")
    path = os.path.join(work, ".callisk_config")
    with open(path, "w") as f:
        f.write(planted)
    os.chown(path, NO_SUCH_UID, NO_SUCH_UID)
    # No $HOME and no user database entry: nowhere to keep settings.
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    env.pop("HOME", None)
    err = tempfile.TemporaryFile()
    t.addCleanup(err.close)
    proc = subprocess.Popen(["setpriv", "--reuid=%d" % NO_SUCH_UID, "--regid=%d" % NO_SUCH_UID, "--clear-groups",
                             os.path.join(callisk.BUILD, "callisk-launch"), "-"], cwd=work, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(l.rstrip("\n") for l in proc.stdout), daemon=True)
    reader.start()
    try:
        end = time.time() + 15
        while time.time() < end and not any("Callisk version" in l for l in lines):
            time.sleep(0.1)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join(2)
        for f in (proc.stdin, proc.stdout):
            f.close()
    logs = [l[4:] for l in lines if l.startswith("LOG ")]
    err.seek(0)
    t.assertIn("No home directory: using the built-in settings, which are not saved", logs,
               "log %r; stderr %r" % (logs, err.read()[-2000:]))
    t.assertNotIn("Listening on port %d" % planted_port, logs, "the settings file in the current directory was read")
    t.assertTrue(any(l.startswith("Listening on port 5198") for l in logs), logs)
    with open(path) as f:
        t.assertEqual(f.read(), planted, "the settings file in the current directory was written")
    t.assertEqual(sorted(os.listdir(work)), [".callisk_config"])


def _wrong_guesses(own):
    """Every client identifier but own, shuffled."""
    import random
    others = [i for i in range(1, 65536) if i != own]
    random.Random(own).shuffle(others)
    return others


def row_guessing_the_identifier(t):
    """A sender forging a registered user's address tried all 65,535
    client identifiers with CTRL_ANNOUNCE_ADDR and pointed the user's call
    address at itself within seconds (and could remove the entry the same
    way with CTRL_DEPART)."""
    c = t.callisk(name="Locator").started()
    bob, asker = t.peer("127.0.0.2"), t.peer("127.0.0.3")
    mallory = ("127.0.0.66", 4444)
    bob.ctrl("ANNOUNCE", c.addr, name="bob")
    time.sleep(0.2)
    t.assertEqual(asker.lookup(c.addr, "bob"), bob.addr)
    f = Forger()
    t.addCleanup(f.close)
    drops = callisk.socket_drops(c.port)
    t0 = time.time()
    for kind in ("ANNOUNCE_ADDR", "DEPART"):
        # Every identifier: the wrong ones first (the forger cannot know
        # which is right), then, alone so that it surely arrives, his own.
        for cid in _wrong_guesses(bob.cid):
            f.send(bob.addr, c.addr, control(kind, cid=cid, name="bob", addr=mallory))
        time.sleep(0.3)
        f.send(bob.addr, c.addr, control(kind, cid=bob.cid, name="bob", addr=mallory))
        time.sleep(0.2)
        t.assertEqual(asker.lookup(c.addr, "bob"), bob.addr, "%s with every identifier re-pointed or removed bob"
                      % kind)
        bob.ctrl("ANNOUNCE", c.addr, name="bob")  # his registration goes on
    took = time.time() - t0
    lost = callisk.socket_drops(c.port) - drops
    print("\n    %d forged datagrams in %.1f s, %d of them dropped by the locator's socket" % (f.sent, took, lost),
          flush=True)
    t.assertLess(lost, f.sent // 2, "the guesses did not reach the locator")
    asker.ctrl("CONNECT_REQUEST", c.addr, name="bob")
    t.assertEqual(bob.expect("CONNECT_NOTIFY").addr, asker.addr, "bob no longer hears of his callers")
    # A minute on, the locator looks at one more identifier: still none the forger can use.
    for cid in range(1, 50):
        if cid != bob.cid:
            f.send(bob.addr, c.addr, control("ANNOUNCE_ADDR", cid=cid, name="bob", addr=mallory))
    t.assertEqual(asker.lookup(c.addr, "bob"), bob.addr)


def row_renaming_from_forged_addresses(t):
    """A registration of any new name forged from a registered user's
    address removed the user's entry, with no identifier check; so did one
    of the user's own name with another identifier, which then owned it."""
    c = t.callisk(name="Locator").started()
    users = [t.peer("127.0.5.%d" % (10 + i)) for i in range(20)]
    asker = t.peer("127.0.0.3")
    for u in users:
        u.ctrl("ANNOUNCE", c.addr, name="user%d" % u.addr[1])
    f = Forger()
    t.addCleanup(f.close)
    import random
    rng = random.Random(7)
    for rnd in range(5):  # the users keep registering every few seconds meanwhile
        for u in users:
            for k in range(20):
                cid = rng.randrange(1, 65535)
                if cid != u.cid:
                    f.send(u.addr, c.addr, control("ANNOUNCE", cid=cid, name="forged%d-%d" % (rnd, k)))
                    f.send(u.addr, c.addr, control("ANNOUNCE", cid=cid, name="user%d" % u.addr[1]))
        for u in users:
            u.ctrl("ANNOUNCE", c.addr, name="user%d" % u.addr[1])
        time.sleep(0.3)
    print("\n    %d forged registrations from the addresses of %d users" % (f.sent, len(users)), flush=True)
    for u in users:
        t.assertEqual(asker.lookup(c.addr, "user%d" % u.addr[1]), u.addr, "a forged registration took %s" % u.text())
    t.assertIsNone(asker.lookup(c.addr, "forged4-3", timeout=0.5), "a forged name took a user's address")
    # The user's own identifier still renames the entry (a name changed in
    # the settings) and departs it.
    u = users[0]
    u.ctrl("ANNOUNCE", c.addr, name="renamed")
    time.sleep(0.2)
    t.assertEqual(asker.lookup(c.addr, "renamed"), u.addr)
    u.ctrl("DEPART", c.addr, name="renamed")
    time.sleep(0.2)
    t.assertIsNone(asker.lookup(c.addr, "renamed", timeout=0.5))


# (number, what, the attack, what must hold, row)
HOSTILE = [
    (1, "ringing", "junk of ten bytes or more from a stranger", "no ring; its voice still rings", row_junk_rings),
    (2, "ringing", "a rejected caller pings from a new port", "no ring; its look-ups answered; others ring",
     row_rejected_host_new_port),
    (3, "identity", "ping reply and hang-up forged from a member's address", "call still up",
     row_forged_hangup),
    (4, "identity, key", "a member's address under another identifier; replayed voice; clear after keyed",
     "none of it played; the member's voice still heard", row_voice_identity_replay_downgrade),
    (5, "decoders", "one member speaks under 79 identifiers", "another member still heard",
     row_identifiers_starve_decoders),
    (6, "addresses", "a ping and voice from port 0", "no ring; the dialog free for a real caller",
     row_port_zero),
    (7, "conference room", "junk, then a dozen callers at once, most never answering a ping",
     "no junk enrolled; a few a second; mix only to those that answered", row_conference_room),
    (8, "files", "the alias log replaced by a link, then filled to its limit",
     "link not followed; 0600; stops growing, said once", row_alias_log),
    (9, "files", "no home directory, a settings file planted in the current directory",
     "built-in settings, said; nothing read or written there", row_no_home),
    (10, "locator", "all 65,535 client identifiers tried at a user's entry from his forged address",
     "nothing re-pointed or removed; he still hears of his callers", row_guessing_the_identifier),
    (11, "locator", "new names and the user's own name with other identifiers from forged addresses",
     "no live entry renamed or taken over; the user's own identifier still renames it",
     row_renaming_from_forged_addresses),
]


class HostileRows(CallTest):
    """One test per row of HOSTILE."""


def _make(number, row):
    def test(self):
        row(self)
    test.__doc__ = row.__doc__
    return test


for _n, _what, _attack, _holds, _row in HOSTILE:
    setattr(HostileRows, "test_row%02d_%s" % (_n, _row.__name__[4:]), _make(_n, _row))


if __name__ == "__main__":
    callisk.main()
