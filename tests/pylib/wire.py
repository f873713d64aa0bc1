"""wire.py -- Callisk's datagrams as a test sees them: the 10-byte header,
the 68-byte name-and-address record of control datagrams, one builder
(control, voice) and one parser (Datagram) for both, a test peer on
127.0.0.x that speaks them (Peer), and a listener on the loopback interface
that records every UDP datagram passing between processes
(LoopbackCapture).

The control types and the record's layout are read from the C++ header
(src/net/packet.h) when this module is imported, so there is no second list
to keep in step with it.

    A --udp--> lo <--udp-- B
                |
          LoopbackCapture (AF_PACKET on lo, inside the test's network namespace)
"""
import ctypes
import glob
import os
import random
import re
import select
import socket
import struct
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKET_H = os.path.join(ROOT, "src", "net", "packet.h")

VERSION = 4  # first byte of every datagram


# --- what the C++ header says ------------------------------------------------

def _headers():
    """packet.h first, then every other header under src/: the enum is looked
    for in packet.h and, should it move, wherever it went."""
    rest = sorted(set(glob.glob(os.path.join(ROOT, "src", "**", "*.h"), recursive=True)) - {PACKET_H})
    return [PACKET_H] + rest


def _number(text):
    return int(text, 0)


def _control_types():
    """{"PING": 5, ...} from `enum CkControlType { CTRL_PING = 5, ... }`."""
    for path in _headers():
        with open(path) as f:
            text = f.read()
        m = re.search(r"enum\s+CkControlType\s*\{(.*?)\}", text, re.S)
        if m:
            body = re.sub(r"/\*.*?\*/|//[^\n]*", "", m.group(1), flags=re.S)
            types = {k: _number(v) for k, v in re.findall(r"\bCTRL_(\w+)\s*=\s*(0[xX][0-9a-fA-F]+|\d+)", body)}
            if types:
                return types
    raise RuntimeError("no enum CkControlType with CTRL_* values under %s" % os.path.join(ROOT, "src"))


def _constants():
    """Every `CK_NAME = number` of the headers (packet.h's first, should a
    name occur twice), and the headers' text."""
    texts = []
    for path in _headers():
        with open(path) as f:
            texts.append(f.read())
    text = "\n".join(texts)
    consts = {}
    for k, v in re.findall(r"\b(CK_\w+)\s*=\s*(0[xX][0-9a-fA-F]+|\d+)", text):
        consts.setdefault(k, _number(v))
    return consts, text


def _record_layout(consts, text):
    """{field: (offset, size)} of the control record: from the header's named
    offsets (CK_CTRL_NAME, CK_CTRL_NAME_LEN, CK_CTRL_ADDR, CK_CTRL_PORT,
    CK_CTRL_VALUE) or, where it has none, from the layout it gives beside
    CK_CONTROL_PAYLOAD_LEN ("name 32, zero 4, addr 4, ..."). Fails loudly if
    the header states it in another form: then this is the one place to
    change."""
    if "CK_CTRL_NAME" in consts:
        fields = {"name": (consts["CK_CTRL_NAME"], consts["CK_CTRL_NAME_LEN"]), "addr": (consts["CK_CTRL_ADDR"], 4),
                  "port": (consts["CK_CTRL_PORT"], 2), "value": (consts["CK_CTRL_VALUE"], 2)}
        if "CK_CTRL_TOKEN" in consts:  # the relay's messages
            fields["token"] = (consts["CK_CTRL_TOKEN"], consts["CK_CTRL_TOKEN_LEN"])
    else:
        m = re.search(r"CK_CONTROL_PAYLOAD_LEN\s*=\s*\w+\s*,\s*/\*(.*?)\*/", text, re.S)
        if not m:
            raise RuntimeError("no control record layout under src/ (CK_CTRL_* offsets or a layout comment beside "
                               "CK_CONTROL_PAYLOAD_LEN); update _record_layout()")
        fields, at = {}, 0
        for name, size in re.findall(r"([a-z]+)\s+(\d+)", m.group(1)):
            if name != "zero":
                fields[name] = (at, int(size))
            at += int(size)
        if at != consts["CK_CONTROL_PAYLOAD_LEN"]:
            raise RuntimeError("control record layout %r does not add up; update _record_layout()" % m.group(1))
    if not {"name", "addr", "port", "value"} <= set(fields) or \
            max(at + size for at, size in fields.values()) > consts["CK_CONTROL_PAYLOAD_LEN"]:
        raise RuntimeError("control record layout %r does not fit; update _record_layout()" % fields)
    return fields


# The header as _header() and Datagram lay it out (">BHHHBH"); checked
# against the header's named offsets where it has them.
HEADER_FIELDS = {"CK_HDR_VERSION": 0, "CK_HDR_CLIENT_ID": 1, "CK_HDR_LENGTH": 3, "CK_HDR_SEQ": 5,
                 "CK_HDR_FLAGS": 7, "CK_HDR_RESERVED": 8}


def _check_header(consts):
    wrong = {k: consts[k] for k, at in HEADER_FIELDS.items() if k in consts and consts[k] != at}
    if wrong or consts["CK_HEADER_LEN"] != 10:
        raise RuntimeError("the datagram header moved (%r, length %d); update wire.py" % (wrong, consts["CK_HEADER_LEN"]))


CTRL = _control_types()
CTRL_NAME = {v: k for k, v in CTRL.items()}
_CONSTS, _TEXT = _constants()
HEADER_LEN = _CONSTS["CK_HEADER_LEN"]
CTRL_MARK = _CONSTS["CK_CONTROL_LEN"]  # length field of a control datagram
RECORD_LEN = _CONSTS["CK_CONTROL_PAYLOAD_LEN"]
FLAG_ENCRYPTED = _CONSTS["CK_FLAG_ENCRYPTED"]
RECORD = _record_layout(_CONSTS, _TEXT)
_check_header(_CONSTS)
del _CONSTS, _TEXT


# --- building and reading datagrams ------------------------------------------

def _header(cid, length, seq_or_type, flags):
    h = struct.pack(">BHHHBH", VERSION, cid, length, seq_or_type, flags, 0)
    assert len(h) == HEADER_LEN
    return h


def control(ctype, cid=0x1234, name=None, addr=None, value=None, token=None):
    """A control datagram of ctype (a number or a name such as "PING"): the
    header alone, or with the record when a name, address, value or token
    (bytes, the relay's messages) is given."""
    if isinstance(ctype, str):
        ctype = CTRL[ctype]
    head = _header(cid, CTRL_MARK, ctype, 0)
    if name is None and addr is None and value is None and token is None:
        return head
    body = bytearray(RECORD_LEN)
    at, size = RECORD["name"]
    raw = (name or "").encode("latin-1")[:size]
    body[at:at + len(raw)] = raw
    ip, port = addr if addr else ("0.0.0.0", 0)
    at, size = RECORD["addr"]
    body[at:at + size] = socket.inet_aton(ip)
    at, size = RECORD["port"]
    body[at:at + size] = struct.pack(">H", port)
    at, size = RECORD["value"]
    body[at:at + size] = struct.pack(">H", value or 0)
    if token is not None:
        at, size = RECORD["token"]
        body[at:at + size] = bytes(token)[:size].ljust(size, b"\0")
    return head + bytes(body)


def voice(codes, cid=0x1234, seq=1, flags=0, length=None):
    """A voice datagram carrying codes (GSM codes in clear unless flags say
    not); length: the header's length field, len(codes) unless given."""
    return _header(cid, len(codes) if length is None else length, seq, flags) + codes


class Datagram:
    """One datagram, its header decoded: data, src and dst (address text,
    port), at (arrival time, seconds since the epoch), cid, length, seq
    (sequence number of voice, type of control), flags; kind is the control
    type's name ("PING", ...), "voice", or "short" for less than a header."""

    def __init__(self, data, src=None, dst=None, at=None):
        self.data = data
        self.src = src
        self.dst = dst
        self.at = at
        self.valid = len(data) >= HEADER_LEN
        if self.valid:
            self.version = data[0]
            self.cid, self.length, self.seq = struct.unpack(">HHH", data[1:7])
            self.flags = data[7]
        else:
            self.version = self.cid = self.length = self.seq = self.flags = None

    @property
    def is_control(self):
        return self.valid and self.length == CTRL_MARK

    @property
    def is_voice(self):
        return self.valid and self.length != CTRL_MARK

    @property
    def type(self):
        """Control type number, None for voice."""
        return self.seq if self.is_control else None

    @property
    def ctrl(self):
        """Control type name (its number as text if unknown), None for voice."""
        return CTRL_NAME.get(self.seq, str(self.seq)) if self.is_control else None

    @property
    def kind(self):
        return self.ctrl if self.is_control else ("voice" if self.valid else "short")

    @property
    def encrypted(self):
        return self.valid and bool(self.flags & FLAG_ENCRYPTED)

    def _field(self, name):
        if not self.is_control or len(self.data) < HEADER_LEN + RECORD_LEN:
            return None
        at, size = RECORD[name]
        return self.data[HEADER_LEN + at:HEADER_LEN + at + size]

    @property
    def name(self):
        """The record's name, None without a record (and for voice)."""
        raw = self._field("name")
        return None if raw is None else raw.split(b"\0", 1)[0].decode("latin-1")

    @property
    def addr(self):
        """The record's (address text, port), None without a record."""
        ip = self._field("addr")
        return None if ip is None else (socket.inet_ntoa(ip), struct.unpack(">H", self._field("port"))[0])

    @property
    def value(self):
        raw = self._field("value")
        return None if raw is None else struct.unpack(">H", raw)[0]

    @property
    def token(self):
        """The relay token of the record (bytes), None without a record."""
        return self._field("token")

    def __repr__(self):
        extra = "" if self.name is None else " name=%r addr=%s:%d" % ((self.name,) + self.addr)
        src = "%s:%d" % self.src if self.src else "?"
        dst = " -> %s:%d" % self.dst if self.dst else ""
        return "<%s %dB %s%s%s>" % (self.kind, len(self.data), src, dst, extra)


# --- a test peer ---------------------------------------------------------------

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class Peer:
    """A test peer on 127.0.0.x speaking Callisk's datagram format. Every
    wait has a time-out and fails with what was expected and what came."""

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
        assert to[0].startswith("127."), "test traffic stays on loopback"
        self.sock.sendto(data, to)

    def ctrl(self, kind, to, **kw):
        """Sends the control datagram kind ("PING", ...) to to; keywords as
        for control()."""
        kw.setdefault("cid", self.cid)
        self.send(control(CTRL[kind], **kw), to)

    def recv(self, timeout):
        """The next datagram within timeout seconds, or None."""
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return None
        data, anc, _, src = self.sock.recvmsg(8192, socket.CMSG_SPACE(16))
        at = time.time()
        for level, kind, raw in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(raw) >= 16:
                sec, nsec = struct.unpack("@qq", raw[:16])
                at = sec + nsec / 1e9
        d = Datagram(data, src, self.addr, at)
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
            if d.kind == kind:
                return d
            if d.kind in skip:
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
            if d.kind not in skip:
                raise AssertionError("%s: expected nothing, got %r" % (self.text(), d))

    def drain(self):
        while self.recv(0) is not None:
            pass

    def lookup(self, locator, name, timeout=1.5):
        """Asks the locator for name; the call address it answers with (the
        name coming back lower-cased), or None when no answer comes."""
        self.drain()
        self.ctrl("LOOKUP", locator, name=name)
        end = time.time() + timeout
        while True:
            d = self.recv(end - time.time())
            if d is None:
                return None
            if d.src == tuple(locator) and d.kind == "LOOKUP_REPLY" and d.name == name.lower():
                return d.addr


# --- listening on loopback -------------------------------------------------------

SO_ATTACH_FILTER = 26


def _attach_port_filter(sock, ports):
    """A classic BPF program on a loopback packet socket: keep UDP/IPv4
    frames (14-byte link header) whose source or destination port is one
    of `ports`, unfragmented or first fragments; drop everything else."""
    n = len(ports)
    drop, accept = 9 + 2 * n, 10 + 2 * n

    def jeq(pc, k, jt, jf):  # jump targets as absolute instruction numbers
        return (0x15, jt - pc - 1, jf - pc - 1, k)

    prog = [(0x28, 0, 0, 12), jeq(1, 0x0800, 2, drop), (0x30, 0, 0, 23), jeq(3, 17, 4, drop),
            (0x28, 0, 0, 20), (0x45, drop - 6, 0, 0x1FFF), (0xB1, 0, 0, 14), (0x48, 0, 0, 14)]
    prog += [jeq(8 + i, p, accept, 9 + i) for i, p in enumerate(ports)]
    prog += [(0x48, 0, 0, 16)]
    prog += [jeq(9 + n + i, p, accept, 10 + n + i) for i, p in enumerate(ports)]
    prog += [(0x06, 0, 0, 0), (0x06, 0, 0, 0x40000)]
    assert len(prog) == accept + 1
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *insn) for insn in prog))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, struct.pack("HL", len(prog), ctypes.addressof(code)))


class LoopbackCapture:
    """Records every UDP/IPv4 datagram on the loopback interface of the
    current network namespace (needs CAP_NET_RAW). Each datagram is
    recorded once, as it arrives, as a Datagram whose `at` is the capture
    time."""

    ETH_P_ALL = 0x0003
    PACKET_OUTGOING = 4

    def __init__(self, ports=None):
        self.ports = set(ports) if ports else None
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_ALL))
        if self.ports:
            # Let the kernel pass on only these ports' datagrams, so that a
            # flood of others on loopback does not bury them.
            _attach_port_filter(self.sock, sorted(self.ports))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.seen = []
        self.frames = 0  # incoming frames the socket was handed
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                frame, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                break
            if addr[2] == self.PACKET_OUTGOING:
                continue
            self.frames += 1
            d = self._parse(frame)
            if d is not None:
                with self.lock:
                    self.seen.append(d)

    def _parse(self, frame):
        # Loopback frames carry a 14-byte Ethernet header of zeros.
        if len(frame) < 14 + 20 or struct.unpack(">H", frame[12:14])[0] != 0x0800:
            return None
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < ihl + 8:
            return None
        total = struct.unpack(">H", ip[2:4])[0]
        src = socket.inet_ntoa(ip[12:16])
        dst = socket.inet_ntoa(ip[16:20])
        sport, dport, ulen = struct.unpack(">HHH", ip[ihl : ihl + 6])
        if self.ports is not None and sport not in self.ports and dport not in self.ports:
            return None
        payload = ip[ihl + 8 : min(total, ihl + ulen)]
        return Datagram(bytes(payload), (src, sport), (dst, dport), time.time())

    def datagrams(self, since=0.0, until=None, src_port=None, dst_port=None):
        with self.lock:
            out = list(self.seen)
        return [d for d in out if d.at >= since and (until is None or d.at <= until)
                and (src_port is None or d.src[1] == src_port) and (dst_port is None or d.dst[1] == dst_port)]

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()
