#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/testpackets.h"
#include "wire/checksum.h"

namespace quellmark {
namespace {

using testing::buildPacket;
using testing::filler;
using testing::ipHeaderValid;
using testing::l4ChecksumValid;
using testing::PacketFields;
using testing::refPseudoSum;
using testing::refSum;
using testing::tcpPacket;

using Bytes = std::vector<uint8_t>;

uint16_t load16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t load32(const uint8_t* p) {
    return uint32_t(load16(p)) << 16 | load16(p + 2);
}

bool v6(const Bytes& p) {
    return p[0] >> 4 == 6;
}
size_t ipLen(const Bytes& p) {
    return v6(p) ? 40 : size_t(p[0] & 15) * 4;
}

uint32_t pseudo(const Bytes& p, uint8_t proto, size_t l4) {
    return refPseudoSum(p, proto, l4);
}

// Whether the IPv4 header checksum and the transport checksum of p are right.
bool checksumsOk(const Bytes& p) {
    return (v6(p) || ipHeaderValid(p)) && l4ChecksumValid(p);
}

struct TcpFields {
    bool v6 = false;
    uint32_t seq = 1000;
    uint32_t ack = 77;
    uint8_t flags = 0x10;
    uint16_t id = 40;
    uint16_t sport = 5001, dport = 443;
    uint16_t window = 500;
    Bytes options;  // a multiple of 4 bytes
    size_t payload = 0;
    uint8_t fill = 0;  // payload byte i is fill + i
};

// A TCP/IP packet with correct checksums.
Bytes tcpPacket(const TcpFields& s) {
    PacketFields p;
    if (s.v6) {
        std::array<uint8_t, 16> src, dst;
        for (int i = 0; i < 16; i++) src[i] = uint8_t(0x20 + i), dst[i] = uint8_t(0x40 + i);
        p.src = IPAddr::v6(src);
        p.dst = IPAddr::v6(dst);
    } else {
        p.src = IPAddr::v4(10, 0, 0, 1);
        p.dst = IPAddr::v4(10, 0, 0, 2);
    }
    p.id = s.id;
    p.srcPort = s.sport;
    p.dstPort = s.dport;
    p.seq = s.seq;
    p.ack = s.ack;
    p.tcpFlags = s.flags;
    p.window = s.window;
    p.tcpOptions = s.options;
    p.payload = filler(s.payload, s.fill, 1);
    return buildPacket(p);
}

TEST(TunOffload, ChecksumMatchesTheWordByWordSum) {
    // RFC 1071's example, then lengths that end in every position of a 64-bit word.
    Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksumFold(checksumAdd(rfc)), 0xddf2);
    Bytes data(1500);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
    for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 63, 1499, 1500}) {
        EXPECT_EQ(checksumFold(checksumAdd({data.data(), n}, 0x1234)),
                  refSum({data.data(), n}, 0x1234))
            << n;
    }
}

// A super-packet as the kernel hands it over: one header, the TCP checksum field holding the
// pseudo-header sum.
Bytes superPacket(TcpFields s, VnetHdr& h, uint16_t mss) {
    Bytes p = tcpPacket(s);
    size_t ih = ipLen(p);
    uint16_t partial = refSum({}, pseudo(p, 6, p.size() - ih));
    p[ih + 16] = uint8_t(partial >> 8);
    p[ih + 17] = uint8_t(partial);
    h = VnetHdr{};
    h.flags = VnetHdr::flagNeedsCsum;
    h.gsoType = s.v6 ? VnetHdr::gsoTcpV6 : VnetHdr::gsoTcpV4;
    h.hdrLen = uint16_t(ih + 20 + s.options.size());
    h.gsoSize = mss;
    h.csumStart = uint16_t(ih);
    h.csumOffset = 16;
    return p;
}

TEST(TunOffload, SegmentsTcpSuperPackets) {
    Bytes ts = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8};  // NOP NOP timestamps
    struct Case {
        const char* name;
        bool v6;
        size_t payload;
        uint16_t mss;
        uint8_t flags;
        Bytes options;
        size_t segments;
    } cases[] = {
        {"v4 remainder", false, 5000, 1400, 0x18 | 0x01 | 0x80, {}, 4},
        {"v4 exact multiple", false, 4200, 1400, 0x10, ts, 3},
        {"v6 remainder", true, 3001, 1000, 0x18, ts, 4},
        {"payload below mss", false, 100, 1400, 0x18, {}, 1},
        {"no payload", true, 0, 1400, 0x11, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpFields s;
        s.v6 = c.v6;
        s.seq = 0xfffffc00;  // the sequence numbers wrap
        s.payload = c.payload;
        s.flags = c.flags;
        s.options = c.options;
        s.id = 0xfffe;  // so do the IPv4 ids
        VnetHdr h;
        Bytes sp = superPacket(s, h, c.mss);
        ASSERT_EQ(offloadSegments(h, sp), c.segments);
        size_t hl = ipLen(sp) + 20 + c.options.size();
        for (size_t i = 0; i < c.segments; i++) {
            Bytes out(2000);
            size_t len = offloadSegment(h, sp, i, out);
            ASSERT_GT(len, 0u);
            out.resize(len);
            size_t start = i * c.mss;
            size_t want = std::min<size_t>(c.mss, c.payload - std::min(start, c.payload));
            ASSERT_EQ(len, hl + want);
            EXPECT_TRUE(checksumsOk(out)) << i;
            EXPECT_TRUE(std::equal(out.begin() + hl, out.end(), sp.begin() + hl + start));
            const uint8_t* t = out.data() + ipLen(out);
            EXPECT_EQ(load32(t + 4), uint32_t(s.seq + start));
            EXPECT_EQ(load32(t + 8), s.ack);
            bool last = i + 1 == c.segments;
            uint8_t flags = c.flags;
            if (!last) flags &= uint8_t(~0x09);
            if (i > 0) flags &= uint8_t(~0x80);
            EXPECT_EQ(t[13], flags) << i;
            EXPECT_TRUE(
                std::equal(out.begin() + ipLen(out) + 20, out.begin() + hl, c.options.begin()));
            if (c.v6) {
                EXPECT_EQ(load16(out.data() + 4), len - 40);
            } else {
                EXPECT_EQ(load16(out.data() + 2), len);
                EXPECT_EQ(load16(out.data() + 4), uint16_t(s.id + i));
            }
        }
        Bytes small(hl + c.mss - 1);
        if (c.payload >= c.mss) {
            EXPECT_EQ(offloadSegment(h, sp, 0, small), 0u);
        }
    }
}

TEST(TunOffload, OtherPacketsPassOrAreDropped) {
    // A UDP packet with its checksum left to us.
    Bytes udp(20 + 8 + 33);
    udp[0] = 0x45, udp[3] = uint8_t(udp.size()), udp[8] = 64, udp[9] = 17;
    udp[12] = 10, udp[15] = 1, udp[16] = 10, udp[19] = 2;
    udp[25] = uint8_t(8 + 33);
    uint16_t ipSum = uint16_t(~refSum({udp.data(), 20}));
    udp[10] = uint8_t(ipSum >> 8), udp[11] = uint8_t(ipSum);
    for (size_t i = 28; i < udp.size(); i++) udp[i] = uint8_t(i);
    uint16_t partial = refSum({}, pseudo(udp, 17, 8 + 33));
    udp[26] = uint8_t(partial >> 8), udp[27] = uint8_t(partial);
    VnetHdr csum;
    csum.flags = VnetHdr::flagNeedsCsum;
    csum.csumStart = 20;
    csum.csumOffset = 6;
    ASSERT_EQ(offloadSegments(csum, udp), 1u);
    Bytes out(2000);
    size_t len = offloadSegment(csum, udp, 0, out);
    ASSERT_EQ(len, udp.size());
    out.resize(len);
    EXPECT_TRUE(checksumsOk(out));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 26, udp.begin()));

    // A plain packet (no header flags) passes byte for byte, even one that is not IP.
    for (Bytes plain : {tcpPacket({}), Bytes{0x99, 1, 2}}) {
        ASSERT_EQ(offloadSegments(VnetHdr{}, plain), 1u);
        Bytes o(100);
        ASSERT_EQ(offloadSegment(VnetHdr{}, plain, 0, o), plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), o.begin()));
    }

    // Malformed: each is dropped.
    TcpFields s;
    s.payload = 3000;
    VnetHdr h;
    Bytes sp = superPacket(s, h, 1400);
    struct Bad {
        const char* name;
        VnetHdr h;
        Bytes pkt;
    };
    VnetHdr wrongFamily = h, noSize = h, udpGso = h, beyond = csum;
    wrongFamily.gsoType = VnetHdr::gsoTcpV6;
    noSize.gsoSize = 0;
    udpGso.gsoType = 3;
    beyond.csumStart = 60;
    Bytes truncated(sp.begin(), sp.begin() + 1000);
    Bytes udpAsTcp = udp;
    Bad bad[] = {
        {"family differs from the header's", wrongFamily, sp},
        {"segment size 0", noSize, sp},
        {"UDP fragmentation", udpGso, sp},
        {"shorter than its IP length", h, truncated},
        {"not TCP", h, udpAsTcp},
        {"checksum field beyond the end", beyond, udp},
        {"empty", VnetHdr{}, {}},
    };
    for (const Bad& b : bad) EXPECT_EQ(offloadSegments(b.h, b.pkt), 0u) << b.name;
}

// Segments of one flow: payload sizes given, sequence numbers and IPv4 ids consecutive; the last
// one with lastFlags when they are given.
std::vector<Bytes> flow(TcpFields s, std::vector<size_t> sizes, uint8_t lastFlags = 0) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < sizes.size(); i++) {
        s.payload = sizes[i];
        if (lastFlags && i + 1 == sizes.size()) s.flags = lastFlags;
        out.push_back(tcpPacket(s));
        s.seq += uint32_t(sizes[i]);
        s.id++;
        s.fill = uint8_t(s.fill + sizes[i]);
    }
    return out;
}

std::vector<std::span<uint8_t>> spans(std::vector<Bytes>& pkts) {
    return {pkts.begin(), pkts.end()};
}

TEST(TunOffload, CoalescesRunsOfOneFlow) {
    Bytes ts = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8};
    TcpFields base;
    base.options = ts;
    TcpFields base6 = base;
    base6.v6 = true;
    struct Case {
        const char* name;
        std::vector<Bytes> pkts;
        size_t run;
    };
    auto edit = [](std::vector<Bytes> p, size_t i, auto f) {
        f(p[i]);
        return p;
    };
    auto seqGap = edit(flow(base, {100, 100, 100}), 2, [&](Bytes& p) {
        TcpFields s = base;
        s.seq += 201;
        s.payload = 100;
        p = tcpPacket(s);
    });
    auto otherPort = flow(base, {100, 100});
    {
        TcpFields s = base;
        s.seq += 100;
        s.sport++;
        s.payload = 100;
        otherPort[1] = tcpPacket(s);
    }
    auto changed = [&](auto f) {
        TcpFields a = base, b = base;
        a.payload = b.payload = 100;
        b.seq += 100;
        f(b);
        return std::vector<Bytes>{tcpPacket(a), tcpPacket(b)};
    };
    auto badSum = edit(flow(base, {100, 100}), 1, [](Bytes& p) { p.back() ^= 1; });
    TcpFields syn = base;
    syn.flags = 0x12;
    TcpFields push = base;
    push.flags = 0x18;
    Case cases[] = {
        {"equal segments", flow(base, {100, 100, 100, 100}), 4},
        {"a shorter one ends the run", flow(base, {100, 100, 60, 100}), 3},
        {"a longer one starts anew", flow(base, {100, 101}), 1},
        {"IPv6", flow(base6, {1000, 1000, 10}), 3},
        {"sequence gap", seqGap, 2},
        {"other flow", otherPort, 1},
        {"other acknowledgment", changed([](TcpFields& s) { s.ack++; }), 1},
        {"other window", changed([](TcpFields& s) { s.window++; }), 1},
        {"other timestamp", changed([](TcpFields& s) { s.options[11]++; }), 1},
        {"FIN", changed([](TcpFields& s) { s.flags = 0x11; }), 1},
        {"PSH ends the run", changed([](TcpFields& s) { s.flags = 0x18; }), 2},
        {"bad checksum", badSum, 1},
        {"SYN first", {tcpPacket(syn), tcpPacket(base)}, 1},
        {"PSH first", flow(push, {100, 100}), 1},
        {"no payload", flow(base, {0, 0}), 1},
        {"at most 64 KiB", flow(base, {30000, 30000, 30000}), 2},
    };
    for (Case& c : cases) {
        auto s = spans(c.pkts);
        EXPECT_EQ(coalesceRun(s), c.run) << c.name;
    }
    auto many = flow(base, std::vector<size_t>(80, 10));
    auto ms = spans(many);
    EXPECT_EQ(coalesceRun(ms), kMaxCoalesced);
    EXPECT_EQ(coalesceRun({}), 0u);
}

// Coalescing and segmenting again gives back the packets as they were.
TEST(TunOffload, CoalescedRunSegmentsBackToItsPackets) {
    TcpFields base;
    base.options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8};
    TcpFields base6 = base;
    base6.v6 = true;
    for (auto [name, pkts] : {std::pair{"v4", flow(base, {1368, 1368, 1368, 500}, 0x18)},
                              std::pair{"v6", flow(base6, {1000, 1000}, 0x18)}}) {
        SCOPED_TRACE(name);
        std::vector<Bytes> orig = pkts;
        auto s = spans(pkts);
        ASSERT_EQ(coalesceRun(s), pkts.size());
        VnetHdr h = coalesceHead(s);
        Bytes super(pkts[0]);
        for (size_t i = 1; i < pkts.size(); i++) {
            super.insert(super.end(), pkts[i].begin() + h.hdrLen, pkts[i].end());
        }
        EXPECT_EQ(h.hdrLen, ipLen(orig[0]) + 32);
        EXPECT_EQ(h.gsoSize, orig[0].size() - h.hdrLen);
        EXPECT_EQ(h.csumStart, ipLen(super));
        // The kernel completes the checksum from the pseudo-header sum in the field.
        size_t ih = ipLen(super);
        Bytes full = super;
        uint16_t c = uint16_t(~refSum({full.data() + ih, full.size() - ih}));
        full[ih + 16] = uint8_t(c >> 8), full[ih + 17] = uint8_t(c);
        EXPECT_TRUE(checksumsOk(full));
        EXPECT_EQ(super[ih + 13], 0x18);
        ASSERT_EQ(offloadSegments(h, super), orig.size());
        for (size_t i = 0; i < orig.size(); i++) {
            Bytes out(2000);
            out.resize(offloadSegment(h, super, i, out));
            EXPECT_EQ(out, orig[i]) << i;
        }
    }
}

}  // namespace
}  // namespace quellmark
