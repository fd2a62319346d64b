/*
 * Tests the packet layer: parsing IPv4 and IPv6 bytes into views, reading addresses, ports and
 * transport headers, rewriting addresses and the TCP MSS option while keeping checksums right, and
 * building TCP resets and IPv6 refusals. Each test builds bytes with the shared builders
 * (buildPacket, udp6Packet, filler), parses them, calls the code under test, and judges the result
 * with the reference checks ipHeaderValid, l4ChecksumValid and refSum. A view writes straight into
 * the vector it was parsed from, so tests inspect that vector after each call. The ipSumValid and
 * l4SumValid flags on a view pick between updating a checksum for the changed words and
 * recomputing it in full, and several tests require both paths to give the same bytes.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/testpackets.h"
#include "wire/ranges.h"

namespace quellmark {
namespace {

using testing::buildPacket;
using testing::filler;
using testing::get16;
using testing::ip;
using testing::ipHeaderValid;
using testing::l4ChecksumValid;
using testing::PacketFields;
using testing::refSum;
using testing::set16;
using testing::setRefChecksums;
using testing::udp6Packet;

// Reads the big-endian 32-bit word starting at `at`, with no bounds check, so the caller needs at
// + 4 <= b.size(); bytes 00 00 03 E8 give 1000. Used for sequence and acknowledgment numbers.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// TCP MSS option: kind 2, length 4, value 0x05B4 = 1460, which is above the 1380 limit most clamp
// tests use, so clamping changes it.
const std::vector<uint8_t> mss1460 = {2, 4, 0x05, 0xB4};
// The PSH bit of the TCP flags byte; lets a test send data or leave out SYN and FIN without adding
// another flag.
constexpr uint8_t kPSH = 0x08;

// Compares checksum with the complement of the reference sum for every length from 0 to 69, so odd
// lengths with a padded last byte are covered, and for initial sums above 16 bits (0x1FFFE,
// 0x3A2B1) that must be folded in. The fixed seed keeps the data the same on every run.
TEST(Checksum, MatchesReferenceForAllLengthsAndInitialSums) {
    std::mt19937 rng(7);
    for (size_t len = 0; len < 70; ++len) {
        for (uint32_t initial : {0u, 1u, 0xFFFFu, 0x1FFFEu, 0x3A2B1u}) {
            std::vector<uint8_t> d(len);
            for (auto& x : d) x = static_cast<uint8_t>(rng());
            // The expected value is the complement of the folded reference sum, cut to 16 bits.
            uint16_t want = static_cast<uint16_t>(~refSum(d, initial));
            EXPECT_EQ(checksum(d, initial), want) << "len " << len << " initial " << initial;
        }
    }
    // All-ones data sums to 0xFFFF (never to a one's complement zero of 0).
    std::vector<uint8_t> ones(64, 0xFF);
    // 32 words of 0xFFFF fold to 0xFFFF, and the complement of that is 0.
    EXPECT_EQ(checksum(ones, 0), 0);
    // With no data and an initial sum of 0 the sum is 0, so the checksum is its complement 0xFFFF.
    EXPECT_EQ(checksum({}, 0), 0xFFFF);
}

TEST(Checksum, PseudoHeaderSumIsUnfolded) {
    const uint8_t src[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t dst[4] = {0xFF, 0xFF, 0x00, 0x01};
    // The sum is returned unfolded: the source gives 0xFFFF twice, the destination 0xFFFF and
    // 0x0001, then 17 and the length 0x10000 are added whole. That totals 0x4000F, which would
    // fold to 0x0013; the length argument is not cut to 16 bits.
    EXPECT_EQ(pseudoHeaderSum(src, dst, 17, 0x10000), 0xFFFFu * 3 + 1 + 17 + 0x10000);
}

// parseIPv4 needs at least 20 bytes, version 4, a header length of at least 20 bytes that fits the
// buffer, no more-fragments flag, a zero fragment offset, and TCP or UDP. It does not check the
// header checksum or the total length.
TEST(ParseIPv4, AcceptsAndRefuses) {
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        bool ok;
    };
    auto tcp = buildPacket({});
    // Takes the vector by value, so each case gets its own altered copy and `tcp` stays as built.
    auto mutate = [](std::vector<uint8_t> b, auto f) {
        f(b);
        return b;
    };
    // First byte 0x65 is version 6; 0x44 gives a header length of 4 words (16 bytes); 0x46 asks
    // for 24 bytes of a 20-byte buffer. Fragment 0x2000 is more-fragments, 0x0001 an offset of 8
    // bytes, 0x4000 don't-fragment alone. Byte 9 set to 1 is ICMP. Byte 10 is in the header
    // checksum and byte 2 in the total length.
    std::vector<Case> cases = {
        {"plain TCP", tcp, true},
        {"UDP", buildPacket({.proto = protoUDP}), true},
        {"19 bytes", std::vector<uint8_t>(tcp.begin(), tcp.begin() + 19), false},
        {"version 6", mutate(tcp, [](auto& b) { b[0] = 0x65; }), false},
        {"header length 16", mutate(tcp, [](auto& b) { b[0] = 0x44; }), false},
        {"header length past buffer",
         mutate(std::vector<uint8_t>(tcp.begin(), tcp.begin() + 20), [](auto& b) { b[0] = 0x46; }),
         false},
        {"more fragments", buildPacket({.fragment = 0x2000}), false},
        {"fragment offset", buildPacket({.fragment = 0x0001}), false},
        {"only don't-fragment", buildPacket({.fragment = 0x4000}), true},
        {"no flags at all", buildPacket({.fragment = 0}), true},
        {"ICMP", mutate(tcp, [](auto& b) { b[9] = 1; }), false},
        {"bad checksum and total length are ignored",
         mutate(tcp, [](auto& b) { b[10] ^= 0xFF, b[2] = 0xFF; }), true},
        {"header only, 20 bytes", std::vector<uint8_t>(tcp.begin(), tcp.begin() + 20), true},
    };
    for (auto& c : cases) {
        auto h = parseIPv4(c.pkt);
        EXPECT_EQ(h.has_value(), c.ok) << c.what;
        if (h) {
            // The view covers the caller's bytes, not a copy, and spans the whole buffer rather
            // than the total length.
            EXPECT_EQ(h->bytes().data(), c.pkt.data()) << c.what;
            EXPECT_EQ(h->bytes().size(), c.pkt.size()) << c.what;
        }
    }
}

// Options 1,1,1,0 (three NOPs and an end byte) give a header length of 6 words, so the transport
// header starts at byte 24 and the source port is read from there.
TEST(ParseIPv4, HeaderWithOptions) {
    auto b = buildPacket({.ipOptions = {1, 1, 1, 0}, .payload = filler(10)});
    auto h = parseIPv4(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headerLen(), 24u);
    EXPECT_EQ(h->l4().data(), b.data() + 24);
    EXPECT_EQ(h->srcPort(), 50123);
    // The header checksum covers the options: change one and recompute.
    b[21] = 0x94;
    // recompute rewrites both the IPv4 header checksum and the transport checksum from the bytes
    // as they are now.
    h->recompute();
    EXPECT_TRUE(ipHeaderValid(b));
    EXPECT_TRUE(l4ChecksumValid(b));
}

TEST(PacketView, Accessors) {
    // SYN together with ACK checks that isTCPSyn looks at the SYN bit alone.
    auto b = buildPacket({.src = IPAddr::v4(10, 1, 2, 3),
                          .dst = IPAddr::v4(8, 8, 4, 4),
                          .srcPort = 1,
                          .dstPort = 65535,
                          .tcpFlags = tcpSYN | tcpACK});
    auto h = parseIPv4(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->srcIP(), IPAddr::v4(10, 1, 2, 3));
    EXPECT_EQ(h->dstIP(), IPAddr::v4(8, 8, 4, 4));
    EXPECT_EQ(h->dstU32(), 0x08080404u);
    EXPECT_EQ(h->srcPort(), 1);
    EXPECT_EQ(h->dstPort(), 65535);
    EXPECT_TRUE(h->isTCPSyn());  // a SYN-ACK counts

    // 10 bytes after the header: ports are readable, SYN is not (its byte lies past the end).
    std::vector<uint8_t> shortTcp(b.begin(), b.begin() + 30);
    auto s = parseIPv4(shortTcp);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->srcPort(), 1);
    EXPECT_FALSE(s->isTCPSyn());
    // Flips bits in the header checksum so recompute has an IPv4 header to repair.
    shortTcp[10] ^= 0x11;
    // A copy of the transport bytes, to show that recompute did not touch them.
    std::vector<uint8_t> l4Before(shortTcp.begin() + 20, shortTcp.end());
    s->recompute();  // only the IPv4 header checksum: the segment is too short for TCP's
    EXPECT_TRUE(ipHeaderValid(shortTcp));
    EXPECT_EQ(std::vector<uint8_t>(shortTcp.begin() + 20, shortTcp.end()), l4Before);

    // 3 transport bytes: ports read 0.
    std::vector<uint8_t> tiny(b.begin(), b.begin() + 23);
    auto t = parseIPv4(tiny);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->srcPort(), 0);
    EXPECT_EQ(t->dstPort(), 0);

    // A UDP packet with SYN's bit pattern is never a SYN.
    auto u = buildPacket({.proto = protoUDP, .payload = filler(20)});
    // Offset 20 + 13 is where TCP keeps its flags. 0xFF sets every bit, SYN included, but the
    // protocol is UDP, so isTCPSyn must check the protocol first.
    u[20 + 13] = 0xFF;
    EXPECT_FALSE(parseIPv4(u)->isTCPSyn());
}

// tcp() gives a view only when the data offset is at least 5 words and that many bytes are there.
// udp() needs the 8-byte header; its payload() is present only when the length field is at least 8
// and no larger than the bytes present.
TEST(PacketView, TransportViewsCheckTheirHeaders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        bool view;                      // tcp() or udp() gives a view
        std::optional<size_t> payload;  // its payload's size (UDP: as the length field bounds it)
    };
    // The TCP segment has 24 header bytes (data offset 6) and 6 payload bytes; the UDP datagram
    // has 8 header bytes and 6 payload bytes.
    auto tcp = buildPacket({.tcpOptions = mss1460, .payload = filler(6)});
    auto udp = buildPacket({.proto = protoUDP, .payload = filler(6)});
    auto cut = [](std::vector<uint8_t> b, size_t n) {
        b.resize(n);
        return b;
    };
    auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    // Byte 32 is the TCP data-offset byte (20 + 12): 0x40 is 16 bytes and 0xF0 is 60 bytes, more
    // than the 30 there. Byte 25 is the low byte of the UDP length: 7 is below the header, 15 is
    // past the 14 bytes, and 10 bounds the payload to 10 - 8 = 2 of the 6 bytes present. A cut at
    // 20 + 22 keeps 22 of the 24 header bytes the data offset asks for.
    std::vector<Case> cases = {
        {"tcp with options", tcp, true, 6},
        {"tcp header cut short", cut(tcp, 20 + 19), false, {}},
        {"tcp header only", cut(tcp, 20 + 24), true, 0},
        {"tcp options cut short", cut(tcp, 20 + 22), false, {}},
        {"tcp data offset 16", with(tcp, 32, 0x40), false, {}},
        {"tcp data offset past the bytes", with(tcp, 32, 0xF0), false, {}},
        {"udp", udp, true, 6},
        {"udp header cut short", cut(udp, 20 + 7), false, {}},
        {"udp length below the header", with(udp, 25, 7), true, {}},
        {"udp length past the bytes", with(udp, 25, 15), true, {}},
        {"udp length shorter than the bytes", with(udp, 25, 10), true, 2},
    };
    for (auto& c : cases) {
        auto h = parseIPv4(c.pkt);
        ASSERT_TRUE(h) << c.what;
        // A packet of one protocol must never give a view of the other.
        if (h->proto() == protoTCP) {
            EXPECT_FALSE(h->udp()) << c.what;
            auto t = h->tcp();
            ASSERT_EQ(t.has_value(), c.view) << c.what;
            if (t) {
                EXPECT_EQ(t->payload().size(), *c.payload) << c.what;
            }
        } else {
            EXPECT_FALSE(h->tcp()) << c.what;
            auto u = h->udp();
            ASSERT_EQ(u.has_value(), c.view) << c.what;
            if (!u) continue;
            auto p = u->payload();
            // A present view with an absent payload covers the UDP length fields that are below 8
            // or past the bytes.
            ASSERT_EQ(p.has_value(), c.payload.has_value()) << c.what;
            if (p) {
                EXPECT_EQ(p->size(), *c.payload) << c.what;
            }
        }
    }
}

// With the sum flags left as parsed, setSrcIP and setDstIP recompute both checksums in full, so
// they come out right even though they were spoiled first. An IPv4-mapped IPv6 address writes its
// embedded IPv4 address. A native IPv6 address or a default IPAddr leaves the field as it was,
// which the last three cases expect.
TEST(Rewrite, AddressesWithFullRecomputation) {
    struct Case {
        const char* what;
        uint8_t proto;
        size_t payload;
        bool src;
        IPAddr ip;
        std::array<uint8_t, 4> want;
    };
    // An IPv4-mapped address: ten zero bytes, two 0xFF bytes, then the four IPv4 bytes.
    std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 100, 64, 0, 2};
    std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<Case> cases = {
        {"tcp src", protoTCP, 1360, true, IPAddr::v4(100, 64, 0, 2), {100, 64, 0, 2}},
        {"tcp dst odd payload", protoTCP, 33, false, IPAddr::v4(8, 8, 8, 8), {8, 8, 8, 8}},
        {"udp src", protoUDP, 41, true, IPAddr::v4(100, 64, 0, 2), {100, 64, 0, 2}},
        {"udp dst", protoUDP, 0, false, IPAddr::v4(1, 1, 1, 1), {1, 1, 1, 1}},
        {"mapped src", protoTCP, 10, true, IPAddr::v6(mapped), {100, 64, 0, 2}},
        {"ipv6 src unchanged", protoUDP, 10, true, IPAddr::v6(v6), {192, 168, 1, 20}},
        {"ipv6 dst unchanged", protoTCP, 10, false, IPAddr::v6(v6), {93, 184, 216, 34}},
        {"invalid dst unchanged", protoTCP, 10, false, IPAddr(), {93, 184, 216, 34}},
    };
    for (auto& c : cases) {
        auto b = buildPacket({.proto = c.proto, .payload = filler(c.payload)});
        // Spoil both checksums first: the rewrite must not depend on them.
        b[10] ^= 0x5A;
        // The transport checksum sits at byte 16 of a TCP header and byte 6 of a UDP header.
        b[20 + (c.proto == protoTCP ? 16 : 6)] ^= 0xA5;
        auto h = parseIPv4(b);
        ASSERT_TRUE(h) << c.what;
        if (c.src) {
            h->setSrcIP(c.ip);
            EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), b.begin() + 12)) << c.what;
        } else {
            h->setDstIP(c.ip);
            EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), b.begin() + 16)) << c.what;
        }
        EXPECT_TRUE(ipHeaderValid(b)) << c.what;
        EXPECT_TRUE(l4ChecksumValid(b)) << c.what;
    }
}

// Over IPv4 a UDP checksum of 0 means there is none, so a computed 0 must be written as 0xFFFF.
TEST(Rewrite, UDPZeroChecksumIsSentAsAllOnes) {
    auto b = buildPacket({.proto = protoUDP, .payload = filler(2)});
    b[28] = b[29] = 0;
    auto h = parseIPv4(b);
    // With the payload word at 0, this puts ~S in bytes 26..27, S being the sum of everything
    // else.
    h->recompute();
    // Choose the payload word that makes the sum 0xFFFF, so the computed checksum is 0.
    uint16_t c = get16(b, 26);
    // Writing ~S into the payload word adds ~S to the sum. S + ~S is 0xFFFF in one's complement,
    // so the new checksum computes to 0.
    set16(b, 28, c);
    h->recompute();
    EXPECT_EQ(get16(b, 26), 0xFFFF);
    EXPECT_TRUE(l4ChecksumValid(b));

    // A datagram that arrived with the checksum switched off leaves with one.
    auto off = buildPacket({.proto = protoUDP, .payload = filler(9)});
    // A zero UDP checksum field means the sender left the checksum out; recompute must still fill
    // in a real one.
    set16(off, 26, 0);
    parseIPv4(off)->recompute();
    EXPECT_NE(get16(off, 26), 0);
    EXPECT_TRUE(l4ChecksumValid(off));
}

// The buffer is 3 bytes longer than the 40 the total length gives. recompute treats every byte
// after the IPv4 header as transport data, the way the reference check does.
TEST(Rewrite, BufferLongerThanTotalLengthIsTransportData) {
    auto b = buildPacket({.proto = protoUDP, .payload = filler(12)});
    b.push_back(0xAB);
    b.push_back(0xCD);
    b.push_back(0xEF);
    parseIPv4(b)->recompute();
    EXPECT_TRUE(ipHeaderValid(b));
    EXPECT_TRUE(l4ChecksumValid(b));  // over the whole buffer, length included
}

// The rewrites of the engine's paths, applied to a view.
enum class Op { src, dst, both, clamp, srcClamp };

// Turns each Op into the rewrite calls. srcClamp changes the address and then the MSS on the same
// view, so two updates follow each other. setAddrs changes both addresses in one call.
void apply(ipv4Header& h, Op op) {
    const IPAddr tun = IPAddr::v4(10, 66, 0, 2);
    const IPAddr resolver = IPAddr::v4(198, 51, 100, 53);
    switch (op) {
        case Op::src:
            h.setSrcIP(tun);
            break;
        case Op::dst:
            h.setDstIP(IPAddr::v4(192, 168, 1, 20));
            break;
        case Op::both:
            h.setAddrs(tun, resolver);
            break;
        case Op::clamp:
            h.clampMSS(1380);
            break;
        case Op::srcClamp:
            h.setSrcIP(tun);
            h.clampMSS(1380);
            break;
    }
}

// The packet rewritten with both checksums recomputed in full (nothing known about them).
std::vector<uint8_t> rewrittenInFull(std::vector<uint8_t> b, Op op) {
    // `b` is a by-value copy, so the caller's vector is left alone. The view writes into the local
    // copy, which is then returned.
    ipv4Header h = *parseIPv4(b);  // knows nothing about the checksums
    apply(h, op);
    return b;
}

// One's complement addition of v to the 16-bit word at `at`.
void addToWord(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    // refSum with no data folds the carry out of word + v: 0xFFF0 + 0x0020 = 0x10010 folds to
    // 0x0011.
    set16(b, at, refSum({}, uint32_t{get16(b, at)} + v));
}

// Each case builds a packet and may steer one word so that a checksum lands on an edge of one's
// complement arithmetic. It then rewrites one copy in full and the packet itself by update, with
// both flags set, and requires equal bytes.
TEST(Rewrite, IncrementalUpdateGivesTheBytesOfAFullRecomputation) {
    // Edges of one's complement arithmetic, reached by choosing one word of the packet.
    enum class Edge {
        none,
        l4ZeroAfter,   // the rewritten transport checksum computes to 0x0000
        ipZeroAfter,   // the rewritten IPv4 header checksum computes to 0x0000
        l4AllOnesIn,   // the captured TCP checksum is 0xFFFF, the other form of a right 0x0000
        ipAllOnesIn,   // the same for the IPv4 header checksum
        udpNone,       // the captured UDP datagram carries no checksum (0)
        addrUnchanged  // the new address is the old one
    };
    struct Case {
        const char* what;
        PacketFields fields;
        Op op;
        Edge edge = Edge::none;
    };
    // The leading NOP moves the MSS option one byte along, so its value lies at segment bytes 23
    // and 24 and spans two 16-bit words.
    const std::vector<uint8_t> nopMSS = {1, 2, 4, 0x05, 0xB4, 1, 1, 1};  // MSS at an odd offset
    std::vector<Case> cases = {
        {"tcp src", {.payload = filler(1360)}, Op::src},
        {"tcp src odd length", {.payload = filler(33)}, Op::src},
        {"tcp dst with ip options", {.ipOptions = {1, 1, 1, 0}, .payload = filler(100)}, Op::dst},
        {"udp src", {.proto = protoUDP, .payload = filler(41)}, Op::src},
        {"udp dst empty", {.proto = protoUDP}, Op::dst},
        {"udp without checksum",
         {.proto = protoUDP, .payload = filler(20)},
         Op::src,
         Edge::udpNone},
        {"dns query both addresses",
         {.proto = protoUDP, .dstPort = 53, .payload = filler(29)},
         Op::both},
        {"tcp dns both addresses", {.dstPort = 53, .payload = filler(2)}, Op::both},
        {"syn clamp", {.tcpFlags = tcpSYN, .tcpOptions = mss1460}, Op::clamp},
        {"syn clamp odd offset", {.tcpFlags = tcpSYN, .tcpOptions = nopMSS}, Op::clamp},
        {"syn src and clamp",
         {.tcpFlags = tcpSYN, .tcpOptions = mss1460, .payload = filler(3)},
         Op::srcClamp},
        {"two mss options",
         {.tcpFlags = tcpSYN, .tcpOptions = {2, 4, 0x05, 0xB4, 2, 4, 0xFF, 0xFF}},
         Op::clamp},
        {"tcp result 0x0000", {.payload = filler(10)}, Op::src, Edge::l4ZeroAfter},
        {"udp result 0x0000 sent as 0xFFFF",
         {.proto = protoUDP, .payload = filler(10)},
         Op::src,
         Edge::l4ZeroAfter},
        {"clamp result 0x0000",
         {.tcpFlags = tcpSYN, .tcpOptions = nopMSS, .payload = filler(2)},
         Op::clamp,
         Edge::l4ZeroAfter},
        {"ip header result 0x0000", {.payload = filler(10)}, Op::both, Edge::ipZeroAfter},
        {"tcp captured as 0xFFFF", {.payload = filler(10)}, Op::src, Edge::l4AllOnesIn},
        {"ip header captured as 0xFFFF", {.payload = filler(10)}, Op::dst, Edge::ipAllOnesIn},
        {"clamp, ip header captured as 0xFFFF",
         {.tcpFlags = tcpSYN, .tcpOptions = mss1460},
         Op::clamp,
         Edge::ipAllOnesIn},
        {"same address",
         {.src = IPAddr::v4(10, 66, 0, 2), .payload = filler(10)},
         Op::src,
         Edge::addrUnchanged},
        {"same address 0xFFFF",
         {.src = IPAddr::v4(10, 66, 0, 2), .payload = filler(10)},
         Op::src,
         Edge::l4AllOnesIn},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> b = buildPacket(c.fields);
        // The header length from the low nibble of byte 0 in 4-byte words: 0x45 gives 20, 0x46
        // gives 24.
        const size_t ihl = (b[0] & 0x0F) * 4u;
        const bool tcp = c.fields.proto == protoTCP;
        // Offset of the transport checksum: 16 into a TCP header, 6 into a UDP header.
        const size_t l4At = ihl + (tcp ? 16 : 6);
        // The last whole 16-bit word of the segment, counted evenly from its start so that adding
        // to it changes the transport sum by exactly that amount. For a 30-byte TCP segment, (30 -
        // 2) & ~1 = 28.
        const size_t lastWord = ihl + ((b.size() - ihl - 2) & ~size_t{1});
        switch (c.edge) {
            case Edge::l4ZeroAfter:
                // Adding the rewritten checksum to a word makes the rewritten sum 0xFFFF.
                addToWord(b, lastWord, get16(rewrittenInFull(b, c.op), l4At));
                // Refreshes the captured checksums for the altered word, so the packet is right
                // before the rewrite.
                setRefChecksums(b);
                break;
            case Edge::ipZeroAfter:
                // Word 4 is the IPv4 identification. Adding the rewritten header checksum to it
                // makes the rewritten header sum 0xFFFF.
                addToWord(b, 4, get16(rewrittenInFull(b, c.op), 10));
                setRefChecksums(b);
                break;
            case Edge::l4AllOnesIn:
                // Adding the current checksum to a word makes the captured sum 0xFFFF, so the
                // reference checksum becomes 0.
                addToWord(b, lastWord, get16(b, l4At));
                setRefChecksums(b);
                ASSERT_EQ(get16(b, l4At), 0) << c.what;
                // 0xFFFF is the other one's complement form of 0, so the packet still verifies;
                // the update must produce what a full recomputation gives from it.
                set16(b, l4At, 0xFFFF);
                break;
            case Edge::ipAllOnesIn:
                addToWord(b, 4, get16(b, 10));
                setRefChecksums(b);
                ASSERT_EQ(get16(b, 10), 0) << c.what;
                set16(b, 10, 0xFFFF);
                break;
            case Edge::udpNone:
                // A UDP datagram with no checksum is never valid to the reference check, so the
                // transport assert below skips this case.
                set16(b, l4At, 0);
                break;
            default:
                break;
        }
        ASSERT_TRUE(ipHeaderValid(b)) << c.what;
        if (c.edge != Edge::udpNone) {
            ASSERT_TRUE(l4ChecksumValid(b)) << c.what;
        }

        std::vector<uint8_t> full = rewrittenInFull(b, c.op);
        auto h = parseIPv4(b);
        ASSERT_TRUE(h) << c.what;
        // Saying both sums are right picks the update path rather than a full recomputation.
        h->ipSumValid = h->l4SumValid = true;
        apply(*h, c.op);
        EXPECT_EQ(b, full) << c.what;
        EXPECT_TRUE(ipHeaderValid(b)) << c.what;
        EXPECT_TRUE(l4ChecksumValid(b)) << c.what;
        // The flags must still say right after the update.
        EXPECT_TRUE(h->ipSumValid && h->l4SumValid) << c.what;
        // The edge was reached.
        if (c.edge == Edge::l4ZeroAfter) {
            // A computed zero stays 0x0000 in TCP but is written as 0xFFFF in UDP.
            EXPECT_EQ(get16(b, l4At), tcp ? 0 : 0xFFFF) << c.what;
        } else if (c.edge == Edge::ipZeroAfter) {
            EXPECT_EQ(get16(b, 10), 0) << c.what;
        } else if (c.edge == Edge::udpNone) {
            // A datagram captured with no checksum gets one from the rewrite, the same one a full
            // recomputation writes.
            EXPECT_NE(get16(b, l4At), 0) << c.what;
        }
    }
}

// A flag left false makes the view recompute that checksum in full, so it comes out right whatever
// the field held. In the last case the transport checksum is spoiled though it is said to be
// right, and must still come out right: bytes past the total length lead to a full recomputation.
TEST(Rewrite, ChecksumsNotKnownRightAreRecomputedInFull) {
    struct Case {
        const char* what;
        bool ipKnown, l4Known;
        size_t trailing;  // bytes past the total length
    };
    std::vector<Case> cases = {
        {"neither known", false, false, 0},
        {"ip known, transport not", true, false, 0},
        {"transport known, ip not", false, true, 0},
        {"both known, buffer past the total length", true, true, 3},
    };
    for (auto& c : cases) {
        for (uint8_t proto : {protoTCP, protoUDP}) {
            auto b = buildPacket({.proto = proto, .payload = filler(25)});
            for (size_t i = 0; i < c.trailing; ++i) b.push_back(static_cast<uint8_t>(0x40 + i));
            const size_t l4At = 20 + (proto == protoTCP ? 16 : 6);
            // A checksum not known right may hold anything (a sum left to offloading, say):
            // spoil each one the view is told nothing about.
            if (!c.ipKnown) b[11] ^= 0x5A;
            if (!c.l4Known || c.trailing != 0) b[l4At] ^= 0xA5;
            auto h = parseIPv4(b);
            ASSERT_TRUE(h) << c.what;
            h->ipSumValid = c.ipKnown;
            h->l4SumValid = c.l4Known;
            h->setSrcIP(IPAddr::v4(10, 66, 0, 2));
            EXPECT_TRUE(ipHeaderValid(b)) << c.what;
            EXPECT_TRUE(l4ChecksumValid(b)) << c.what;
        }
    }
    // Told right when they are not, the update keeps the error for the receiver to find.
    auto b = buildPacket({.payload = filler(25)});
    // Byte 36 is in the TCP checksum (20 + 16). With both flags true, the update carries the error
    // over, so the receiver still sees a bad checksum.
    b[36] ^= 0x01;
    auto h = parseIPv4(b);
    h->ipSumValid = h->l4SumValid = true;
    h->setSrcIP(IPAddr::v4(10, 66, 0, 2));
    EXPECT_TRUE(ipHeaderValid(b));
    EXPECT_FALSE(l4ChecksumValid(b));
}

TEST(Rewrite, FirstFragmentIsUpdatedForTheWholeDatagram) {
    // The transport checksum of a first fragment covers the whole datagram, most of which the
    // fragment does not hold: only an update of the changed words keeps it right.
    auto whole = buildPacket({.proto = protoUDP, .payload = filler(64)});
    // The first 52 bytes of a 92-byte datagram: the IPv4 header, the UDP header and 24 of its 64
    // payload bytes.
    std::vector<uint8_t> frag(whole.begin(), whole.begin() + 20 + 8 + 24);
    // The engine never takes a view of a fragment: these views are taken before the bytes
    // become one, to see what an update and a recomputation would do to it.
    auto h = parseIPv4(frag);
    auto again = parseIPv4(frag);
    ASSERT_TRUE(h && again);
    // Makes the bytes a true first fragment: total length 52, more-fragments set at offset 0, then
    // a header checksum from the reference over the first 20 bytes, with the field zeroed first.
    set16(frag, 2, static_cast<uint16_t>(frag.size()));
    set16(frag, 6, 0x2000);  // more fragments, offset 0
    set16(frag, 10, 0);
    set16(frag, 10, static_cast<uint16_t>(~refSum(std::span<const uint8_t>(frag).first(20))));
    ASSERT_FALSE(parseIPv4(frag)) << "fragments are not rewritten by the engine today";

    parseIPv4(whole)->setSrcIP(IPAddr::v4(10, 66, 0, 2));  // in full, over the whole datagram
    h->ipSumValid = h->l4SumValid = true;
    h->setSrcIP(IPAddr::v4(10, 66, 0, 2));
    EXPECT_TRUE(ipHeaderValid(frag));
    // The update changes only the words the address touches, so the fragment's UDP checksum equals
    // the one recomputed over the whole datagram.
    EXPECT_EQ(get16(frag, 26), get16(whole, 26));

    again->recompute();
    // `again` was parsed from the same bytes with its flags as parsed, so it sums only the 32
    // transport bytes present and gets a different value.
    EXPECT_NE(get16(frag, 26), get16(whole, 26)) << "a recomputation over the fragment is wrong";
}

// clampMSS(1380) lowers every MSS value above 1380 (0x0564) on a segment that carries SYN and
// reports whether anything changed. The walk stops at kind 0, steps one byte over kind 1, stops on
// a length below 2 or running past the options, and skips an MSS option whose length is not 4.
TEST(ClampMSS, OptionWalk) {
    struct Case {
        const char* what;
        uint8_t flags;
        std::vector<uint8_t> options;
        bool changed;
        std::vector<uint8_t> wantOptions;
    };
    std::vector<Case> cases = {
        {"SYN 1460", tcpSYN, mss1460, true, {2, 4, 0x05, 0x64}},
        {"SYN 1200", tcpSYN, {2, 4, 0x04, 0xB0}, false, {2, 4, 0x04, 0xB0}},
        {"SYN exactly limit", tcpSYN, {2, 4, 0x05, 0x64}, false, {2, 4, 0x05, 0x64}},
        {"SYN-ACK 1460", tcpSYN | tcpACK, mss1460, true, {2, 4, 0x05, 0x64}},
        {"pure ACK", tcpACK, mss1460, false, mss1460},
        {"window scale only", tcpSYN, {1, 3, 3, 7}, false, {1, 3, 3, 7}},
        {"after NOPs and SACK-permitted",
         tcpSYN,
         {1, 1, 4, 2, 2, 4, 0x05, 0xB4},
         true,
         {1, 1, 4, 2, 2, 4, 0x05, 0x64}},
        {"two MSS options both clamped",
         tcpSYN,
         {2, 4, 0x05, 0xB4, 2, 4, 0x23, 0x28},
         true,
         {2, 4, 0x05, 0x64, 2, 4, 0x05, 0x64}},
        {"length 0 ends the walk",
         tcpSYN,
         {3, 0, 2, 4, 0x05, 0xB4, 0, 0},
         false,
         {3, 0, 2, 4, 0x05, 0xB4, 0, 0}},
        {"length 1 ends the walk",
         tcpSYN,
         {3, 1, 2, 4, 0x05, 0xB4, 0, 0},
         false,
         {3, 1, 2, 4, 0x05, 0xB4, 0, 0}},
        {"MSS of length 3 skipped",
         tcpSYN,
         {2, 3, 0x05, 2, 4, 0x05, 0xB4, 0},
         true,
         {2, 3, 0x05, 2, 4, 0x05, 0x64, 0}},
        {"end of options stops",
         tcpSYN,
         {0, 0, 0, 0, 2, 4, 0x05, 0xB4},
         false,
         {0, 0, 0, 0, 2, 4, 0x05, 0xB4}},
        {"length runs past the area",
         tcpSYN,
         {1, 1, 2, 4, 1, 1, 2, 8},
         false,
         {1, 1, 2, 4, 1, 1, 2, 8}},
        {"length byte past the area", tcpSYN, {1, 1, 1, 2}, false, {1, 1, 1, 2}},
    };
    for (auto& c : cases) {
        // The options start at byte 40, after 20 IPv4 and 20 TCP header bytes. The 5-byte payload
        // makes the segment length odd.
        auto b = buildPacket({.tcpFlags = c.flags, .tcpOptions = c.options, .payload = filler(5)});
        auto h = parseIPv4(b);
        ASSERT_TRUE(h) << c.what;
        EXPECT_EQ(h->clampMSS(1380), c.changed) << c.what;
        EXPECT_TRUE(std::equal(c.wantOptions.begin(), c.wantOptions.end(), b.begin() + 40))
            << c.what;
        EXPECT_TRUE(ipHeaderValid(b)) << c.what;
        EXPECT_TRUE(l4ChecksumValid(b)) << c.what;
    }
}

// Each refusal must leave the bytes as they were: a UDP packet, a data offset of 60 bytes in a
// 24-byte segment, one of 16 bytes, and a segment cut to 19 bytes.
TEST(ClampMSS, MalformedHeadersAreLeftAlone) {
    auto udp = buildPacket({.proto = protoUDP, .payload = filler(30)});
    EXPECT_FALSE(parseIPv4(udp)->clampMSS(500));

    auto b = buildPacket({.tcpFlags = tcpSYN, .tcpOptions = mss1460});
    auto bigOffset = b;
    bigOffset[32] = 0xF0;  // 60 bytes, past the 24-byte segment
    auto before = bigOffset;
    EXPECT_FALSE(parseIPv4(bigOffset)->clampMSS(500));
    EXPECT_EQ(bigOffset, before);

    auto smallOffset = b;
    smallOffset[32] = 0x40;  // 16 bytes
    EXPECT_FALSE(parseIPv4(smallOffset)->clampMSS(500));

    std::vector<uint8_t> shortSeg(b.begin(), b.begin() + 39);
    EXPECT_FALSE(parseIPv4(shortSeg)->clampMSS(500));
}

// The reset goes from the destination back to the source. Its sequence number is the incoming ack,
// and its ack is the incoming sequence plus the payload, plus one for SYN and one for FIN. So 1000
// + 100 + 1 = 1101; 0xFFFFFFF0 + 32 wraps to 16; 0xFFFFFFFF + 1 for the SYN wraps to 0; 42 + 0 =
// 42.
TEST(TCPReset, NumbersAndAddresses) {
    struct Case {
        const char* what;
        uint32_t seq;
        uint32_t ack;
        uint8_t flags;
        size_t payload;
        uint32_t wantAck;
    };
    std::vector<Case> cases = {
        {"established with FIN", 1000, 5000, tcpACK | tcpFIN, 100, 1101},
        {"wraps past 2^32", 0xFFFFFFF0u, 7, tcpACK | kPSH, 32, 16},
        {"SYN-ACK", 0xFFFFFFFFu, 1, tcpSYN | tcpACK, 0, 0},
        {"ACK without data", 42, 43, tcpACK, 0, 42},
    };
    for (auto& c : cases) {
        auto b = buildPacket(
            {.seq = c.seq, .ack = c.ack, .tcpFlags = c.flags, .payload = filler(c.payload)});
        auto h = parseIPv4(b);
        ASSERT_TRUE(h) << c.what;
        auto r = buildTCPReset(*h);
        ASSERT_TRUE(r) << c.what;
        std::vector<uint8_t> rs(r->begin(), r->end());
        // A fixed 40-byte reply: version 4 with a 20-byte header, TTL 64, a data offset of 5
        // words, only RST and ACK set, and a zero window.
        EXPECT_EQ(rs[0], 0x45);
        EXPECT_EQ(get16(rs, 2), 40);
        EXPECT_EQ(get16(rs, 6), 0);  // don't-fragment clear
        EXPECT_EQ(rs[8], 64);
        EXPECT_EQ(rs[9], protoTCP);
        EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + 20, rs.begin() + 12)) << c.what;
        EXPECT_TRUE(std::equal(b.begin() + 12, b.begin() + 16, rs.begin() + 16)) << c.what;
        EXPECT_EQ(get16(rs, 20), 443);
        EXPECT_EQ(get16(rs, 22), 50123);
        EXPECT_EQ(get32(rs, 24), c.ack) << c.what;
        EXPECT_EQ(get32(rs, 28), c.wantAck) << c.what;
        EXPECT_EQ(rs[32], 0x50);
        EXPECT_EQ(rs[33], tcpRST | tcpACK);
        EXPECT_EQ(get16(rs, 34), 0);
        EXPECT_TRUE(ipHeaderValid(rs)) << c.what;
        EXPECT_TRUE(l4ChecksumValid(rs)) << c.what;
    }
}

// Each of these yields no reset: a segment without ACK, a protocol other than TCP, or lengths that
// do not hold together. The base packet is 50 bytes (20 + 20 + 10), so a total length of 51 runs
// past it and 39 leaves less than a TCP header. A data offset of 0x90 is 36 bytes in a 30-byte
// segment; 0x40 is 16 bytes.
TEST(TCPReset, UnsuitableSegments) {
    auto base = buildPacket({.payload = filler(10)});
    auto mutate = [&](auto f) {
        auto b = base;
        f(b);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
    };
    std::vector<Case> cases = {
        {"bare SYN", buildPacket({.tcpFlags = tcpSYN})},
        {"no ACK", buildPacket({.tcpFlags = kPSH, .payload = filler(4)})},
        {"UDP", buildPacket({.proto = protoUDP, .payload = filler(4)})},
        {"total length past buffer", mutate([](auto& b) { set16(b, 2, 51); })},
        {"total length shorter than header+20", mutate([](auto& b) { set16(b, 2, 39); })},
        {"data offset past segment", mutate([](auto& b) { b[32] = 0x90; })},
        {"data offset below 20", mutate([](auto& b) { b[32] = 0x40; })},
    };
    for (auto& c : cases) {
        auto h = parseIPv4(c.pkt);
        ASSERT_TRUE(h) << c.what;
        EXPECT_FALSE(buildTCPReset(*h)) << c.what;
    }
    // The total length bounds the segment: trailing bytes in the buffer are not payload.
    auto longer = base;
    // Adds 20 trailing 0xEE bytes; 1010 is still the sequence number plus the 10 payload bytes,
    // since the total length ends the segment.
    longer.resize(longer.size() + 20, 0xEE);
    auto r = buildTCPReset(*parseIPv4(longer));
    ASSERT_TRUE(r);
    EXPECT_EQ(get32(std::vector<uint8_t>(r->begin(), r->end()), 28), 1010u);
}

// IPv6 packets for the refusal tests: a program on 2001:db8:1::20 talking to 2001:db8:2::80.
PacketFields v6Fields(PacketFields s) {
    s.src = ip("2001:db8:1::20");
    s.dst = ip("2001:db8:2::80");
    return s;
}

// The refusal of b, or nothing when the builder answers 0.
std::optional<std::vector<uint8_t>> refusal(std::vector<uint8_t>& b) {
    auto p = parseIPv6(b);
    if (!p) return std::nullopt;
    std::array<uint8_t, ipv6MinMTU> out;
    size_t n = buildIPv6Refusal(*p, out);
    if (n == 0) return std::nullopt;
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// parseIPv6 walks past extension headers to the transport header. The final true passed to
// udp6Packet adds an extension header before the UDP header.
TEST(ParseIPv6, TransportPastExtensionHeaders) {
    auto plain = buildPacket(v6Fields({.srcPort = 40000, .dstPort = 443}));
    auto p = parseIPv6(plain);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto(), protoTCP);
    EXPECT_EQ(p->srcPort(), 40000);
    EXPECT_EQ(p->dstPort(), 443);
    EXPECT_EQ(p->srcIP(), ip("2001:db8:1::20"));
    EXPECT_EQ(p->dstIP(), ip("2001:db8:2::80"));

    auto hbh = udp6Packet(ip("2001:db8:1::20"), 5353, ip("2001:db8:2::80"), 9999, filler(6), true);
    p = parseIPv6(hbh);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto(), protoUDP);
    EXPECT_EQ(p->srcPort(), 5353);
    EXPECT_EQ(p->dstPort(), 9999);

    // A fragment other than the first has no transport header; a first one has.
    for (uint16_t offset : {0, 8}) {
        std::vector<uint8_t> frag(plain.begin(), plain.begin() + 40);
        // Byte 6 is the fixed header's next-header field; it now points at a fragment header.
        frag[6] = ipv6Field::fragment;
        // An 8-byte fragment header: next header TCP, then the offset word. Its top 13 bits count
        // 8-byte units and its low bit is more-fragments, so offset 0 gives 0x0001 (a first
        // fragment) and offset 8 gives 0x0009 (one unit in). The last four bytes are the
        // identification.
        std::vector<uint8_t> fh = {
            protoTCP, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset | 1), 0, 0,
            0,        7};
        frag.insert(frag.end(), fh.begin(), fh.end());
        frag.insert(frag.end(), plain.begin() + 40, plain.end());
        // Bytes 4..5 hold the payload length, which now includes the 8 inserted bytes.
        set16(frag, 4, static_cast<uint16_t>(frag.size() - 40));
        p = parseIPv6(frag);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->proto(), protoTCP);
        EXPECT_EQ(p->hasL4(), offset == 0) << offset;
        EXPECT_EQ(p->srcPort(), offset == 0 ? 40000 : 0) << offset;
    }

    // 39 bytes cannot hold the 40-byte fixed header, and an IPv4 packet fails the version check.
    std::vector<uint8_t> shortPkt(plain.begin(), plain.begin() + 39);
    EXPECT_FALSE(parseIPv6(shortPkt));
    auto v4 = buildPacket({});
    EXPECT_FALSE(parseIPv6(v4));
}

// Every TCP segment without RST gets a 60-byte RST|ACK back, SYN included. Its sequence number is
// the incoming ack, and its ack is the incoming sequence plus the payload, plus one each for SYN
// and FIN: 1000 + 1 = 1001; 0xFFFFFFFF + 1 wraps to 0; 1000 + 100 = 1100; 77 + 3 + 1 = 81; 42 + 0
// = 42.
TEST(IPv6Refusal, TCPSegmentsGetAReset) {
    struct Case {
        const char* what;
        uint32_t seq, ack;
        uint8_t flags;
        size_t payload;
        uint32_t wantSeq, wantAck;
    };
    std::vector<Case> cases = {
        {"SYN", 1000, 0, tcpSYN, 0, 0, 1001},
        {"SYN wrapping past 2^32", 0xFFFFFFFFu, 0, tcpSYN, 0, 0, 0},
        {"established data", 1000, 5000, tcpACK | kPSH, 100, 5000, 1100},
        {"FIN with data", 77, 88, tcpACK | tcpFIN, 3, 88, 81},
        {"bare ACK", 42, 43, tcpACK, 0, 43, 42},
    };
    for (auto& c : cases) {
        auto b = buildPacket(
            v6Fields({.srcPort = 40000,
                      .dstPort = 443,
                      .seq = c.seq,
                      .ack = c.ack,
                      .tcpFlags = c.flags,
                      .mss = c.flags & tcpSYN ? std::optional<uint16_t>(1440) : std::nullopt,
                      .payload = filler(c.payload)}));
        auto r = refusal(b);
        ASSERT_TRUE(r) << c.what;
        const auto& rs = *r;
        ASSERT_EQ(rs.size(), 60u) << c.what;
        // An IPv6 header with payload length 20, next header TCP and hop limit 64, followed by a
        // 20-byte TCP header.
        EXPECT_EQ(rs[0], 0x60);
        EXPECT_EQ(get16(rs, 4), 20);
        EXPECT_EQ(rs[6], protoTCP);
        EXPECT_EQ(rs[7], 64);
        // From the destination back to the program.
        EXPECT_TRUE(std::equal(b.begin() + 24, b.begin() + 40, rs.begin() + 8)) << c.what;
        EXPECT_TRUE(std::equal(b.begin() + 8, b.begin() + 24, rs.begin() + 24)) << c.what;
        EXPECT_EQ(get16(rs, 40), 443);
        EXPECT_EQ(get16(rs, 42), 40000);
        EXPECT_EQ(get32(rs, 44), c.wantSeq) << c.what;
        EXPECT_EQ(get32(rs, 48), c.wantAck) << c.what;
        EXPECT_EQ(rs[52], 0x50);
        EXPECT_EQ(rs[53], tcpRST | tcpACK);
        EXPECT_TRUE(l4ChecksumValid(rs)) << c.what;
    }
}

// Any other packet gets ICMPv6 destination unreachable, code administratively prohibited: 40
// header bytes, an 8-byte ICMPv6 header whose last four bytes are zero, then the packet quoted
// from its first byte. The quote is cut so the reply fits 1280 bytes: the 1448-byte datagram is
// quoted for 1280 - 48 = 1232 bytes.
TEST(IPv6Refusal, OtherPacketsGetAdministrativelyProhibited) {
    auto udp = udp6Packet(ip("2001:db8:1::20"), 5000, ip("2001:db8:2::80"), 443, filler(30));
    auto bigUDP = udp6Packet(ip("2001:db8:1::20"), 5000, ip("2001:db8:2::80"), 443, filler(1400));
    auto shortTCP = buildPacket(v6Fields({}));
    // 12 transport bytes are fewer than the 20 of a TCP header, so the packet is refused with
    // ICMPv6 rather than reset.
    shortTCP.resize(40 + 12);  // fewer bytes than a TCP header: not a segment
    set16(shortTCP, 4, 12);
    auto echo = buildPacket(v6Fields({.proto = protoUDP, .payload = filler(8)}));
    echo[6] = protoICMPv6;
    // Types 128 and up are informational, so an echo request is still answered.
    echo[40] = 128;  // echo request: informational, answered
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        size_t quoted;
    };
    std::vector<Case> cases = {
        {"UDP", udp, udp.size()},
        {"UDP longer than fits: cut at 1280 bytes", bigUDP, 1280 - 48},
        {"TCP too short for its header", shortTCP, shortTCP.size()},
        {"ICMPv6 echo request", echo, echo.size()},
    };
    for (auto& c : cases) {
        auto r = refusal(c.pkt);
        ASSERT_TRUE(r) << c.what;
        const auto& rs = *r;
        ASSERT_EQ(rs.size(), 48 + c.quoted) << c.what;
        EXPECT_LE(rs.size(), 1280u);
        EXPECT_EQ(get16(rs, 4), rs.size() - 40) << c.what;
        EXPECT_EQ(rs[6], protoICMPv6);
        EXPECT_TRUE(std::equal(c.pkt.begin() + 24, c.pkt.begin() + 40, rs.begin() + 8));
        EXPECT_TRUE(std::equal(c.pkt.begin() + 8, c.pkt.begin() + 24, rs.begin() + 24));
        EXPECT_EQ(rs[40], 1) << c.what;  // destination unreachable
        EXPECT_EQ(rs[41], 1) << c.what;  // administratively prohibited
        EXPECT_EQ(get32(rs, 44), 0u);
        EXPECT_TRUE(std::equal(c.pkt.begin(), c.pkt.begin() + static_cast<std::ptrdiff_t>(c.quoted),
                               rs.begin() + 48))
            << c.what;
        EXPECT_TRUE(l4ChecksumValid(rs)) << c.what;
    }
    // Bytes past the payload length are not the packet's and are not quoted.
    auto trailing = udp;
    trailing.resize(trailing.size() + 16, 0xEE);
    auto r = refusal(trailing);
    ASSERT_TRUE(r);
    // The quote stops at 40 plus the payload length, so the 16 extra bytes are left out.
    EXPECT_EQ(r->size(), 48 + udp.size());
}

// These get no answer: a TCP RST, ICMPv6 error types such as 1 and 2, ICMPv6 too short to hold its
// type byte, and packets whose source is unspecified or multicast or whose destination is
// multicast.
TEST(IPv6Refusal, PacketsThatMustNotBeAnswered) {
    auto rst = buildPacket(v6Fields({.tcpFlags = tcpRST | tcpACK}));
    auto icmpError = buildPacket(v6Fields({.proto = protoUDP, .payload = filler(8)}));
    icmpError[6] = protoICMPv6;
    icmpError[40] = 1;  // destination unreachable
    auto tooBig = icmpError;
    tooBig[40] = 2;  // packet too big
    auto icmpEmpty = buildPacket(v6Fields({.proto = protoUDP}));
    icmpEmpty[6] = protoICMPv6;
    // Leaves only the fixed header, with payload length 0, so the ICMPv6 type byte is missing.
    icmpEmpty.resize(40);
    set16(icmpEmpty, 4, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
    };
    std::vector<Case> cases = {
        {"TCP RST", rst},
        {"ICMPv6 destination unreachable", icmpError},
        {"ICMPv6 packet too big", tooBig},
        {"ICMPv6 without its type", icmpEmpty},
        {"from the unspecified address",
         udp6Packet(ip("::"), 546, ip("2001:db8:2::80"), 547, filler(4))},
        {"from a multicast address",
         udp6Packet(ip("ff02::1"), 5000, ip("2001:db8:2::80"), 443, filler(4))},
        {"to a multicast address",
         udp6Packet(ip("2001:db8:1::20"), 5000, ip("ff0e::1"), 443, filler(4))},
    };
    for (auto& c : cases) EXPECT_FALSE(refusal(c.pkt)) << c.what;
}

// isBypassDestination judges the IPv4 address, or the IPv4 address inside an IPv4-mapped one. The
// cases sit on each side of each range edge. Any other IPv6 address, `::` and a default IPAddr all
// bypass.
TEST(Bypass, Destinations) {
    struct Case {
        const char* addr;
        bool bypass;
    };
    std::vector<Case> cases = {
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"223.255.255.255", false},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"0.1.2.3", true},
        {"10.0.0.5", true},
        {"127.0.0.1", true},
        {"169.254.1.1", true},
        {"169.253.1.1", false},
        {"192.168.255.1", true},
        {"192.169.0.1", false},
        {"8.8.8.8", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:10.0.0.1", true},
        {"2001:db8::1", true},
        {"::", true},
    };
    for (auto& c : cases) {
        auto a = parseAddr(c.addr);
        ASSERT_TRUE(a) << c.addr;
        EXPECT_EQ(isBypassDestination(*a), c.bypass) << c.addr;
    }
    EXPECT_TRUE(isBypassDestination(IPAddr()));
}

// isBypassDestination6 judges IPv6 ranges itself, so the documentation address here does not
// bypass, unlike with isBypassDestination above. IPv4-mapped addresses are judged by their IPv4
// part.
TEST(Bypass, IPv6Destinations) {
    struct Case {
        const char* addr;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
        {"fbff:ffff::1", false},
        {"fc00::1", true},  // unique-local
        {"fdff:ffff::1", true},
        {"fe80::1", true},   // link-local
        {"ff02::fb", true},  // multicast
        {"::", true},
        {"::1", true},
        {"::2", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:192.168.1.1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isBypassDestination6(ip(c.addr)), c.bypass) << c.addr;
}

// parseIPv6Header accepts only TCP or UDP named right in the fixed header's next-header field. It
// refuses an extension header, an IPv4 packet and a buffer shorter than 40 bytes.
TEST(ParseIPv6Header, TCPOrUDPRightAfterTheFixedHeaderOnly) {
    auto tcp = buildPacket(v6Fields({}));
    auto udp = udp6Packet(ip("2001:db8:1::20"), 5000, ip("2001:db8:2::80"), 53, filler(4));
    auto ext = udp6Packet(ip("2001:db8:1::20"), 5000, ip("2001:db8:2::80"), 53, filler(4), true);
    auto v4 = buildPacket(PacketFields{});
    auto shortPkt = tcp;
    shortPkt.resize(39);
    EXPECT_TRUE(parseIPv6Header(tcp));
    EXPECT_EQ(parseIPv6Header(udp)->dstPort(), 53);
    EXPECT_FALSE(parseIPv6Header(ext)) << "extension headers";
    EXPECT_FALSE(parseIPv6Header(v4));
    EXPECT_FALSE(parseIPv6Header(shortPkt));
}

// Odd iterations are UDP and even ones TCP, each with a random source port, up to 299 payload
// bytes and a random new source. A first byte of 0x20 keeps the new address from being multicast
// or IPv4-mapped.
TEST(Rewrite, IPv6IncrementalUpdateGivesTheBytesOfAFullRecomputation) {
    // Random packets of both protocols, rewritten once with the checksum known right (updated)
    // and once not (recomputed): the same bytes, and right by the reference sum.
    std::mt19937 rng(6);
    for (int i = 0; i < 200; ++i) {
        PacketFields f = v6Fields({.proto = (i % 2) ? protoUDP : protoTCP});
        f.srcPort = static_cast<uint16_t>(rng());
        f.payload = filler(rng() % 300, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
        auto pkt = buildPacket(f);
        std::array<uint8_t, 16> a;
        for (auto& b : a) b = static_cast<uint8_t>(rng());
        a[0] = 0x20;
        const IPAddr to = IPAddr::v6(a);
        auto updated = pkt, full = pkt;
        // `u` is told its checksum is right and takes the update path; `r` keeps the parsed flag
        // and recomputes in full.
        ipv6Header u = *parseIPv6Header(updated);
        u.l4SumValid = true;
        u.setSrcIP(to);
        ipv6Header r = *parseIPv6Header(full);
        r.setSrcIP(to);
        EXPECT_EQ(updated, full) << i;
        EXPECT_TRUE(l4ChecksumValid(updated)) << i;
        EXPECT_EQ(u.srcIP(), to);
    }
}

// The UDP checksum over IPv6 is at byte 46 (40 + 6). Even with l4SumValid set, the rewrite must
// leave it nonzero and right.
TEST(Rewrite, IPv6UDPWithoutAChecksumGetsOne) {
    // IPv6 has no "no checksum": a zero is recomputed, whatever the view was told.
    auto pkt = udp6Packet(ip("2001:db8:1::20"), 5000, ip("2001:db8:2::80"), 443, filler(9));
    ipv6Header h = *parseIPv6Header(pkt);
    h.l4SumValid = true;
    h.setSrcIP(ip("2001:db8:66::2"));
    EXPECT_NE(get16(pkt, 46), 0);
    EXPECT_TRUE(l4ChecksumValid(pkt));
}

// The MSS value is at byte 62: 40 header bytes, 20 TCP bytes, then the option's kind and length.
// With l4SumValid set the checksum is updated, and the reference must still accept it.
TEST(ClampMSS, IPv6SegmentsAreClampedAndKeepTheirChecksum) {
    auto pkt = buildPacket(v6Fields({.tcpFlags = tcpSYN, .mss = 1440}));
    ipv6Header h = *parseIPv6Header(pkt);
    h.l4SumValid = true;
    EXPECT_TRUE(h.clampMSS(1360));
    EXPECT_EQ(get16(pkt, 60 + 2), 1360);
    EXPECT_TRUE(l4ChecksumValid(pkt));
    // 1360 is not above the limit 1360, so the second call changes nothing and returns false.
    EXPECT_FALSE(h.clampMSS(1360)) << "already small enough";
}

// ip4u32 packs four bytes with the first on top: 192, 0, 2, 255 gives 0xC00002FF. An IPv4-mapped
// address gives its IPv4 value and a native IPv6 address gives 0. protoName names 6 and 17 and
// answers "?" for anything else.
TEST(PacketHelpers, NumbersAndNames) {
    const uint8_t a[4] = {192, 0, 2, 255};
    EXPECT_EQ(ip4u32(a), 0xC00002FFu);
    EXPECT_EQ(ip4u32(*parseAddr("::ffff:1.2.3.4")), 0x01020304u);
    EXPECT_EQ(ip4u32(*parseAddr("2001:db8::1")), 0u);
    EXPECT_STREQ(protoName(6), "TCP");
    EXPECT_STREQ(protoName(17), "UDP");
    EXPECT_STREQ(protoName(1), "?");
}

}  // namespace
}  // namespace quellmark
