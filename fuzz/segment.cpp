// Cutting packets to size: TCP segmentation, IPv4 and IPv6 fragmentation (wire/segment.h) on
// arbitrary packets and sizes, the virtual TUN's cutting of a queued packet longer than its MTU,
// and the fragment view of wire/packet.h (parseIPv4Fragment, setAddrs) on the fragments written and
// on the raw input. Input: flags (1 byte: bit 0 rewrites the source address too, bit 1 first gives
// the packet lengths and checksums that match its bytes), the size (2: TCP payload per segment,
// fragment and TUN MTU), new source (4), new destination (4), then the packet.
//
// Invariants, with lengths and checksums judged by the tests' own code: segments carry the size in
// payload (the last at most that), whose concatenation is the original payload, the original
// headers but for the lengths, IPv4 id (counting up), sequence number (advancing by the payload),
// FIN and PSH (last only), CWR (first only) and checksums, which are valid; fragments fit the size,
// carry the original header but for the total length, offset, more-fragments bit, reserved bit
// (zero) and header checksum, which is valid, each payload but the last the largest multiple of 8
// bytes that fits, and their payloads in order are the original payload; a destination buffer one
// byte short gets nothing. Each fragment of a TCP or UDP datagram parses as a fragment view of the
// datagram's id, header and ports; after an address rewrite of every fragment the reassembled
// datagram's transport checksum is as valid as the original's when the first fragment holds it. The
// virtual TUN hands a packet that fits its MTU over unchanged, and a longer one as segments or
// fragments with the same properties, or drops it only when its cut (segments for TCP, else
// fragments) is not possible. A datagram with don't-fragment set that does not fit is not cut, and
// its "fragmentation needed" answer goes back to its source with the size, a valid ICMP checksum
// and the datagram's header and first 8 bytes after it. IPv6 fragments (checkFragments6) carry a
// fragment header and the payload in order, and the virtual TUN cuts an IPv6 packet that is not
// TCP into them. A fragment view of the raw input stays
// within it, and its rewrite touches only the addresses and checksums and leaves a valid header
// checksum.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzzcheck.h"
#include "split/vtun.h"
#include "tests/support/testpackets.h"
#include "wire/packet.h"
#include "wire/segment.h"

using namespace quellmark;
using namespace quellmark::testing;

namespace {

using Bytes = std::vector<uint8_t>;
using Pieces = std::vector<Bytes>;
constexpr size_t maxPacket = 65535;

bool isV4(std::span<const uint8_t> p) {
    return !p.empty() && (p[0] >> 4) == 4;
}
size_t ihlOf(std::span<const uint8_t> p) {
    return size_t(p[0] & 15) * 4;
}
bool moreFragments(std::span<const uint8_t> p) {
    return (getBE16(p.data() + 6) & 0x2000) != 0;
}
size_t fragOffset(std::span<const uint8_t> p) {
    return size_t(getBE16(p.data() + 6) & 0x1FFF) * 8;
}

// An IPv4 datagram that is no fragment, its header and total length within p.
bool wholeDatagram(std::span<const uint8_t> p) {
    if (!isV4(p) || p.size() < 20) return false;
    const size_t total = getBE16(p.data() + 2);
    return ihlOf(p) >= 20 && ihlOf(p) <= total && total <= p.size() &&
           (getBE16(p.data() + 6) & 0x3FFF) == 0;
}

// Bytes [from, to) of a and b are equal but for those in the listed ranges.
bool sameExcept(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to,
                std::initializer_list<std::pair<size_t, size_t>> skip) {
    for (size_t i = from; i < to; ++i) {
        bool skipped = false;
        for (auto [s, e] : skip) skipped = skipped || (i >= s && i < e);
        if (!skipped && a[i] != b[i]) return false;
    }
    return true;
}

// Gives the packet the lengths its bytes have and valid checksums, where its header fits.
void fixUp(Bytes& p) {
    if (p.size() < 40 || p.size() > maxPacket) return;
    if ((p[0] >> 4) == 6) {
        putBE16(p.data() + 4, uint16_t(p.size() - 40));
        const size_t at = 40 + (p[6] == protoTCP ? 16 : 6);
        if ((p[6] != protoTCP && p[6] != protoUDP) || p.size() < at + 2) return;
        putBE16(p.data() + at, 0);
        std::span<const uint8_t> l4 = std::span<const uint8_t>(p).subspan(40);
        putBE16(p.data() + at, uint16_t(~refSum(l4, refPseudoSum(p, p[6], l4.size()))));
        return;
    }
    if (!isV4(p) || ihlOf(p) < 20 || ihlOf(p) + 20 > p.size()) return;
    putBE16(p.data() + 2, uint16_t(p.size()));
    if (p[9] == protoTCP || p[9] == protoUDP) setRefChecksums(p);
}

// The segments of pkt (a TCP/IP packet) at segSize payload bytes each.
void checkSegments(std::span<const uint8_t> pkt, size_t segSize, const Pieces& segs) {
    const bool v6 = !isV4(pkt);
    const size_t ihl = v6 ? 40 : ihlOf(pkt);
    const size_t total = v6 ? 40 + getBE16(pkt.data() + 4) : getBE16(pkt.data() + 2);
    const size_t hl = ihl + size_t(pkt[ihl + 12] >> 4) * 4;
    FUZZ_CHECK(hl <= total && total <= pkt.size() && !segs.empty());
    const std::span<const uint8_t> payload = pkt.subspan(hl, total - hl);
    const uint8_t flags = pkt[ihl + 13];
    size_t at = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
        const Bytes& s = segs[i];
        FUZZ_CHECK(s.size() >= hl && s.size() - hl <= segSize);
        const size_t len = s.size() - hl;
        const bool last = i + 1 == segs.size();
        FUZZ_CHECK(len == segSize || (last && (len > 0 || payload.empty())));
        FUZZ_CHECK(at + len <= payload.size());
        FUZZ_CHECK(std::equal(s.begin() + hl, s.end(), payload.begin() + at));
        if (v6) {
            FUZZ_CHECK(getBE16(s.data() + 4) == s.size() - 40);
            FUZZ_CHECK(sameExcept(s, pkt, 0, 40, {{4, 6}}));
        } else {
            FUZZ_CHECK(getBE16(s.data() + 2) == s.size() && ipHeaderValid(s));
            FUZZ_CHECK(getBE16(s.data() + 4) == uint16_t(getBE16(pkt.data() + 4) + i));
            FUZZ_CHECK(sameExcept(s, pkt, 0, ihl, {{2, 6}, {10, 12}}));
        }
        FUZZ_CHECK(l4ChecksumValid(s));
        FUZZ_CHECK(getBE32(s.data() + ihl + 4) == uint32_t(getBE32(pkt.data() + ihl + 4) + at));
        uint8_t want = flags;
        if (!last) want &= uint8_t(~(tcpFIN | tcpPSH));
        if (i != 0) want &= uint8_t(~tcpCWR);
        FUZZ_CHECK(s[ihl + 13] == want);
        FUZZ_CHECK(sameExcept(s, pkt, ihl, hl,
                              {{ihl + 4, ihl + 8}, {ihl + 13, ihl + 14}, {ihl + 16, ihl + 18}}));
        at += len;
    }
    FUZZ_CHECK(at == payload.size());
}

// Reassembles fragments of an IPv4 datagram: the payloads in order, each after its own header.
Bytes reassembled(const Pieces& frags) {
    Bytes out;
    for (const Bytes& f : frags) out.insert(out.end(), f.begin() + ihlOf(f), f.end());
    return out;
}

// The options of the IPv4 header of pkt that every fragment carries (copy flag set), padded with
// end-of-options to a multiple of 4; the walk stops at end-of-options and at an option whose
// length does not fit the header.
Bytes copiedOptionsOf(std::span<const uint8_t> pkt) {
    const size_t ihl = ihlOf(pkt);
    Bytes out;
    size_t at = 20;
    while (at < ihl && pkt[at] != 0) {
        if (pkt[at] == 1) {
            ++at;
            continue;
        }
        const size_t len = at + 1 < ihl ? pkt[at + 1] : 0;
        if (len < 2 || at + len > ihl) break;
        if (pkt[at] & 0x80) out.insert(out.end(), pkt.begin() + at, pkt.begin() + at + len);
        at += len;
    }
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

// The fragments of the IPv4 datagram pkt at mtu; then their fragment views and rewrites.
void checkFragments(std::span<const uint8_t> pkt, size_t mtu, Pieces frags, const IPAddr* src,
                    const IPAddr& dst) {
    const size_t ihl = ihlOf(pkt);
    const size_t total = getBE16(pkt.data() + 2);
    FUZZ_CHECK(isV4(pkt) && ihl >= 20 && ihl <= total && total <= pkt.size() && !frags.empty());
    const std::span<const uint8_t> payload = pkt.subspan(ihl, total - ihl);
    // The first fragment has the whole header, the later ones only the options copied into every
    // fragment; all but the last carry the same payload, as much as the first one's room allows.
    const Bytes copied = copiedOptionsOf(pkt);
    size_t at = 0, each = 0;
    for (size_t i = 0; i < frags.size(); ++i) {
        const Bytes& f = frags[i];
        const bool last = i + 1 == frags.size();
        const size_t hl = i == 0 ? ihl : 20 + copied.size();
        // A fragment carries payload, unless the datagram has none and fits whole.
        FUZZ_CHECK(f.size() <= mtu && f.size() >= hl && (f.size() > hl || payload.empty()) &&
                   isV4(f) && ihlOf(f) == hl);
        FUZZ_CHECK(getBE16(f.data() + 2) == f.size() && ipHeaderValid(f));
        FUZZ_CHECK(fragOffset(f) == at && moreFragments(f) == !last);
        if (i == 0) {
            each = f.size() - hl;
            FUZZ_CHECK(last || (each % 8 == 0 && f.size() + 8 > mtu));
        } else {
            FUZZ_CHECK(last ? f.size() - hl <= each : f.size() - hl == each);
        }
        // Don't-fragment as the datagram had it; the reserved bit is written as zero.
        FUZZ_CHECK((getBE16(f.data() + 6) & 0xC000) == (getBE16(pkt.data() + 6) & 0x4000));
        FUZZ_CHECK(sameExcept(f, pkt, 1, 20, {{2, 4}, {6, 8}, {10, 12}}));
        FUZZ_CHECK(i == 0 ? std::equal(f.begin() + 20, f.begin() + ihl, pkt.begin() + 20)
                          : std::equal(f.begin() + 20, f.begin() + hl, copied.begin()));
        at += f.size() - hl;
    }
    FUZZ_CHECK(reassembled(frags) == Bytes(payload.begin(), payload.end()));
    if (frags.size() < 2 || (pkt[9] != protoTCP && pkt[9] != protoUDP)) return;

    // Each fragment as the split engine sees it, then rewritten as it rewrites them.
    const bool tcp = pkt[9] == protoTCP;
    const size_t sumAt = tcp ? 16 : 6;
    // The rewrite keeps the transport checksum right in whichever fragment holds it.
    const bool sumHeld = payload.size() >= sumAt + 2;
    Bytes whole(pkt.begin(), pkt.begin() + total);
    const bool wasValid = sumHeld && l4ChecksumValid(whole);
    for (size_t i = 0; i < frags.size(); ++i) {
        std::optional<ipv4FragmentView> v = parseIPv4Fragment(frags[i]);
        FUZZ_CHECK(v.has_value() && v->ihl == ihlOf(frags[i]) && v->proto == pkt[9]);
        FUZZ_CHECK(v->id == getBE16(pkt.data() + 4) && v->first == (i == 0));
        if (i == 0) {
            FUZZ_CHECK(v->srcPort == getBE16(payload.data()));
            FUZZ_CHECK(v->dstPort == getBE16(payload.data() + 2));
        }
        v->setAddrs(src, dst);
        FUZZ_CHECK(ipHeaderValid(frags[i]) && pktDst(frags[i]) == dst);
        if (src != nullptr) FUZZ_CHECK(pktSrc(frags[i]) == *src);
    }
    if (!sumHeld) return;
    Bytes rewritten(frags[0].begin(), frags[0].begin() + ihl);
    const Bytes body = reassembled(frags);
    rewritten.insert(rewritten.end(), body.begin(), body.end());
    const bool noSum = !tcp && getBE16(payload.data() + sumAt) == 0;
    if (noSum) {
        FUZZ_CHECK(getBE16(rewritten.data() + ihl + sumAt) == 0);
    } else {
        FUZZ_CHECK(l4ChecksumValid(rewritten) == wasValid);
    }
}

// The answer to a TCP or UDP datagram with don't-fragment set that does not fit mtu.
void checkFragNeeded(Bytes pkt, uint16_t mtu) {
    std::optional<ipv4Header> h = parseIPv4(pkt);
    if (!h) return;
    std::array<uint8_t, fragNeededMaxLength> out;
    const size_t len = buildFragNeeded(*h, mtu, out);
    const size_t ihl = ihlOf(pkt);
    const std::span<const uint8_t> r(out.data(), len);
    FUZZ_CHECK(len >= 28 + ihl && len <= 28 + ihl + 8 && len - 28 <= pkt.size());
    FUZZ_CHECK(isV4(r) && ihlOf(r) == 20 && getBE16(r.data() + 2) == len && r[9] == 1);
    FUZZ_CHECK(ipHeaderValid(r) && refSum(r.subspan(20)) == 0xFFFF);
    FUZZ_CHECK(pktSrc(r) == pktDst(pkt) && pktDst(r) == pktSrc(pkt));
    FUZZ_CHECK(r[20] == 3 && r[21] == 4 && getBE16(r.data() + 26) == mtu);
    FUZZ_CHECK(std::equal(r.begin() + 28, r.end(), pkt.begin()));
}

// Every piece the writer gives for count pieces, each into a buffer of its own exact size after
// a buffer one byte short got nothing.
template <class Write>
Pieces writeAll(size_t count, Write write) {
    static std::array<uint8_t, maxPacket + 64> buf;
    Pieces out;
    for (size_t i = 0; i < count; ++i) {
        const size_t n = write(i, std::span<uint8_t>(buf));
        FUZZ_CHECK(n > 0 && n <= maxPacket);
        FUZZ_CHECK(write(i, std::span<uint8_t>(buf.data(), n - 1)) == 0);
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

// The IPv6 fragments of pkt (an IPv6 packet without extension headers) at mtu: each fits, is the
// fixed header (payload length and next header changed) and a fragment header naming the original
// next header, one identification for all, offsets in order with more-fragments on all but the
// last, each payload but the last the largest multiple of 8 that fits; their payloads in order
// are the original payload. Each parses as a fragment view of that id; after an address rewrite
// of every fragment the reassembled datagram's transport checksum is as valid as the original's.
void checkFragments6(std::span<const uint8_t> pkt, size_t mtu, const Pieces& frags) {
    const size_t total = 40 + size_t{getBE16(pkt.data() + 4)};
    FUZZ_CHECK(total <= pkt.size() && !frags.empty());
    const size_t each = (mtu - 48) / 8 * 8;
    const uint32_t id = frags[0].size() >= 48 ? getBE32(frags[0].data() + 44) : 0;
    Bytes joined(pkt.begin(), pkt.begin() + 40);
    std::array<uint8_t, 16> to{};
    to[0] = 0x20;
    to[15] = 1;
    Pieces rewritten;
    size_t at = 0;
    for (size_t i = 0; i < frags.size(); ++i) {
        const Bytes& f = frags[i];
        const bool last = i + 1 == frags.size();
        FUZZ_CHECK(f.size() >= 48 && f.size() <= mtu && (f[0] >> 4) == 6);
        FUZZ_CHECK(std::equal(f.begin() + 7, f.begin() + 40, pkt.begin() + 7));
        FUZZ_CHECK(f[6] == 44 && f[40] == pkt[6] && f[41] == 0);
        FUZZ_CHECK(getBE16(f.data() + 4) == f.size() - 40 && getBE32(f.data() + 44) == id);
        FUZZ_CHECK((getBE16(f.data() + 42) & 0xFFF8) == at);
        FUZZ_CHECK((getBE16(f.data() + 42) & 7) == (last ? 0 : 1));
        const size_t len = f.size() - 48;
        FUZZ_CHECK(last ? len <= each : len == each);
        joined.insert(joined.end(), f.begin() + 48, f.end());
        at += len;
        Bytes r = f;
        if (std::optional<ipv6FragmentView> v = parseIPv6Fragment(r)) {
            FUZZ_CHECK(v->id == id && v->first == (i == 0) && v->proto == pkt[6]);
            v->setAddrs(nullptr, IPAddr::v6(to));
        } else {
            FUZZ_CHECK(pkt[6] != protoTCP && pkt[6] != protoUDP);
        }
        rewritten.push_back(r);
    }
    FUZZ_CHECK(at == total - 40);
    FUZZ_CHECK(std::equal(joined.begin() + 40, joined.end(), pkt.begin() + 40));
    if (pkt[6] != protoTCP && pkt[6] != protoUDP) return;
    Bytes back(pkt.begin(), pkt.begin() + ptrdiff_t(total));
    std::memcpy(back.data() + 24, to.data(), 16);
    size_t off = 40;
    for (const Bytes& r : rewritten) {
        std::copy(r.begin() + 48, r.end(), back.begin() + ptrdiff_t(off));
        off += r.size() - 48;
    }
    const Bytes orig(pkt.begin(), pkt.begin() + ptrdiff_t(total));
    if (frags[0].size() >= 48 + (pkt[6] == protoTCP ? 18u : 8u)) {
        FUZZ_CHECK(l4ChecksumValid(back) == l4ChecksumValid(orig));
    }
}

// What a virtual TUN of this MTU hands the device for one queued packet.
Pieces throughVirtualTun(const Bytes& pkt, int mtu) {
    static std::vector<Bytes> store(virtualTun::batch, Bytes(maxPacket + 64));
    static std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::array<size_t, virtualTun::batch> sizes{};
    std::shared_ptr<virtualTun> tun = newVirtualTun(mtu);
    FUZZ_CHECK(tun->queueOutbound(Bytes(pkt)));
    Pieces out;
    do {
        Result<size_t> n = tun->Read(bufs, sizes, 0);
        FUZZ_CHECK(n.ok() && *n <= bufs.size());
        for (size_t i = 0; i < *n; ++i)
            out.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
    } while (tun->piecesLeft() > 0);
    FUZZ_CHECK(tun->queued() == 0);
    (void)tun->Close();
    return out;
}

void checkVirtualTun(const Bytes& pkt, size_t mtu, const IPAddr* src, const IPAddr& dst) {
    const Pieces pieces = throughVirtualTun(pkt, int(mtu));
    if (pkt.size() <= mtu) {
        FUZZ_CHECK(pieces.size() == 1 && pieces[0] == pkt);
        return;
    }
    tcpLayout t;
    const bool tcp = parseTcpLayout(pkt, t);
    const bool v6 = !pkt.empty() && (pkt[0] >> 4) == 6;
    const size_t seg = tcp && mtu > t.headers() ? mtu - t.headers() : 0;
    if (pieces.empty()) {
        // TCP is cut into segments only: one whose headers leave no room under the MTU (only
        // an MTU below 120 bytes allows that) is lost even where fragments would do.
        FUZZ_CHECK(tcp  ? tcpSegmentCount(pkt, seg) < 2
                   : v6 ? ipv6FragmentCount(pkt, mtu) < 2
                        : ipv4FragmentCount(pkt, mtu) < 2);
        return;
    }
    FUZZ_CHECK(pieces.size() >= 2);
    for (const Bytes& p : pieces) FUZZ_CHECK(p.size() <= mtu);
    if (tcp) {
        checkSegments(pkt, seg, pieces);
    } else if (v6) {
        checkFragments6(pkt, mtu, pieces);
    } else {
        FUZZ_CHECK(isV4(pieces[0]) && pieces[0].size() >= 20 && moreFragments(pieces[0]));
        checkFragments(pkt, mtu, pieces, src, dst);
    }
}

// A fragment view of arbitrary bytes and its rewrite.
void checkRawFragment(Bytes pkt, const IPAddr* src, const IPAddr& dst) {
    const Bytes before = pkt;
    std::optional<ipv4FragmentView> v = parseIPv4Fragment(pkt);
    if (!v) return;
    FUZZ_CHECK(v->pkt.data() == pkt.data() && v->pkt.size() == pkt.size());
    FUZZ_CHECK(v->ihl == ihlOf(pkt) && v->ihl >= 20 && v->ihl <= pkt.size());
    FUZZ_CHECK((v->proto == protoTCP || v->proto == protoUDP) && v->proto == pkt[9]);
    FUZZ_CHECK(moreFragments(pkt) || fragOffset(pkt) != 0);
    FUZZ_CHECK(v->first == (fragOffset(pkt) == 0) && v->id == getBE16(pkt.data() + 4));
    if (v->first) {
        FUZZ_CHECK(pkt.size() >= v->ihl + 4);
        FUZZ_CHECK(v->srcPort == getBE16(pkt.data() + v->ihl));
        FUZZ_CHECK(v->dstPort == getBE16(pkt.data() + v->ihl + 2));
    }
    v->setAddrs(src, dst);
    FUZZ_CHECK(ipHeaderValid(pkt) && pktDst(pkt) == dst);
    if (src != nullptr) FUZZ_CHECK(pktSrc(pkt) == *src);
    // The transport checksum's field, where this fragment holds it (offsets count 8-byte units,
    // so a fragment holds both of its bytes or neither).
    const size_t field = v->proto == protoTCP ? 16 : 6, offset = fragOffset(pkt);
    const size_t sum = field >= offset ? v->ihl + field - offset : pkt.size();
    FUZZ_CHECK(sameExcept(pkt, before, 0, pkt.size(),
                          {{10, 12}, {12, src != nullptr ? 16 : 12}, {16, 20}, {sum, sum + 2}}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11) return 0;
    const uint8_t flags = data[0];
    const size_t n = getBE16(data + 1);
    const IPAddr newSrc = IPAddr::v4(data + 3);
    const IPAddr newDst = IPAddr::v4(data + 7);
    const IPAddr* src = (flags & 1) != 0 ? &newSrc : nullptr;
    Bytes pkt(data + 11, data + size);
    if (pkt.size() > maxPacket) return 0;
    if ((flags & 2) != 0) fixUp(pkt);

    const std::span<const uint8_t> in(pkt);
    if (size_t count = tcpSegmentCount(pkt, n); count > 0) {
        checkSegments(pkt, n, writeAll(count, [&](size_t i, std::span<uint8_t> dst) {
                          return writeTcpSegment(in, n, i, dst);
                      }));
    }
    const size_t fragments = ipv4FragmentCount(pkt, n);
    if (fragments > 0) {
        checkFragments(pkt, n,
                       writeAll(fragments,
                                [&](size_t i, std::span<uint8_t> dst) {
                                    return writeIPv4Fragment(in, n, i, dst);
                                }),
                       src, newDst);
    }
    if (size_t count6 = n >= 56 ? ipv6FragmentCount(pkt, n) : 0; count6 > 1) {
        checkFragments6(pkt, n, writeAll(count6, [&](size_t i, std::span<uint8_t> dst) {
                            return writeIPv6Fragment(in, n, 0x5eed, i, dst);
                        }));
    }
    if (wholeDatagram(pkt) && getBE16(pkt.data() + 2) <= n) FUZZ_CHECK(fragments == 1);
    if (wholeDatagram(pkt) && getBE16(pkt.data() + 2) > n && (pkt[6] & 0x40) != 0) {
        FUZZ_CHECK(fragments == 0);
        checkFragNeeded(pkt, uint16_t(n));
    }
    // The smallest MTU an IPv4 link may have; the virtual TUN is built for ordinary ones.
    if (n >= 68) checkVirtualTun(pkt, n, src, newDst);
    checkRawFragment(pkt, src, newDst);
    return 0;
}
