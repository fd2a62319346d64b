#include "tests/support/testpackets.h"

#include <cstring>

namespace quellmark::testing {

namespace {

uint16_t get16(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
uint32_t get32(std::span<const uint8_t> b, size_t off) {
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
           b[off + 3];
}
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    put16(b, off, static_cast<uint16_t>(v >> 16));
    put16(b, off + 2, static_cast<uint16_t>(v));
}

size_t ihlOf(std::span<const uint8_t> p) {
    return static_cast<size_t>(p[0] & 0x0F) * 4;
}

bool isV6(std::span<const uint8_t> p) {
    return (p[0] >> 4) == 6;
}

IPAddr v6Of(const uint8_t* b) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b, a.size());
    return IPAddr::v6(a);
}

// The IP header length: the IPv4 header's own, 40 for IPv6 (no extension headers here).
size_t ipLen(std::span<const uint8_t> p) {
    return isV6(p) ? 40 : ihlOf(p);
}

}  // namespace

uint16_t refSum(std::span<const uint8_t> d, uint32_t sum) {
    auto add = [&](uint32_t v) {
        sum += v;
        while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    };
    add(0);
    for (size_t i = 0; i < d.size(); i += 2) {
        uint32_t hi = d[i];
        uint32_t lo = i + 1 < d.size() ? d[i + 1] : 0;
        add((hi << 8) | lo);
    }
    return static_cast<uint16_t>(sum);
}

uint32_t refPseudoSum(std::span<const uint8_t> p, uint8_t proto, size_t length) {
    uint16_t addrs = isV6(p) ? refSum(p.subspan(8, 32)) : refSum(p.subspan(12, 8));
    return uint32_t{addrs} + proto + static_cast<uint32_t>(length);
}

bool ipHeaderValid(std::span<const uint8_t> p) {
    return refSum(p.first(ihlOf(p))) == 0xFFFF;
}

bool l4ChecksumValid(std::span<const uint8_t> p) {
    size_t ih = ipLen(p);
    uint8_t proto = isV6(p) ? p[6] : p[9];
    std::span<const uint8_t> l4 = p.subspan(ih);
    return refSum(l4, refPseudoSum(p, proto, l4.size())) == 0xFFFF;
}

void setRefChecksums(std::vector<uint8_t>& b) {
    size_t ihl = ihlOf(b);
    put16(b, 10, 0);
    put16(b, 10, static_cast<uint16_t>(~refSum(std::span<const uint8_t>(b).first(ihl))));
    size_t at = ihl + (b[9] == 6 ? 16 : 6);
    put16(b, at, 0);
    std::span<const uint8_t> l4 = std::span<const uint8_t>(b).subspan(ihl);
    put16(b, at, static_cast<uint16_t>(~refSum(l4, refPseudoSum(b, b[9], l4.size()))));
}

std::vector<uint8_t> filler(size_t n, uint8_t first, uint8_t step) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * step);
    return v;
}

std::vector<uint8_t> buildPacket(const PacketFields& s) {
    const bool v6 = s.src.is6() && !s.src.is4in6() && s.dst.is6() && !s.dst.is4in6();
    std::vector<uint8_t> opts;
    if (s.mss) opts = {2, 4, static_cast<uint8_t>(*s.mss >> 8), static_cast<uint8_t>(*s.mss)};
    opts.insert(opts.end(), s.tcpOptions.begin(), s.tcpOptions.end());
    const bool tcp = s.proto == 6;
    const size_t ih = v6 ? 40 : 20 + s.ipOptions.size();
    const size_t th = tcp ? 20 + opts.size() : 8;
    const size_t l4len = th + s.payload.size();
    std::vector<uint8_t> p(ih + l4len, 0);
    if (v6) {
        p[0] = 0x60;
        put16(p, 4, static_cast<uint16_t>(l4len));
        p[6] = s.proto;
        p[7] = 64;
        std::memcpy(&p[8], s.src.data(), 16);
        std::memcpy(&p[24], s.dst.data(), 16);
    } else {
        p[0] = static_cast<uint8_t>(0x40 | (ih / 4));
        put16(p, 2, static_cast<uint16_t>(p.size()));
        put16(p, 4, s.id);
        put16(p, 6, s.fragment);
        p[8] = 64;
        p[9] = s.proto;
        IPAddr src = s.src.unmap(), dst = s.dst.unmap();
        std::memcpy(&p[12], src.data(), 4);
        std::memcpy(&p[16], dst.data(), 4);
        std::copy(s.ipOptions.begin(), s.ipOptions.end(), p.begin() + 20);
    }
    put16(p, ih, s.srcPort);
    put16(p, ih + 2, s.dstPort);
    if (tcp) {
        put32(p, ih + 4, s.seq);
        put32(p, ih + 8, s.ack);
        p[ih + 12] = static_cast<uint8_t>((th / 4) << 4);
        p[ih + 13] = s.tcpFlags;
        put16(p, ih + 14, s.window);
        std::copy(opts.begin(), opts.end(), p.begin() + static_cast<long>(ih + 20));
    } else {
        put16(p, ih + 4, static_cast<uint16_t>(l4len));
    }
    std::copy(s.payload.begin(), s.payload.end(), p.begin() + static_cast<long>(ih + th));
    std::span<const uint8_t> l4 = std::span<const uint8_t>(p).subspan(ih);
    uint16_t c = static_cast<uint16_t>(~refSum(l4, refPseudoSum(p, s.proto, l4len)));
    // A computed zero is sent as all ones in UDP, where zero means "no checksum".
    put16(p, ih + (tcp ? 16 : 6), !tcp && c == 0 ? 0xFFFF : c);
    if (!v6) put16(p, 10, static_cast<uint16_t>(~refSum(std::span<const uint8_t>(p).first(ih))));
    return p;
}

std::vector<uint8_t> udpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               std::vector<uint8_t> payload) {
    PacketFields s;
    s.proto = 17;
    s.src = src;
    s.srcPort = sport;
    s.dst = dst;
    s.dstPort = dport;
    s.payload = std::move(payload);
    s.fragment = 0;
    return buildPacket(s);
}

std::vector<uint8_t> tcpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               uint8_t flags, std::optional<uint16_t> mss,
                               std::vector<uint8_t> payload) {
    PacketFields s;
    s.src = src;
    s.srcPort = sport;
    s.dst = dst;
    s.dstPort = dport;
    s.tcpFlags = flags;
    s.mss = mss;
    s.payload = std::move(payload);
    s.fragment = 0;
    return buildPacket(s);
}

bool checksumsValid(std::span<const uint8_t> p) {
    if (p.size() >= 40 && isV6(p)) {
        // No header checksum; the transport one over the payload length, and never "none".
        size_t total = 40 + size_t{get16(p, 4)};
        if (total > p.size()) return false;
        std::span<const uint8_t> l4 = p.subspan(40, total - 40);
        uint8_t proto = p[6];
        if (proto != 6 && proto != 17) return true;
        if (proto == 17 && l4.size() >= 8 && get16(l4, 6) == 0) return false;
        return refSum(l4, refPseudoSum(p, proto, l4.size())) == 0xFFFF;
    }
    if (p.size() < 20) return false;
    size_t ihl = ihlOf(p);
    if (!ipHeaderValid(p)) return false;
    size_t total = get16(p, 2);
    if (total > p.size() || total < ihl) return false;
    std::span<const uint8_t> l4 = p.subspan(ihl, total - ihl);
    uint8_t proto = p[9];
    if (proto != 6 && proto != 17) return true;
    if (proto == 17 && l4.size() >= 8 && get16(l4, 6) == 0) return true;  // checksum off
    return refSum(l4, refPseudoSum(p, proto, l4.size())) == 0xFFFF;
}

IPAddr pktSrc(std::span<const uint8_t> p) {
    return isV6(p) ? v6Of(p.data() + 8) : IPAddr::v4(p.data() + 12);
}
IPAddr pktDst(std::span<const uint8_t> p) {
    return isV6(p) ? v6Of(p.data() + 24) : IPAddr::v4(p.data() + 16);
}
uint16_t pktSrcPort(std::span<const uint8_t> p) {
    return get16(p, ipLen(p));
}
uint16_t pktDstPort(std::span<const uint8_t> p) {
    return get16(p, ipLen(p) + 2);
}
uint8_t pktProto(std::span<const uint8_t> p) {
    return isV6(p) ? p[6] : p[9];
}
uint8_t pktTCPFlags(std::span<const uint8_t> p) {
    return p[ipLen(p) + 13];
}
uint32_t pktSeq(std::span<const uint8_t> p) {
    return get32(p, ipLen(p) + 4);
}
uint32_t pktAck(std::span<const uint8_t> p) {
    return get32(p, ipLen(p) + 8);
}

std::optional<uint16_t> pktMSS(std::span<const uint8_t> p) {
    size_t t = ipLen(p);
    size_t doff = static_cast<size_t>(p[t + 12] >> 4) * 4;
    for (size_t i = t + 20; i + 1 < t + doff && i < p.size();) {
        uint8_t kind = p[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        uint8_t len = p[i + 1];
        if (len < 2) break;
        if (kind == 2 && len == 4) return get16(p, i + 2);
        i += len;
    }
    return std::nullopt;
}

std::vector<uint8_t> udpPayload(std::span<const uint8_t> p) {
    size_t t = ipLen(p);
    size_t len = get16(p, t + 4);
    if (len < 8 || t + len > p.size()) return {};
    return std::vector<uint8_t>(p.begin() + static_cast<long>(t + 8),
                                p.begin() + static_cast<long>(t + len));
}

}  // namespace quellmark::testing

namespace quellmark::testing {

namespace {

void appendName(std::vector<uint8_t>& m, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.push_back(0);
}
void append16(std::vector<uint8_t>& m, uint16_t v) {
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
    std::vector<uint8_t> m;
    append16(m, id);
    append16(m, flags);
    append16(m, qd);
    append16(m, an);
    append16(m, 0);
    append16(m, 0);
    return m;
}

}  // namespace

DnsRR aRecord(const std::string& name, IPAddr addr, uint32_t ttl) {
    IPAddr a = addr.unmap();
    return DnsRR{name, 1, ttl, std::vector<uint8_t>(a.data(), a.data() + 4)};
}

DnsRR cnameRecord(const std::string& name, const std::string& target, uint32_t ttl) {
    std::vector<uint8_t> rd;
    appendName(rd, target);
    return DnsRR{name, 5, ttl, rd};
}

std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& qname, uint16_t qtype) {
    std::vector<uint8_t> m = header(id, 0x0100, 1, 0);
    appendName(m, qname);
    append16(m, qtype);
    append16(m, 1);
    return m;
}

std::vector<uint8_t> dnsAnswer(uint16_t id, const std::string& qname, uint16_t qtype,
                               const std::vector<DnsRR>& answers, uint8_t rcode) {
    std::vector<uint8_t> m =
        header(id, static_cast<uint16_t>(0x8180 | rcode), 1, static_cast<uint16_t>(answers.size()));
    appendName(m, qname);
    append16(m, qtype);
    append16(m, 1);
    for (const DnsRR& rr : answers) {
        appendName(m, rr.name);
        append16(m, rr.type);
        append16(m, 1);
        append16(m, static_cast<uint16_t>(rr.ttl >> 16));
        append16(m, static_cast<uint16_t>(rr.ttl));
        append16(m, static_cast<uint16_t>(rr.rdata.size()));
        m.insert(m.end(), rr.rdata.begin(), rr.rdata.end());
    }
    return m;
}

uint16_t dnsID(std::span<const uint8_t> msg) {
    return get16(msg, 0);
}

std::array<uint16_t, 3> dnsRecordCounts(std::span<const uint8_t> msg) {
    return {get16(msg, 6), get16(msg, 8), get16(msg, 10)};
}

std::pair<std::string, uint16_t> dnsQuestion(std::span<const uint8_t> msg) {
    std::string name;
    size_t i = 12;
    while (i < msg.size() && msg[i] != 0) {
        size_t n = msg[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(msg.data() + i + 1), n);
        i += 1 + n;
    }
    return {name, get16(msg, i + 1)};
}

std::vector<uint8_t> udp6Packet(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                                std::vector<uint8_t> payload, bool hopByHop) {
    size_t ext = hopByHop ? 8 : 0;
    size_t ulen = 8 + payload.size();
    std::vector<uint8_t> p(40 + ext + ulen, 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<uint16_t>(ext + ulen));
    p[6] = hopByHop ? 0 : 17;
    p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
    if (hopByHop) p[40] = 17;  // next header UDP, length 0 (8 bytes), padding
    size_t u = 40 + ext;
    put16(p, u, sport);
    put16(p, u + 2, dport);
    put16(p, u + 4, static_cast<uint16_t>(ulen));
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(u + 8));
    return p;
}

}  // namespace quellmark::testing
