#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/<target>/."""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def ipv4(proto, src, dst, l4):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), 1, 0, 64, proto, 0,
                      bytes(src), bytes(dst))
    return hdr + l4


def tcp(sport, dport, flags, opts=b"", payload=b"", seq=1000, ack=2000):
    off = (20 + len(opts)) // 4
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, 65535, 0, 0) + opts + payload


def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_answer(qid, name, qtype, answers):
    msg = struct.pack("!HHHHHH", qid, 0x8180, 1, len(answers), 0, 0)
    msg += dns_name(name) + struct.pack("!HH", qtype, 1)
    for rtype, rdata in answers:
        msg += b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 300, len(rdata)) + rdata
    return msg


LOCAL = [192, 168, 1, 20]
WEB = [93, 184, 216, 34]


def packet():
    params = bytes([10, 66, 0, 2]) + bytes(WEB) + struct.pack("!H", 1380)
    mss = b"\x02\x04\x05\xb4\x01\x03\x03\x07"
    put("packet", "syn-mss", params + ipv4(6, LOCAL, WEB, tcp(40000, 443, 0x02, mss)))
    put("packet", "ack-data", params + ipv4(6, LOCAL, WEB, tcp(40000, 443, 0x18, b"", b"hello")))
    put("packet", "udp", params + ipv4(17, LOCAL, WEB, udp(40000, 53, b"\x12\x34" + b"\0" * 10)))


TARGETS = {"packet": packet}

if __name__ == "__main__":
    for t in sys.argv[1:] or TARGETS:
        TARGETS[t]()
