"""wire.py -- Callisk's datagrams as a test sees them: the 10-byte header,
the control payload, a listener on the loopback interface that records
every UDP datagram passing between the processes, and a small peer that
asks a locator for a name.

    A --udp--> lo <--udp-- B
                |
          LoopbackCapture (AF_PACKET on lo, inside the test's network namespace)
"""
import ctypes
import socket
import struct
import threading
import time

CTRL_MARK = 0xFFFF
CTRL = {
    "PING": 5, "PING_REPLY": 6, "ANNOUNCE": 11, "LOOKUP": 12, "LOOKUP_REPLY": 13,
    "CONNECT_REQUEST": 14, "CONNECT_NOTIFY": 15, "DEPART": 16, "ANNOUNCE_ADDR": 18,
    "LAN_QUERY": 20, "LAN_ANSWER": 21, "RINGING": 22, "HANGUP": 23,
}
CTRL_NAME = {v: k for k, v in CTRL.items()}
FLAG_ENCRYPTED = 0x01


class Datagram:
    """One UDP datagram seen on loopback, with its header decoded."""

    def __init__(self, when, src, dst, payload):
        self.when = when  # [s] time.time() at capture
        self.src = src  # (address text, port)
        self.dst = dst
        self.data = payload
        self.valid = len(payload) >= 10
        if self.valid:
            self.version = payload[0]
            self.client_id, self.length, self.seq_or_type = struct.unpack(">HHH", payload[1:7])
            self.flags = payload[7]
        else:
            self.version = self.client_id = self.length = self.seq_or_type = self.flags = None

    @property
    def is_control(self):
        return self.valid and self.length == CTRL_MARK

    @property
    def is_voice(self):
        return self.valid and self.length != CTRL_MARK

    @property
    def ctrl(self):
        return CTRL_NAME.get(self.seq_or_type, str(self.seq_or_type)) if self.is_control else None

    @property
    def encrypted(self):
        return self.valid and bool(self.flags & FLAG_ENCRYPTED)

    def __repr__(self):
        kind = self.ctrl if self.is_control else "voice len=%s" % self.length
        return "<%s:%d -> %s:%d %s, %d bytes>" % (self.src + self.dst + (kind, len(self.data)))


def control_datagram(ctype, client_id=0x1234, name=None, addr=None):
    """A control datagram as Callisk builds it: header, then the 68-byte
    payload when a name or an address is given."""
    head = struct.pack(">BHHHBH", 4, client_id, CTRL_MARK, ctype, 0, 0)
    if name is None and addr is None:
        return head
    body = bytearray(68)
    if name is not None:
        raw = name.encode()[:32]
        body[0 : len(raw)] = raw
    if addr is not None:
        host, port = addr
        body[36:40] = socket.inet_aton(host)
        body[40:42] = struct.pack(">H", port)
    return head + bytes(body)


def control_payload(data):
    """(name, (address text, port)) of a 78-byte control datagram."""
    if len(data) < 78:
        return "", ("0.0.0.0", 0)
    body = data[10:78]
    name = body[0:32].split(b"\0", 1)[0].decode(errors="replace")
    return name, (socket.inet_ntoa(body[36:40]), struct.unpack(">H", body[40:42])[0])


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
    recorded once, as it arrives."""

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
        return Datagram(time.time(), (src, sport), (dst, dport), bytes(payload))

    def datagrams(self, since=0.0, until=None, src_port=None, dst_port=None):
        with self.lock:
            out = list(self.seen)
        return [d for d in out if d.when >= since and (until is None or d.when <= until)
                and (src_port is None or d.src[1] == src_port) and (dst_port is None or d.dst[1] == dst_port)]

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


class TestPeer:
    """A UDP socket on 127.x.y.z that speaks Callisk's control datagrams."""

    def __init__(self, host="127.0.0.50", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.addr = self.sock.getsockname()

    def send(self, dest, data):
        assert dest[0].startswith("127."), "test traffic stays on loopback"
        self.sock.sendto(data, dest)

    def receive(self, timeout):
        """Datagrams that arrive within `timeout` seconds."""
        out = []
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                return out
            out.append((src, data))

    def lookup(self, locator, name, timeout=1.5):
        """Asks the locator for `name`; returns the call address it answers
        with, or None when no answer comes."""
        self.send(locator, control_datagram(CTRL["LOOKUP"], name=name))
        for src, data in self.receive(timeout):
            if src == locator and len(data) >= 10 and struct.unpack(">H", data[5:7])[0] == CTRL["LOOKUP_REPLY"]:
                got, addr = control_payload(data)
                if got == name.lower():
                    return addr
        return None

    def close(self):
        self.sock.close()
