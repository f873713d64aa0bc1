#!/usr/bin/env python3
"""make_corpus.py -- writes the fuzz seed corpora under fuzz/corpus/ from real
datagrams and texts. Encrypted payloads are sealed under "fuzz key" with the
openssl command-line tool doing single-block AES-256, chained here as Callisk
chains them. Run from anywhere: python3 fuzz/make_corpus.py"""
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = (b"fuzz key" + b"\x0a" * 32)[:32]


def aes_block(block, key=None):
    return subprocess.run(
        ["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", (key or KEY).hex()],
        input=block, capture_output=True, check=True).stdout


def checksum32(data):
    s1 = s2 = 0xFFFF
    words = [data[i] << 8 | data[i + 1] for i in range(0, len(data) - 1, 2)]
    while words:
        block, words = words[:360], words[360:]
        for w in block:
            s1 = (s1 + w) & 0xFFFFFFFF
            s2 = (s2 + s1) & 0xFFFFFFFF
        s1 = (s1 & 0xFFFF) + (s1 >> 16)
        s2 = (s2 & 0xFFFF) + (s2 >> 16)
    s1 = (s1 & 0xFFFF) + (s1 >> 16)
    s2 = (s2 & 0xFFFF) + (s2 >> 16)
    return s2 << 16 | s1


def seal(plain, iv, key=None):
    work = struct.pack(">I", checksum32(plain)) + plain
    work += b"\0" * (-len(work) % 16)
    out, chain = b"", iv
    for i in range(0, len(work), 16):
        chain = aes_block(bytes(a ^ b for a, b in zip(work[i:i + 16], chain)), key)
        out += chain
    return struct.pack(">H", len(plain)) + iv + out


def header(length, seq, flags=0, cid=0x1234):
    return struct.pack(">BHHHBH", 4, cid, length, seq, flags, 0)


def control(ctype, name=b"", ip=0, port=0, token=b""):
    body = b""
    if name or ip or port or token:
        body = name[:32].ljust(32, b"\0") + b"\0" * 4 + struct.pack(">IH", ip, port)
        body = body.ljust(46, b"\0") + token[:16].ljust(16, b"\0")
        body = body.ljust(68, b"\0")
    return header(0xFFFF, ctype) + body


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


gsm = bytes((i * 37 + 11) & 0xFF for i in range(165))
iv = bytes(range(16))
payloads = {n: seal(gsm[:n], iv) for n in (0, 12, 13, 33, 165)}

datagrams = {
    "ping": control(5),
    "announce": control(11, b"alice"),
    "lookup_reply": control(13, b"bob", 0x7F000001, 51981),
    "connect_notify": control(15, b"", 0x0A000002, 51982),
    "voice_clear": header(165, 1) + gsm,
    "voice_short": header(33, 2) + gsm[:20],
    "voice_sealed": header(165, 3, 1) + payloads[165],
    "voice_sealed_33": header(33, 4, 1) + payloads[33],
    "header_only": header(0, 5),
}
# First byte: bit 0 key set, bit 1 sender is a member, bit 2 warning armed.
for name, dgram in datagrams.items():
    for mode in (0, 3, 7):
        write("fuzz_parse_packet", "%s_m%d" % (name, mode), bytes([mode]) + dgram)

for n, p in payloads.items():
    write("fuzz_decrypt", "sealed_%d" % n, p)
write("fuzz_decrypt", "clear_part_only", payloads[0][:18])

texts = ["127.0.0.1:51981", "255.255.255.255:65535", "10.1.2.3", "300.1.2.3:5",
         "Alice <10.0.0.1:5000>", "Bob <10.0.0.2", "host.example:123", "a:b:77",
         "host:", " 1. 2.3.4: 5", "-1.0.0.1:-1"]
for i, t in enumerate(texts):
    write("fuzz_addr_text", "text_%02d" % i, t.encode())


# fuzz_receive: 7 scene bytes (see fuzz/fuzz_receive.cpp), then the datagram.
def addr(ip, port):
    return struct.pack(">BBBH", *ip, port)


STRANGER = addr((0, 0, 50), 51981)     # 127.0.0.50:51981, in no table
ALICE = addr((0, 0, 2), 40000)         # first other member, "alice" in the directory
SELF = addr((0, 0, 1), 1)              # this Callisk's own address
SCENES = {
    "stranger": (0x00, 0x00, STRANGER),
    "stranger_keyed_dialog": (0x11, 0x00, STRANGER),
    "twoparty": (0x47, 0x00, STRANGER),          # key, in call, member, tick
    "conference": (0xC7, 0x03, STRANGER),        # ... three others, queues full
    "room_mode": (0x0A, 0x02, STRANGER),         # conference-room mode, in call
    "locator_known": (0x02, 0x14, STRANGER),     # sender is locator, learnt name
    "rejected": (0x06, 0x08, STRANGER),
    "decoders_full": (0x07, 0x41, STRANGER),
    "alice_member": (0x06, 0x01, ALICE),
    "self": (0x06, 0x02, SELF),
}


def gsm_frames(n):
    # Each 33-byte frame starts with the codec's 0xD signature nibble.
    return b"".join(bytes([0xD0 | (i & 15)]) + gsm[1:33] for i in range(n))


other_key = (b"another key" + b"\x0a" * 32)[:32]
voice5 = gsm_frames(5)
receive = {
    "ping": control(5),
    "ping_reply": control(6),
    "announce": control(11, b"dave"),
    "announce_short": header(0xFFFF, 11),
    "lookup": control(12, b"ALICE"),
    "lookup_reply": control(13, b"erin", 0x7F000008, 51981),
    "connect_request": control(14, b"alice"),
    "connect_notify": control(15, b"", 0x7F000002, 40000),
    "depart": control(16, b"alice"),
    "announce_addr": control(18, b"alice", 0x7F000009, 6000),
    "lan_query": control(20, b"FUZZER"),
    "lan_answer": control(21, b"frank"),
    "ringing": control(22),
    "hangup": control(23),
    "relay_request": control(24, b"alice", token=bytes(range(1, 17))),
    "relay_request_no_token": control(24, b"alice"),
    "relay_offer": control(25, b"alice", 0x7F000009, 7000, bytes(range(1, 17))),
    "relay_notify": control(26, b"erin", 0x7F000009, 7000, bytes(range(1, 17))),
    "relay_bind": control(27, token=bytes(range(1, 17))),
    "unknown_type": control(30, b"x"),
    "voice_clear": header(165, 1) + voice5,
    "voice_sealed": header(165, 2, 1) + seal(voice5, iv),
    "voice_sealed_33": header(33, 3, 1) + seal(voice5[:33], iv),
    "voice_wrong_key": header(165, 4, 1) + seal(voice5, iv, other_key),
    "voice_cut": header(165, 5) + voice5[:50],
    "header_only": header(0, 6),
}
control_scenes = ("stranger", "twoparty", "locator_known", "alice_member")
voice_scenes = ("stranger", "twoparty", "conference", "decoders_full", "room_mode")
for name, dgram in receive.items():
    scenes = voice_scenes if name.startswith(("voice", "header")) else control_scenes
    for scene in scenes:
        a, b, who = SCENES[scene]
        write("fuzz_receive", "%s_%s" % (name, scene), bytes([a, b]) + who + dgram)
for scene, name in (("stranger_keyed_dialog", "ping"), ("rejected", "ping"),
                    ("self", "hangup"), ("rejected", "voice_clear"),
                    ("room_mode", "ping"), ("conference", "hangup")):
    a, b, who = SCENES[scene]
    write("fuzz_receive", "%s_%s" % (name, scene), bytes([a, b]) + who + receive[name])

# fuzz_settings: settings files as Callisk writes them, hand-edited ones, and
# typed settings (first three lines: name, key, locator) that try to slip a
# ';' into the saved line.
settings = {
    "default": "port=51981;name=defaultUser;locator=localhost:51981;mycalladdr=;"
               "encryptkey=;aliases=example_alias/127.0.0.1:51981,"
               "example_alias2/127.0.0.2:51982;",
    "saved": "port=51981;name=Alice;callerlist=bob,127.0.0.2:51981,;;locator=localhost:51981;"
             "mycalladdr=10.0.0.5:51981;encryptkey=secret;aliases=bob/127.0.0.2:51981;"
             "log_aliases=0;pttkey=60\n",
    "saved_no_callers": "port=51982;name=;callerlist=;;locator=;mycalladdr=;encryptkey=;"
                        "aliases=example_alias/127.0.0.1:51981,example_alias2/127.0.0.2:51982;"
                        "log_aliases=1;pttkey=-1\n",
    "four_callers": "port=51981;name=x;callerlist=a,b,c,d,;;locator=;mycalladdr=;encryptkey=;"
                    "aliases=;log_aliases=0;pttkey=60\n",
    "callers_rotated": "callerlist=a,b,c,d,e,a,;",
    "log_aliases_only": "port=51981;log_aliases=1;",
    "key_inside_value": "name=port=7;locator=x;encryptkey=;name=second;",
    "numbers": "port=70000;pttkey=abc;log_aliases=x;",
    "long_name": "name=" + "n" * 300 + ";port=5;",
    "long_line": "port=51981;name=" + "a" * 254 + ";callerlist=" + "c" * 30 + ",d,e,f,;;locator="
                 + "l" * 254 + ";mycalladdr=" + "m" * 254 + ";encryptkey=" + "k" * 254
                 + ";aliases=x/1.2.3.4:5;log_aliases=0;pttkey=60\n",
    "typed_injection": "bob;aliases=evil/1.2.3.4:5\nkey;port=1;\nloc;name=x;",
    "typed_long": "n" * 260 + ";\n" + ";" * 300 + "\nl",
}
for name, text in settings.items():
    write("fuzz_settings", name, text.encode())

# fuzz_aliases: up to four lists, one per line.
aliases = {
    "examples": "example_alias/127.0.0.1:51981,example_alias2/127.0.0.2:51982",
    "blank_form": "bob 10.0.0.2:5000,carol\t10.0.0.3:5000",
    "name_only": "lonely,/,, ,a/",
    "case": "Alice/127.0.0.6:1,ALICE/127.0.0.7:2",
    "same_address": "x/1.2.3.4:5,y/1.2.3.4:5",
    "takes_learnt": "bob/10.9.9.9:1,zed/127.0.0.5:4000",
    "extra_words": "a/b/c,d/1.2.3.4:5/e",
    "bad_addresses": "p/300.1.1.1:5,q/1.2.3,r/1.2.3.4:99999,s/host:1",
    "lists": "a/1.1.1.1:1\nb/1.1.1.1:1\nA/2.2.2.2:2\nc/3.3.3.3:3",
    "long": ",".join("n%03d/10.0.%d.%d:%d" % (i, i // 250, i % 250, 1000 + i) for i in range(30)),
    "high_bytes": "\xe9t\xe9/1.2.3.4:5,\xc9T\xc9/1.2.3.4:6",
}
for name, text in aliases.items():
    write("fuzz_aliases", name, text.encode("latin-1"))


# fuzz_link: callisk: links as pages and messages carry them, good and bad.
links = {
    "name": "callisk:bob",
    "address": "callisk:192.168.1.20:51981",
    "authority": "callisk://calls.example.org:51981/",
    "escapes": "callisk:J%C3%BCrgen%20Doe",
    "user_prefix": "callisk:user:%20bob",
    "angle": "callisk:Bob%20%3C10.0.0.7:51981%3E",
    "control": "callisk:bob%0D%0AConnected",
    "overlong": "callisk:%C0%8A",
    "not_latin1": "callisk:%E2%82%AC",
    "bad_escape": "callisk:100%",
    "query": "callisk:bob?x=1#y",
    "other_scheme": "https://bob",
    "long": "callisk:" + "a" * 254,
}
for name, text in links.items():
    write("fuzz_link", name, text.encode())


# fuzz_receive sequences (byte 1 bit 7): [who][length][datagram] each; who 0
# is the scene's sender, 1-3 another member's address, bit 2 a tick after it.
def sequence(*steps):
    out = b""
    for who, dgram in steps:
        out += struct.pack(">BH", who, len(dgram)) + dgram
    return out


sealed = header(165, 7, 1) + seal(voice5, iv)
sequences = {
    # Conference room: a stranger is enrolled, talks, hangs up, comes back.
    "seq_room_enrol_talk_hangup": (0x0B, 0x82, STRANGER, sequence(
        (0, control(5)), (4, sealed), (1, sealed), (4, receive["voice_clear"]),
        (0, control(23)), (4, sealed))),
    # Two-party call: voice with ticks, the first ping reply, hang-up, then
    # the former peer's voice rings as a new call.
    "seq_twoparty_hangup_rings": (0x07, 0x80, STRANGER, sequence(
        (4, sealed), (0, sealed), (4, control(6)), (0, control(23)), (0, sealed),
        (0, receive["voice_clear"]))),
    # A stranger rings; a second datagram while the dialog is up does nothing.
    "seq_stranger_twice": (0x00, 0x80, STRANGER, sequence(
        (0, control(5)), (0, receive["voice_clear"]), (1, control(5)))),
    # The locator role: a name announced, looked up, connected to, departed.
    "seq_locator": (0x02, 0x81, STRANGER, sequence(
        (0, control(11, b"dave")), (1, control(12, b"DAVE")), (1, control(14, b"dave")),
        (0, control(18, b"dave", 0x7F000009, 6000)), (1, control(12, b"dave")),
        (0, control(16, b"dave")), (1, control(12, b"dave")))),
}
for name, (a, b, who, body) in sequences.items():
    write("fuzz_receive", name, bytes([a, b]) + who + body)


# fuzz_relay: steps of [who][clock step][length, 2 bytes][datagram] (see
# fuzz/fuzz_relay.cpp); who bit 7 stands for a well-formed bind of side bit 0.
def step(who, dt, dgram=b""):
    return bytes([who, dt]) + struct.pack(">H", len(dgram)) + dgram


call = step(0x80, 0) + step(0x83, 1) + b"".join(step(w, 10, voice5[:33 * (1 + w)]) for w in (0, 2) * 4)
write("fuzz_relay", "call", call)
write("fuzz_relay", "stranger_during_call", call + step(5, 1, receive["voice_clear"]) + step(4, 1, control(27)))
write("fuzz_relay", "rebind", step(0x80, 0) + step(0x83, 0) + step(0x81, 5) + step(2, 5, voice5))
write("fuzz_relay", "flood", step(0x80, 0) + step(0x83, 0) + b"".join(step(0, 0, voice5) for _ in range(60)))
write("fuzz_relay", "bind_wrong_side", step(2, 0, control(27, token=bytes(range(1, 17)))))
