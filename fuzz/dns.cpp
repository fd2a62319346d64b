// DNS answers coming out of the tunnel, through the split engine's inbound path and its answer
// inspection (learning, emptying of AAAA and HTTPS answers), and IPv6 packets through the IPv6
// DNS guard. The engine runs on the in-memory platform with the sites example.com and test.org;
// an application has a UDP and a TCP DNS flow open. Input: a mode byte, then
//   mode 0: the UDP answer's DNS message (its ID is set to the query's)
//   mode 1: the TCP answer's payload (length prefix and message; the ID is set to the query's)
//   mode 2: a raw IPv6 packet captured by the guard
//
// Invariants: an answer reaches the application at most once, with valid checksums, from the
// server it asked to its own address and port; a UDP answer arrives unchanged or emptied (no
// more bytes, same ID and question, no records), a TCP answer unchanged; no answer teaches the
// router the endpoint's or a local address. The guard either holds a packet back (and counts it) or
// passes it on byte for byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "tests/support/splitharness.h"
#include "tests/support/testpackets.h"
#include "wire/packet.h"

using namespace quellmark;
using namespace quellmark::testing;

namespace {

const IPAddr askedServer = IPAddr::v4(8, 8, 8, 8);
const IPAddr endpointIP = IPAddr::v4(192, 0, 2, 1);
constexpr uint16_t udpPort = 40000;
constexpr uint16_t tcpPort = 40001;
constexpr uint16_t queryID = 0x1234;

struct Engine {
    SplitHarness h{"AllowedDomains = example.com, test.org\nAllowedCIDRs = 203.0.113.0/24\n"};

    Engine() {
        FUZZ_CHECK(!h.start());
        h.send(udpPacket(SplitHarness::localIP, udpPort, askedServer, 53,
                         dnsQuery(queryID, "example.com", 1)));
        h.send(tcpPacket(SplitHarness::localIP, tcpPort, askedServer, 53, tcpSYN));
        FUZZ_CHECK(h.tunnelled().size() == 2);
        // Both flows answer: a plain answer reaches the application.
        h.reply(
            udpPacket(resolverIP, 53, tunIP, udpPort, dnsAnswer(queryID, "example.org", 1, {})));
        FUZZ_CHECK(h.inject->takeSent().size() == 1);
        h.reply(tcpPacket(resolverIP, 53, tunIP, tcpPort, tcpACK));
        FUZZ_CHECK(h.inject->takeSent().size() == 1);
        h.divert.forgetTraffic();
    }
};

void setID(std::vector<uint8_t>& msg, size_t at) {
    if (msg.size() < at + 2) return;
    msg[at] = queryID >> 8;
    msg[at + 1] = queryID & 0xFF;
}

void checkDelivered(const std::vector<uint8_t>& p, uint16_t port) {
    FUZZ_CHECK(checksumsValid(p));
    FUZZ_CHECK(pktSrc(p) == askedServer && pktDst(p) == SplitHarness::localIP);
    FUZZ_CHECK(pktSrcPort(p) == 53 && pktDstPort(p) == port);
}

void udpAnswer(Engine& e, std::vector<uint8_t> msg) {
    setID(msg, 0);
    e.h.reply(udpPacket(resolverIP, 53, tunIP, udpPort, msg));
    std::vector<MemSent> sent = e.h.inject->takeSent();
    FUZZ_CHECK(sent.size() <= 1);
    if (sent.empty()) return;
    const std::vector<uint8_t>& p = sent[0].pkt;
    checkDelivered(p, udpPort);
    std::vector<uint8_t> out = udpPayload(p);
    FUZZ_CHECK(p.size() == 28 + out.size());
    if (out == msg) return;
    // Emptied: header and question only.
    FUZZ_CHECK(out.size() >= 12 && out.size() <= msg.size());
    FUZZ_CHECK(dnsID(out) == dnsID(msg));
    FUZZ_CHECK((out[2] & 0x80) != 0);  // still an answer
    FUZZ_CHECK(out[4] == 0 && out[5] == 1);
    FUZZ_CHECK((dnsRecordCounts(out) == std::array<uint16_t, 3>{0, 0, 0}));
    FUZZ_CHECK(std::equal(out.begin() + 12, out.end(), msg.begin() + 12));
}

void tcpAnswer(Engine& e, std::vector<uint8_t> payload) {
    setID(payload, 2);
    e.h.reply(tcpPacket(resolverIP, 53, tunIP, tcpPort, tcpACK | 0x08, std::nullopt, payload));
    std::vector<MemSent> sent = e.h.inject->takeSent();
    FUZZ_CHECK(sent.size() <= 1);
    if (sent.empty()) return;
    const std::vector<uint8_t>& p = sent[0].pkt;
    checkDelivered(p, tcpPort);
    FUZZ_CHECK(p.size() == 40 + payload.size());
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), p.begin() + 40));
}

void v6Query(Engine& e, std::vector<uint8_t> pkt) {
    uint64_t held = e.h.engine->stats().v6Held.load();
    DivertAddress a = e.h.outboundAddr();
    e.h.v6->capture(pkt, a);
    FUZZ_CHECK(e.h.v6->waitIdle());
    std::vector<MemSent> sent = e.h.v6->takeSent();
    uint64_t nowHeld = e.h.engine->stats().v6Held.load();
    if (nowHeld == held + 1) {
        FUZZ_CHECK(sent.empty());
    } else {
        FUZZ_CHECK(nowHeld == held && sent.size() == 1 && sent[0].pkt == pkt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine* e = new Engine;  // runs until the process ends
    if (size < 1) return 0;
    std::vector<uint8_t> rest(data + 1, data + size);
    switch (data[0] % 3) {
        case 0:
            udpAnswer(*e, std::move(rest));
            break;
        case 1:
            tcpAnswer(*e, std::move(rest));
            break;
        default:
            v6Query(*e, std::move(rest));
            break;
    }
    e->h.divert.forgetTraffic();
    siteRouter* r = e->h.engine->siteRouterOrNull();
    Duration now = e->h.clock.now();
    FUZZ_CHECK(!r->isSiteIP(endpointIP, now));
    FUZZ_CHECK(!r->isSiteIP(IPAddr::v4(10, 0, 0, 1), now));
    FUZZ_CHECK(!r->isSiteIP(SplitHarness::localIP, now));
    return 0;
}
