// test-labels: tsan
#include "sites/sites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "config/config.h"
#include "tests/support/console_capture.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::ip;

// The engine's exclusion: bypass destinations are never learned.
bool excludeBypass(const IPAddr& a) {
    return isBypassDestination(a);
}

// Builds a router from listed domains and CIDR strings; each CIDR is dereferenced straight from
// parsePrefix, so every string passed here must parse. newSiteRouter returns null when there is
// nothing to route.
std::unique_ptr<siteRouter> router(std::vector<std::string> domains,
                                   std::vector<std::string> cidrs = {}) {
    Config cfg;
    cfg.AllowedDomains = std::move(domains);
    for (auto& c : cidrs) cfg.AllowedCIDRs.push_back(*parsePrefix(c));
    return newSiteRouter(cfg, excludeBypass);
}

const Duration t0 = std::chrono::seconds(1000);

// A router exists only if at least one domain or one range is configured; an empty configuration
// yields null rather than an idle router.
TEST(SiteRouter, NoSitesNoRouter) {
    EXPECT_EQ(router({}), nullptr);
    EXPECT_NE(router({"example.com"}), nullptr);
    EXPECT_NE(router({}, {"1.2.3.0/24"}), nullptr);
}

TEST(SiteRouter, RangesAreSortedAndMerged) {
    struct Case {
        std::vector<std::string> cidrs;
        std::vector<ipRange> want;
    };
    std::vector<Case> cases = {
        {{"1.2.4.0/24", "1.2.3.0/24"}, {{0x01020300, 0x010204FF}}},
        {{"5.6.7.8/32", "5.6.0.0/16"}, {{0x05060000, 0x0506FFFF}}},
        {{"1.2.3.0/24", "1.2.5.0/24"}, {{0x01020300, 0x010203FF}, {0x01020500, 0x010205FF}}},
        {{"9.0.0.0/8", "8.0.0.0/8", "11.0.0.0/8"},
         {{0x08000000, 0x09FFFFFF}, {0x0B000000, 0x0BFFFFFF}}},
        {{"250.0.0.0/8"}, {{0xFA000000, 0xFAFFFFFF}}},
    };
    for (auto& c : cases) {
        auto r = router({}, c.cidrs);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ranges(), c.want) << c.cidrs[0];
    }
    // The merge also holds at the top of the address space.
    auto top = mergeRanges({{0xFFFFFF00, 0xFFFFFFFF}, {0xFFFFFFF0, 0xFFFFFFFF}, {5, 6}});
    // Both overlapping ranges end at 0xFFFFFFFF, so merging must not step past the last address.
    // The unsorted {5, 6} input must come out first.
    EXPECT_EQ(top, (std::vector<ipRange>{{5, 6}, {0xFFFFFF00, 0xFFFFFFFF}}));
}

TEST(SiteRouter, InRangesAtTheEdges) {
    auto r = router({}, {"1.2.3.0/24", "1.2.5.0/24", "20.0.0.0/8", "40.0.0.0/7", "41.9.0.0/16"});
    struct Case {
        const char* addr;
        bool in;
    };
    std::vector<Case> cases = {
        {"1.2.2.255", false}, {"1.2.3.0", true},          {"1.2.3.255", true},
        {"1.2.4.0", false},   {"1.2.5.0", true},          {"1.2.5.255", true},
        {"1.2.6.0", false},   {"20.255.255.255", true},   {"21.0.0.0", false},
        {"0.0.0.0", false},   {"255.255.255.255", false},
    };
    // inRanges takes the address as a host-order 32-bit value. Both ends of each range are
    // inclusive, and the addresses one below and one above are outside.
    for (auto& c : cases) EXPECT_EQ(r->inRanges(ip(c.addr).u32()), c.in) << c.addr;
    // An address inside a configured range is a site address without ever being learned.
    EXPECT_TRUE(r->isSiteIP(ip("1.2.3.7"), t0));
}

TEST(SiteRouter, MatchName) {
    auto r = router({"example.com", "Other.ORG"});
    struct Case {
        const char* name;
        bool match;
    };
    std::vector<Case> cases = {
        {"example.com", true},
        {"example.com.", true},
        {"Shop.Example.COM.", true},
        {"a.b.example.com", true},
        {"example.com..", false},
        {"badexample.com", false},
        {"com", false},
        {"", false},
        {".", false},
        {"example.co", false},
        {"xn--80ak6aa92e.example.com.", true},
        {"\xc3\x84.example.com", true},  // non-ASCII labels go through the Unicode lower-casing
    };
    // A name matches when it equals a listed domain or ends in a dot followed by it. Case is
    // ignored on the queried side, and one trailing dot is allowed but two are not. A bare suffix
    // such as "badexample.com" does not match.
    for (auto& c : cases) EXPECT_EQ(r->matchName(c.name), c.match) << c.name;
    // Configured names arrive lower-case from the configuration; only those are listed.
    EXPECT_FALSE(r->matchName("other.org"));
}

TEST(SiteRouter, LearnLifetimes) {
    struct Case {
        uint32_t ttl;
        Duration life;
    };
    // The DNS TTL is clamped to a lifetime between 600 s and 21600 s. TTL 0 and 30 give 600 s,
    // 3600 stays 3600 s, and 86400 or the largest uint32 give 21600 s.
    std::vector<Case> cases = {
        {0, 600s}, {30, 600s}, {600, 600s}, {3600, 3600s}, {86400, 21600s}, {0xFFFFFFFF, 21600s},
    };
    for (auto& c : cases) {
        auto r = router({"example.com"});
        IPAddr a = ip("93.184.216.34");
        EXPECT_TRUE(r->learn(a, c.ttl, t0));
        // An entry is valid strictly before its expiry time: one nanosecond earlier it holds, and
        // at the expiry instant it is gone.
        EXPECT_TRUE(r->isSiteIP(a, t0 + c.life - 1ns)) << c.ttl;
        EXPECT_FALSE(r->isSiteIP(a, t0 + c.life)) << c.ttl;  // expired at its expiry time
    }
}

TEST(SiteRouter, LearnIsNewOnlyWhenAbsentOrExpired) {
    auto r = router({"example.com"});
    IPAddr a = ip("93.184.216.34");
    EXPECT_TRUE(r->learn(a, 3600, t0));
    EXPECT_FALSE(r->learn(a, 60, t0 + 10s));  // still valid; a shorter TTL does not shorten it
    EXPECT_TRUE(r->isSiteIP(a, t0 + 3599s));
    // Learning a known address returns false but can push its expiry later. Here t0 + 20 s plus
    // 7200 s gives expiry at t0 + 7220 s, checked on both sides below.
    EXPECT_FALSE(r->learn(a, 7200, t0 + 20s));  // extended
    EXPECT_TRUE(r->isSiteIP(a, t0 + 7219s));
    EXPECT_FALSE(r->isSiteIP(a, t0 + 7220s));
    EXPECT_TRUE(r->learn(a, 600, t0 + 7220s));  // expired: new again
    // counts().first is the number of learned addresses. The address was relearned rather than
    // added twice, so the count stays 1.
    EXPECT_EQ(r->counts().first, 1u);

    EXPECT_FALSE(r->learn(ip("10.1.2.3"), 600, t0));  // excluded
    EXPECT_FALSE(r->isSiteIP(ip("10.1.2.3"), t0));
    EXPECT_EQ(r->counts().first, 1u);
}

TEST(SiteRouter, LearnedTableIsBounded) {
    auto r = router({"example.com"});
    // Fill the learned table to siteMaxLearned with distinct addresses that all expire at t0 + 600
    // s.
    for (uint32_t i = 0; i < siteMaxLearned; ++i) {
        ASSERT_TRUE(r->learn(IPAddr::v4(0x0B000000u + i), 600, t0));
    }
    IPAddr fresh = ip("12.0.0.1");
    // With the table full, a new address is refused and not recorded at all, rather than evicting
    // an older entry.
    EXPECT_FALSE(r->learn(fresh, 600, t0 + 1s));
    EXPECT_FALSE(r->isSiteIP(fresh, t0 + 1s));
    // A known address is still extended.
    IPAddr known = IPAddr::v4(0x0B000005u);
    EXPECT_FALSE(r->learn(known, 3600, t0 + 1s));
    EXPECT_TRUE(r->isSiteIP(known, t0 + 3000s));
    // Once the others have expired there is room again.
    EXPECT_TRUE(r->learn(fresh, 600, t0 + 600s));
    EXPECT_EQ(r->counts().first, 2u);
}

// Packets for decide.
std::vector<uint8_t> tcp(const char* dst, uint16_t dport, uint8_t flags, uint16_t sport = 50000) {
    // Every test packet comes from the same local source, so flows differ only by destination,
    // ports and, for TCP, flags.
    return testing::tcpPacket(ip("192.168.1.20"), sport, ip(dst), dport, flags);
}

std::vector<uint8_t> udp(const char* dst, uint16_t dport, uint16_t sport = 50000) {
    return testing::udpPacket(ip("192.168.1.20"), sport, ip(dst), dport, {1, 2, 3});
}

// Parses the raw packet as IPv4, failing the test if that does not work, and passes the header to
// siteRouter::decide.
siteVerdict decide(siteRouter& r, std::vector<uint8_t> pkt, Duration now) {
    auto h = parseIPv4(pkt);
    EXPECT_TRUE(h);
    return r.decide(*h, now);
}

class Decide : public ::testing::Test {
  protected:
    void SetUp() override {
        r = router({"example.com"});
        // The site address is learned with the minimum 600 s lifetime, so it expires at t0 + 600
        // s.
        r->learn(ip("93.184.216.34"), 600, t0);
    }
    std::unique_ptr<siteRouter> r;
};

TEST_F(Decide, FirstPacketsToSitesAndOthers) {
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        siteVerdict want;
        size_t pins;
    };
    const char* site = "93.184.216.34";
    // Only UDP or a pure SYN to a site opens a tunnel and creates a pin. A mid-flow ACK or a
    // SYN-ACK to a site on 443 or 80 gets siteReset, and on other ports it gets siteNone. RST+ACK
    // and segments without ACK are left alone, as is all traffic to non-site addresses.
    std::vector<Case> cases = {
        {"UDP to a site", udp(site, 443), siteTunnel, 1},
        {"pure SYN to a site", tcp(site, 8443, tcpSYN), siteTunnel, 1},
        {"ACK to a site on 443", tcp(site, 443, tcpACK), siteReset, 0},
        {"ACK to a site on 80", tcp(site, 80, tcpACK | 0x08), siteReset, 0},
        {"ACK to a site on 8443", tcp(site, 8443, tcpACK), siteNone, 0},
        {"RST+ACK to a site on 443", tcp(site, 443, tcpRST | tcpACK), siteNone, 0},
        {"segment without ACK", tcp(site, 443, 0x08), siteNone, 0},
        {"SYN-ACK to a site", tcp(site, 443, tcpSYN | tcpACK), siteReset, 0},
        {"UDP elsewhere", udp("8.8.8.8", 443), siteNone, 0},
        {"SYN elsewhere", tcp("8.8.8.8", 443, tcpSYN), siteNone, 0},
    };
    for (auto& c : cases) {
        // Calling SetUp again replaces the router, so each case starts with no pins and its pin
        // count is measured alone.
        SetUp();
        EXPECT_EQ(decide(*r, c.pkt, t0 + 1s), c.want) << c.what;
        // counts().second is the number of pinned flows.
        EXPECT_EQ(r->counts().second, c.pins) << c.what;
    }
}

TEST_F(Decide, ShortTCPSegmentIsNeverASite) {
    auto syn = tcp("93.184.216.34", 443, tcpSYN);
    ASSERT_EQ(decide(*r, syn, t0), siteTunnel);
    // The first 39 bytes keep the 20-byte IPv4 header but leave only 19 TCP bytes. That is too
    // short for a TCP header, so the router must not treat the segment as site traffic even though
    // the flow is pinned.
    std::vector<uint8_t> cut(syn.begin(), syn.begin() + 39);  // 19 TCP bytes, same flow
    EXPECT_EQ(decide(*r, cut, t0), siteNone);
}

TEST_F(Decide, PinnedFlowOutlivesItsAddress) {
    ASSERT_EQ(decide(*r, tcp("93.184.216.34", 443, tcpSYN), t0), siteTunnel);
    Duration later = t0 + 3600s;  // the address expired at t0 + 600 s
    EXPECT_FALSE(r->isSiteIP(ip("93.184.216.34"), later));
    // The same source port means the same pinned flow. The pin, not the learned address, keeps it
    // on the tunnel after the address expired.
    EXPECT_EQ(decide(*r, tcp("93.184.216.34", 443, tcpACK), later), siteTunnel);
    // Another flow to the expired address is not a site flow.
    EXPECT_EQ(decide(*r, tcp("93.184.216.34", 443, tcpSYN, 50001), later), siteNone);
}

TEST_F(Decide, UDPPinIdlesOut) {
    ASSERT_EQ(decide(*r, udp("93.184.216.34", 3478), t0), siteTunnel);
    // A UDP pin survives when idle for exactly 300 s and is removed by a sweep even 1 ns later;
    // the boundary is inclusive.
    r->sweep(t0 + 300s);  // idle exactly 300 s: kept
    EXPECT_EQ(r->counts().second, 1u);
    r->sweep(t0 + 300s + 1ns);
    EXPECT_EQ(r->counts().second, 0u);
}

TEST_F(Decide, TCPPinIdlesOutAfterTwoHours) {
    ASSERT_EQ(decide(*r, tcp("93.184.216.34", 443, tcpSYN), t0), siteTunnel);
    // An open TCP pin has a 7200 s idle limit, with the same inclusive boundary.
    r->sweep(t0 + 7200s);
    EXPECT_EQ(r->counts().second, 1u);
    r->sweep(t0 + 7200s + 1ns);
    EXPECT_EQ(r->counts().second, 0u);
}

TEST_F(Decide, FinMarksClosingAndPureSynClearsIt) {
    auto flow = [&](uint8_t flags) { return tcp("93.184.216.34", 443, flags); };
    ASSERT_EQ(decide(*r, flow(tcpSYN), t0), siteTunnel);
    // FIN marks the pinned flow as closing, which cuts its idle limit to 30 s, measured from this
    // packet at t0 + 1 s.
    EXPECT_EQ(decide(*r, flow(tcpFIN | tcpACK), t0 + 1s), siteTunnel);
    r->sweep(t0 + 31s);  // idle 30 s: kept
    EXPECT_EQ(r->counts().second, 1u);
    r->sweep(t0 + 31s + 1ns);
    EXPECT_EQ(r->counts().second, 0u);

    ASSERT_EQ(decide(*r, flow(tcpSYN), t0 + 40s), siteTunnel);
    EXPECT_EQ(decide(*r, flow(tcpFIN | tcpACK), t0 + 41s), siteTunnel);
    // A pure SYN on a closing flow clears the closing mark. The ACK at 43 s then leaves it open,
    // so an idle time of 31 s is under the 7200 s limit and the pin stays.
    EXPECT_EQ(decide(*r, flow(tcpSYN), t0 + 42s), siteTunnel);  // the port is reused
    EXPECT_EQ(decide(*r, flow(tcpACK), t0 + 43s), siteTunnel);  // still not closing
    r->sweep(t0 + 43s + 31s);
    EXPECT_EQ(r->counts().second, 1u);
}

TEST_F(Decide, RstDeletesThePin) {
    auto flow = [&](uint8_t flags) { return tcp("93.184.216.34", 443, flags); };
    ASSERT_EQ(decide(*r, flow(tcpSYN), t0), siteTunnel);
    // The RST itself still goes through the tunnel, but the pin is deleted at once.
    EXPECT_EQ(decide(*r, flow(tcpRST | tcpACK), t0 + 1s), siteTunnel);
    EXPECT_EQ(r->counts().second, 0u);
    // With no pin left, the ACK is judged like any first packet to a site on 443, which is
    // siteReset.
    EXPECT_EQ(decide(*r, flow(tcpACK), t0 + 2s), siteReset);  // decided afresh
}

TEST_F(Decide, FullPinTableSweepsAtMostEveryTenSeconds) {
    // Fill the table with UDP pins to site ranges at two times: half old, half new.
    auto rr = router({}, {"20.0.0.0/8"});
    auto pin = [&](uint32_t i, Duration now) {
        auto pkt = testing::udpPacket(ip("192.168.1.20"), static_cast<uint16_t>(i & 0xFFFF),
                                      IPAddr::v4(0x14000000u + (i >> 16)), 53, {});
        return rr->decide(*parseIPv4(pkt), now);
    };
    for (uint32_t i = 0; i < siteMaxPins; ++i) {
        // The first 1000 pins are made at t0 and the rest at t0 + 200 s. At the 300 s UDP limit,
        // only the first group goes stale, after t0 + 300 s.
        ASSERT_EQ(pin(i, i < 1000 ? t0 : t0 + 200s), siteTunnel);
    }
    EXPECT_EQ(rr->counts().second, siteMaxPins);
    // Nothing is stale yet: the emergency sweep runs and finds no room.
    EXPECT_EQ(pin(1u << 20, t0 + 299s), siteNone);
    // Now 1000 pins are stale, but the last sweep was 9 s ago; at exactly 10 s it runs again.
    EXPECT_EQ(pin((1u << 20) + 1, t0 + 308s), siteNone);
    EXPECT_EQ(rr->counts().second, siteMaxPins);
    // At t0 + 309 s, 10 s after the last emergency sweep, a sweep runs again. It drops the 1000
    // stale pins and admits the new flow, giving siteMaxPins - 1000 + 1.
    EXPECT_EQ(pin((1u << 20) + 2, t0 + 309s), siteTunnel);
    EXPECT_EQ(rr->counts().second, siteMaxPins - 1000 + 1);
}

// DNS answers, built with the test-support builder (names in full, no compression).
std::vector<uint8_t> answer(const char* qname, uint16_t qtype, std::vector<testing::DnsRR> rrs,
                            uint8_t rcode = 0) {
    // Every answer uses the same message ID; rcode defaults to 0, which is no error.
    return testing::dnsAnswer(0x4242, qname, qtype, rrs, rcode);
}

TEST(LearnDNS, Answers) {
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        std::string name;
        uint16_t qtype;
        bool matched;
        std::vector<IPAddr> added;
    };
    auto a = [](const char* n, const char* addr, uint32_t ttl = 300) {
        return testing::aRecord(n, ip(addr), ttl);
    };
    auto query = testing::dnsQuery(1, "shop.example.com", dnsTypeA);
    // learnDNS reports the question name with a trailing dot, the question type, whether that name
    // matched, and only the addresses newly learned. A query yields an empty name and type 0.
    // NXDOMAIN or an AAAA answer still match but add nothing.
    std::vector<Case> cases = {
        {"unlisted name",
         answer("other.org", 1, {a("other.org", "1.1.1.1")}),
         "other.org.",
         1,
         false,
         {}},
        {"listed name",
         answer("example.com", 1, {a("example.com", "93.184.216.34")}),
         "example.com.",
         1,
         true,
         {ip("93.184.216.34")}},
        {"a query learns nothing", query, "", 0, false, {}},
        {"NXDOMAIN",
         answer("example.com", 1, {a("example.com", "93.184.216.34")}, 3),
         "example.com.",
         1,
         true,
         {}},
        {"CNAME chain to an unlisted name",
         answer("shop.example.com", 1,
                {testing::cnameRecord("shop.example.com", "shop.cdn.net"),
                 testing::cnameRecord("shop.cdn.net", "edge.cdn.net"),
                 a("edge.cdn.net", "203.0.113.7")}),
         "shop.example.com.",
         1,
         true,
         {ip("203.0.113.7")}},
        {"excluded addresses are not learned",
         answer("example.com", 1,
                {a("example.com", "192.168.1.5"), a("example.com", "203.0.113.8")}),
         "example.com.",
         1,
         true,
         {ip("203.0.113.8")}},
        {"the same address twice is new once",
         answer("example.com", 1,
                {a("example.com", "203.0.113.9"), a("example.com", "203.0.113.9")}),
         "example.com.",
         1,
         true,
         {ip("203.0.113.9")}},
        {"AAAA answer",
         answer("example.com", 28, {{"example.com", 28, 300, std::vector<uint8_t>(16, 1)}}),
         "example.com.",
         28,
         true,
         {}},
    };
    for (auto& c : cases) {
        auto r = router({"example.com"});
        // Each case gets a new router, so "added" lists only what this message taught.
        auto got = r->learnDNS(c.msg, t0);
        EXPECT_EQ(got.name.view(), c.name) << c.what;
        EXPECT_EQ(got.qtype, c.qtype) << c.what;
        EXPECT_EQ(got.matched, c.matched) << c.what;
        EXPECT_EQ(got.added, c.added) << c.what;
        for (auto& x : c.added) {
            // The records' TTL of 300 is raised to the 600 s minimum, so each learned address is
            // still valid at t0 + 599 s.
            EXPECT_TRUE(r->isSiteIP(x, t0 + 599s)) << c.what;
        }
    }
}

TEST(LearnDNS, CompressedAnswer) {
    // Each builder call returns a falsy value on success, hence the ASSERT_FALSE checks.
    dnsBuilder b(9, 0x8180);
    ASSERT_FALSE(b.question("WWW.Example.com.", dnsTypeA, dnsClassIN));
    ASSERT_FALSE(
        b.nameRecord("WWW.Example.com.", dnsTypeCNAME, dnsClassIN, 60, "edge.Example.com."));
    const uint8_t addr[4] = {203, 0, 113, 20};
    ASSERT_FALSE(b.record("edge.Example.com.", dnsTypeA, dnsClassIN, 7200, addr));
    auto r = router({"example.com"});
    auto got = r->learnDNS(b.finish(), t0);
    // The reported name keeps the question's original case, while matching against "example.com"
    // ignores case.
    EXPECT_EQ(got.name.view(), "WWW.Example.com.");
    EXPECT_TRUE(got.matched);
    // The address behind the CNAME is learned because the question name matched, and its 7200 s
    // TTL falls within the clamp.
    EXPECT_EQ(got.added, std::vector<IPAddr>{ip("203.0.113.20")});
    EXPECT_TRUE(r->isSiteIP(ip("203.0.113.20"), t0 + 7199s));
}

TEST(LearnDNS, TruncatedAnswersKeepWhatCameBefore) {
    // Three A records; cut the message at every length. Records wholly inside the cut are
    // learned, nothing else, and nothing reads past the cut (the sanitizer builds check that).
    auto full = answer("example.com", 1,
                       {testing::aRecord("example.com", ip("203.0.113.1")),
                        testing::aRecord("example.com", ip("203.0.113.2")),
                        testing::aRecord("example.com", ip("203.0.113.3"))});
    // Encoded "example.com" takes 13 bytes (1+7+1+3+1), the fixed type, class, TTL and length
    // fields take 10, and the address takes 4, so each record is 27 bytes.
    size_t recLen = 13 + 10 + 4;  // owner name written in full, fixed part, address
    size_t answersAt = full.size() - 3 * recLen;
    for (size_t n = 0; n <= full.size(); ++n) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = router({"example.com"});
        auto got = r->learnDNS(cut, t0);
        // Only complete records count. For example, a cut 30 bytes into the answer section gives
        // 30 / 27 = 1 learned address.
        size_t whole = n < answersAt ? 0 : (n - answersAt) / recLen;
        EXPECT_EQ(got.added.size(), whole) << n;
        // matched becomes true once the header and the whole question are inside the cut, even if
        // no answer record is.
        EXPECT_EQ(got.matched, n >= answersAt) << n;
    }
}

TEST(LearnDNS, HostileMessagesDoNotCrash) {
    // Random mutations of a valid answer: the reader must stay inside the message whatever the
    // bytes say (the sanitizer builds catch any stray read).
    auto base = answer("shop.example.com", 1,
                       {testing::cnameRecord("shop.example.com", "edge.example.com"),
                        testing::aRecord("edge.example.com", ip("203.0.113.1"))});
    // The fixed seed makes the mutations the same on every run.
    std::mt19937 rng(1);
    auto r = router({"example.com"});
    size_t learned = 0;
    for (int i = 0; i < 20000; ++i) {
        auto m = base;
        int flips = 1 + static_cast<int>(rng() % 4);
        // Between one and four random bytes are overwritten, and every third message is also
        // truncated to a random shorter length, possibly zero.
        for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        if (rng() % 3 == 0) m.resize(rng() % m.size());
        // The clock moves 1000 s per message. The same unmutated address keeps expiring and can be
        // counted as new again, and the learned table does not fill up across the 20000 messages.
        learned += r->learnDNS(m, t0 + std::chrono::seconds(i * 1000)).added.size();
    }
    EXPECT_GT(learned, 0u);  // the untouched parts of many messages still teach addresses
}

// An answer whose question name is "www" followed by a pointer to "example.com" in its record.
std::vector<uint8_t> withPointerQuestion() {
    std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0,    1,   0, 1,   0,   0,   0, 0,
                              3,    'w',  'w',  'w',  0xC0, 22,  0, 28,  0,   1,   7, 'e',
                              'x',  'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0,
                              28,   0,    1,    0,    0,    1,   0, 0,   16};
    m.insert(m.end(), 16, 0x20);
    return m;
}

// emptyDNSAnswer rewrites the message in place into an answer with no records and returns its new
// length. That length is the 12-byte header plus the question; a return of 0 leaves the bytes
// unchanged.
TEST(EmptyDNSAnswer, Rewrites) {
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        size_t want;  // 0: untouched
    };
    auto aaaa = answer("example.com", 28, {{"example.com", 28, 300, std::vector<uint8_t>(16, 1)}});
    // Setting TC lets the checks below confirm the rewrite clears it.
    aaaa[2] |= 0x02;  // TC set
    auto compressed = withPointerQuestion();
    auto twoQ = aaaa;
    // Raising the question count to two must make the rewrite refuse the message.
    twoQ[5] = 2;
    auto nx = answer("example.com", 28, {}, 3);
    auto reserved = aaaa;
    reserved[12] = 0x47;
    // The expected lengths are 12 + 13 + 4 for a full "example.com" question. The pointer case has
    // one 4-byte label, a 2-byte pointer and 4 bytes of type and class.
    std::vector<Case> cases = {
        {"AAAA answer", aaaa, 12 + 13 + 4},
        {"question name ends in a pointer", compressed, 12 + 4 + 2 + 4},
        {"NXDOMAIN AAAA keeps its RCODE", nx, 12 + 13 + 4},
        {"two questions", twoQ, 0},
        {"reserved label type", reserved, 0},
        {"11 bytes", std::vector<uint8_t>(aaaa.begin(), aaaa.begin() + 11), 0},
        {"question cut short", std::vector<uint8_t>(aaaa.begin(), aaaa.begin() + 12 + 13 + 3), 0},
        {"name runs off the end", std::vector<uint8_t>(aaaa.begin(), aaaa.begin() + 20), 0},
    };
    for (auto& c : cases) {
        auto m = c.msg;
        EXPECT_EQ(emptyDNSAnswer(m), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(m, c.msg) << c.what;
            continue;
        }
        // TC is cleared, the other bits of that flag byte and all of byte 3 stay as sent, and the
        // four record counts are zeroed, leaving one question and no records.
        EXPECT_EQ(m[2] & 0x02, 0) << c.what;
        EXPECT_EQ(m[2] & ~0x02, c.msg[2] & ~0x02) << c.what;
        EXPECT_EQ(m[3], c.msg[3]) << c.what;  // RCODE and the other flags stay
        EXPECT_TRUE(std::all_of(m.begin() + 6, m.begin() + 12, [](uint8_t b) { return b == 0; }));
        // The message ID in the first two bytes is kept, so the reply still pairs with its query.
        EXPECT_TRUE(std::equal(m.begin(), m.begin() + 2, c.msg.begin())) << c.what;
    }
}

// dnsV6QueryName yields a name only for a DNS query in a plain IPv6 UDP packet. IPv4, extension
// headers and answers all give nothing.
TEST(DNSv6QueryName, Packets) {
    IPAddr src = *parseAddr("2001:db8::2");
    IPAddr dst = *parseAddr("2001:db8::53");
    auto q = testing::dnsQuery(5, "shop.example.com", dnsTypeAAAA);
    auto plain = testing::udp6Packet(src, 40000, dst, 53, q);
    auto ext = testing::udp6Packet(src, 40000, dst, 53, q, true);
    auto resp = testing::udp6Packet(src, 53, dst, 40000, answer("shop.example.com", 28, {}));
    auto bigLen = plain;
    // Byte 44 starts the UDP length field, just after the 40-byte IPv6 header and the two UDP port
    // fields.
    bigLen[44] = 0xFF;  // UDP length past the packet
    auto smallLen = plain;
    smallLen[44] = 0;
    // A UDP length of 19 is under the 8-byte UDP header plus the 12-byte DNS header.
    smallLen[45] = 19;
    auto v4 = testing::udpPacket(ip("192.168.1.20"), 40000, ip("8.8.8.8"), 53, q);
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        std::optional<std::string> name;
    };
    std::vector<Case> cases = {
        {"query", plain, "shop.example.com."},
        {"behind an extension header", ext, std::nullopt},
        {"an answer", resp, std::nullopt},
        {"UDP length past the packet", bigLen, std::nullopt},
        {"UDP length below 20", smallLen, std::nullopt},
        {"47 bytes", std::vector<uint8_t>(plain.begin(), plain.begin() + 47), std::nullopt},
        {"IPv4", v4, std::nullopt},
    };
    for (auto& c : cases) {
        auto got = dnsV6QueryName(c.pkt);
        EXPECT_EQ(got.has_value(), c.name.has_value()) << c.what;
        if (got && c.name) {
            EXPECT_EQ(got->view(), *c.name) << c.what;
        }
    }
}

TEST(LogLearned, DebugLine) {
    {
        // While capturing with the flag set, one debug line appears per call that learned
        // addresses; the call with an empty list prints nothing.
        testing::ConsoleCapture cap(true);
        logLearned("shop.example.com.", {ip("203.0.113.1"), ip("203.0.113.2")});
        logLearned("example.com.", {});
        // The logged name loses its trailing dot and the addresses are listed space-separated in
        // brackets.
        EXPECT_EQ(cap.out(), std::vector<std::string>{
                                 "[dbg] SITE   shop.example.com \u2192 [203.0.113.1 203.0.113.2] "
                                 "learned (new connections to it go through the VPN)\n"});
    }
    testing::ConsoleCapture quiet(false);
    logLearned("example.com.", {ip("203.0.113.1")});
    EXPECT_TRUE(quiet.out().empty());
    // trimDot removes only one trailing dot, so "." becomes empty.
    EXPECT_EQ(trimDot("a.b.."), "a.b.");
    EXPECT_EQ(trimDot("."), "");
}

TEST(PrewarmNames, List) {
    EXPECT_EQ(router({"example.com", "www.example.org"})->prewarmNames(),
              (std::vector<std::string>{"example.com", "www.example.com", "www.example.org"}));
    EXPECT_TRUE(router({}, {"1.2.3.0/24"})->prewarmNames().empty());

    std::string n249 = std::string(245, 'a') + ".com";
    std::string n250 = std::string(246, 'a') + ".com";
    EXPECT_EQ(router({n249})->prewarmNames().size(), 2u);
    EXPECT_EQ(router({n250})->prewarmNames(), std::vector<std::string>{n250});

    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("site" + std::to_string(i) + ".example");
    auto names = router(many)->prewarmNames();
    // The list is capped at siteMaxPrewarm. Pairs follow configuration order, so site63 and its
    // www form sit at 126 and 127.
    ASSERT_EQ(names.size(), siteMaxPrewarm);
    EXPECT_EQ(names[126], "site63.example");
    EXPECT_EQ(names[127], "www.site63.example");
}

TEST(SiteRouter, ConcurrentDecideLearnSweep) {
    // Learning, sweeping, deciding and name matching run at once on one router so the thread
    // sanitizer build can see any data race.
    auto r = router({"example.com"}, {"20.0.0.0/8"});
    std::atomic<bool> done{false};
    std::thread learner([&] {
        for (uint32_t i = 0; i < 20000; ++i) {
            // The learner cycles over 3000 addresses with times that keep rising, so entries are
            // both extended and made new.
            r->learn(IPAddr::v4(0x0B000000u + (i % 3000)), 600, t0 + std::chrono::seconds(i / 10));
        }
        done = true;
    });
    std::thread sweeper([&] {
        while (!done) {
            r->sweep(t0 + 1000s);
            (void)r->counts();
        }
    });
    uint32_t i = 0;
    while (!done) {
        auto pkt = testing::udpPacket(ip("192.168.1.20"), static_cast<uint16_t>(i % 5000),
                                      IPAddr::v4(0x0B000000u + (i % 3000)), 443, {});
        (void)r->decide(*parseIPv4(pkt), t0 + std::chrono::seconds(i / 100));
        // Name matching reads only configuration, so it must stay true while other threads change
        // the tables.
        EXPECT_TRUE(r->matchName("a.example.com"));
        ++i;
    }
    learner.join();
    sweeper.join();
    // Only 3000 distinct addresses were ever learned, so no interleaving can leave more entries.
    EXPECT_LE(r->counts().first, 3000u);
}

}  // namespace
}  // namespace quellmark
