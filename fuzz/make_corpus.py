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


def aes_block(block):
    return subprocess.run(
        ["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", KEY.hex()],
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


def seal(plain, iv):
    work = struct.pack(">I", checksum32(plain)) + plain
    work += b"\0" * (-len(work) % 16)
    out, chain = b"", iv
    for i in range(0, len(work), 16):
        chain = aes_block(bytes(a ^ b for a, b in zip(work[i:i + 16], chain)))
        out += chain
    return struct.pack(">H", len(plain)) + iv + out


def header(length, seq, flags=0, cid=0x1234):
    return struct.pack(">BHHHBH", 4, cid, length, seq, flags, 0)


def control(ctype, name=b"", ip=0, port=0):
    body = b""
    if name or ip or port:
        body = name[:32].ljust(32, b"\0") + b"\0" * 4 + struct.pack(">IH", ip, port)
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
