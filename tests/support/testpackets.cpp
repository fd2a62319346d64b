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

// One's-complement sum of 16-bit words, folded; odd trailing byte padded with zero.
uint32_t sum16(std::span<const uint8_t> d, uint32_t acc) {
    for (size_t i = 0; i + 1 < d.size(); i += 2) acc += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
    if (d.size() % 2 == 1) acc += static_cast<uint32_t>(d.back() << 8);
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}

size_t ihlOf(std::span<const uint8_t> p) {
    return static_cast<size_t>(p[0] & 0x0F) * 4;
}

uint32_t pseudo(std::span<const uint8_t> p, uint8_t proto, size_t len) {
    uint32_t acc = sum16(p.subspan(12, 8), 0);
    return acc + proto + static_cast<uint32_t>(len);
}

}  // namespace

std::vector<uint8_t> buildPacket(const PacketSpec& s) {
    std::vector<uint8_t> opts;
    if (s.mss) opts = {2, 4, static_cast<uint8_t>(*s.mss >> 8), static_cast<uint8_t>(*s.mss)};
    size_t l4len = (s.proto == 6 ? 20 + opts.size() : 8) + s.payload.size();
    std::vector<uint8_t> p(20 + l4len, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, 0x1234);
    put16(p, 6, s.fragment);
    p[8] = 64;
    p[9] = s.proto;
    IPAddr src = s.src.unmap(), dst = s.dst.unmap();
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    put16(p, 20, s.srcPort);
    put16(p, 22, s.dstPort);
    if (s.proto == 6) {
        put32(p, 24, s.seq);
        put32(p, 28, s.ack);
        p[32] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
        p[33] = s.tcpFlags;
        put16(p, 34, 65535);
        std::copy(opts.begin(), opts.end(), p.begin() + 40);
        std::copy(s.payload.begin(), s.payload.end(), p.begin() + 40 + opts.size());
        uint16_t c = static_cast<uint16_t>(
            ~fold(sum16(std::span<const uint8_t>(p).subspan(20), pseudo(p, 6, l4len))));
        put16(p, 36, c);
    } else {
        put16(p, 24, static_cast<uint16_t>(l4len));
        std::copy(s.payload.begin(), s.payload.end(), p.begin() + 28);
        uint16_t c = static_cast<uint16_t>(
            ~fold(sum16(std::span<const uint8_t>(p).subspan(20), pseudo(p, 17, l4len))));
        put16(p, 26, c == 0 ? 0xFFFF : c);
    }
    put16(p, 10, static_cast<uint16_t>(~fold(sum16(std::span<const uint8_t>(p).first(20), 0))));
    return p;
}

std::vector<uint8_t> udpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               std::vector<uint8_t> payload) {
    PacketSpec s;
    s.proto = 17;
    s.src = src;
    s.srcPort = sport;
    s.dst = dst;
    s.dstPort = dport;
    s.payload = std::move(payload);
    return buildPacket(s);
}

std::vector<uint8_t> tcpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               uint8_t flags, std::optional<uint16_t> mss,
                               std::vector<uint8_t> payload) {
    PacketSpec s;
    s.proto = 6;
    s.src = src;
    s.srcPort = sport;
    s.dst = dst;
    s.dstPort = dport;
    s.tcpFlags = flags;
    s.seq = 1000;
    s.ack = 5000;
    s.mss = mss;
    s.payload = std::move(payload);
    return buildPacket(s);
}

bool checksumsValid(std::span<const uint8_t> p) {
    if (p.size() < 20) return false;
    size_t ihl = ihlOf(p);
    if (fold(sum16(p.first(ihl), 0)) != 0xFFFF) return false;
    size_t total = get16(p, 2);
    if (total > p.size() || total < ihl) return false;
    std::span<const uint8_t> l4 = p.subspan(ihl, total - ihl);
    uint8_t proto = p[9];
    if (proto != 6 && proto != 17) return true;
    if (proto == 17 && l4.size() >= 8 && get16(l4, 6) == 0) return true;  // checksum off
    return fold(sum16(l4, pseudo(p, proto, l4.size()))) == 0xFFFF;
}

IPAddr pktSrc(std::span<const uint8_t> p) {
    return IPAddr::v4(p.data() + 12);
}
IPAddr pktDst(std::span<const uint8_t> p) {
    return IPAddr::v4(p.data() + 16);
}
uint16_t pktSrcPort(std::span<const uint8_t> p) {
    return get16(p, ihlOf(p));
}
uint16_t pktDstPort(std::span<const uint8_t> p) {
    return get16(p, ihlOf(p) + 2);
}
uint8_t pktProto(std::span<const uint8_t> p) {
    return p[9];
}
uint8_t pktTCPFlags(std::span<const uint8_t> p) {
    return p[ihlOf(p) + 13];
}
uint32_t pktSeq(std::span<const uint8_t> p) {
    return get32(p, ihlOf(p) + 4);
}
uint32_t pktAck(std::span<const uint8_t> p) {
    return get32(p, ihlOf(p) + 8);
}

std::optional<uint16_t> pktMSS(std::span<const uint8_t> p) {
    size_t t = ihlOf(p);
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
    size_t t = ihlOf(p);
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
