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
    # IPv6 (checksums left zero: the refusal does not read them).
    src6 = bytes.fromhex("20010db8000100000000000000000020")
    dst6 = bytes.fromhex("20010db8000200000000000000000080")
    for name, nh, l4 in (("ipv6-syn", 6, tcp(40000, 443, 0x02, mss)),
                         ("ipv6-udp", 17, udp(40000, 443, b"v6" * 8))):
        put("packet", name, params + bytes([0x60, 0, 0, 0]) + struct.pack("!HBB", len(l4), nh, 64)
            + src6 + dst6 + l4)


PRIV = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
PUB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="


def config():
    base = ("[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 198.51.100.53\n"
            "\n[Peer]\nPublicKey = %s\nEndpoint = %%s\n" % (PRIV, PUB))
    put("config", "allowlist", base % "192.0.2.1:51820" + "AllowedApps = firefox.exe, curl\n")
    put("config", "sites", base % "vpn.example.net:51820" + "PresharedKey = %s\n"
        "PersistentKeepalive = 0\nAllowedDomains = example.com, .Test.org\n"
        "AllowedCIDRs = 203.0.113.0/24, 198.51.100.7\n" % PUB)
    put("config", "blocklist", base % "[2001:db8::1]:51820" + "DisallowedApps = game.exe\n"
        "DisallowedIPs = 192.0.2.0/24\n")


def uapi():
    k = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a"
    put("uapi", "device", "private_key=%s\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n\n" % k)
    put("uapi", "peer", "public_key=%s\npreshared_key=%s\nendpoint=192.0.2.1:51820\n"
        "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n"
        "allowed_ip=fd00::/64\nprotocol_version=1\n\n" % (k, k))
    put("uapi", "remove", "public_key=%s\nupdate_only=true\nremove=true\n"
        "endpoint=[2001:db8::1]:1\n" % k)


def nffilter():
    put("nffilter", "outbound", "outbound and ip and (tcp or udp) and not loopback")
    put("nffilter", "dns6", "outbound and ipv6 and udp.DstPort == 53 and not loopback")
    put("nffilter", "addr", "!(ip.DstAddr == 192.0.2.1 || udp.DstPort != 51820) && true")
    put("nffilter", "block6", "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53) "
        "and not loopback and ipv6.DstAddr < fc00::")
    put("nffilter", "block6echo", "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53 "
        "or icmpv6.Type == 128) and not loopback and ipv6.DstAddr < fc00::")


def conntrack():
    def layout(row, port, pid, want, cut, rows):
        out = struct.pack("<QQQ", row, port, pid) + struct.pack("!HH", want, cut)
        table = struct.pack("<I", len(rows))
        for p, owner in rows:
            r = bytearray(row)
            r[port:port + 2] = struct.pack("!H", p)
            r[pid:pid + 4] = struct.pack("<I", owner)
            table += bytes(r)
        return out + table
    put("conntrack", "tcp", layout(24, 8, 20, 443, 24, [(80, 11), (443, 22)]))
    put("conntrack", "udp", layout(12, 4, 8, 53, 1, [(53, 100), (53, 200)]))


def dns():
    a = dns_answer(0x1234, "example.com", 1, [(1, bytes([203, 0, 113, 5])), (1, bytes([93, 184, 216, 34])),
                                               (1, bytes([192, 0, 2, 1])), (1, bytes([10, 0, 0, 1]))])
    put("dns", "udp-a", b"\0" + a)
    aaaa = dns_answer(0x1234, "www.Example.com", 28, [(28, bytes(16))])
    put("dns", "udp-aaaa", b"\0" + aaaa)
    put("dns", "udp-https", b"\0" + dns_answer(0x1234, "test.org", 65, [(65, b"\0\1\0")]))
    put("dns", "tcp-a", b"\1" + struct.pack("!H", len(a)) + a)
    q = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + dns_name("example.com") + struct.pack("!HH", 28, 1)
    src = bytes([0xfd] + [0] * 14 + [2])
    dst = bytes([0xfd] + [0] * 14 + [53])
    u = struct.pack("!HHHH", 5353, 53, 8 + len(q), 0) + q
    put("dns", "v6-query", b"\2" + struct.pack("!IHBB", 0x60000000, len(u), 17, 64) + src + dst + u)


def wgcore():
    body = bytes((i * 37) & 0xFF for i in range(148))
    put("wgcore", "raw-initiation", b"\0" + b"\1\0\0\0" + body[4:])
    put("wgcore", "raw-data", b"\0" + b"\4\0\0\0" + struct.pack("<IQ", 1, 0) + body[:32])
    put("wgcore", "typed-initiation", b"\1\0" + body)
    put("wgcore", "typed-response-load", b"\x81\1" + body[:92])
    put("wgcore", "typed-cookie", b"\1\2" + body[:64])
    put("wgcore", "typed-data", b"\1\3" + body[:48])


def hostlookup():
    def seed(qid, name, msg):
        return struct.pack("!HB", qid, len(name)) + name.encode() + msg
    a = dns_answer(0x4242, "vpn.example.net", 1, [(1, bytes([198, 51, 100, 7]))])
    put("hostlookup", "a", seed(0x4242, "vpn.example.net", a))
    cname = struct.pack("!HHHHHH", 0x0101, 0x8180, 1, 2, 0, 0) + dns_name("Vpn.Example.net")
    cname += struct.pack("!HH", 1, 1)
    target = dns_name("edge.cdn.example")
    cname += b"\xc0\x0c" + struct.pack("!HHIH", 5, 1, 60, len(target)) + target
    cname += b"\xc0\x2d" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([203, 0, 113, 9])
    put("hostlookup", "cname-chain", seed(0x0101, "vpn.example.net.", cname))
    nx = struct.pack("!HHHHHH", 7, 0x8183, 1, 0, 0, 0) + dns_name("gone.example") + struct.pack("!HH", 1, 1)
    put("hostlookup", "nxdomain", seed(7, "gone.example", nx))


def segment():
    def seed(flags, size, pkt):
        return bytes([flags]) + struct.pack("!H", size) + bytes([10, 66, 0, 2]) + bytes([10, 0, 0, 9]) + pkt
    body = bytes((i * 7 + 3) & 0xFF for i in range(3000))
    opts = b"\x01\x01\x08\x0a" + struct.pack("!II", 1, 2)
    put("segment", "tcp-super", seed(2, 1400, ipv4(6, LOCAL, WEB, tcp(40000, 443, 0x99, opts, body))))
    put("segment", "tcp-mtu", seed(3, 576, ipv4(6, LOCAL, WEB, tcp(40000, 443, 0x18, b"", body[:1800]))))
    src6 = bytes.fromhex("20010db8000100000000000000000020")
    dst6 = bytes.fromhex("20010db8000200000000000000000080")
    seg6 = tcp(40000, 443, 0x18, b"", body[:2500])
    put("segment", "tcp6", seed(2, 1220, bytes([0x60, 0, 0, 0]) + struct.pack("!HBB", len(seg6), 6, 64)
                                + src6 + dst6 + seg6))
    udp6 = udp(40000, 3478, body[:3000])
    put("segment", "udp6-big", seed(2, 1420, bytes([0x60, 0, 0, 0]) + struct.pack("!HBB", len(udp6), 17, 64)
                                    + src6 + dst6 + udp6))
    put("segment", "udp-big", seed(3, 1280, ipv4(17, LOCAL, WEB, udp(40000, 51820, body[:2900]))))
    put("segment", "udp-nosum", seed(0, 600, ipv4(17, LOCAL, WEB, udp(40000, 53, body[:1500]))))
    opt = b"\x94\x04\x00\x00"  # router alert, copied into every fragment
    hdr = struct.pack("!BBHHHBBH4s4s", 0x46, 0, 24 + 1200, 9, 0, 64, 17, 0, bytes(LOCAL), bytes(WEB))
    put("segment", "udp-options", seed(3, 500, hdr + opt + udp(5000, 6000, body[:1192])))
    frag = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 16, 77, 0x2000, 64, 6, 0, bytes(LOCAL), bytes(WEB))
    put("segment", "first-fragment", seed(1, 1500, frag + body[:16]))
    later = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 16, 77, 2, 64, 17, 0, bytes(LOCAL), bytes(WEB))
    put("segment", "later-fragment", seed(0, 1500, later + body[:16]))


def nlattr(atype, payload):
    a = struct.pack("<HH", 4 + len(payload), atype) + payload
    return a + b"\0" * (-len(a) % 4)


def nlmsg(mtype, flags, body):
    m = struct.pack("<IHHII", 16 + len(body), mtype, flags, 1, 0) + body
    return m + b"\0" * (-len(m) % 4)


def rtnetlink():
    def route(dst, bits, gw, oif, metric, table=254, flags=0):
        body = struct.pack("<BBBBBBBBI", 2, bits, 0, 0, table, 3, 0, 1, flags)
        body += nlattr(15, struct.pack("<I", table)) + nlattr(1, bytes(dst))
        if gw:
            body += nlattr(5, bytes(gw))
        return body + nlattr(4, struct.pack("<I", oif)) + nlattr(6, struct.pack("<I", metric))
    dump = nlmsg(24, 2, route([0, 0, 0, 0], 0, [192, 168, 1, 1], 2, 100))
    dump += nlmsg(24, 2, route([192, 168, 1, 0], 24, None, 2, 100, flags=0x10))
    dump += nlmsg(24, 2, route([10, 9, 0, 0], 16, None, 5, 0, table=255)) + nlmsg(3, 2, struct.pack("<i", 0))
    put("rtnetlink", "route-dump", struct.pack("!I", 2) + dump)
    put("rtnetlink", "lookup", struct.pack("!I", 2) + nlmsg(24, 0, route([93, 184, 216, 34], 32, [192, 168, 1, 1], 2, 0)))
    addr = struct.pack("<BBBBI", 2, 24, 0, 0, 3) + nlattr(1, bytes([10, 66, 0, 2])) + nlattr(2, bytes([10, 66, 0, 2]))
    addr6 = struct.pack("<BBBBI", 10, 64, 0, 0, 3) + nlattr(1, bytes.fromhex("fd000000000000000000000000000002"))
    put("rtnetlink", "addresses", struct.pack("!I", 3) + nlmsg(20, 2, addr) + nlmsg(20, 2, addr6))
    link = struct.pack("<BBHiII", 0, 0, 1, 3, 0x1043, 0) + nlattr(3, b"qm0\0") + nlattr(4, struct.pack("<I", 1420))
    put("rtnetlink", "link", struct.pack("!I", 3) + nlmsg(16, 0, link))


def sockets():
    title = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n")
    put("sockets", "proc-tcp", title +
        "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 21845 1 0000000000000000 100 0 0 10 0\n"
        "   1: 1401A8C0:9C40 22D8B85D:01BB 01 00000000:00000000 02:000A7B1E 00000000  1000        0 98312 2 0000000000000000 20 4 30 10 -1\n"
        "   2: 1401A8C0:9C41 22D8B85D:01BB 09 00000000:00000000 00:00000000 00000000  1000        0 0 0 0000000000000000 20 4 30 10 -1\n")
    put("sockets", "proc-udp6", title.replace("local_address", "local_address                        ") +
        "  12: 00000000000000000000000000000000:0035 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000   101        0 17716 2 0000000000000000 0\n"
        "  13: 0000000000000000FFFF00001401A8C0:A3F1 0000000000000000FFFF000022D8B85D:0035 01 "
        "00000000:00000000 00:00000000 00000000  1000        0 51234 2 0000000000000000 0\n")

    def diag(family, state, sport, src, dst, inode):
        body = struct.pack("<BBBB", family, state, 0, 0) + struct.pack("!HH", sport, 443)
        body += bytes(src).ljust(16, b"\0") + bytes(dst).ljust(16, b"\0")
        return body + struct.pack("<IIIIIIII", 2, 0, 0, 0, 0, 0, 1000, inode)
    mapped = bytes(10) + b"\xff\xff" + bytes([192, 168, 1, 20])
    dump = nlmsg(20, 2, diag(2, 1, 40000, LOCAL, WEB, 98312))
    dump += nlmsg(20, 2, diag(10, 1, 40001, mapped, bytes(10) + b"\xff\xff" + bytes(WEB), 98313))
    dump += nlmsg(20, 2, diag(10, 10, 53, bytes(16), bytes(16), 17716)) + nlmsg(3, 2, struct.pack("<i", 0))
    put("sockets", "diag-dump", dump)
    put("sockets", "diag-destroy", nlmsg(20, 0, diag(2, 7, 5353, LOCAL, WEB, 0) + nlattr(5, b"\x11")))
    put("sockets", "rows", bytes((i * 29 + 7) & 0xFF for i in range(32 * 6)))


def runrecord():
    put("runrecord", "text", "quellmark-routes 1\npid 4242\nroute 0.0.0.0/1 7 10.66.0.1\n"
        "route 198.51.100.7/32 2 192.168.1.1\nroute 2001:db8::/32 7 ::\n")
    put("runrecord", "built", struct.pack("!I", 4242) + bytes([0 | (1 << 2)]) + struct.pack("!Q", 7)
        + bytes([0, 0, 0, 0]) + bytes([10, 66, 0, 1]) + bytes([3 | (48 << 2)]) + struct.pack("!Q", 3)
        + bytes.fromhex("20010db8000000000000000000000000") + bytes(16))


def fragments():
    # Operations of fuzz/fragments.cpp; a key is (source index | destination bit 5 | UDP bit 6, id).
    def key(src, id_, udp=True, dst=0):
        return bytes([src | (dst << 5) | (0x40 if udp else 0), id_])

    def first(k, port):
        return b"\0" + k + struct.pack("!H", port)

    def hold(k, n, fill):
        return b"\2" + k + struct.pack("!H", n) + bytes([fill])

    def wait(step):
        return b"\4" + bytes([step])

    # One source floods the table with datagrams and held fragments, then a late first of each.
    flood = b"\5" + key(3, 0) + bytes([40]) + b"\6" + key(3, 1) + bytes([20]) + struct.pack("!H", 600) + b"\x55"
    flood += b"\1" + key(3, 0) + b"\1" + key(3, 39) + b"\1" + key(4, 0)
    for i in range(20):
        flood += b"\5" + key(i, 0, dst=1) + bytes([14])
    flood += b"\1" + key(3, 39) + b"\7" + key(3, 1) + struct.pack("!H", 5353)
    put("fragments", "flood-one-source", flood)
    # Later fragments before their first, of two keys that differ only by protocol, then the firsts.
    order = hold(key(1, 7), 1480, 0xAB) + hold(key(1, 7, udp=False), 1480, 0xCD) + hold(key(1, 7), 96, 0xEF)
    order += wait(20) + b"\7" + key(1, 7) + struct.pack("!H", 53) + b"\3" + key(1, 7, udp=False)
    order += b"\7" + key(1, 7, udp=False) + struct.pack("!H", 443) + hold(key(1, 8), 0, 0) + hold(key(1, 8), 2100, 1)
    put("fragments", "out-of-order", order)
    # A held fragment outlives its 2 s and a recorded datagram its 30 s.
    expiry = first(key(2, 5), 40000) + hold(key(2, 6), 500, 0x11) + wait(79) + hold(key(2, 9), 64, 0x22)
    expiry += wait(1) + b"\7" + key(2, 6) + struct.pack("!H", 40001) + b"\1" + key(2, 5)
    expiry += wait(228) + b"\1" + key(2, 5) + wait(2) + b"\1" + key(2, 5) + b"\3" + key(2, 9)
    put("fragments", "expiry", expiry)


TARGETS = {"wgcore": wgcore, "dns": dns, "packet": packet, "config": config, "uapi": uapi, "nffilter": nffilter,
           "conntrack": conntrack, "hostlookup": hostlookup, "runrecord": runrecord, "segment": segment,
           "rtnetlink": rtnetlink, "sockets": sockets, "fragments": fragments}

if __name__ == "__main__":
    for t in sys.argv[1:] or TARGETS:
        TARGETS[t]()
