// The site router: listed web sites go through the tunnel for every application.
//
// Sites are listed by domain name (their IPv4 addresses, and their IPv6 addresses when the tunnel
// carries IPv6, are learned from DNS answers, each for a bounded lifetime) and by IPv4 range.
// decide() looks at every outbound packet of an application that is not tunnelled by its own rule:
// the first packet of a flow to a site address pins the flow to the tunnel for its life; an
// established direct TCP connection to a site on port 80 or 443 is to be reset so that the
// application reconnects through the tunnel.
//
// Locks: `mu_` (reader-writer) guards the learned addresses, `pinMu_` guards the pins and the
// time of the last emergency sweep. Both are leaf locks and no operation holds both at once.
// The domain set, the name list, the ranges and the exclusion predicate never change after
// construction and are read without locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/ipaddr.h"
#include "sites/flattable.h"
#include "wire/dnsmsg.h"
#include "wire/packet.h"
#include "wire/ranges.h"

namespace quellmark {

struct Config;

inline constexpr Duration siteLearnMinTTL = std::chrono::seconds(600);
inline constexpr Duration siteLearnMaxTTL = std::chrono::seconds(21600);
inline constexpr size_t siteMaxLearned = 16384;
inline constexpr Duration siteTCPIdle = std::chrono::seconds(7200);
inline constexpr Duration siteTCPClosing = std::chrono::seconds(30);
inline constexpr Duration siteUDPIdle = std::chrono::seconds(300);
inline constexpr size_t siteMaxPins = 65536;
inline constexpr Duration siteFullSweepEvery = std::chrono::seconds(10);
inline constexpr Duration sitePrewarmEvery = std::chrono::seconds(240);
inline constexpr size_t siteMaxPrewarm = 128;

// An address as the router keys it: 16 bytes as two numbers (first byte most significant), an
// IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d), so both families share one table.
struct siteAddr {
    uint64_t hi = 0;
    uint64_t lo = 0;
    static siteAddr v4(uint32_t a) { return {0, (uint64_t{0xFFFF} << 32) | a}; }
    // Any valid address; the invalid one gives ::.
    static siteAddr of(const IPAddr& a);
    static siteAddr of(const ipv4Header& h) { return v4(h.dstU32()); }
    static siteAddr of(const ipv6Header& h);  // the destination
    // The IPv4 address as a number, when this is one.
    bool isV4() const { return hi == 0 && (lo >> 32) == 0xFFFF; }
    uint32_t v4Value() const { return static_cast<uint32_t>(lo); }
    friend bool operator==(const siteAddr&, const siteAddr&) = default;
};

// One outbound flow; the local address is not part of it.
struct flowKey {
    uint8_t proto = 0;
    uint16_t srcPort = 0;
    siteAddr dst;
    uint16_t dstPort = 0;
    friend bool operator==(const flowKey&, const flowKey&) = default;
};

struct sitePin {
    Duration last{};       // last packet seen on the flow
    bool closing = false;  // a FIN was seen, and no pure SYN since
};

enum siteVerdict : int {
    siteNone = 0,    // not a site flow
    siteTunnel = 1,  // a site flow: through the tunnel, dropped rather than sent direct
    siteReset = 2,   // an established direct connection to a site: drop and reset it
};

// What one DNS answer taught the router.
struct dnsLearned {
    dnsName name;               // first question's name with its final dot, or empty
    uint16_t qtype = 0;         // first question's type, or 0
    bool matched = false;       // the name is listed
    std::vector<IPAddr> added;  // addresses newly learned, in answer order
};

class siteRouter {
  public:
    using excludeFn = std::function<bool(const IPAddr&)>;

    // Use newSiteRouter. With ipv6, AAAA records are learned too (the tunnel carries IPv6).
    siteRouter(const std::vector<std::string>& domains, const std::vector<ipRange>& ranges,
               excludeFn exclude, bool ipv6 = false);
    siteRouter(const siteRouter&) = delete;
    siteRouter& operator=(const siteRouter&) = delete;

    // The DNS name (with or without one final dot, any case) is listed or lies below a listed
    // name.
    bool matchName(std::string_view name) const;
    // The address number lies in a listed range. Lock-free.
    bool inRanges(uint32_t v) const;
    // The address is in a range, or learned and not expired at `now`.
    bool isSiteIP(const IPAddr& ip, Duration now) const;
    // AAAA records are learned (the tunnel carries IPv6).
    bool learnsIPv6() const { return ipv6_; }
    // Records an address from a DNS answer with the record's TTL (seconds). True when newly
    // learned (absent or expired before); false when still valid, excluded, or no room.
    bool learn(const IPAddr& ip, uint32_t ttl, Duration now);
    // The site decision for one parsed outbound packet (View is ipv4Header or ipv6Header).
    template <class View>
    siteVerdict decide(const View& h, Duration now);
    // True when a packet that decide() left direct (siteNone) belongs to a connection whose
    // later packets get siteNone too, whatever is learned meanwhile: TCP past its opening SYN,
    // to a port whose connections are never reset. A UDP flow turns to the tunnel once its
    // address is learned, and a SYN sent again may open the connection through the tunnel.
    template <class View>
    static bool settledNone(const View& h) {
        if (h.proto() != protoTCP) return false;
        std::span<uint8_t> l4 = h.l4();
        if (l4.size() < tcpField::minHeaderLen || (l4[tcpField::flags] & tcpSYN) != 0) {
            return false;
        }
        return !webPort(h.dstPort());
    }
    // The ports of web connections: the only direct connections to a site that are reset.
    static bool webPort(uint16_t port) { return port == 443 || port == 80; }
    // Periodic clean-up of expired addresses, then of stale pins.
    void sweep(Duration now);
    // Number of learned addresses and of pins (expired ones not yet swept included).
    std::pair<size_t, size_t> counts() const;

    // Reads one DNS answer and learns the A records (and, with IPv6, the AAAA records) of a listed
    // question name. Allocates nothing for a message that is not an answer about a listed name.
    dnsLearned learnDNS(std::span<const uint8_t> msg, Duration now);
    // The names one address refresh queries: each listed name and its "www." variant, at most
    // siteMaxPrewarm in all.
    std::vector<std::string> prewarmNames() const;

    const std::vector<std::string>& names() const { return names_; }
    const std::vector<ipRange>& ranges() const { return ranges_; }

  private:
    // For the caller holding mu_ exclusively / pinMu_.
    void expireLocked(Duration now);
    void sweepPinsLocked(Duration now);
    bool learnedValid(const siteAddr& a, Duration now) const;
    // In a listed range (IPv4 only) or learned and valid at now.
    bool listed(const siteAddr& a, Duration now) const;

    struct stringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct flowHash {
        size_t operator()(const flowKey& k) const;
    };
    struct addrHash {
        size_t operator()(const siteAddr& a) const;
    };

    std::unordered_set<std::string, stringHash, std::equal_to<>> domains_;
    std::vector<std::string> names_;
    std::vector<ipRange> ranges_;  // sorted, disjoint, never touching
    // For each first octet b, the ranges that intersect b.0.0.0/8: ranges_[byOctet_[b].first]
    // up to (not including) ranges_[byOctet_[b].second].
    std::array<std::pair<uint32_t, uint32_t>, 256> byOctet_{};
    excludeFn exclude_;
    bool ipv6_ = false;

    mutable std::shared_mutex mu_;
    flatTable<siteAddr, Duration, addrHash> learned_;  // guarded by mu_; address -> expiry

    mutable std::mutex pinMu_;
    flatTable<flowKey, sitePin, flowHash> pins_;  // guarded by pinMu_
    std::optional<Duration> fullSweep_;           // guarded by pinMu_
};

// A router for the configuration's AllowedDomains and AllowedCIDRs; none when both are empty.
// exclude: addresses that are never learned.
std::unique_ptr<siteRouter> newSiteRouter(const Config& cfg, siteRouter::excludeFn exclude);
// Sorts ranges by their first address and merges overlapping and adjacent ones.
std::vector<ipRange> mergeRanges(std::vector<ipRange> ranges);

// Rewrites a DNS answer in place to header and question only (no records, TC clear); returns the
// new length, or 0 when the message was left untouched (not exactly one question, or malformed).
size_t emptyDNSAnswer(std::span<uint8_t> msg);
// The question name of a DNS query in a raw IPv6 UDP packet without extension headers.
std::optional<dnsName> dnsV6QueryName(std::span<uint8_t> pkt);
// Debug line for newly learned addresses; nothing when added is empty or debug is off.
void logLearned(std::string_view name, const std::vector<IPAddr>& added);
// The name less one final dot.
std::string_view trimDot(std::string_view name);
// A query of qtype (A by default), class IN, with only RD set for name (given without its final
// dot).
Result<std::vector<uint8_t>> buildDNSQuery(uint16_t id, std::string_view name,
                                           uint16_t qtype = dnsTypeA);

}  // namespace quellmark
