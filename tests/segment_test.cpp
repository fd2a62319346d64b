// TCP segmentation, IPv4 fragmentation and IPv6 fragmentation at the source. Every piece is
// compared byte for byte with what the tests' own packet builder and reference checksum make of the
// same fields.
#include "wire/segment.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/testpackets.h"
#include "wire/packet.h"

namespace quellmark {
namespace {

using testing::buildPacket;
using testing::checksumsValid;
using testing::filler;
using testing::get16;
using testing::ip;
using testing::ipHeaderValid;
using testing::l4ChecksumValid;
using testing::PacketFields;
using testing::refSum;
using testing::set16;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, ECE = 0x40, CWR = 0x80;

const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8};  // NOP NOP timestamps
const Bytes routerAlert = {0x94, 4, 0, 0};                       // an IPv4 option

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

PacketFields v6Fields() {
    PacketFields s;
    s.src = ip("2001:db8::20");
    s.dst = ip("2001:db8:1::34");
    return s;
}

// The count pieces that write(i, buffer) cuts out of pkt, in order; fails the test when one cannot
// be written into a buffer of exactly its size, or can into one a byte shorter.
template <class Write>
std::vector<Bytes> pieces(const Bytes& pkt, size_t count, Write write, const char* what) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; i++) {
        Bytes big(pkt.size() + 100);
        size_t len = write(i, big);
        Bytes exact(len);
        EXPECT_EQ(write(i, exact), len) << what << " " << i;
        if (len > 0) {
            Bytes tooSmall(len - 1);
            EXPECT_EQ(write(i, tooSmall), 0u) << what << " " << i;
        }
        out.push_back(exact);
    }
    return out;
}

// Cuts pkt into segSize-byte segments.
std::vector<Bytes> segments(const Bytes& pkt, size_t segSize) {
    return pieces(
        pkt, tcpSegmentCount(pkt, segSize),
        [&](size_t i, std::span<uint8_t> b) { return writeTcpSegment(pkt, segSize, i, b); },
        "segment");
}

TEST(TcpSegmentation, EachSegmentIsTheSamePacketWithItsShareOfThePayload) {
    struct Case {
        const char* name;
        PacketFields fields;
        size_t payload;
        size_t segSize;
        size_t count;
    };
    PacketFields plain;
    PacketFields allFlags;
    allFlags.tcpFlags = FIN | PSH | ACK | ECE | CWR;
    PacketFields options;
    options.ipOptions = routerAlert;
    options.tcpOptions = timestamps;
    options.tcpFlags = PSH | ACK;
    PacketFields wraps;  // sequence numbers and IPv4 ids run over their top
    wraps.seq = 0xFFFFFC00;
    wraps.id = 0xFFFE;
    wraps.tcpFlags = FIN | ACK | CWR;
    PacketFields mayFragment;  // the fragment field is copied as it is
    mayFragment.fragment = 0;
    PacketFields v6 = v6Fields();
    v6.tcpFlags = FIN | PSH | ACK | CWR;
    v6.tcpOptions = timestamps;
    v6.seq = 0xFFFFFFF0;
    PacketFields syn;
    syn.tcpFlags = SYN | ACK;
    syn.mss = 1460;
    Case cases[] = {
        {"exact multiple of the segment size", plain, 3000, 1000, 3},
        {"one byte past a multiple", allFlags, 3001, 1000, 4},
        {"one byte short of a multiple", allFlags, 2999, 1000, 3},
        {"payload of one segment", allFlags, 1000, 1000, 1},
        {"payload of one segment and a byte", allFlags, 1001, 1000, 2},
        {"payload below the segment size", allFlags, 10, 1000, 1},
        {"no payload", syn, 0, 1000, 1},
        {"IPv4 and TCP options", options, 5000, 1400, 4},
        {"numbers that wrap", wraps, 4000, 1400, 3},
        {"segments of one byte", wraps, 5, 1, 5},
        {"without don't-fragment", mayFragment, 2000, 1400, 2},
        {"IPv6", v6, 3001, 1000, 4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fields.payload = filler(c.payload);
        Bytes pkt = buildPacket(c.fields);
        std::vector<Bytes> segs = segments(pkt, c.segSize);
        ASSERT_EQ(segs.size(), c.count);
        for (size_t i = 0; i < segs.size(); i++) {
            SCOPED_TRACE(i);
            size_t start = i * c.segSize;
            size_t len = std::min(c.segSize, c.payload - std::min(start, c.payload));
            PacketFields want = c.fields;
            want.seq = c.fields.seq + uint32_t(start);
            want.id = uint16_t(c.fields.id + i);  // IPv4 ids count up from the packet's
            want.payload.assign(c.fields.payload.begin() + start,
                                c.fields.payload.begin() + start + len);
            // FIN and PSH end the data: the last segment keeps them. CWR answers congestion
            // once: the first keeps it.
            if (i + 1 < segs.size()) want.tcpFlags &= uint8_t(~(FIN | PSH));
            if (i > 0) want.tcpFlags &= uint8_t(~CWR);
            EXPECT_EQ(segs[i], buildPacket(want));
            EXPECT_TRUE(l4ChecksumValid(segs[i]));
            if (!c.fields.src.is6()) {
                EXPECT_TRUE(checksumsValid(segs[i]));
            }
        }
    }
}

TEST(TcpSegmentation, BytesPastTheIPLengthAreNotPayload) {
    PacketFields s;
    s.payload = filler(1500);
    Bytes pkt = buildPacket(s);
    Bytes padded = pkt;
    padded.insert(padded.end(), 7, 0xEE);
    std::vector<Bytes> want = segments(pkt, 1000);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(segments(padded, 1000), want);

    PacketFields s6 = v6Fields();
    s6.payload = filler(1500);
    Bytes pkt6 = buildPacket(s6);
    Bytes padded6 = pkt6;
    padded6.insert(padded6.end(), 7, 0xEE);
    std::vector<Bytes> want6 = segments(pkt6, 1000);
    ASSERT_EQ(want6.size(), 2u);
    EXPECT_EQ(segments(padded6, 1000), want6);
}

TEST(TcpSegmentation, PacketsItCannotCut) {
    PacketFields s;
    s.payload = filler(3000);
    const Bytes good = buildPacket(s);
    PacketFields s6 = v6Fields();
    s6.payload = filler(3000);
    const Bytes good6 = buildPacket(s6);
    PacketFields u;
    u.proto = 17;
    u.payload = filler(3000);
    struct Case {
        const char* name;
        Bytes pkt;
        size_t segSize = 1000;
    };
    std::vector<Case> cases = {
        {"segment size 0", good, 0},
        {"UDP", buildPacket(u)},
        {"IPv4 more fragments", good},
        {"IPv4 fragment offset", good},
        {"IPv4 header length below 20", good},
        {"IPv4 total length beyond the bytes", good},
        {"IPv4 total length shorter than the headers", good},
        {"TCP data offset below 5", good},
        {"TCP data offset beyond the total length", good},
        {"IPv6 extension header in front of TCP", good6},
        {"IPv6 payload length beyond the bytes", good6},
        {"IPv6 payload length 0", good6},
        {"version 5", good},
        {"shorter than an IPv4 header", Bytes(good.begin(), good.begin() + 19)},
        {"IPv6 shorter than its fixed header", Bytes(good6.begin(), good6.begin() + 39)},
    };
    set16(cases[2].pkt, 6, 0x2000);
    set16(cases[3].pkt, 6, 0x0001);
    cases[4].pkt[0] = 0x44;
    set16(cases[5].pkt, 2, uint16_t(good.size() + 1));
    set16(cases[6].pkt, 2, 39);
    cases[7].pkt[20 + 12] = 0x40;
    set16(cases[8].pkt, 2, 20 + 20 + 11);
    cases[8].pkt[20 + 12] = 0xF0;  // 60 bytes of TCP header
    cases[9].pkt[6] = 0;           // hop-by-hop options
    set16(cases[10].pkt, 4, uint16_t(good6.size() - 40 + 1));
    set16(cases[11].pkt, 4, 0);
    cases[12].pkt[0] = 0x55;
    for (const Case& c : cases) {
        EXPECT_EQ(tcpSegmentCount(c.pkt, c.segSize), 0u) << c.name;
        Bytes out(4000);
        EXPECT_EQ(writeTcpSegment(c.pkt, c.segSize, 0, out), 0u) << c.name;
    }
}

// The fragment of pkt (IPv4 header ihl bytes long) that carries `len` bytes of its transport part
// from `start`, as RFC 791 has it: the whole header copied, with its own total length, offset in
// 8-byte units, more-fragments flag unless it is the last, don't-fragment as it was, and its own
// header checksum.
Bytes fragment(const Bytes& pkt, size_t ihl, size_t start, size_t len, bool last) {
    Bytes f(pkt.begin(), pkt.begin() + ihl);
    f.insert(f.end(), pkt.begin() + ihl + start, pkt.begin() + ihl + start + len);
    set16(f, 2, uint16_t(f.size()));
    set16(f, 6, uint16_t((get16(pkt, 6) & 0x4000) | (last ? 0 : 0x2000) | start / 8));
    set16(f, 10, 0);
    set16(f, 10, uint16_t(~refSum({f.data(), ihl})));
    return f;
}

std::vector<Bytes> fragments(const Bytes& pkt, size_t mtu) {
    return pieces(
        pkt, ipv4FragmentCount(pkt, mtu),
        [&](size_t i, std::span<uint8_t> b) { return writeIPv4Fragment(pkt, mtu, i, b); },
        "fragment");
}

TEST(IPv4Fragmentation, FragmentsCarryTheDatagramInEightByteUnits) {
    struct Case {
        const char* name;
        uint8_t proto;
        Bytes ipOptions;
        size_t payload;
        size_t mtu;
        size_t each;  // transport bytes in each fragment but the last
        size_t count;
    } cases[] = {
        {"UDP", 17, {}, 3000, 1420, 1400, 3},
        {"room not a multiple of 8", 17, {}, 2000, 1000, 976, 3},
        {"IPv4 options in every fragment", 17, routerAlert, 3000, 1420, 1392, 3},
        {"TCP", 6, {}, 2000, 576, 552, 4},
        {"the smallest MTU that carries 8 bytes", 17, {}, 20, 28, 8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketFields s;
        s.proto = c.proto;
        s.ipOptions = c.ipOptions;
        s.payload = filler(c.payload);
        s.fragment = 0;
        Bytes pkt = buildPacket(s);
        size_t ihl = 20 + c.ipOptions.size();
        std::vector<Bytes> frags = fragments(pkt, c.mtu);
        ASSERT_EQ(frags.size(), c.count);
        Bytes reassembled(pkt.begin(), pkt.begin() + ihl);
        for (size_t i = 0; i < frags.size(); i++) {
            SCOPED_TRACE(i);
            bool last = i + 1 == frags.size();
            size_t start = i * c.each;
            size_t len = last ? pkt.size() - ihl - start : c.each;
            EXPECT_LE(frags[i].size(), c.mtu);
            EXPECT_EQ(frags[i], fragment(pkt, ihl, start, len, last));
            EXPECT_TRUE(ipHeaderValid(frags[i]));
            reassembled.insert(reassembled.end(), frags[i].begin() + ihl, frags[i].end());
        }
        // The transport header and its checksum travel untouched in the first fragment.
        EXPECT_EQ(reassembled, pkt);
        EXPECT_TRUE(checksumsValid(reassembled));
    }
}

TEST(IPv4Fragmentation, DatagramsThatFitOrMayNotBeCut) {
    PacketFields s;
    s.proto = 17;
    s.payload = filler(1000 - 28);
    s.fragment = 0x4000;  // don't fragment
    const Bytes df = buildPacket(s);
    ASSERT_EQ(df.size(), 1000u);
    s.fragment = 0;
    const Bytes mayCut = buildPacket(s);

    // One that fits leaves as it is, don't-fragment or not.
    for (const Bytes& pkt : {df, mayCut}) {
        EXPECT_EQ(fragments(pkt, 1000), std::vector<Bytes>{pkt});
    }
    // Bytes past the total length are not part of the datagram.
    Bytes padded = mayCut;
    padded.insert(padded.end(), 5, 0xEE);
    EXPECT_EQ(fragments(padded, 1000), std::vector<Bytes>{mayCut});
    EXPECT_EQ(fragments(padded, 999), fragments(mayCut, 999));

    struct Case {
        const char* name;
        Bytes pkt;
        size_t mtu;
    };
    std::vector<Case> cases = {
        {"don't fragment and too long", df, 999},
        {"no room for 8 bytes", mayCut, 27},
        {"a fragment already: more fragments", mayCut, 500},
        {"a fragment already: offset", mayCut, 500},
        {"total length beyond the bytes", mayCut, 500},
        {"total length shorter than the header", mayCut, 500},
        {"header length below 20", mayCut, 500},
        {"IPv6", buildPacket(v6Fields()), 40},
        {"shorter than an IPv4 header", Bytes(mayCut.begin(), mayCut.begin() + 19), 10},
    };
    set16(cases[2].pkt, 6, 0x2000);
    set16(cases[3].pkt, 6, 0x0010);
    set16(cases[4].pkt, 2, 1001);
    set16(cases[5].pkt, 2, 19);
    cases[6].pkt[0] = 0x44;
    for (const Case& c : cases) {
        EXPECT_EQ(ipv4FragmentCount(c.pkt, c.mtu), 0u) << c.name;
        Bytes out(2000);
        EXPECT_EQ(writeIPv4Fragment(c.pkt, c.mtu, 0, out), 0u) << c.name;
    }
}

// Options whose copy flag (0x80 of the type) is clear belong to the first fragment alone; later
// fragments carry the copied ones, padded with end-of-options to a multiple of 4 bytes.
TEST(IPv4Fragmentation, LaterFragmentsCarryOnlyTheCopiedOptions) {
    const Bytes recordRoute = {7, 7, 4, 0, 0, 0, 0};  // not copied
    const Bytes looseRoute = {0x83, 3, 4};            // copied, no addresses
    struct Case {
        const char* name;
        Bytes options;
        Bytes later;
    } cases[] = {
        {"copied after a dropped one", Bytes{1} + recordRoute + routerAlert, routerAlert},
        {"padded to 4", recordRoute + looseRoute + Bytes{0, 0}, looseRoute + Bytes{0}},
        {"none copied", recordRoute + Bytes{0}, {}},
        {"nothing read past end-of-options", Bytes{0, 0x94, 4, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.options.size() % 4, 0u);
        PacketFields s;
        s.proto = 17;
        s.ipOptions = c.options;
        s.payload = filler(3000);
        s.fragment = 0;
        Bytes pkt = buildPacket(s);
        const size_t ihl = 20 + c.options.size();
        std::vector<Bytes> frags = fragments(pkt, 1420);
        ASSERT_EQ(frags.size(), 3u);
        Bytes reassembled(pkt.begin(), pkt.begin() + ihl);
        size_t start = 0;
        for (size_t i = 0; i < frags.size(); i++) {
            SCOPED_TRACE(i);
            const Bytes& f = frags[i];
            const Bytes& opts = i == 0 ? c.options : c.later;
            const size_t hl = 20 + opts.size();
            ASSERT_GE(f.size(), hl);
            EXPECT_EQ(size_t(f[0] & 0x0F) * 4, hl);
            EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + ptrdiff_t(hl)), opts);
            EXPECT_EQ(get16(f, 2), f.size());
            EXPECT_EQ(size_t(get16(f, 6) & 0x1FFF) * 8, start);
            EXPECT_EQ((get16(f, 6) & 0x2000) != 0, i + 1 < frags.size());
            EXPECT_LE(f.size(), 1420u);
            EXPECT_TRUE(ipHeaderValid(f));
            reassembled.insert(reassembled.end(), f.begin() + ptrdiff_t(hl), f.end());
            start += f.size() - hl;
        }
        EXPECT_EQ(reassembled, pkt);
    }
}

// The fragments of an IPv6 datagram, each checked, put together again: the fixed header of the
// first with the payload length of the whole and the fragment header's next header, then every
// fragment's payload at its offset.
Bytes reassemble6(const std::vector<Bytes>& frags) {
    Bytes out(frags[0].begin(), frags[0].begin() + 40);
    out[6] = frags[0][40];
    for (const Bytes& f : frags) {
        size_t offset = get16(f, 42) & 0xFFF8;
        if (out.size() < 40 + offset) out.resize(40 + offset);
        out.resize(40 + offset);
        out.insert(out.end(), f.begin() + 48, f.end());
    }
    set16(out, 4, static_cast<uint16_t>(out.size() - 40));
    return out;
}

TEST(IPv6Fragmentation, FragmentsCarryTheDatagramWithAFragmentHeader) {
    PacketFields f = v6Fields();
    f.proto = 17;
    f.payload = filler(3000);
    const Bytes pkt = buildPacket(f);
    ASSERT_EQ(ipv6FragmentCount(pkt, 1420), 3u);
    std::vector<Bytes> frags;
    for (size_t i = 0; i < 3; ++i) {
        Bytes b(2000);
        size_t n = writeIPv6Fragment(pkt, 1420, 0x01020304, i, b);
        ASSERT_GT(n, 0u) << i;
        b.resize(n);
        EXPECT_LE(n, 1420u);
        EXPECT_EQ(b[6], 44) << "next header: fragment";
        EXPECT_EQ(get16(b, 4), n - 40);
        EXPECT_EQ(b[40], 17) << "the fragment header names UDP";
        EXPECT_EQ(get16(b, 42) & 1, i < 2 ? 1 : 0) << "more fragments";
        EXPECT_EQ((uint32_t{get16(b, 44)} << 16) | get16(b, 46), 0x01020304u);
        if (i < 2) {
            EXPECT_EQ((n - 48) % 8, 0u);
        }
        frags.push_back(b);
    }
    EXPECT_EQ(get16(frags[1], 42) & 0xFFF8, 1368);
    EXPECT_EQ(reassemble6(frags), pkt);

    // The view of a fragment coming back: only the first has the ports and the checksum, which
    // an address change updates for the whole datagram.
    for (Bytes& b : frags) {
        std::optional<ipv6FragmentView> v = parseIPv6Fragment(b);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->id, 0x01020304u);
        EXPECT_EQ(v->first, &b == &frags[0]);
        if (v->first) {
            EXPECT_EQ(v->dstPort, f.dstPort);
        }
        v->setAddrs(nullptr, ip("2001:db8:91::2"));
    }
    Bytes back = reassemble6(frags);
    EXPECT_EQ(testing::pktDst(back), ip("2001:db8:91::2"));
    EXPECT_TRUE(checksumsValid(back));
}

TEST(IPv6Fragmentation, PacketsThatFitOrCannotBeCut) {
    PacketFields f = v6Fields();
    f.proto = 17;
    f.payload = filler(100);
    const Bytes small = buildPacket(f);
    EXPECT_EQ(ipv6FragmentCount(small, 1420), 1u);
    Bytes withExtension = small;
    withExtension[6] = 0;  // hop-by-hop
    EXPECT_EQ(ipv6FragmentCount(withExtension, 1420), 0u);
    EXPECT_EQ(ipv6FragmentCount(buildPacket(PacketFields{}), 1420), 0u) << "IPv4";
    EXPECT_EQ(ipv6FragmentCount(small, 50), 0u) << "no room for 8 bytes";
    Bytes cut = small;
    cut.resize(100);
    EXPECT_EQ(ipv6FragmentCount(cut, 1420), 0u) << "the bytes do not hold the payload length";
}

}  // namespace
}  // namespace quellmark
