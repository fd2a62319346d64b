// The netfilter diversion back-end against the real kernel. Needs root; the tests run in a
// network namespace of their own, so their rules, queues and devices never touch the machine's. In
// there a TUN device "qmnf0" (10.77.0.1/24, fd00:77::1/64, default routes) stands for the network:
// what leaves the machine through it is read back from its descriptor.
#include "platform/linux/divert_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/nfconnmark.h"
#include "platform/linux/nfrules.h"
#include "tests/support/netns_linux.h"
#include "tests/support/sockets_posix.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::BoundSocket;
using testing::sendUDP;
using testing::socketAddress;
using testing::startConnect;

std::string run(std::initializer_list<std::string> argv) {
    auto r = runNetTool(argv);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::string();
}

// The private namespace and the TUN device standing for the network.
struct Net {
    bool ready = false;
    std::string why;
    int tunFd = -1;
    uint32_t tunIndex = 0;
};
Net net;

// Every test of this file runs in the suite's namespace, which the thread leaves after the last.
class NetfilterDivertNetns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        netns_.emplace();
        net = Net{};
        net.why = netns_->why();
        if (!net.why.empty()) return;
        auto tun = testing::createTun("qmnf0");
        if (!tun.ok()) {
            net.why = tun.error().message();
            return;
        }
        net.tunFd = tun->fd;
        net.tunIndex = tun->index;
        if (Error e = testing::runNetTools({
                {"ip", "link", "set", "lo", "up"},
                {"ip", "link", "set", "qmnf0", "up"},
                {"ip", "addr", "add", "10.77.0.1/24", "dev", "qmnf0"},
                {"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", "qmnf0", "nodad"},
                {"ip", "route", "add", "default", "dev", "qmnf0"},
                {"ip", "-6", "route", "add", "default", "dev", "qmnf0"},
            })) {
            net.why = e.message();
            return;
        }
        net.ready = true;
    }
    static void TearDownTestSuite() {
        if (net.tunFd >= 0) ::close(net.tunFd);
        net = Net{};
        netns_.reset();
    }

  private:
    static inline std::optional<testing::NetnsScope> netns_;
};

#define REQUIRE_NETNS()                                         \
    do {                                                        \
        if (!net.ready) GTEST_SKIP() << "skipped: " << net.why; \
    } while (0)

// --- packets -------------------------------------------------------------------------------

// An IPv4 packet (IPv6 when both addresses are) with valid checksums: proto 6 (a bare segment with
// `flags`) or 17.
Bytes ipv4Packet(int proto, const char* src, uint16_t sport, const char* dst, uint16_t dport,
                 const std::string& payload, uint8_t flags = 0) {
    testing::PacketFields s;
    s.proto = static_cast<uint8_t>(proto);
    s.src = *parseAddr(src);
    s.dst = *parseAddr(dst);
    s.srcPort = sport;
    s.dstPort = dport;
    s.tcpFlags = flags;
    s.payload.assign(payload.begin(), payload.end());
    return testing::buildPacket(s);
}

// What the tests need to know of a packet: family, protocol, addresses, ports, TCP flags.
struct Seen {
    bool ipv6 = false;
    int proto = 0;
    std::string src, dst;
    uint16_t sport = 0, dport = 0;
    uint8_t tcpFlags = 0;
    std::string payload;
    std::string key() const { return dst + ":" + std::to_string(dport); }
};

bool decode(const uint8_t* p, size_t n, Seen& s) {
    char a[INET6_ADDRSTRLEN];
    size_t off;
    if (n >= 20 && (p[0] >> 4) == 4) {
        s.ipv6 = false;
        s.proto = p[9];
        s.src = inet_ntop(AF_INET, p + 12, a, sizeof a);
        s.dst = inet_ntop(AF_INET, p + 16, a, sizeof a);
        off = static_cast<size_t>(p[0] & 15) * 4;
    } else if (n >= 40 && (p[0] >> 4) == 6) {
        s.ipv6 = true;
        s.proto = p[6];
        s.src = inet_ntop(AF_INET6, p + 8, a, sizeof a);
        s.dst = inet_ntop(AF_INET6, p + 24, a, sizeof a);
        off = 40;
    } else {
        return false;
    }
    if ((s.proto != 6 && s.proto != 17) || n < off + 8) return false;
    s.sport = static_cast<uint16_t>(p[off] << 8 | p[off + 1]);
    s.dport = static_cast<uint16_t>(p[off + 2] << 8 | p[off + 3]);
    size_t l4 = 8;
    if (s.proto == 6 && n >= off + 20) {
        s.tcpFlags = p[off + 13];
        l4 = static_cast<size_t>(p[off + 12] >> 4) * 4;
    }
    if (n > off + l4) s.payload.assign(reinterpret_cast<const char*>(p + off + l4), n - off - l4);
    return true;
}

// Waits for what these tests expect to happen. The limit only ends a test that already failed;
// no test waits for it to pass.
constexpr std::chrono::milliseconds failAfter = std::chrono::seconds(20);

// What leaves through qmnf0, read until done(everything read so far) holds (or failAfter), and
// then whatever else is already queued there.
std::vector<Seen> readTunUntil(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::vector<Seen> out;
    auto deadline = std::chrono::steady_clock::now() + failAfter;
    uint8_t buf[65536];
    bool reached = done(out);
    for (;;) {
        int wait = 0;
        if (!reached) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            wait = static_cast<int>(left);
        }
        pollfd pf{net.tunFd, POLLIN, 0};
        if (::poll(&pf, 1, wait) <= 0) {
            if (reached) break;
            continue;
        }
        ssize_t n = ::read(net.tunFd, buf, sizeof buf);
        Seen s;
        if (n > 0 && decode(buf, static_cast<size_t>(n), s)) out.push_back(s);
        reached = reached || done(out);
    }
    return out;
}

// Whatever is queued on qmnf0 right now.
std::vector<Seen> drainTun() {
    return readTunUntil([](const std::vector<Seen>&) { return true; });
}

// True once every key (dst:port) has left at least once.
std::function<bool(const std::vector<Seen>&)> allLeft(std::set<std::string> keys) {
    return [keys = std::move(keys)](const std::vector<Seen>& seen) {
        std::set<std::string> left = keys;
        for (const auto& s : seen) left.erase(s.key());
        return left.empty();
    };
}

std::string ruleListing() {
    return run({"iptables", "-w", "-t", "mangle", "-S"}) +
           run({"ip6tables", "-w", "-t", "mangle", "-S"});
}

// Lines of the kernel's queue table: queue number -> packets waiting for a verdict.
std::map<int, int> queueTable() {
    std::map<int, int> out;
    std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        int num = 0, portid = 0, total = 0;
        if (ls >> num >> portid >> total) out[num] = total;
    }
    return out;
}

// Receives on a handle in the background and decides per packet with `verdict`: return the
// bytes to send on, or nothing to let the packet be dropped.
// `settle` picks the packets sent on with a settled record.
struct Receiver {
    using Decide = std::function<std::optional<Bytes>(const Bytes&, const Seen&)>;
    using Settle = std::function<bool(const Seen&)>;
    DivertHandle& h;
    Decide decide;
    Settle settle;
    std::mutex mu;
    std::condition_variable gotMore;
    std::vector<Seen> got;
    std::vector<DivertAddress> addrs;
    std::jthread t;

    Receiver(DivertHandle& handle, Decide d, Settle st = {})
        : h(handle), decide(std::move(d)), settle(std::move(st)) {
        t = std::jthread([this] {
            Bytes buf(65575);
            for (;;) {
                DivertAddress a;
                auto n = h.recv(buf, a);
                if (!n.ok()) return;
                Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                Seen s;
                decode(pkt.data(), pkt.size(), s);
                {
                    std::lock_guard<std::mutex> lk(mu);
                    got.push_back(s);
                    addrs.push_back(a);
                }
                gotMore.notify_all();
                if (auto out = decide(pkt, s)) {
                    a.settled = settle && settle(s);
                    EXPECT_FALSE(h.send(*out, a)) << s.key();
                }
            }
        });
    }
    // The TCP and UDP packets received (the kernel's own ICMPv6, such as router solicitations,
    // may match a filter too and is left out).
    std::set<std::string> keys() {
        std::lock_guard<std::mutex> lk(mu);
        return keysLocked();
    }
    std::set<std::string> keysLocked() const {
        std::set<std::string> k;
        for (const auto& s : got) {
            if (s.proto == 6 || s.proto == 17) k.insert(s.key());
        }
        return k;
    }
    // How many packets to key (dst:port) were received.
    size_t count(const std::string& key) {
        std::lock_guard<std::mutex> lk(mu);
        return static_cast<size_t>(
            std::count_if(got.begin(), got.end(), [&](const Seen& s) { return s.key() == key; }));
    }
    // Waits until a packet to key (dst:port) was received; false after failAfter.
    bool waitFor(const std::string& key) {
        std::unique_lock<std::mutex> lk(mu);
        return gotMore.wait_for(lk, failAfter, [&] { return keysLocked().count(key) != 0; });
    }
    void stop() {
        EXPECT_FALSE(h.shutdown());
        t.join();
        EXPECT_FALSE(h.close());
    }
};

Receiver::Decide sendAllBack() {
    return [](const Bytes& p, const Seen&) -> std::optional<Bytes> { return p; };
}

NetfilterDivert divert;

std::unique_ptr<DivertHandle> openNetwork(const std::string& filter) {
    auto h = divert.open(filter, DivertLayer::network, 0, divertFlagNone);
    EXPECT_TRUE(h.ok()) << filter << ": " << (h.ok() ? "" : h.error().message());
    return h.ok() ? std::move(*h) : nullptr;
}

// --- tests ---------------------------------------------------------------------------------

const char* const engineFilter =
    "outbound and ip and (tcp or udp) and not loopback and ip.DstAddr != 10.77.0.5 and "
    "ip.DstAddr != 10.77.0.7";
const char* const guardFilter = "outbound and ipv6 and udp.DstPort == 53 and not loopback";
const char* const block6Filter =
    "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53) and not loopback and "
    "ipv6.DstAddr < fc00::";

TEST_F(NetfilterDivertNetns, CapturesExactlyWhatTheFilterSelects) {
    REQUIRE_NETNS();
    // Probes, one per destination; the loopback ones are received by local sockets.
    struct Probe {
        const char* dst;
        uint16_t port;
        bool tcp;
    };
    const Probe probes[] = {
        {"10.77.0.2", 7000, false},       // 0 ordinary
        {"10.77.0.2", 7001, true},        // 1 ordinary TCP
        {"10.77.0.5", 7002, false},       // 2 the endpoint
        {"10.77.0.7", 7003, false},       // 3 disallowed
        {"127.0.0.1", 7004, false},       // 4 loopback
        {"fd00:77::2", 7005, false},      // 5 IPv6
        {"fd00:77::2", 53, false},        // 6 IPv6 DNS
        {"10.77.0.2", 53, false},         // 7 IPv4 DNS
        {"::1", 53, false},               // 8 IPv6 DNS on loopback
        {"2001:db8:77::2", 7006, false},  // 9 IPv6 beyond the unique-local range
        {"2001:db8:77::2", 7007, true},   // 10 the same over TCP
        {"2001:db8:77::2", 53, true},     // 11 IPv6 DNS over TCP
    };
    struct Case {
        std::string filter;
        std::set<int> captured;
    };
    const Case cases[] = {
        {engineFilter, {0, 1, 7}},
        {guardFilter, {6}},
        {block6Filter, {9, 10}},
        {"false", {}},
        {"tcp or udp", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"outbound and udp.DstPort != 53 and not ipv6 and not loopback", {0, 2, 3}},
        {"outbound and not (tcp or ip.DstAddr == 10.77.0.5) and not loopback", {0, 3, 5, 6, 7, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto h = openNetwork(c.filter);
        ASSERT_TRUE(h);
        Receiver rx(*h, sendAllBack());
        drainTun();  // whatever the kernel sent by itself so far
        BoundSocket lo4("127.0.0.1", 7004), lo6("::1", 53);
        std::vector<int> tcpFds;
        for (const auto& p : probes) {
            if (p.tcp) {
                tcpFds.push_back(startConnect(p.dst, p.port));
            } else {
                sendUDP(p.dst, p.port, "probe");
            }
        }
        // Each probe is recorded by the receiver (when captured) before it goes on, so once every
        // probe has left or reached its local socket, the captured set is complete.
        std::set<std::string> leaving;
        for (const auto& p : probes) {
            std::string dst = p.dst;
            if (dst != "127.0.0.1" && dst != "::1")
                leaving.insert(dst + ":" + std::to_string(p.port));
        }
        auto left = readTunUntil(allLeft(leaving));
        for (int fd : tcpFds) ::close(fd);
        EXPECT_EQ(lo4.receive(failAfter).first, "probe");
        EXPECT_EQ(lo6.receive(failAfter).first, "probe");

        std::set<std::string> want;
        for (int i : c.captured)
            want.insert(Seen{false, 0, "", probes[i].dst, 0, probes[i].port}.key());
        EXPECT_EQ(rx.keys(), want);

        // Captured and sent back, or never captured: every non-loopback probe leaves, once.
        std::map<std::string, int> leftCount;
        for (const auto& s : left) leftCount[s.key()]++;
        for (const auto& p : probes) {
            std::string key = Seen{false, 0, "", p.dst, 0, p.port}.key();
            if (std::string(p.dst) == "127.0.0.1" || std::string(p.dst) == "::1") continue;
            if (p.tcp) {
                EXPECT_GE(leftCount[key], 1) << key;
            } else {
                EXPECT_EQ(leftCount[key], 1) << key;
            }
        }
        {
            std::lock_guard<std::mutex> lk(rx.mu);
            for (size_t i = 0; i < rx.got.size(); ++i) {
                const auto& a = rx.addrs[i];
                bool lo = rx.got[i].dst == "127.0.0.1" || rx.got[i].dst == "::1";
                EXPECT_EQ(a.loopback, lo);
                if (a.outbound && !lo) {
                    EXPECT_EQ(a.ifIdx, net.tunIndex);
                }
                EXPECT_EQ(a.ipv6, rx.got[i].ipv6);
                EXPECT_NE(a.tag, 0u);
            }
        }
        rx.stop();
        EXPECT_EQ(ruleListing().find(nfChainPrefix), std::string::npos);
        EXPECT_TRUE(queueTable().empty());
    }
}

TEST_F(NetfilterDivertNetns, SentPacketsGoOnAsSentAndTheOthersAreDropped) {
    REQUIRE_NETNS();
    auto h = openNetwork(engineFilter);
    ASSERT_TRUE(h);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    Receiver rx(*h, [&](const Bytes& p, const Seen& s) -> std::optional<Bytes> {
        if (s.dport == 7100) return p;
        if (s.dport == 7101) {
            Bytes m = p;
            m.back() = 'X';
            m[26] = m[27] = 0;  // IPv4 UDP: no checksum
            return m;
        }
        if (s.dport == 7103) {
            // Hold on to this one: its verdict may only come from the shutdown.
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return release; });
        }
        return std::nullopt;
    });
    drainTun();
    sendUDP("10.77.0.2", 7100, "kept");
    sendUDP("10.77.0.2", 7101, "changed");
    sendUDP("10.77.0.2", 7102, "not sent");
    auto left = readTunUntil(allLeft({"10.77.0.2:7100", "10.77.0.2:7101"}));
    // The verdicts of the first three are given before the handle reads again, so once the
    // fourth is received, the third would have gone on had it been accepted.
    sendUDP("10.77.0.2", 7103, "held");
    ASSERT_TRUE(rx.waitFor("10.77.0.2:7103"));
    auto q = queueTable();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.begin()->second, 1) << "only the held packet waits for a verdict";

    EXPECT_FALSE(h->shutdown());
    {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
    }
    cv.notify_all();
    rx.t.join();
    EXPECT_TRUE(h->send(Bytes(28, 0), DivertAddress{})) << "a send after shutdown fails";
    q = queueTable();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.begin()->second, 0) << "the held packet was dropped at shutdown";
    auto after = drainTun();
    left.insert(left.end(), after.begin(), after.end());
    EXPECT_FALSE(h->close());

    std::map<uint16_t, std::string> payloads;
    for (const auto& s : left) {
        if (s.dst == "10.77.0.2") {
            payloads[s.dport] = s.payload;
        }
    }
    EXPECT_EQ(payloads[7100], "kept");
    EXPECT_EQ(payloads[7101], "changeX");
    EXPECT_EQ(payloads.count(7102), 0u);
    EXPECT_EQ(payloads.count(7103), 0u);
}

// A connected UDP socket: every datagram of one flow has the same addresses and ports.
struct Flow {
    int fd = -1;
    std::string key;
    Flow(const std::string& dst, uint16_t port) : key(dst + ":" + std::to_string(port)) {
        bool v6 = dst.find(':') != std::string::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = socketAddress(dst, port, ss);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << key;
    }
    ~Flow() { ::close(fd); }
    void send(const std::string& payload) {
        EXPECT_EQ(::send(fd, payload.data(), payload.size(), 0),
                  static_cast<ssize_t>(payload.size()))
            << key;
    }
};

// Sends `payload` on every flow and reads qmnf0 until each of them has left (with any payload:
// a test may change it).
std::vector<Seen> sendAndWait(std::vector<Flow*> flows, const std::string& payload) {
    std::set<std::string> keys;
    for (Flow* f : flows) {
        f->send(payload);
        keys.insert(f->key);
    }
    auto seen = readTunUntil(allLeft(keys));
    EXPECT_TRUE(allLeft(keys)(seen)) << payload;
    return seen;
}

// The connection marks of the connection-tracking entries whose original direction goes to
// port `dport`.
std::vector<uint32_t> connMarks(uint16_t dport) {
    std::vector<uint32_t> out;
    std::ifstream in("/proc/net/nf_conntrack");
    std::string line;
    std::string want = " dport=" + std::to_string(dport) + " ";
    while (std::getline(in, line)) {
        size_t d = line.find(" dport=");
        if (d == std::string::npos || line.compare(d, want.size(), want) != 0) continue;
        size_t m = line.find(" mark=");
        if (m == std::string::npos) continue;
        out.push_back(static_cast<uint32_t>(std::stoul(line.substr(m + 6))));
    }
    return out;
}

// The settled field of the one entry to `dport`; fails the test when there is not exactly one.
uint32_t settledField(uint16_t dport) {
    auto marks = connMarks(dport);
    EXPECT_EQ(marks.size(), 1u) << "connections to port " << dport;
    return marks.empty() ? 0xffffffffu : marks[0] & nfSettledMask;
}

TEST_F(NetfilterDivertNetns, SettledConnectionsPassWithoutTheQueue) {
    REQUIRE_NETNS();
    struct Case {
        const char* dst;
        uint16_t port;
        bool settle;
        bool change;          // sent on with changed bytes: an ordinary send
        size_t wantReceived;  // of three datagrams
    };
    const Case cases[] = {
        {"10.77.0.2", 7110, true, false, 1},
        {"fd00:77::2", 7111, true, false, 1},
        {"10.77.0.2", 7112, false, false, 3},
        {"10.77.0.2", 7113, true, true, 3},
    };
    auto h = openNetwork("outbound and (tcp or udp) and not loopback");
    ASSERT_TRUE(h);
    auto find = [&](const Seen& s) -> const Case* {
        for (const auto& c : cases) {
            if (s.key() == std::string(c.dst) + ":" + std::to_string(c.port)) return &c;
        }
        return nullptr;
    };
    Receiver rx(
        *h,
        [&](const Bytes& p, const Seen& s) -> std::optional<Bytes> {
            const Case* c = find(s);
            if (c == nullptr || !c->change) return p;
            Bytes out = p;
            out.back() = 'X';
            out[(out[0] & 15) * 4 + 6] = out[(out[0] & 15) * 4 + 7] = 0;  // IPv4: no UDP checksum
            return out;
        },
        [&](const Seen& s) {
            const Case* c = find(s);
            return c != nullptr && c->settle;
        });
    std::vector<std::unique_ptr<Flow>> flows;
    std::vector<Flow*> all;
    for (const auto& c : cases) {
        flows.push_back(std::make_unique<Flow>(c.dst, c.port));
        all.push_back(flows.back().get());
    }
    drainTun();
    // The first datagram settles; once it has left, its verdict has been applied.
    sendAndWait(all, "one");
    auto later = sendAndWait(all, "two");
    auto third = sendAndWait(all, "three");
    later.insert(later.end(), third.begin(), third.end());
    for (const auto& c : cases) {
        std::string key = std::string(c.dst) + ":" + std::to_string(c.port);
        SCOPED_TRACE(key);
        EXPECT_EQ(rx.count(key), c.wantReceived);
        size_t left = static_cast<size_t>(std::count_if(
            later.begin(), later.end(), [&](const Seen& s) { return s.key() == key; }));
        EXPECT_EQ(left, 2u) << "every later datagram leaves, queued or not";
        uint32_t field = settledField(c.port);
        if (c.settle && !c.change) {
            EXPECT_NE(field, 0u);
        } else {
            EXPECT_EQ(field, 0u);
        }
        if (c.change) {
            EXPECT_TRUE(std::all_of(later.begin(), later.end(), [&](const Seen& s) {
                return s.key() != key || s.payload.back() == 'X';
            }));
        }
    }
    rx.stop();
    // Closing the handle leaves no settled connection behind.
    EXPECT_EQ(settledField(7110), 0u);
    EXPECT_EQ(settledField(7111), 0u);
}

TEST_F(NetfilterDivertNetns, SettledConnectionsPassOnlyTheirOwnHandlesQueue) {
    REQUIRE_NETNS();
    // The first handle's rules come first: it settles the flow, the second sees it all the same.
    auto first = openNetwork("udp.DstPort == 7200");
    auto second = openNetwork("outbound and udp and not loopback");
    ASSERT_TRUE(first && second);
    Receiver rx1(*first, sendAllBack(), [](const Seen&) { return true; });
    Receiver rx2(*second, sendAllBack());
    Flow flow("10.77.0.2", 7200);
    drainTun();
    for (const char* p : {"one", "two", "three"}) sendAndWait({&flow}, p);
    EXPECT_EQ(rx1.count(flow.key), 1u);
    EXPECT_EQ(rx2.count(flow.key), 3u);
    EXPECT_NE(settledField(7200), 0u);

    rx1.stop();
    EXPECT_EQ(settledField(7200), 0u) << "the closed handle's value is cleared";
    sendAndWait({&flow}, "four");
    EXPECT_EQ(rx2.count(flow.key), 4u);
    rx2.stop();
}

TEST_F(NetfilterDivertNetns, InjectedPacketsReachTheLocalSocket) {
    REQUIRE_NETNS();
    // Strict reverse-path filtering everywhere: the engine's device must still deliver.
    run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"});
    run({"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=1"});

    auto h = divert.open("false", DivertLayer::network, 0, divertFlagSendOnly);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_NE(run({"ip", "-o", "link", "show"}).find(": quellmark"), std::string::npos);
    DivertAddress in;
    in.ifIdx = net.tunIndex;

    BoundSocket udp("10.77.0.1", 7200);
    EXPECT_FALSE((*h)->send(ipv4Packet(17, "198.51.100.9", 53, "10.77.0.1", 7200, "answer"), in));
    auto [payload, from] = udp.receive(failAfter);
    EXPECT_EQ(payload, "answer");
    EXPECT_EQ(from, "198.51.100.9:53");

    // A SYN delivered to a listening socket is answered by the stack with a SYN-ACK.
    BoundSocket tcp("10.77.0.1", 7201, SOCK_STREAM);
    drainTun();
    EXPECT_FALSE((*h)->send(ipv4Packet(6, "198.51.100.9", 40000, "10.77.0.1", 7201, "", 0x02), in));
    auto isSynAck = [](const Seen& s) {
        return s.dst == "198.51.100.9" && s.dport == 40000 && s.sport == 7201 && s.tcpFlags == 0x12;
    };
    auto seen = readTunUntil(
        [&](const std::vector<Seen>& v) { return std::any_of(v.begin(), v.end(), isSynAck); });
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), isSynAck));

    // A packet whose checksum does not add up is not delivered: the next datagram the socket
    // gets is the sound one injected after it.
    Bytes bad = ipv4Packet(17, "198.51.100.9", 53, "10.77.0.1", 7200, "broken");
    bad[27] ^= 0x55;
    EXPECT_FALSE((*h)->send(bad, in));
    EXPECT_FALSE((*h)->send(ipv4Packet(17, "198.51.100.9", 53, "10.77.0.1", 7200, "sound"), in));
    EXPECT_EQ(udp.receive(failAfter).first, "sound");

    // IPv6 too; the device carries no IPv6 address of its own for it.
    BoundSocket udp6("fd00:77::1", 7202);
    EXPECT_FALSE((*h)->send(ipv4Packet(17, "2001:db8:9::9", 443, "fd00:77::1", 7202, "v6"), in));
    auto [payload6, from6] = udp6.receive(failAfter);
    EXPECT_EQ(payload6, "v6");
    EXPECT_EQ(from6, "2001:db8:9::9:443");
    EXPECT_EQ(run({"ip", "-6", "-o", "addr", "show", "scope", "link"}).find("quellmark"),
              std::string::npos);

    DivertAddress outbound = in;
    outbound.outbound = true;
    EXPECT_TRUE((*h)->send(ipv4Packet(17, "10.77.0.1", 7200, "198.51.100.9", 53, "x"), outbound));

    EXPECT_FALSE((*h)->close());
    EXPECT_EQ(run({"ip", "-o", "link", "show"}).find(": quellmark"), std::string::npos);
    run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"});
    run({"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"});
}

TEST_F(NetfilterDivertNetns, SocketCloseEventsArrive) {
    REQUIRE_NETNS();
    struct Case {
        const char* filter;
        bool wantTCP, wantUDP;
    };
    const Case cases[] = {{"tcp or udp", true, true}, {"udp", false, true}};
    uint16_t port = 7300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto h =
            divert.open(c.filter, DivertLayer::socket, 0, divertFlagSniff | divertFlagRecvOnly);
        ASSERT_TRUE(h.ok()) << h.error().message();
        std::mutex mu;
        std::condition_variable more;
        std::vector<DivertAddress> events;
        std::jthread t([&] {
            uint8_t b[1];
            for (;;) {
                DivertAddress a;
                if (!(*h)->recv(b, a).ok()) return;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    events.push_back(a);
                }
                more.notify_all();
            }
        });
        // The TCP socket closes first, so a TCP event the filter lets through would normally
        // arrive before the UDP event that ends the wait.
        uint16_t udpPort = port++, tcpPort = port++;
        { BoundSocket s("10.77.0.1", tcpPort, SOCK_STREAM); }
        { BoundSocket u("10.77.0.1", udpPort); }
        bool sawTCP = false, sawUDP = false;
        {
            std::unique_lock<std::mutex> lk(mu);
            more.wait_for(lk, failAfter, [&] {
                for (const auto& e : events) {
                    if (e.protocol == 6 && e.localPort == tcpPort) sawTCP = true;
                    if (e.protocol == 17 && e.localPort == udpPort) sawUDP = true;
                }
                return sawUDP && (sawTCP || !c.wantTCP);
            });
            for (const auto& e : events) EXPECT_EQ(e.event, DivertEvent::socketClose);
        }
        EXPECT_EQ(sawTCP, c.wantTCP);
        EXPECT_EQ(sawUDP, c.wantUDP);
        EXPECT_FALSE((*h)->shutdown());
        t.join();
        EXPECT_FALSE((*h)->close());
    }
}

// Whether a socket-diagnostics netlink socket of the calling thread's namespace has dropped a
// message for want of buffer space (the Drops column of /proc/net/netlink).
bool sockDiagDropsSeen() {
    std::ifstream in("/proc/thread-self/net/netlink");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sk, rmem, wmem, dump, locks;
        int protocol = -1;
        unsigned long long pid = 0, drops = 0;
        std::string groups;
        if (f >> sk >> protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops &&
            protocol == 4 /* NETLINK_SOCK_DIAG */ && drops > 0) {
            return true;
        }
    }
    return false;
}

TEST_F(NetfilterDivertNetns, CloseEventsTheKernelDroppedAreReportedAsLost) {
    REQUIRE_NETNS();
    auto h = divert.open("udp", DivertLayer::socket, 0, divertFlagSniff | divertFlagRecvOnly);
    ASSERT_TRUE(h.ok()) << h.error().message();
    // Nobody reads while sockets close by the ten thousand: the listener's buffer overflows.
    for (int i = 0; i < 200000; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The kernel broadcasts the closes from a work queue, which may still run: the reader starts
    // once the kernel has counted a dropped broadcast on a socket-diagnostics socket of this
    // namespace, so the reader cannot keep up with it instead.
    const auto dropDeadline = std::chrono::steady_clock::now() + failAfter;
    while (!sockDiagDropsSeen() && std::chrono::steady_clock::now() < dropDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sockDiagDropsSeen()) << "the kernel dropped no close broadcast";
    std::atomic<bool> sawLost{false};
    std::jthread t([&] {
        uint8_t b[1];
        DivertAddress a;
        while ((*h)->recv(b, a).ok()) {
            if (a.event == DivertEvent::socketEventsLost) {
                EXPECT_EQ(a.protocol, 0);
                sawLost = true;
            } else {
                EXPECT_EQ(a.event, DivertEvent::socketClose);
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + failAfter;
    while (!sawLost && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sawLost);
    EXPECT_FALSE((*h)->shutdown());
    t.join();
    EXPECT_FALSE((*h)->close());
}

// Runs nfq_hold beside this binary; returns its pid and its first output line.
std::pair<pid_t, std::string> startHold(std::vector<std::string> args) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
    dir = dir.substr(0, dir.rfind('/'));
    std::string tool = dir + "/nfq_hold";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    return {pid, line};
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(NetfilterDivertNetns, RulesOfAKilledRunAreRemovedAtTheNextStart) {
    REQUIRE_NETNS();
    auto [first, line1] = startHold({"network", guardFilter});
    ASSERT_EQ(line1, "ready");
    std::string tag1 = std::string(nfChainPrefix) + std::to_string(first) + "-";
    EXPECT_NE(ruleListing().find(tag1), std::string::npos);
    ::kill(first, SIGKILL);
    waitExit(first);
    EXPECT_NE(ruleListing().find(tag1), std::string::npos) << "a killed run leaves its rules";

    // Nobody listens on the left-over queue: its packets pass instead of being lost.
    drainTun();
    sendUDP("fd00:77::2", 53, "bypass");
    auto isBypass = [](const Seen& s) { return s.dport == 53 && s.payload == "bypass"; };
    auto seen = readTunUntil(
        [&](const std::vector<Seen>& v) { return std::any_of(v.begin(), v.end(), isBypass); });
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), isBypass));

    auto [second, line2] = startHold({"network", guardFilter});
    ASSERT_EQ(line2, "ready");
    std::string listing = ruleListing();
    EXPECT_EQ(listing.find(tag1), std::string::npos) << listing;
    EXPECT_NE(listing.find(std::string(nfChainPrefix) + std::to_string(second) + "-"),
              std::string::npos);
    ::kill(second, SIGKILL);
    waitExit(second);
    removeStaleRules();
    EXPECT_EQ(ruleListing().find(nfChainPrefix), std::string::npos);
}

TEST_F(NetfilterDivertNetns, SettledMarksOfAKilledRunAreClearedAtTheNextStart) {
    REQUIRE_NETNS();
    Flow flow("10.77.0.2", 7300);
    drainTun();
    auto [first, line1] = startHold({"settle", "udp.DstPort == 7300"});
    ASSERT_EQ(line1, "ready");
    sendAndWait({&flow}, "one");
    uint32_t value = settledField(7300);
    EXPECT_NE(value, 0u);
    ::kill(first, SIGKILL);
    waitExit(first);
    EXPECT_EQ(settledField(7300), value) << "a killed run leaves its marks";

    // The next run gets the same queue, hence the same value: the mark must be gone first.
    auto [second, line2] = startHold({"network", "udp.DstPort == 7300"});
    ASSERT_EQ(line2, "ready");
    EXPECT_EQ(settledField(7300), 0u);
    ::kill(second, SIGKILL);
    waitExit(second);
    removeStaleRules();
    EXPECT_EQ(ruleListing().find(nfChainPrefix), std::string::npos);
}

TEST_F(NetfilterDivertNetns, OpeningWithoutPrivilegesFailsClearly) {
    REQUIRE_NETNS();
    for (const char* kind : {"network", "inject", "socket"}) {
        auto [pid, line] = startHold({"--unprivileged", kind, "tcp or udp"});
        EXPECT_EQ(line, "open: packet diversion needs root privileges (CAP_NET_ADMIN)") << kind;
        EXPECT_EQ(waitExit(pid), 3) << kind;
    }
    EXPECT_EQ(ruleListing().find(nfChainPrefix), std::string::npos);
}

TEST_F(NetfilterDivertNetns, RefusedOpensChangeNothing) {
    REQUIRE_NETNS();
    struct Case {
        const char* filter;
        DivertLayer layer;
        uint64_t flags;
    };
    const Case cases[] = {
        {"tcp.DstPort < 80", DivertLayer::network, divertFlagNone},
        {"udp.DstPort == 53", DivertLayer::socket, divertFlagSniff | divertFlagRecvOnly},
        {"tcp or udp", DivertLayer::socket, divertFlagNone},
        {"true", DivertLayer::network, divertFlagSendOnly | divertFlagRecvOnly},
        {"true", DivertLayer::network, uint64_t{0x100}},
    };
    for (const auto& c : cases) {
        auto h = divert.open(c.filter, c.layer, 0, c.flags);
        ASSERT_FALSE(h.ok()) << c.filter;
        EXPECT_EQ(h.error().message(),
                  "This indicates an invalid packet filter string, layer, priority, or flags");
    }
    EXPECT_EQ(ruleListing().find(nfChainPrefix), std::string::npos);
    EXPECT_TRUE(queueTable().empty());
}

}  // namespace
}  // namespace quellmark
