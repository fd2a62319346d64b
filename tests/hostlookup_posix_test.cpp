// Looking a name up by asking DNS servers directly: fake servers on loopback answer right, with a
// wrong ID, for another question, from another address, too late, with an error code, or through
// a CNAME chain; only the response to the question asked, from the server asked, counts.
#include "session/hostlookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "platform/posix/udp_posix.h"
#include "tests/support/sockets_posix.h"
#include "tests/support/testpackets.h"
#include "wire/dnsmsg.h"

namespace quellmark {
namespace {

using namespace std::chrono_literals;
using testing::aRecord;
using testing::cnameRecord;
using testing::DnsRR;

// The name every lookup asks for; replies meant to count carry A records for it, and replies
// naming another question must be passed over.
constexpr const char* host = "peer.example.net";
const IPAddr loopback = IPAddr::v4(127, 0, 0, 1);
// One second per server: the "too late" case waits 1500 ms, past this limit, and the silent server
// in the ordering test uses up the whole second before the next server is asked.
constexpr Duration timeout = 1s;

// One datagram a fake server sends once a query came in.
struct Reply {
    std::vector<DnsRR> records;
    // Added before the uint16_t cast in serve, so 1 turns ID 65535 into 0.
    int idDelta = 0;             // added to the query's ID
    const char* name = nullptr;  // the question it answers; null: the one asked
    uint8_t rcode = 0;
    // When set, the reply goes out from other_, a second socket on the same address whose port the
    // system picks. So the reply's source port differs from the one queried.
    bool fromOtherPort = false;  // sent from another socket than the one asked
    std::chrono::milliseconds delay{0};
};

// A DNS server on a loopback address: answers the first query with its replies, in order.
class FakeServer {
  public:
    // Port 0 lets the system choose. The thread starts only after both sockets and replies_ are
    // set, so serve never sees them unbuilt.
    explicit FakeServer(std::vector<Reply> replies, const char* addr = "127.0.0.1",
                        uint16_t port = 0)
        : sock_(addr, port), other_(addr, 0), replies_(std::move(replies)) {
        thread_ = std::thread([this] { serve(); });
    }
    // Joining can take up to the 2500 ms poll limit when no query ever arrives, as for the server
    // that is never asked.
    ~FakeServer() { thread_.join(); }
    uint16_t port() const { return sock_.port; }
    int queries() const { return queries_; }

  private:
    // Takes a single query, then sends every reply to that query's sender in order. A second query
    // would be neither answered nor counted.
    void serve() {
        pollfd p{sock_.fd, POLLIN, 0};
        if (::poll(&p, 1, 2500) != 1) return;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Anything shorter than the 12-byte DNS header is dropped without being counted.
        if (n < 12) return;
        queries_++;
        const std::span<const uint8_t> q(buf, static_cast<size_t>(n));
        const uint16_t id = testing::dnsID(q);
        const std::string asked = testing::dnsQuestion(q).first;
        for (const Reply& r : replies_) {
            // Delays add up across replies: each one waits its own delay after the previous reply
            // was sent.
            std::this_thread::sleep_for(r.delay);
            std::vector<uint8_t> a =
                testing::dnsAnswer(static_cast<uint16_t>(id + r.idDelta), r.name ? r.name : asked,
                                   dnsTypeA, r.records, r.rcode);
            int fd = r.fromOtherPort ? other_.fd : sock_.fd;
            ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    testing::BoundSocket sock_;
    testing::BoundSocket other_;
    std::vector<Reply> replies_;
    std::atomic<int> queries_{0};
    std::thread thread_;
};

const IPAddr peerAddr = IPAddr::v4(192, 0, 2, 77);
const IPAddr forged = IPAddr::v4(198, 51, 100, 66);

TEST(HostLookup, OnlyTheResponseToTheQuestionFromTheServerAskedCounts) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool found;
    };
    // In each case that is found, a reply to be ignored comes before the right one. The lookup
    // must therefore wait past the bad datagram instead of failing on it. Rcode 3 is a name error,
    // and "no A record" holds only a CNAME.
    const Case cases[] = {
        {"the answer", {{{aRecord(host, peerAddr)}}}, true},
        {"a wrong ID first", {{{aRecord(host, forged)}, 1}, {{aRecord(host, peerAddr)}}}, true},
        {"another question first",
         {{{aRecord("other.example.net", forged)}, 0, "other.example.net"},
          {{aRecord(host, peerAddr)}}},
         true},
        {"from another port first",
         {{{aRecord(host, forged)}, 0, nullptr, 0, true}, {{aRecord(host, peerAddr)}}},
         true},
        {"only a wrong ID", {{{aRecord(host, forged)}, 1}}, false},
        {"too late", {{{aRecord(host, peerAddr)}, 0, nullptr, 0, false, 1500ms}}, false},
        {"name error", {{{}, 0, nullptr, 3}}, false},
        {"no A record", {{{cnameRecord(host, "elsewhere.example.net")}}}, false},
    };
    PosixUdpNet net(realClock());
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh server per case; its destructor joins at the end of each iteration.
        FakeServer server(tc.replies);
        Result<IPAddr> got = lookUpIPv4(net, realClock(), {loopback}, host, server.port(), timeout);
        if (tc.found) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(*got, peerAddr);
        } else {
            ASSERT_FALSE(got.ok()) << got->str();
            // A failed lookup's message names the server that was asked.
            EXPECT_NE(got.error().message().find("127.0.0.1"), std::string::npos)
                << got.error().message();
        }
        // A single query per case: no case makes the lookup ask the same server twice.
        EXPECT_EQ(server.queries(), 1);
    }
}

TEST(HostLookup, ServersAreAskedInOrderUntilOneAnswers) {
    PosixUdpNet net(realClock());
    // Three servers on one port of three loopback addresses: silent, refusing, answering; a
    // fourth after them is never asked.
    FakeServer silent({}, "127.0.0.2");
    // All four servers share the silent server's port on different loopback addresses. The
    // lookup's one port parameter then reaches each of them.
    FakeServer refusing({{{}, 0, nullptr, 5}}, "127.0.0.3", silent.port());
    FakeServer right({{{aRecord(host, peerAddr)}}}, "127.0.0.4", silent.port());
    FakeServer spare({{{aRecord(host, forged)}}}, "127.0.0.5", silent.port());
    const std::vector<IPAddr> servers = {IPAddr::v4(127, 0, 0, 2), IPAddr::v4(127, 0, 0, 3),
                                         IPAddr::v4(127, 0, 0, 4), IPAddr::v4(127, 0, 0, 5)};
    Result<IPAddr> got = lookUpIPv4(net, realClock(), servers, host, silent.port(), timeout);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, peerAddr);
    EXPECT_EQ(silent.queries(), 1);
    EXPECT_EQ(refusing.queries(), 1);
    EXPECT_EQ(right.queries(), 1);
    // The lookup stops at the first server that answers, even though the refusing server (rcode 5)
    // came before it.
    EXPECT_EQ(spare.queries(), 0);
}

TEST(HostLookup, TheAnswerFollowsACnameChainAndSkipsOtherNames) {
    const uint8_t id = 7;
    struct Case {
        const char* name;
        std::vector<DnsRR> records;
        // An empty string means no address is expected; the loop tests this through its first
        // character.
        const char* want;  // empty: no address
    };
    // In the chain, "A.CDN.example" matches "a.cdn.example" regardless of case.
    // "unrelated.example" is skipped, and for "direct" the first of the two A records wins.
    const Case cases[] = {
        {"direct", {aRecord(host, peerAddr), aRecord(host, forged)}, "192.0.2.77"},
        {"a chain of two",
         {aRecord("unrelated.example", forged), cnameRecord(host, "a.cdn.example"),
          cnameRecord("A.CDN.example", "b.cdn.example"), aRecord("b.cdn.example", peerAddr)},
         "192.0.2.77"},
        {"the chain's end has no address",
         {cnameRecord(host, "a.cdn.example"), aRecord("b.cdn.example", forged)},
         ""},
        {"case of the owner name differs", {aRecord("PEER.Example.NET", peerAddr)}, "192.0.2.77"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<uint8_t> msg = testing::dnsAnswer(id, host, dnsTypeA, tc.records);
        Result<IPAddr> got = firstIPv4Answer(msg, id, host);
        if (*tc.want != '\0') {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->str(), tc.want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().kind(), ErrKind::notFound);
        }
    }
    // Not the response asked for: another ID, a query, another type, a truncated message.
    std::vector<uint8_t> ok = testing::dnsAnswer(id, host, dnsTypeA, {aRecord(host, peerAddr)});
    // A message that is not the expected response fails as generic. A proper response without a
    // usable address fails as notFound.
    EXPECT_EQ(firstIPv4Answer(ok, id + 1, host).error().kind(), ErrKind::generic);
    EXPECT_EQ(firstIPv4Answer(testing::dnsQuery(id, host, dnsTypeA), id, host).error().kind(),
              ErrKind::generic);
    std::vector<uint8_t> aaaa = testing::dnsAnswer(id, host, dnsTypeAAAA, {});
    EXPECT_EQ(firstIPv4Answer(aaaa, id, host).error().kind(), ErrKind::generic);
    // Ten bytes fall short of the DNS header.
    EXPECT_EQ(firstIPv4Answer(std::span<const uint8_t>(ok).first(10), id, host).error().kind(),
              ErrKind::generic);
}

TEST(HostLookup, NoServerIsAnError) {
    PosixUdpNet net(realClock());
    // Port and timeout take their defaults; with no servers there is nothing to ask, and the
    // result is notFound.
    Result<IPAddr> got = lookUpIPv4(net, realClock(), {}, host);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrKind::notFound);
}

}  // namespace
}  // namespace quellmark
