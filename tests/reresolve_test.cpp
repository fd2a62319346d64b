// Looking the endpoint's host name up again while no handshake succeeds: when, how often, what
// the device is told, and never for an address literal. Driven on a manual clock.
// test-labels: tsan
#include "session/reresolve.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "config/config.h"
#include "platform/udp.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_system.h"
#include "tests/support/testpackets.h"
#include "wire/dnsmsg.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;

constexpr const char* peerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

using testing::ip;

// DNS servers reached over UDP: each answers a query for any name with its address, or (absent
// from the map) never answers.
class ScriptedDNS : public UdpNet {
  public:
    Result<std::unique_ptr<UdpConn>> dialUDP4(const IPAddr& remote, uint16_t port) override {
        std::lock_guard lk(mu);
        asked.push_back(remote.str() + ":" + std::to_string(port));
        auto it = answers.find(remote.str());
        return std::unique_ptr<UdpConn>(
            new Conn(it == answers.end() ? std::nullopt : std::optional<IPAddr>(it->second)));
    }
    std::vector<std::string> servers() {
        std::lock_guard lk(mu);
        return asked;
    }
    std::map<std::string, IPAddr> answers;  // by server, set before the task starts

  private:
    struct Conn : UdpConn {
        explicit Conn(std::optional<IPAddr> a) : answer(a) {}
        Result<size_t> write(std::span<const uint8_t> d) override {
            query.assign(d.begin(), d.end());
            return d.size();
        }
        Result<size_t> read(std::span<uint8_t> buf) override {
            if (!answer || query.empty()) return Error("i/o timeout", ErrKind::timeout);
            const std::string name = testing::dnsQuestion(query).first;
            std::vector<uint8_t> a = testing::dnsAnswer(testing::dnsID(query), name, dnsTypeA,
                                                        {testing::aRecord(name, *answer)});
            query.clear();
            std::copy(a.begin(), a.end(), buf.begin());
            return a.size();
        }
        Error setReadDeadline(Duration) override { return Error(); }
        Error shutdown() override { return Error(); }
        Error close() override { return Error(); }
        std::optional<IPAddr> answer;
        std::vector<uint8_t> query;
    };
    std::mutex mu;
    std::vector<std::string> asked;
};

struct ResolveRig {
    ManualClock clock;
    testing::FakeRoutes routes;
    ScriptedDNS dns;
    testing::FakeSystem sys;
    testing::FakeWgDevices devices;
    std::unique_ptr<WgDevice> dev = devices.newDevice(std::make_shared<testing::FakeTun>(1420));
    std::shared_ptr<testing::FakeDeviceState> state = devices.devices.at(0);
    Config cfg;
    std::vector<std::string> moves;
    std::unique_ptr<endpointReresolver> r;

    explicit ResolveRig(const std::string& host) {
        cfg.PublicKey = peerKey;
        cfg.EndpointHost = host;
        cfg.EndpointIP = ip("203.0.113.7");
        cfg.EndpointPort = 51820;
        sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("203.0.113.7")});
    }
    void start(Duration after = reresolveAfter, bool direct = false) {
        r = std::make_unique<endpointReresolver>(
            cfg, *dev, sys, clock,
            [this](const IPAddr& from, const IPAddr& to) {
                moves.push_back(from.str() + " -> " + to.str());
            },
            after, direct ? outsideDNS{&routes, &dns} : outsideDNS{});
    }
    // Moves the clock on by d in poll steps, letting the task run after each.
    void run(Duration d) {
        for (Duration t{0}; t < d; t += reresolvePoll) {
            ASSERT_TRUE(clock.waitUntilSettled(1));
            clock.advance(reresolvePoll);
        }
        ASSERT_TRUE(clock.waitUntilSettled(1));
    }
    size_t lookups() const { return sys.resolved.size(); }
    // A handshake now, seen by the task's next poll.
    void handshake() {
        clock.advance(1s);
        state->handshake = clock.wallUnix();
        run(reresolvePoll);
    }
};

TEST(Reresolve, AfterTwoMinutesWithoutAHandshakeThenBackingOff) {
    ConsoleCapture cap;
    ResolveRig rig("vpn.example.net");
    rig.start();
    rig.run(115s);
    EXPECT_EQ(rig.lookups(), 0u);
    rig.run(5s);  // 120 s without a handshake
    EXPECT_EQ(rig.lookups(), 1u);
    EXPECT_TRUE(rig.state->setText.empty()) << "the same address changes nothing";
    // Then 240 s, then 480 s later.
    rig.run(235s);
    EXPECT_EQ(rig.lookups(), 1u);
    rig.run(5s);
    EXPECT_EQ(rig.lookups(), 2u);
    rig.run(480s);
    EXPECT_EQ(rig.lookups(), 3u);
    EXPECT_EQ(cap.outText(), "");
    EXPECT_TRUE(rig.moves.empty());

    // The name now points elsewhere: the device follows, the runner moves its route, one line.
    rig.sys.hosts.insert_or_assign("vpn.example.net",
                                   std::vector<IPAddr>{ip("2001:db8::1"), ip("198.51.100.4")});
    rig.run(960s);
    EXPECT_EQ(rig.lookups(), 4u);
    Result<std::string> hex = keyBase64ToHex(peerKey);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(rig.state->setText,
              "public_key=" + *hex + "\nupdate_only=true\nendpoint=198.51.100.4:51820\n");
    EXPECT_EQ(rig.state->handshakeRequests.load(), 1);
    EXPECT_TRUE(rig.moves.empty()) << "the runner hears of it after a handshake there";
    rig.handshake();
    EXPECT_EQ(rig.moves, std::vector<std::string>{"203.0.113.7 -> 198.51.100.4"});
    EXPECT_EQ(cap.outText(),
              "[core] endpoint vpn.example.net now resolves to 198.51.100.4 (was 203.0.113.7)\n");
    rig.r->stop();
}

TEST(Reresolve, AFreshHandshakeHoldsItOff) {
    ConsoleCapture cap;
    ResolveRig rig("vpn.example.net");
    rig.start();
    rig.run(100s);
    rig.state->handshake = rig.clock.wallUnix();  // a handshake now
    rig.run(115s);
    EXPECT_EQ(rig.lookups(), 0u);
    rig.run(10s);  // 120 s after that handshake
    EXPECT_EQ(rig.lookups(), 1u);
    rig.r->stop();
}

TEST(Reresolve, AFailedLookupIsAWarningAndLaterOnesFollow) {
    ConsoleCapture cap;
    ResolveRig rig("vpn.example.net");
    rig.sys.hosts.insert_or_assign("vpn.example.net", Error("no such host"));
    rig.start();
    rig.run(120s);
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not look up endpoint host vpn.example.net again: no such "
              "host\n");
    EXPECT_TRUE(rig.moves.empty());
    rig.r->stop();
}

// The look-up asks the system's servers outside the tunnel itself, the tunnel's own resolver
// left out; the system resolver only when no such server is known or none answers.
TEST(Reresolve, TheLookUpAsksTheServersOutsideTheTunnelFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> tunnelDNS;
        std::vector<IPAddr> servers;
        std::map<std::string, IPAddr> answers;
        Result<std::vector<IPAddr>> system;
        std::vector<std::string> wantAsked;
        bool wantSystem;
        const char* wantMove;  // empty: none
        const char* wantOut;   // the console
    };
    const IPAddr moved = ip("198.51.100.4");
    const std::vector<IPAddr> systemMoved{ip("198.51.100.9")};
    const Case cases[] = {
        {"a server outside answers",
         {"10.64.0.1"},
         {ip("192.168.1.1")},
         {{"192.168.1.1", moved}},
         systemMoved,
         {"192.168.1.1:53"},
         false,
         "203.0.113.7 -> 198.51.100.4",
         "[core] endpoint vpn.example.net now resolves to 198.51.100.4 (was 203.0.113.7)\n"},
        {"the tunnel's resolver is left out, the next server asked",
         {"10.64.0.1"},
         {ip("10.64.0.1"), ip("192.168.1.9"), ip("192.168.1.1")},
         {{"10.64.0.1", ip("192.0.2.66")}, {"192.168.1.1", moved}},
         systemMoved,
         {"192.168.1.9:53", "192.168.1.1:53"},
         false,
         "203.0.113.7 -> 198.51.100.4",
         "[core] endpoint vpn.example.net now resolves to 198.51.100.4 (was 203.0.113.7)\n"},
        {"none answers: the system resolver",
         {},
         {ip("192.168.1.1")},
         {},
         systemMoved,
         {"192.168.1.1:53"},
         true,
         "203.0.113.7 -> 198.51.100.9",
         "[core] endpoint vpn.example.net now resolves to 198.51.100.9 (was 203.0.113.7)\n"},
        {"no server known: the system resolver",
         {"10.64.0.1"},
         {ip("10.64.0.1")},
         {},
         systemMoved,
         {},
         true,
         "203.0.113.7 -> 198.51.100.9",
         "[core] endpoint vpn.example.net now resolves to 198.51.100.9 (was 203.0.113.7)\n"},
        {"both fail: one warning naming both",
         {},
         {ip("192.168.1.1")},
         {},
         Error("no such host"),
         {"192.168.1.1:53"},
         true,
         "",
         "[core] warning: could not look up endpoint host vpn.example.net again: DNS servers "
         "outside the tunnel: 192.168.1.1: no answer; system resolver: no such host\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ConsoleCapture cap;
        ResolveRig rig("vpn.example.net");
        rig.cfg.DNS = tc.tunnelDNS;
        rig.routes.systemServers = tc.servers;
        rig.dns.answers = tc.answers;
        rig.sys.hosts.insert_or_assign("vpn.example.net", tc.system);
        rig.start(reresolveAfter, true);
        rig.run(120s);
        rig.handshake();
        rig.r->stop();
        EXPECT_EQ(rig.dns.servers(), tc.wantAsked);
        EXPECT_EQ(rig.lookups(), tc.wantSystem ? 1u : 0u);
        if (*tc.wantMove != '\0') {
            EXPECT_EQ(rig.moves, std::vector<std::string>{tc.wantMove});
        } else {
            EXPECT_TRUE(rig.moves.empty());
        }
        EXPECT_EQ(cap.outText(), tc.wantOut);
    }
}

// An answer that would send the tunnel's own traffic, or traffic the configuration keeps out of
// the tunnel, outside it is refused: the device stays where it is and the look-ups go on, so a
// later honest answer still moves it.
TEST(Reresolve, AnAnswerThatCannotBeThePeerIsRefused) {
    const struct {
        const char* answer;
        const char* why;
    } cases[] = {
        {"10.64.0.1", "is one of the tunnel's DNS servers"},
        {"10.64.0.2", "is one of the tunnel's DNS servers"},  // written IPv4-mapped
        {"10.8.0.2", "is the tunnel's own address"},
        {"198.51.100.9", "is one of the DisallowedIPs addresses"},
        {"127.0.0.53", "is a loopback address"},
        {"224.0.0.251", "is a multicast address"},
        {"239.1.2.3", "is a multicast address"},
        {"0.0.0.0", "is the unspecified address"},
        {"0.1.2.3", "is the unspecified address"},
        {"255.255.255.255", "is the broadcast address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ConsoleCapture cap;
        ResolveRig rig("vpn.example.net");
        rig.cfg.DNS = {"10.64.0.1", "::ffff:10.64.0.2", "2001:db8::53"};
        rig.cfg.Address = ip("10.8.0.2");
        rig.cfg.DisallowedIPs = {ip("192.0.2.200"), ip("198.51.100.9")};
        rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip(c.answer)});
        rig.start();
        rig.run(120s);
        EXPECT_EQ(rig.lookups(), 1u);
        EXPECT_TRUE(rig.state->setText.empty());
        EXPECT_EQ(rig.state->handshakeRequests.load(), 0);
        const std::string refused = std::string(
                                        "[core] warning: endpoint host vpn.example.net "
                                        "resolved to ") +
                                    c.answer + ", which " + c.why + ", ignored\n";
        EXPECT_EQ(cap.outText(), refused);

        // The schedule goes on as after a failed look-up: the next one 240 s later.
        rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.4")});
        rig.run(235s);
        EXPECT_EQ(rig.lookups(), 1u);
        rig.run(5s);
        EXPECT_EQ(rig.lookups(), 2u);
        rig.handshake();
        EXPECT_EQ(rig.moves, std::vector<std::string>{"203.0.113.7 -> 198.51.100.4"});
        EXPECT_EQ(cap.outText(), refused +
                                     "[core] endpoint vpn.example.net now resolves to "
                                     "198.51.100.4 (was 203.0.113.7)\n");
        rig.r->stop();
    }
}

// An IPv6 endpoint (a tunnel that carries IPv6, a name without an IPv4 address): the look-up
// takes the system resolver's first IPv6 answer and asks no server outside the tunnel (those are
// asked for IPv4 addresses); answers of the other family, or that cannot be the peer, are refused.
TEST(Reresolve, AnIPv6EndpointStaysIPv6) {
    const struct {
        std::vector<const char*> answers;
        const char* want;  // the warning's end, or the new address
    } cases[] = {
        {{"198.51.100.4", "2001:db8:1::9"}, "2001:db8:1::9"},
        {{"198.51.100.4"},
         "could not look up endpoint host vpn.example.net again: no IPv6 address"},
        {{"fd66::2"}, "resolved to fd66::2, which is the tunnel's own address, ignored"},
        {{"fd66::1"}, "resolved to fd66::1, which is one of the tunnel's DNS servers, ignored"},
        {{"2001:db8:2::3"},
         "resolved to 2001:db8:2::3, which is one of the DisallowedIPs addresses, ignored"},
        {{"::1"}, "resolved to ::1, which is a loopback address, ignored"},
        {{"ff02::1"}, "resolved to ff02::1, which is a multicast address, ignored"},
        {{"::"}, "resolved to ::, which is the unspecified address, ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ConsoleCapture cap;
        ResolveRig rig("vpn.example.net");
        rig.cfg.EndpointIP = ip("2001:db8:1::1");
        rig.cfg.Address = ip("10.66.0.2");
        rig.cfg.Address6 = ip("fd66::2");
        rig.cfg.DNS = {"10.66.0.1", "fd66::1"};
        rig.cfg.DisallowedIPs = {ip("2001:db8:2::3")};
        rig.routes.systemServers = {ip("192.168.1.1")};
        rig.dns.answers["192.168.1.1"] = ip("198.51.100.4");
        std::vector<IPAddr> answers;
        for (const char* a : c.answers) answers.push_back(ip(a));
        rig.sys.hosts.insert_or_assign("vpn.example.net", answers);
        rig.start(reresolveAfter, true);
        rig.run(120s);
        EXPECT_EQ(rig.lookups(), 1u);
        EXPECT_TRUE(rig.dns.servers().empty());
        if (parseAddr(c.want)) {
            rig.handshake();
            EXPECT_EQ(rig.moves,
                      std::vector<std::string>{std::string("2001:db8:1::1 -> ") + c.want});
            EXPECT_NE(rig.state->setText.find(std::string("endpoint=") + c.want + ":51820"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(rig.state->setText.empty());
            EXPECT_NE(cap.outText().find(c.want), std::string::npos) << cap.outText();
        }
        rig.r->stop();
    }
}

// The runner hears of a new address (full mode moves the endpoint's host route there) only once
// a handshake newer than the move has succeeded, so an address nobody answers from gets no route.
TEST(Reresolve, TheRunnerHearsOfAMoveOnlyAfterAHandshakeThere) {
    ConsoleCapture cap;
    ResolveRig rig("vpn.example.net");
    rig.start();
    rig.run(10s);
    rig.state->handshake = rig.clock.wallUnix();  // with the old address
    rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.4")});
    rig.run(120s);
    EXPECT_EQ(rig.lookups(), 1u);
    EXPECT_NE(rig.state->setText.find("endpoint=198.51.100.4:51820"), std::string::npos);
    EXPECT_EQ(rig.state->handshakeRequests.load(), 1);
    rig.run(100s);
    EXPECT_TRUE(rig.moves.empty()) << "the handshake before the move does not count";

    // Still no answer there; the name moves on again before one comes.
    rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.5")});
    rig.run(140s);
    EXPECT_EQ(rig.lookups(), 2u);
    EXPECT_NE(rig.state->setText.find("endpoint=198.51.100.5:51820"), std::string::npos);
    EXPECT_TRUE(rig.moves.empty());
    rig.handshake();
    EXPECT_EQ(rig.moves, std::vector<std::string>{"203.0.113.7 -> 198.51.100.5"});
    rig.run(60s);
    EXPECT_EQ(rig.moves.size(), 1u) << "one handshake, one move";
    EXPECT_EQ(cap.outText(),
              "[core] endpoint vpn.example.net now resolves to 198.51.100.4 (was 203.0.113.7)\n"
              "[core] endpoint vpn.example.net now resolves to 198.51.100.5 (was 198.51.100.4)\n");
    rig.r->stop();
}

// Back at the address the route is on before any handshake elsewhere: the runner has nothing to
// move.
TEST(Reresolve, BackWhereTheRouteIsBeforeAHandshakeMovesNothing) {
    ConsoleCapture cap;
    ResolveRig rig("vpn.example.net");
    rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.4")});
    rig.start();
    rig.run(120s);
    rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("203.0.113.7")});
    rig.run(240s);
    EXPECT_EQ(rig.lookups(), 2u);
    EXPECT_NE(rig.state->setText.find("endpoint=203.0.113.7:51820"), std::string::npos);
    rig.handshake();
    EXPECT_TRUE(rig.moves.empty());
    rig.r->stop();
}

// The test knob: whole seconds up to the normal wait shorten it; nothing lengthens it.
TEST(Reresolve, TheTestKnobOnlyShortensTheWait) {
    const struct {
        std::optional<std::string> value;
        Duration want;
    } cases[] = {
        {std::nullopt, reresolveAfter},
        {"", reresolveAfter},
        {"10", 10s},
        {"1", 1s},
        {"120", reresolveAfter},
        {"121", reresolveAfter},
        {"3600", reresolveAfter},
        {"99999", reresolveAfter},
        {"0", reresolveAfter},
        {"-5", reresolveAfter},
        {"10s", reresolveAfter},
        {" 10", reresolveAfter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reresolveAfterSetting(c.value), c.want) << c.value.value_or("(unset)");
    }
}

TEST(Reresolve, AShortenedWaitLooksUpSoonerAndBacksOffInProportion) {
    ConsoleCapture cap;
    ResolveRig rig("vpn.example.net");
    rig.start(10s);
    rig.run(5s);
    EXPECT_EQ(rig.lookups(), 0u);
    rig.run(5s);  // 10 s without a handshake
    EXPECT_EQ(rig.lookups(), 1u);
    // Then 20 s, 40 s, and at most 80 s (eight times the wait, as 960 s is to 120 s) apart.
    const size_t gaps[] = {20, 40, 80, 80};
    for (size_t gap : gaps) {
        const size_t before = rig.lookups();
        rig.run(std::chrono::seconds(gap - 5));
        EXPECT_EQ(rig.lookups(), before) << "gap " << gap;
        rig.run(5s);
        EXPECT_EQ(rig.lookups(), before + 1) << "gap " << gap;
    }
    rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.4")});
    rig.run(80s);
    rig.handshake();
    EXPECT_EQ(rig.moves, std::vector<std::string>{"203.0.113.7 -> 198.51.100.4"});
    rig.r->stop();
}

TEST(Reresolve, AnAddressLiteralIsNeverLookedUp) {
    ResolveRig rig("");
    rig.start();
    EXPECT_FALSE(rig.r->running());
    rig.clock.advance(3600s);
    EXPECT_EQ(rig.lookups(), 0u);
}

}  // namespace
}  // namespace quellmark
