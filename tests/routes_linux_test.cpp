// The rtnetlink back-end against the kernel, inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "fulltunnel/fulltunnel.h"
#include "platform/linux/adapter_linux.h"
#include "platform/linux/routes_linux.h"
#include "tests/support/netns_linux.h"

namespace quellmark {
namespace {

// Runs the command through the shell and returns what it wrote to standard output, read in
// 512-byte pieces, so a longer line is still appended whole. The exit status is dropped, and a
// failed popen gives an empty string; the tests only search or compare this text.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    while (::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
    return out;
}

class LinuxRoutesNetns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // This thread (gtest runs every test on it) moves into a fresh namespace for this suite's
        // tests; so do the commands it starts.
        netns_.emplace();
        // inNetns_ is true only when the namespace was entered and every ip command succeeded.
        // runNetTools returns a false value on success, which is why the tests wrap it in
        // ASSERT_FALSE.
        inNetns_ = netns_->why().empty() &&
                   !testing::runNetTools({
                       {"ip", "link", "add", "qmlife0", "type", "veth", "peer", "name", "qmlife1"},
                       {"ip", "addr", "add", "192.0.2.1/24", "dev", "qmlife0"},
                       {"ip", "link", "set", "qmlife0", "up"},
                       {"ip", "link", "set", "qmlife1", "up"},
                   });
    }
    // Resetting the optional destroys the NetnsScope after the suite's last test has run.
    static void TearDownTestSuite() { netns_.reset(); }
    void SetUp() override {
        // When setup failed, every test is skipped rather than run against routes outside the
        // namespace.
        if (!inNetns_) GTEST_SKIP() << "needs root for a network namespace";
        // The back-end reports the kernel interface index as ifLUID, so every row and adapter is
        // compared against this number.
        idx_ = ::if_nametoindex("qmlife0");
        ASSERT_NE(idx_, 0u);
    }
    // The family is chosen from the text: a colon, as in "fe80::1" or "::/0", means 6; otherwise
    // 4. A row matches only on the same interface, destination text, next-hop text and metric. A
    // failed listing records a test failure and returns false.
    bool hasRow(const std::string& dest, const std::string& hop, uint32_t metric) {
        Result<std::vector<RouteRow>> rows =
            routes_.listRoutes(dest.find(':') == std::string::npos ? 4 : 6);
        EXPECT_TRUE(rows.ok());
        if (!rows.ok()) return false;
        return std::any_of(rows->begin(), rows->end(), [&](const RouteRow& r) {
            return r.ifLUID == idx_ && r.dest.str() == dest && r.nextHop.str() == hop &&
                   r.metric == metric;
        });
    }

    // These are static, so the one namespace and its setup result are shared by all the suite's
    // tests. Each test therefore removes the routes it added.
    static inline std::optional<testing::NetnsScope> netns_;
    static inline bool inNetns_ = false;
    LinuxRoutes routes_;
    uint64_t idx_ = 0;
};

TEST_F(LinuxRoutesNetns, RoutesAddListAndDelete) {
    const IPAddr gw = *parseAddr("192.0.2.254");
    const IPPrefix host = *parsePrefix("198.51.100.7/32");
    ASSERT_FALSE(routes_.addRoute(idx_, *parsePrefix("0.0.0.0/0"), gw, 25));
    ASSERT_FALSE(routes_.addRoute(idx_, host, gw, 5));
    ASSERT_FALSE(routes_.addRoute(idx_, *parsePrefix("128.0.0.0/1"), IPAddr::v4(0, 0, 0, 0), 0));
    EXPECT_TRUE(hasRow("0.0.0.0/0", "192.0.2.254", 25));
    EXPECT_TRUE(hasRow("198.51.100.7/32", "192.0.2.254", 5));
    EXPECT_TRUE(hasRow("128.0.0.0/1", "0.0.0.0", 0));
    EXPECT_NE(sh("ip route show 128.0.0.0/1").find("dev qmlife0 proto 242 scope link"),
              std::string::npos);

    // Adding an identical route a second time must report alreadyExists rather than succeed
    // silently.
    Error again = routes_.addRoute(idx_, host, gw, 5);
    EXPECT_TRUE(again.is(ErrKind::alreadyExists)) << again.message();

    Result<defaultRoute> d = defaultGateway(routes_, *parseAddr("20.0.0.9"));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->ifLUID, idx_);
    EXPECT_EQ(d->gateway, gw);

    // A falsy Error means success. Deleting the same route again returns a true error, and the
    // default route at metric 25 is left in place.
    ASSERT_FALSE(routes_.deleteRoute(idx_, host, gw, 5));
    EXPECT_FALSE(hasRow("198.51.100.7/32", "192.0.2.254", 5));
    EXPECT_TRUE(routes_.deleteRoute(idx_, host, gw, 5));
    EXPECT_TRUE(hasRow("0.0.0.0/0", "192.0.2.254", 25));
}

// A deletion takes only a route of the metric and protocol this back-end adds: an equal route
// another program added with another protocol, or one of another metric, stays.
TEST_F(LinuxRoutesNetns, DeletionTakesOnlyOurRouteOfThatMetric) {
    const IPAddr gw = *parseAddr("192.0.2.254");
    const IPPrefix theirs = *parsePrefix("198.51.100.8/32");
    const IPPrefix ours = *parsePrefix("198.51.100.9/32");
    // This route is added by ip itself, so it carries ip's default protocol rather than this
    // back-end's.
    ASSERT_FALSE(testing::runNetTools(
        {{"ip", "route", "add", "198.51.100.8/32", "via", "192.0.2.254", "metric", "5"}}));
    ASSERT_FALSE(routes_.addRoute(idx_, ours, gw, 7));

    // Same prefix, gateway and metric, but another protocol: notFound, and the route survives.
    Error e = routes_.deleteRoute(idx_, theirs, gw, 5);
    EXPECT_TRUE(e.is(ErrKind::notFound)) << e.message();
    EXPECT_TRUE(hasRow("198.51.100.8/32", "192.0.2.254", 5));
    e = routes_.deleteRoute(idx_, ours, gw, 5);
    EXPECT_TRUE(e.is(ErrKind::notFound)) << e.message();
    EXPECT_TRUE(hasRow("198.51.100.9/32", "192.0.2.254", 7));

    // The foreign route must be removed with ip, because the back-end will not delete it.
    ASSERT_FALSE(routes_.deleteRoute(idx_, ours, gw, 7));
    EXPECT_FALSE(hasRow("198.51.100.9/32", "192.0.2.254", 7));
    ASSERT_FALSE(testing::runNetTools({{"ip", "route", "del", "198.51.100.8/32"}}));
}

// The kernel's own choice for an address, where the smallest metric of the default routes alone
// would pick another route.
TEST_F(LinuxRoutesNetns, BestRouteIsTheKernelsLookup) {
    ASSERT_FALSE(testing::runNetTools({
        {"ip", "route", "add", "default", "via", "192.0.2.10", "metric", "10"},
        {"ip", "route", "add", "default", "via", "192.0.2.20", "metric", "30"},
        {"ip", "route", "add", "30.0.0.0/8", "via", "192.0.2.30", "metric", "500"},
    }));
    struct Case {
        const char* dest;
        const char* wantHop;
    };
    const Case cases[] = {
        {"30.1.2.3", "192.0.2.30"},  // a longer prefix beats every default route
        {"40.1.2.3", "192.0.2.10"},  // the default route of the smaller metric
        {"192.0.2.77", "0.0.0.0"},   // on the link itself
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.dest);
        Result<RouteRow> r = routes_.bestRoute(*parseAddr(tc.dest));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->ifLUID, idx_);
        EXPECT_EQ(r->nextHop.str(), tc.wantHop);
        Result<defaultRoute> d = defaultGateway(routes_, *parseAddr(tc.dest));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->gateway.str(), tc.wantHop);
    }
    EXPECT_EQ(routes_.interfaceName(idx_), "qmlife0");
    ASSERT_FALSE(testing::runNetTools({
        {"ip", "route", "flush", "exact", "0.0.0.0/0"},
        {"ip", "route", "del", "30.0.0.0/8"},
    }));
    Result<RouteRow> none = routes_.bestRoute(*parseAddr("40.1.2.3"));
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is(ErrKind::notFound)) << none.error().message();
}

// A default route through the loopback device leads nowhere outside the machine: the kernel's
// answer says so, and it is no way to an endpoint.
TEST_F(LinuxRoutesNetns, AWayThroughLoopbackIsNone) {
    // The only default route now leaves through lo, which must be up before the kernel will use
    // it.
    ASSERT_FALSE(testing::runNetTools({
        {"ip", "route", "flush", "exact", "0.0.0.0/0"},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "route", "add", "default", "dev", "lo"},
    }));
    Result<RouteRow> r = routes_.bestRoute(*parseAddr("40.1.2.3"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->loopback);
    Result<RouteRow> link = routes_.bestRoute(*parseAddr("192.0.2.77"));
    ASSERT_TRUE(link.ok()) << link.error().message();
    EXPECT_FALSE(link->loopback);
    Result<defaultRoute> d = defaultGateway(routes_, *parseAddr("40.1.2.3"));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "no active default gateway");
    ASSERT_FALSE(testing::runNetTools({{"ip", "route", "del", "default", "dev", "lo"}}));
}

TEST_F(LinuxRoutesNetns, AddressIsReplacedAndMTUWritten) {
    int qm1 = static_cast<int>(::if_nametoindex("qmlife1"));
    // qmlife1 first gets one address of each family, so the replacement below has two to remove.
    ASSERT_EQ(
        std::system("ip addr add 10.99.0.1/24 dev qmlife1 && ip addr add fd00::1/64 dev qmlife1"),
        0);
    // After replacement only the given prefix is listed: both earlier addresses are gone.
    ASSERT_FALSE(
        routes_.setUnicastAddresses(static_cast<uint64_t>(qm1), {*parsePrefix("10.8.0.2/32")}));
    Result<std::vector<IPPrefix>> addrs = linkAddresses(qm1);
    ASSERT_TRUE(addrs.ok());
    ASSERT_EQ(addrs->size(), 1u) << sh("ip addr show qmlife1");
    EXPECT_EQ((*addrs)[0].str(), "10.8.0.2/32");

    Result<InterfaceSettings> s = routes_.getInterface(static_cast<uint64_t>(qm1), 4);
    ASSERT_TRUE(s.ok());
    // 1500 is the MTU a new veth link starts with. The 1280 written next must read back unchanged.
    EXPECT_EQ(s->nlMTU, 1500u);
    s->nlMTU = 1280;
    ASSERT_FALSE(routes_.setInterface(static_cast<uint64_t>(qm1), 4, *s));
    EXPECT_EQ(routes_.getInterface(static_cast<uint64_t>(qm1), 4)->nlMTU, 1280u);
    // An index that no interface has yields an error.
    EXPECT_FALSE(routes_.getInterface(999999, 4).ok());
}

TEST_F(LinuxRoutesNetns, AdapterCarriesItsSettingsAwayWhenClosed) {
    LinuxAdapters adapters;
    // Creates a named interface with the given MTU. Its ifLUID equals the kernel index of that
    // name, and the kernel reports the same MTU.
    Result<Adapter> a = adapters.createAdapter("Quellmark", 1280);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->ifLUID, ::if_nametoindex("Quellmark"));
    EXPECT_EQ(*a->tun->MTU(), 1280);
    EXPECT_EQ(routes_.getInterface(a->ifLUID, 4)->nlMTU, 1280u);
    ASSERT_FALSE(routes_.setUnicastAddresses(
        a->ifLUID, {*parsePrefix("10.8.0.2/32"), *parsePrefix("fd00:8::2/128")}));
    ASSERT_FALSE(routes_.addRoute(a->ifLUID, *parsePrefix("0.0.0.0/1"), IPAddr::v4(0, 0, 0, 0), 0));
    ASSERT_FALSE(routes_.addRoute(a->ifLUID, *parsePrefix("8000::/1"), IPAddr::v6({}), 0));
    EXPECT_NE(sh("ip route show 0.0.0.0/1").find("dev Quellmark"), std::string::npos);
    EXPECT_NE(sh("ip -6 route show 8000::/1").find("dev Quellmark"), std::string::npos);

    Result<Adapter> twice = adapters.createAdapter("Quellmark", 1280);
    ASSERT_FALSE(twice.ok());
    // rfind with position 0 checks that the message starts with this text; the rest is free.
    EXPECT_EQ(twice.error().message().rfind("Error creating interface: ", 0), 0u);

    // Closing the tun removes the interface, and with it the routes bound to it; that is why both
    // route listings come back empty.
    ASSERT_FALSE(a->tun->Close());
    EXPECT_EQ(::if_nametoindex("Quellmark"), 0u);
    EXPECT_EQ(sh("ip route show 0.0.0.0/1"), "");
    EXPECT_EQ(sh("ip -6 route show 8000::/1"), "");
}

// IPv6 through the same calls: a host route via a link-local gateway, the kernel's lookup, a
// deletion that takes only our route, and addresses of both families that are usable at once
// (no duplicate address detection left to run).
TEST_F(LinuxRoutesNetns, IPv6RoutesAndAddresses) {
    // IPv6 is turned on and the global address is added nodad, so it is usable at once. The
    // fe80::1 gateway needs the dev argument, being link-local.
    ASSERT_FALSE(testing::runNetTools({
        {"sysctl", "-qw", "net.ipv6.conf.qmlife0.disable_ipv6=0"},
        {"ip", "-6", "addr", "add", "2001:db8:9::1/64", "dev", "qmlife0", "nodad"},
        {"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "qmlife0", "metric", "20"},
    }));
    const IPAddr gw = *parseAddr("fe80::1");
    const IPPrefix host = *parsePrefix("2001:db8:1::1/128");
    ASSERT_FALSE(routes_.addRoute(idx_, host, gw, 5));
    EXPECT_TRUE(hasRow("2001:db8:1::1/128", "fe80::1", 5));
    EXPECT_TRUE(hasRow("::/0", "fe80::1", 20));
    // As with IPv4, a second identical add yields alreadyExists.
    EXPECT_TRUE(routes_.addRoute(idx_, host, gw, 5).is(ErrKind::alreadyExists));

    struct Case {
        const char* dest;
        const char* wantHop;
    };
    const Case cases[] = {
        {"2001:db8:1::1", "fe80::1"},   // the host route
        {"2001:db8:77::1", "fe80::1"},  // the default route
        {"2001:db8:9::42", "::"},       // on the link itself
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.dest);
        Result<RouteRow> r = routes_.bestRoute(*parseAddr(tc.dest));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->ifLUID, idx_);
        EXPECT_EQ(r->nextHop.str(), tc.wantHop);
        Result<defaultRoute> d = defaultGateway(routes_, *parseAddr(tc.dest));
        ASSERT_TRUE(d.ok()) << d.error().message();
        EXPECT_EQ(d->gateway.str(), tc.wantHop);
    }

    // A wrong metric finds nothing; only the metric-5 route this back-end added is deleted.
    EXPECT_TRUE(routes_.deleteRoute(idx_, host, gw, 7).is(ErrKind::notFound));
    ASSERT_FALSE(routes_.deleteRoute(idx_, host, gw, 5));
    EXPECT_FALSE(hasRow("2001:db8:1::1/128", "fe80::1", 5));

    // A link that starts with IPv6 off (a system whose default is so) takes the address too.
    ASSERT_FALSE(testing::runNetTools({{"sysctl", "-qw", "net.ipv6.conf.qmlife1.disable_ipv6=1"}}));
    int qm1 = static_cast<int>(::if_nametoindex("qmlife1"));
    ASSERT_FALSE(routes_.setUnicastAddresses(
        static_cast<uint64_t>(qm1), {*parsePrefix("10.8.0.2/32"), *parsePrefix("fd00:8::2/64")}));
    Result<std::vector<IPPrefix>> addrs = linkAddresses(qm1);
    ASSERT_TRUE(addrs.ok());
    std::vector<std::string> texts;
    for (const IPPrefix& p : *addrs) texts.push_back(p.str());
    // Sorting makes the comparison independent of the order in which the kernel lists addresses.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.8.0.2/32", "fd00:8::2/64"}));
    // An empty listing means no address is still tentative, waiting for duplicate address
    // detection.
    EXPECT_EQ(sh("ip -6 addr show dev qmlife1 tentative"), "");
    ASSERT_FALSE(testing::runNetTools({{"ip", "-6", "route", "flush", "exact", "::/0"}}));
}

// The name servers outside the tunnel, from resolv.conf text.
TEST(LinuxNameServers, ResolvConfNameserverLines) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;  // addresses, space-separated
    };
    // Only an exact "nameserver" keyword counts. Lines starting with # or ;, text after the
    // address, IPv6 and loopback servers, repeats, and non-address values are left out; tabs, CR
    // and a missing final newline are accepted.
    const Case cases[] = {
        {"in order", "nameserver 192.0.2.53\nnameserver 198.51.100.1\n", "192.0.2.53 198.51.100.1"},
        {"other keywords and comments",
         "# nameserver 192.0.2.9\n; nameserver 192.0.2.8\nsearch example.net\n"
         "options edns0\nnameserver 192.0.2.53 # the router\n",
         "192.0.2.53"},
        {"IPv6 and loopback stubs left out, duplicates once",
         "nameserver 2001:db8::53\nnameserver 127.0.0.53\nnameserver 192.0.2.53\n"
         "nameserver 192.0.2.53\n",
         "192.0.2.53"},
        {"tabs, carriage returns, no final newline",
         "\tnameserver\t192.0.2.53\r\nnameserver 192.0.2.54", "192.0.2.53 192.0.2.54"},
        {"not an address, a keyword prefix", "nameserver vpn.example\nnameservers 192.0.2.1\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // Joins the parsed addresses with single spaces, so an empty result compares equal to "".
        for (const IPAddr& a : parseNameServers(c.text)) {
            if (!got.empty()) got += ' ';
            got += a.str();
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace quellmark
