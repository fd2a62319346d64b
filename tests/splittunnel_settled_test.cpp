// Which packets the outbound loop sends on with a settled record: direct TCP connections whose
// decision cannot change any more, and nothing else.
// test-labels: tsan
#include <gtest/gtest.h>

#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

// Registered below with an empty name, so any rule that matches program names cannot match a port
// it owns; the cases with this owner expect the direct way but an unsettled record.
constexpr uint32_t namelessPid = 300;  // its executable cannot be read
// Adding the PSH bit (0x08) to ACK makes a data segment of a connection that is already
// established, as opposed to the opening SYN.
constexpr uint8_t tcpACKPSH = tcpACK | 0x08;

const IPAddr lanIP = IPAddr::v4(192, 168, 1, 5);
// Matches the DisallowedIPs line of the configuration below, so even the listed app's TCP to it
// goes direct, and settled.
const IPAddr disallowedIP = IPAddr::v4(198, 51, 100, 7);

// How the test makes the owner of the source port known: through the owner table (owns), through a
// connect event (ByEvent), or not at all (unknown).
enum class Owner { listed, other, nameless, unknown, otherByEvent, namelessByEvent };
enum class Way { direct, tunnel };

struct SettledCase {
    const char* what;
    bool sites;
    Owner owner;
    uint8_t proto;
    IPAddr dst;
    uint16_t dport;
    uint8_t flags;  // TCP
    Way way;
    bool settled;
};

// Lets gtest name each instantiated case by its `what` text, not by the raw bytes of the struct.
void PrintTo(const SettledCase& c, std::ostream* os) {
    *os << c.what;
}

class Settled : public ::testing::TestWithParam<SettledCase> {};

TEST_P(Settled, RecordSaysWhetherTheConnectionCanStillChange) {
    const SettledCase& c = GetParam();
    // curl is the only allowed app. With `sites`, the added AllowedDomains line keeps some direct
    // TCP unsettled, as the "sites:" cases show.
    SplitHarness m(std::string("AllowedApps = curl\nDisallowedIPs = 198.51.100.7\n") +
                   (c.sites ? "AllowedDomains = example.com\n" : ""));
    m.process(curlPid, "curl");
    m.process(otherPid, "wget");
    m.process(namelessPid, "");
    ASSERT_FALSE(m.start());
    constexpr uint16_t port = 50100;
    // Owner::unknown registers nothing, so the engine finds no owner for the port.
    switch (c.owner) {
        case Owner::listed:
            m.owns(c.proto, port, curlPid);
            break;
        case Owner::other:
            m.owns(c.proto, port, otherPid);
            break;
        case Owner::nameless:
            m.owns(c.proto, port, namelessPid);
            break;
        case Owner::unknown:
            break;
        case Owner::otherByEvent:
            m.socketEvent(DivertEvent::socketConnect, c.proto, port, otherPid);
            break;
        case Owner::namelessByEvent:
            m.socketEvent(DivertEvent::socketConnect, c.proto, port, namelessPid);
            break;
    }
    // Twice: the second packet takes the decision the first one recorded.
    for (int i = 0; i < 2; ++i) {
        // For UDP, `flags` is not used. The same local port, 50100, serves both packets, so the
        // second one finds the flow that the first one created.
        m.send(c.proto == protoTCP ? tcpPacket(SplitHarness::localIP, port, c.dst, c.dport, c.flags)
                                   : udpPacket(SplitHarness::localIP, port, c.dst, c.dport));
    }
    auto passed = m.passed();
    auto tunnelled = m.tunnelled();
    // Only passed packets carry a record, so a tunnelled case checks just that both packets went
    // to the tunnel.
    if (c.way == Way::tunnel) {
        EXPECT_TRUE(passed.empty());
        EXPECT_EQ(tunnelled.size(), 2u);
        return;
    }
    EXPECT_TRUE(tunnelled.empty());
    ASSERT_EQ(passed.size(), 2u);
    // Both the freshly decided packet and the one that reuses the recorded decision must carry the
    // same settled flag.
    for (const auto& p : passed) EXPECT_EQ(p.addr.settled, c.settled);
}

// Every UDP case here is unsettled, even when it goes direct. With sites listed, direct TCP is
// settled only for an established connection to port 22 or to the LAN; a SYN, or a connection to
// port 80 or 443, stays unsettled.
const SettledCase cases[] = {
    {"unlisted app's TCP", false, Owner::other, protoTCP, webIP, 443, tcpSYN, Way::direct, true},
    {"unlisted app's TCP, owner from a socket event", false, Owner::otherByEvent, protoTCP, webIP,
     443, tcpACKPSH, Way::direct, true},
    {"unlisted app's UDP", false, Owner::other, protoUDP, webIP, 443, 0, Way::direct, false},
    {"owner not found", false, Owner::unknown, protoTCP, webIP, 443, tcpACKPSH, Way::direct, false},
    {"owner without a name", false, Owner::nameless, protoTCP, webIP, 443, tcpACKPSH, Way::direct,
     false},
    {"owner without a name, from a socket event", false, Owner::namelessByEvent, protoTCP, webIP,
     443, tcpACKPSH, Way::direct, false},
    {"listed app's TCP to the LAN", false, Owner::listed, protoTCP, lanIP, 8080, tcpACKPSH,
     Way::direct, true},
    {"listed app's TCP to a disallowed address", false, Owner::listed, protoTCP, disallowedIP, 80,
     tcpSYN, Way::direct, true},
    {"listed app's UDP to the LAN", false, Owner::listed, protoUDP, lanIP, 8080, 0, Way::direct,
     false},
    {"listed app's TCP", false, Owner::listed, protoTCP, webIP, 443, tcpACKPSH, Way::tunnel, false},
    {"DNS of an unlisted app", false, Owner::other, protoUDP, webIP, 53, 0, Way::tunnel, false},
    {"sites: established TCP to port 22", true, Owner::other, protoTCP, webIP, 22, tcpACKPSH,
     Way::direct, true},
    {"sites: SYN to port 22 (may be sent again once the site is known)", true, Owner::other,
     protoTCP, webIP, 22, tcpSYN, Way::direct, false},
    {"sites: established TCP to port 443 (may be reset)", true, Owner::other, protoTCP, webIP, 443,
     tcpACKPSH, Way::direct, false},
    {"sites: established TCP to port 80 (may be reset)", true, Owner::other, protoTCP, webIP, 80,
     tcpACK, Way::direct, false},
    {"sites: UDP (tunnelled once its address is learned)", true, Owner::other, protoUDP, webIP,
     4433, 0, Way::direct, false},
    {"sites: listed app's TCP to the LAN", true, Owner::listed, protoTCP, lanIP, 443, tcpACKPSH,
     Way::direct, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Settled, ::testing::ValuesIn(cases));

}  // namespace
}  // namespace quellmark::testing
