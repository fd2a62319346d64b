/*
 * Implements the site router. Listed names are matched by suffix against a lower-cased DNS name.
 * Listed IPv4 ranges are merged once and indexed by first octet, so lookups need no lock.
 * Addresses from DNS answers for listed names go into a table under mu_, each with a bounded
 * expiry. decide() checks the pin table under pinMu_ before the address lists, so a flow pinned
 * once stays tunnelled after its address expires. The free functions serve the upkeep task: they
 * cut DNS answers down to their question, read an IPv6 query's name and build refresh queries.
 */
#include "sites/sites.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/console.h"
#include "base/text.h"
#include "config/config.h"

namespace quellmark {

namespace {

// A SYN-ACK is excluded, so only the first segment of a connection counts as an opening.
bool pureSyn(uint8_t flags) {
    return (flags & tcpSYN) != 0 && (flags & tcpACK) == 0;
}

// A 64-bit mix (splitmix64's finaliser) so that neighbouring values spread over the buckets.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

siteAddr siteAddr::of(const IPAddr& a) {
    if (a.hasV4()) return v4(a.unmap().u32());
    if (!a.is6()) return {};
    return {getBE64(a.data()), getBE64(a.data() + 8)};
}

// Reads the destination straight from the header bytes, in the same layout as of(IPAddr).
siteAddr siteAddr::of(const ipv6Header& h) {
    const uint8_t* d = h.bytes().data() + ipv6Field::dstAddr;
    return {getBE64(d), getBE64(d + 8)};
}

size_t siteRouter::flowHash::operator()(const flowKey& k) const {
    // dst.lo is rotated by 32, which moves an IPv4 address (the low 32 bits of its mapped form)
    // into the high half, away from the ports in bits 0 to 31. proto goes to the top byte, and
    // mix64 then spreads the folded value.
    uint64_t x = (k.dst.lo << 32) ^ (k.dst.lo >> 32) ^ k.dst.hi ^ (uint64_t{k.srcPort} << 16) ^
                 k.dstPort ^ (uint64_t{k.proto} << 56);
    return static_cast<size_t>(mix64(x));
}

size_t siteRouter::addrHash::operator()(const siteAddr& a) const {
    // An IPv4 key takes one multiplication and keeps the upper bits of the product. Other
    // addresses run both halves through mix64, so a change in either half moves the bucket.
    if (a.isV4()) return static_cast<size_t>((uint64_t{a.v4Value()} * 0x9E3779B97F4A7C15ULL) >> 29);
    return static_cast<size_t>(mix64(a.hi ^ mix64(a.lo)));
}

// Works on its own copy. After sorting by lo, each range either starts a new entry or widens the
// last one. Example: [10,20],[21,30],[40,50],[45,60] gives [10,30],[40,60]. Touching ranges join
// because 21 is hi+1 of the first, so the output is sorted and disjoint, with at least one address
// between neighbours.
std::vector<ipRange> mergeRanges(std::vector<ipRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ipRange& a, const ipRange& b) { return a.lo < b.lo; });
    std::vector<ipRange> out;
    for (const ipRange& r : ranges) {
        if (out.empty() || (out.back().hi < r.lo && r.lo != out.back().hi + 1)) {
            out.push_back(r);
        } else {
            out.back().hi = std::max(out.back().hi, r.hi);
        }
    }
    return out;
}

siteRouter::siteRouter(const std::vector<std::string>& domains, const std::vector<ipRange>& ranges,
                       excludeFn exclude, bool ipv6)
    : ranges_(mergeRanges(ranges)),
      exclude_(std::move(exclude)),
      ipv6_(ipv6),
      learned_(siteMaxLearned),
      pins_(siteMaxPins) {
    // A duplicate domain is kept once in both domains_ and names_, and names_ keeps first-seen
    // order.
    for (const std::string& d : domains) {
        if (domains_.insert(d).second) names_.push_back(d);
    }
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t first = b << 24;
        uint32_t last = first | 0x00FFFFFFu;
        auto from = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                                     [](const ipRange& r, uint32_t x) { return r.hi < x; });
        auto to = std::upper_bound(ranges_.begin(), ranges_.end(), last,
                                   [](uint32_t x, const ipRange& r) { return x < r.lo; });
        byOctet_[b] = {static_cast<uint32_t>(from - ranges_.begin()),
                       static_cast<uint32_t>(std::max(from, to) - ranges_.begin())};
    }
}

std::unique_ptr<siteRouter> newSiteRouter(const Config& cfg, siteRouter::excludeFn exclude) {
    // No router at all when the configuration lists no sites. Each prefix becomes its first and
    // last IPv4 number.
    if (!cfg.hasSites()) return nullptr;
    std::vector<ipRange> ranges;
    ranges.reserve(cfg.AllowedCIDRs.size());
    for (const IPPrefix& p : cfg.AllowedCIDRs) {
        ranges.push_back({ip4u32(p.addr), ip4u32(lastAddr4(p))});
    }
    return std::make_unique<siteRouter>(cfg.AllowedDomains, ranges, std::move(exclude),
                                        cfg.carriesIPv6());
}

bool siteRouter::matchName(std::string_view name) const {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // Names are at most 255 bytes; an ASCII name is lower-cased here without allocating.
    char buf[256];
    std::string folded;
    std::string_view s;
    // Non-ASCII names, and names longer than the buffer, go through lowerCase, which allocates.
    // All others are folded byte by byte into buf.
    bool ascii = name.size() <= sizeof buf &&
                 std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
        for (size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        s = std::string_view(buf, name.size());
    } else {
        folded = lowerCase(name);
        s = folded;
    }
    for (;;) {
        if (domains_.find(s) != domains_.end()) return true;
        size_t dot = s.find('.');
        if (dot == std::string_view::npos) return false;
        s.remove_prefix(dot + 1);
    }
}

bool siteRouter::inRanges(uint32_t v) const {
    // Only the ranges that meet v's /8 are searched, for the first whose hi is at least v; the
    // search steps are conditional moves, since v is unpredictable.
    auto [from, to] = byOctet_[v >> 24];
    size_t n = to - from;
    if (n == 0) return false;
    const ipRange* base = ranges_.data() + from;
    // Each halving keeps base at the first candidate whose hi may still be at least v. Example:
    // with slice hi values 5, 9, 20 and v 12, 5<12 moves on, then 9<12 moves on, leaving 20.
    while (n > 1) {
        size_t half = n / 2;
        base = base[half - 1].hi < v ? base + half : base;
        n -= half;
    }
    // The candidate may still start above v, or end below v when v lies past every range of the
    // slice.
    return base->hi >= v && base->lo <= v;
}

bool siteRouter::learnedValid(const siteAddr& a, Duration now) const {
    std::shared_lock lock(mu_);
    const Duration* exp = learned_.find(a);
    // An entry whose expiry equals now already counts as expired.
    return exp != nullptr && now < *exp;
}

bool siteRouter::listed(const siteAddr& a, Duration now) const {
    // Ranges hold IPv4 only. The lock-free range test runs before the locked table lookup.
    return (a.isV4() && inRanges(a.v4Value())) || learnedValid(a, now);
}

bool siteRouter::isSiteIP(const IPAddr& ip, Duration now) const {
    if (!ip.hasV4() && !ip.is6()) return false;
    return listed(siteAddr::of(ip), now);
}

bool siteRouter::learn(const IPAddr& ip, uint32_t ttl, Duration now) {
    if (exclude_ && exclude_(ip)) return false;
    // Excluded addresses are refused first. IPv6 addresses are refused unless the router learns
    // IPv6.
    if (!ip.hasV4() && !(ipv6_ && ip.is6())) return false;
    const siteAddr v = siteAddr::of(ip);
    // The TTL is clamped: 30 s gives 600 s and 86400 s gives 21600 s.
    Duration d = std::clamp<Duration>(std::chrono::seconds(ttl), siteLearnMinTTL, siteLearnMaxTTL);
    Duration expiry = now + d;

    std::unique_lock lock(mu_);
    Duration* cur = learned_.find(v);
    bool present = cur != nullptr;
    Duration old = present ? *cur : Duration{};
    // A full table is swept of expired entries once before a new address is refused. An address
    // already present needs no room.
    if (!present && learned_.size() >= siteMaxLearned) {
        expireLocked(now);
        if (learned_.size() >= siteMaxLearned) return false;
    }
    if (!present) {
        learned_.put(v, expiry);
    } else if (expiry > old) {
        *cur = expiry;  // extended, never shortened
    }
    // An expired entry being refreshed counts as newly learned, like an absent one. Its expiry has
    // already moved forward, because now plus at least 600 s exceeds an old value at or before
    // now.
    return !present || old <= now;
}

void siteRouter::expireLocked(Duration now) {
    learned_.eraseIf([&](const siteAddr&, Duration expiry) { return expiry <= now; });
}

template <class View>
siteVerdict siteRouter::decide(const View& h, Duration now) {
    flowKey key{h.proto(), h.srcPort(), siteAddr::of(h), h.dstPort()};
    uint8_t flags = 0;
    if (h.proto() == protoTCP) {
        std::span<uint8_t> l4 = h.l4();
        if (l4.size() < tcpField::minHeaderLen) return siteNone;
        flags = l4[tcpField::flags];
    }
    {
        std::lock_guard lock(pinMu_);
        if (sitePin* pin = pins_.find(key)) {
            if (flags & tcpRST) {
                pins_.erase(key);
            } else {
                pin->last = now;
                if (flags & tcpFIN) pin->closing = true;
                // A pure SYN reusing the same flow key undoes an earlier FIN, so the pin gets the
                // long timeout again.
                if (pureSyn(flags)) pin->closing = false;
            }
            return siteTunnel;
        }
    }
    if (!listed(key.dst, now)) return siteNone;
    // An unpinned TCP packet to a site that is not an opening belongs to a connection that was
    // opened directly.
    if (h.proto() == protoTCP && !pureSyn(flags)) {
        // Opened directly before the address was known: only web connections are reset.
        if ((flags & tcpRST) || !(flags & tcpACK)) return siteNone;
        if (webPort(key.dstPort)) return siteReset;
        return siteNone;
    }
    std::lock_guard lock(pinMu_);
    if (pins_.size() >= siteMaxPins) {
        // While the table is full, a full sweep runs at most once per siteFullSweepEvery. If the
        // sweep frees nothing, the flow stays direct.
        if (!fullSweep_ || now - *fullSweep_ >= siteFullSweepEvery) {
            fullSweep_ = now;
            sweepPinsLocked(now);
        }
        if (pins_.size() >= siteMaxPins) return siteNone;
    }
    // UDP flows are pinned by any packet to a listed address, TCP flows only by their pure SYN.
    pins_.put(key, sitePin{now, false});
    return siteTunnel;
}

template siteVerdict siteRouter::decide(const ipv4Header& h, Duration now);
template siteVerdict siteRouter::decide(const ipv6Header& h, Duration now);

void siteRouter::sweepPinsLocked(Duration now) {
    pins_.eraseIf([&](const flowKey& k, const sitePin& p) {
        Duration idle = now - p.last;
        // A closing pin goes after 30 s idle whatever its protocol. Otherwise UDP pins go after
        // 300 s and all others after 7200 s.
        if (p.closing && idle > siteTCPClosing) return true;
        if (k.proto == protoUDP) return idle > siteUDPIdle;
        return idle > siteTCPIdle;
    });
}

void siteRouter::sweep(Duration now) {
    {
        std::unique_lock lock(mu_);
        expireLocked(now);
    }
    std::lock_guard lock(pinMu_);
    sweepPinsLocked(now);
}

std::pair<size_t, size_t> siteRouter::counts() const {
    // The two counts are read under separate locks, so they need not come from the same moment.
    size_t learned = 0;
    {
        std::shared_lock lock(mu_);
        learned = learned_.size();
    }
    std::lock_guard lock(pinMu_);
    return {learned, pins_.size()};
}

dnsLearned siteRouter::learnDNS(std::span<const uint8_t> msg, Duration now) {
    dnsLearned r;
    dnsReader rd(msg);
    dnsHeader hdr;
    // The first pass reads only the header and the first question. A non-response, a message with
    // no question, an unlisted name or a non-zero rcode returns before any learning.
    if (!rd.header(hdr) || !hdr.response()) return r;
    if (hdr.qdcount == 0) return r;
    dnsQuestion q;
    if (!rd.question(&q)) return r;
    r.name = q.name;
    r.qtype = q.type;
    if (!matchName(r.name.view())) return r;
    r.matched = true;
    if (hdr.rcode() != 0) return r;

    // Back to the first question, then past all of them.
    dnsReader walk(msg);
    walk.header(hdr);
    for (uint16_t i = 0; i < hdr.qdcount; ++i) {
        if (!walk.question(nullptr)) return r;
    }
    // Owner names are not compared with the question: the address records at the end of a CNAME
    // chain belong to the listed name.
    for (uint16_t i = 0; i < hdr.ancount; ++i) {
        dnsRecordHeader rr;
        // A record that cannot be parsed ends the walk, and addresses learned from earlier records
        // stay learned. Only the answer section is read.
        if (!walk.recordHeader(rr)) break;
        if (rr.type == dnsTypeA && rr.cls == dnsClassIN) {
            uint8_t a[4];
            if (!walk.addressA(rr, a)) break;
            IPAddr addr = IPAddr::v4(a);
            // added gets only the addresses learn() reports as new, so a still-valid address that
            // is seen again is left out.
            if (learn(addr, rr.ttl, now)) r.added.push_back(addr);
        } else if (ipv6_ && rr.type == dnsTypeAAAA && rr.cls == dnsClassIN) {
            std::array<uint8_t, 16> a;
            if (!walk.addressAAAA(rr, a.data())) break;
            IPAddr addr = IPAddr::v6(a);
            if (learn(addr, rr.ttl, now)) r.added.push_back(addr);
        } else if (!walk.skipData(rr)) {
            break;
        }
    }
    return r;
}

std::vector<std::string> siteRouter::prewarmNames() const {
    std::vector<std::string> out;
    for (const std::string& d : names_) {
        out.push_back(d);
        if (!d.starts_with("www.") && d.size() <= 249) out.push_back("www." + d);
        // The loop stops once there are 128 entries or more. A name and its variant together can
        // reach 129, which the resize cuts back to 128.
        if (out.size() > siteMaxPrewarm - 1) break;
    }
    if (out.size() > siteMaxPrewarm) out.resize(siteMaxPrewarm);
    return out;
}

size_t emptyDNSAnswer(std::span<uint8_t> msg) {
    // Needs the 12-byte header and a question count of exactly one. The name walk ends at a zero
    // byte, or at a compression pointer, which takes two bytes. Any other label type fails, and
    // each ordinary label skips its length byte and its text.
    if (msg.size() < 12 || getBE16(msg.data() + 4) != 1) return 0;
    size_t off = 12;
    for (;;) {
        if (off >= msg.size()) return 0;
        uint8_t c = msg[off];
        if (c == 0) {
            off += 1;
            break;
        }
        if ((c & 0xC0) == 0xC0) {
            off += 2;
            break;
        }
        if ((c & 0xC0) != 0) return 0;
        off += 1 + size_t{c};
    }
    // The question's type and class take four more bytes, and the message must hold them.
    off += 4;
    if (msg.size() < off) return 0;
    // With TC cleared and the answer, authority and additional counts zeroed, the header and
    // question alone form the message, and off is its length.
    msg[2] &= static_cast<uint8_t>(~0x02);  // TC
    std::fill(msg.begin() + 6, msg.begin() + 12, uint8_t{0});
    return off;
}

std::optional<dnsName> dnsV6QueryName(std::span<uint8_t> pkt) {
    std::optional<ipv6Packet> p = parseIPv6(pkt);
    // Only a UDP packet with a bare IPv6 header qualifies, and only a query with at least one
    // question.
    if (!p || p->proto() != protoUDP || p->headerLen() != ipv6Field::headerLen) return std::nullopt;
    std::optional<udpDatagram> u = udpDatagram::parse(p->l4());
    std::optional<std::span<uint8_t>> msg = u ? u->payload() : std::nullopt;
    if (!msg) return std::nullopt;
    dnsReader rd(*msg);
    dnsHeader hdr;
    if (!rd.header(hdr) || hdr.response() || hdr.qdcount == 0) return std::nullopt;
    dnsQuestion q;
    if (!rd.question(&q)) return std::nullopt;
    return q.name;
}

std::string_view trimDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

void logLearned(std::string_view name, const std::vector<IPAddr>& added) {
    if (!debugEnabled || added.empty()) return;
    std::string n(trimDot(name));
    dbgf("SITE   %s \u2192 %s learned (new connections to it go through the VPN)", n.c_str(),
         addrList(added).c_str());
}

Result<std::vector<uint8_t>> buildDNSQuery(uint16_t id, std::string_view name, uint16_t qtype) {
    std::string fq(name);
    fq += '.';
    // The limit of 255 bytes includes the final dot appended above.
    if (fq.size() > 255) return Error("DNS name too long");
    dnsBuilder b(id, 0x0100);
    if (Error e = b.question(fq, qtype, dnsClassIN)) return e;
    return b.finish();
}

}  // namespace quellmark
