// test-labels: tsan
//
// Two WireGuard devices in one process, each on an in-memory TUN device, talking over loopback
// UDP through a relay that can hold, reorder, replay, tamper with and count the datagrams.
// Time is a ManualClock shared by both devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/console_capture.h"
#include "tests/support/memtun.h"
#include "wireguard/bind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/device_options.h"
#include "wireguard/protocol.h"
#include "wireguard/uapi.h"

namespace quellmark {
namespace {

using testing::ipv4Packet;
using testing::MemTun;
using Bytes = std::vector<uint8_t>;

// A device's transport that counts what goes through it: datagrams sent per destination port,
// datagrams taken by the receive loop per sender's port, and whether that loop is back waiting for
// more (so it has handled everything it took: data messages are handled on that loop itself). Its
// sends can be made to fail, as into an unreachable network.
class WatchedBind : public Bind {
  public:
    WatchedBind() : inner_(newDefaultBind()) {}
    Result<uint16_t> open(uint16_t port) override { return inner_->open(port); }
    void close() override { inner_->close(); }
    Error bindToInterface(uint64_t ifId) override { return inner_->bindToInterface(ifId); }
    Error setMark(uint32_t mark) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (markFailure_) return markFailure_;
        }
        return inner_->setMark(mark);
    }
    size_t batchSize() const override { return inner_->batchSize(); }
    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<WgEndpoint> from) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            waiting_ = true;
        }
        auto n = inner_->receive(bufs, sizes, from);
        std::lock_guard<std::mutex> lk(mu_);
        waiting_ = false;
        if (n.ok()) {
            for (size_t i = 0; i < *n; i++) takenFrom_[from[i].port]++;
        }
        return n;
    }
    Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (sendFailure_) {
                failed_ += bufs.size();
                return sendFailure_;
            }
        }
        Error e = inner_->send(bufs, to);
        std::lock_guard<std::mutex> lk(mu_);
        if (!e) sentTo_[to.port] += bufs.size();
        return e;
    }

    // setMark fails with e, as without the privilege; an empty e ends that.
    void failMark(Error e) {
        std::lock_guard<std::mutex> lk(mu_);
        markFailure_ = std::move(e);
    }
    // Every send fails with e and sends nothing; an empty e ends that.
    void failSends(Error e) {
        std::lock_guard<std::mutex> lk(mu_);
        sendFailure_ = std::move(e);
    }
    size_t failedDatagrams() {
        std::lock_guard<std::mutex> lk(mu_);
        return failed_;
    }

    size_t sentTo(uint16_t port) {
        std::lock_guard<std::mutex> lk(mu_);
        return sentTo_[port];
    }
    // Datagrams taken so far, by the sender's port, when the receive loop waits for more;
    // nothing while it is busy.
    std::optional<std::map<uint16_t, size_t>> takenWhenWaiting() {
        std::lock_guard<std::mutex> lk(mu_);
        if (!waiting_) return std::nullopt;
        return takenFrom_;
    }

  private:
    std::unique_ptr<Bind> inner_;
    std::mutex mu_;
    std::map<uint16_t, size_t> sentTo_;     // guarded by mu_
    std::map<uint16_t, size_t> takenFrom_;  // guarded by mu_
    bool waiting_ = false;                  // guarded by mu_
    Error sendFailure_;                     // guarded by mu_
    Error markFailure_;                     // guarded by mu_
    size_t failed_ = 0;                     // guarded by mu_
};

// Forwards datagrams between two devices: whatever comes from `a` goes to `b` and the other way
// round. Data messages from a to b can be held back and released later in any order. Every
// endpoint is on the loopback address `host` (IPv4 unless set otherwise before connect).
class Relay {
  public:
    Relay() : bind_(newDefaultBind()) {
        port_ = *bind_->open(0);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        bind_->close();
        thread_.join();
    }
    void setHost(const IPAddr& host) { host_ = host; }
    const IPAddr& host() const { return host_; }
    WgEndpoint endpoint() const { return {host_, port_}; }
    void connect(uint16_t portA, uint16_t portB) {
        std::lock_guard<std::mutex> lk(mu_);
        a_ = {host_, portA};
        b_ = {host_, portB};
    }
    // Data messages from a to b are kept instead of forwarded.
    void holdData(bool on) {
        std::lock_guard<std::mutex> lk(mu_);
        hold_ = on;
    }
    std::vector<Bytes> held() {
        std::lock_guard<std::mutex> lk(mu_);
        return held_;
    }
    size_t heldCount() {
        std::lock_guard<std::mutex> lk(mu_);
        return held_.size();
    }
    // Handshake initiations from a to b are kept instead of forwarded.
    void holdInitiations(bool on) {
        std::lock_guard<std::mutex> lk(mu_);
        holdInit_ = on;
    }
    std::vector<Bytes> heldInitiations() {
        std::lock_guard<std::mutex> lk(mu_);
        return heldInit_;
    }
    void toB(const Bytes& d) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            forwardedToB_++;
        }
        sendTo(d, b());
    }
    // Datagrams read from the relay's socket that came from a and from b, and those forwarded to
    // a and to b.
    struct Counts {
        size_t fromA = 0, fromB = 0, toA = 0, toB = 0;
    };
    Counts counts() {
        std::lock_guard<std::mutex> lk(mu_);
        return {readFromA_, readFromB_, forwardedToA_, forwardedToB_};
    }
    // Message types seen from b, in order.
    std::vector<uint8_t> typesFromB() {
        std::lock_guard<std::mutex> lk(mu_);
        return fromB_;
    }

  private:
    WgEndpoint b() {
        std::lock_guard<std::mutex> lk(mu_);
        return b_;
    }
    void sendTo(const Bytes& d, const WgEndpoint& to) {
        const std::span<const uint8_t> one[1] = {d};
        (void)bind_->send(one, to);  // the relay is the network: what it cannot send is lost
    }
    void run() {
        std::vector<Bytes> store(8, Bytes(4096));
        std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
        std::vector<size_t> sizes(8);
        std::vector<WgEndpoint> from(8);
        for (;;) {
            auto n = bind_->receive(bufs, sizes, from);
            if (!n.ok()) return;
            for (size_t i = 0; i < *n; i++) {
                Bytes d(store[i].begin(), store[i].begin() + sizes[i]);
                WgEndpoint to;
                {
                    std::lock_guard<std::mutex> lk(mu_);
                    if (from[i] == a_) {
                        readFromA_++;
                        to = b_;
                        if (hold_ && d[0] == wgMsgData) {
                            held_.push_back(d);
                            continue;
                        }
                        if (holdInit_ && d[0] == wgMsgInitiation) {
                            heldInit_.push_back(d);
                            continue;
                        }
                    } else if (from[i] == b_) {
                        readFromB_++;
                        to = a_;
                        fromB_.push_back(d[0]);
                    } else {
                        continue;
                    }
                    // Counted before it goes, so no count shows it neither read nor sent.
                    (to == b_ ? forwardedToB_ : forwardedToA_)++;
                }
                sendTo(d, to);
            }
        }
    }

    std::unique_ptr<Bind> bind_;
    uint16_t port_ = 0;
    IPAddr host_ = *parseAddr("127.0.0.1");  // set before connect, by the test's thread
    std::thread thread_;
    std::mutex mu_;
    WgEndpoint a_, b_;             // guarded by mu_
    bool hold_ = false;            // guarded by mu_
    bool holdInit_ = false;        // guarded by mu_
    std::vector<Bytes> held_;      // guarded by mu_
    std::vector<Bytes> heldInit_;  // guarded by mu_
    std::vector<uint8_t> fromB_;   // guarded by mu_
    size_t readFromA_ = 0;         // guarded by mu_
    size_t readFromB_ = 0;         // guarded by mu_
    size_t forwardedToA_ = 0;      // guarded by mu_
    size_t forwardedToB_ = 0;      // guarded by mu_
};

// The value of `key=` in a UAPI get text (the first occurrence), or "".
std::string uapiValue(const std::string& text, const std::string& key) {
    size_t p = text.find(key + "=");
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p + key.size() + 1, e - p - key.size() - 1);
}

struct Side {
    WgKey priv = wgGeneratePrivateKey();
    WgKey pub = wgPublicKey(priv);
    std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
    std::unique_ptr<WgDevice> dev;
    WatchedBind* bind = nullptr;  // owned by dev
    uint16_t port = 0;
};

class DevicePair : public ::testing::Test {
  protected:
    void start(WgDeviceOptions optsB = {}, bool psk = false) {
        for (Side* s : {&a, &b}) {
            auto bind = std::make_unique<WatchedBind>();
            s->bind = bind.get();
            s->dev = newWgDeviceWithOptions(s->tun, std::move(bind), newWgErrorLogger(), clock,
                                            s == &b ? optsB : WgDeviceOptions{});
        }
        for (Side* s : {&a, &b}) {
            ASSERT_FALSE(s->dev->ipcSet("private_key=" + keyHex(s->priv) + "\nlisten_port=0\n"));
            ASSERT_FALSE(s->dev->up());
            s->port = uint16_t(std::stoi(uapiValue(*s->dev->ipcGet(), "listen_port")));
        }
        relay.connect(a.port, b.port);
        std::string pskLine;
        if (psk) pskLine = "preshared_key=" + keyHex(wgGeneratePrivateKey()) + "\n";
        std::string ep = endpointString(relay.endpoint());
        ASSERT_FALSE(a.dev->ipcSet("public_key=" + keyHex(b.pub) + "\n" + pskLine +
                                   "endpoint=" + ep + "\nallowed_ip=10.0.0.2/32\n"));
        ASSERT_FALSE(b.dev->ipcSet("public_key=" + keyHex(a.pub) + "\n" + pskLine +
                                   "endpoint=" + endpointString({relay.host(), a.port}) +
                                   "\nallowed_ip=10.0.0.1/32\n"));
    }
    void TearDown() override {
        for (Side* s : {&a, &b}) {
            if (s->dev) s->dev->close();
        }
    }
    static Bytes aToB(std::string_view text) { return ipv4Packet("10.0.0.1", "10.0.0.2", text); }
    static Bytes bToA(std::string_view text) { return ipv4Packet("10.0.0.2", "10.0.0.1", text); }
    std::string peerValue(Side& s, const std::string& key) {
        return uapiValue(*s.dev->ipcGet(), key);
    }
    // Seconds since the side's latest handshake by the shared clock.
    int64_t handshakeAge(Side& s) {
        return clock.wallUnix() - std::stoll(peerValue(s, "last_handshake_time_sec"));
    }
    // Every datagram either device sent has been read by its receiver (the relay or the other
    // device), every one the relay forwarded has been taken, and both devices' receive loops
    // wait for more: the data messages in flight have all been handled. (Handshake messages go
    // on to a device's handshake thread, which this does not see.) Each sender's count is held
    // against its own receiver's, never in sums: one datagram sent but not yet read beside
    // another read but not yet counted as sent would balance a sum.
    bool quiet() {
        Relay::Counts r = relay.counts();
        const uint16_t rp = relay.endpoint().port;
        auto ta = a.bind->takenWhenWaiting(), tb = b.bind->takenWhenWaiting();
        if (!ta || !tb) return false;
        auto from = [](std::map<uint16_t, size_t>& taken, uint16_t port) { return taken[port]; };
        return r.fromA == a.bind->sentTo(rp) && r.fromB == b.bind->sentTo(rp) &&
               from(*ta, rp) == r.toA && from(*tb, rp) == r.toB &&
               from(*ta, b.port) == b.bind->sentTo(a.port) &&
               from(*tb, a.port) == a.bind->sentTo(b.port);
    }
    // Waits in real time until cond holds; the limit only ends a test that already failed.
    template <typename F>
    static bool waitUntil(F cond) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Moves the clock in steps. After each one, both timer loops have run what fell due and
    // whatever they sent has been handled on the other side before the clock moves again, so
    // timers fire in the order they would in real time however slow the machine is.
    void advance(Duration total, Duration step = std::chrono::seconds(1)) {
        for (Duration done{}; done < total; done += step) {
            clock.advance(step);
            ASSERT_TRUE(clock.waitUntilSettled(2, std::chrono::seconds(20)));
            ASSERT_TRUE(waitUntil([&] { return quiet(); }));
        }
    }

    testing::ConsoleCapture console;
    ManualClock clock;
    Relay relay;
    Side a, b;
};

TEST_F(DevicePair, HandshakeFromEitherSideCarriesDataBothWays) {
    for (bool psk : {false, true}) {
        for (bool aFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "psk " << psk << " a first " << aFirst);
            a = Side();
            b = Side();
            start({}, psk);
            Side& first = aFirst ? a : b;
            Side& second = aFirst ? b : a;
            Bytes p1 = aFirst ? aToB("one") : bToA("one");
            Bytes p2 = aFirst ? bToA("two") : aToB("two");
            first.tun->inject(p1);
            EXPECT_EQ(second.tun->nextWritten(), p1);
            second.tun->inject(p2);
            EXPECT_EQ(first.tun->nextWritten(), p2);

            std::string get = *first.dev->ipcGet();
            EXPECT_EQ(uapiValue(get, "last_handshake_time_sec"), std::to_string(clock.wallUnix()));
            EXPECT_GT(std::stoull(uapiValue(get, "tx_bytes")), 0u);
            EXPECT_GT(std::stoull(uapiValue(get, "rx_bytes")), 0u);
            a.dev->close();
            b.dev->close();
        }
    }
    EXPECT_TRUE(console.linesWith("ERROR:").empty()) << console.outText();
}

// The devices' sockets take IPv6 peers as well: handshake and data go over [::1], and each side's
// endpoint stays the IPv6 address it heard from.
TEST_F(DevicePair, IPv6EndpointsCarryTheHandshakeAndData) {
    relay.setHost(*parseAddr("::1"));
    start();
    a.tun->inject(aToB("over v6"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("over v6"));
    b.tun->inject(bToA("back over v6"));
    EXPECT_EQ(a.tun->nextWritten(), bToA("back over v6"));
    const std::string relayText = "[::1]:" + std::to_string(relay.endpoint().port);
    EXPECT_EQ(peerValue(a, "endpoint"), relayText);
    EXPECT_EQ(peerValue(b, "endpoint"), relayText) << "b roams to the sender it heard";
    EXPECT_NE(peerValue(a, "last_handshake_time_sec"), "0");
    EXPECT_TRUE(console.linesWith("ERROR:").empty()) << console.outText();
}

TEST_F(DevicePair, RekeysAfterTwoMinutesAndRecoversAfterExpiry) {
    start();
    a.tun->inject(aToB("first"));
    ASSERT_EQ(b.tun->nextWritten(), aToB("first"));
    b.tun->inject(bToA("back"));
    ASSERT_EQ(a.tun->nextWritten(), bToA("back"));
    int64_t first = std::stoll(peerValue(a, "last_handshake_time_sec"));

    // Past the rekey time a new handshake is made while the old session still carries. The
    // clock stands still while it runs: no timer is needed for it.
    ASSERT_NO_FATAL_FAILURE(advance(std::chrono::seconds(125)));
    a.tun->inject(aToB("after rekey time"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("after rekey time"));
    EXPECT_TRUE(waitUntil([&] { return handshakeAge(a) == 0 && handshakeAge(b) == 0; }))
        << "a: " << handshakeAge(a) << " s, b: " << handshakeAge(b) << " s";
    int64_t second = std::stoll(peerValue(a, "last_handshake_time_sec"));
    EXPECT_EQ(second, first + 125);
    ASSERT_TRUE(waitUntil([&] { return quiet(); }));

    // Long after every session expired, a packet waits for a fresh handshake and then goes.
    ASSERT_NO_FATAL_FAILURE(advance(std::chrono::seconds(600), std::chrono::seconds(5)));
    a.tun->inject(aToB("after expiry"));
    EXPECT_EQ(b.tun->nextWritten(std::chrono::seconds(20)), aToB("after expiry"));
    EXPECT_EQ(std::stoll(peerValue(a, "last_handshake_time_sec")), second + 600);
}

// A machine that slept an hour: its clock counts the time asleep, so every session is far past
// its reject time on waking. The first packet after waking starts a handshake at once (the clock
// does not move again) and goes in the new session; nothing is sealed with the old keys.
TEST_F(DevicePair, AfterAnHourAsleepTheNextPacketWaitsForAFreshHandshake) {
    start();
    a.tun->inject(aToB("before"));
    ASSERT_EQ(b.tun->nextWritten(), aToB("before"));
    b.tun->inject(bToA("back"));
    ASSERT_EQ(a.tun->nextWritten(), bToA("back"));
    // a's keepalive for "back" goes before the sleep (one owed at waking would start a
    // handshake of a's own, racing b's).
    ASSERT_NO_FATAL_FAILURE(advance(std::chrono::seconds(11)));
    const size_t before = relay.typesFromB().size();

    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(clock.waitUntilSettled(2, std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return quiet(); }));
    b.tun->inject(bToA("after sleep"));
    EXPECT_EQ(a.tun->nextWritten(std::chrono::seconds(20)), bToA("after sleep"));
    const std::vector<uint8_t> types = relay.typesFromB();
    const std::vector<uint8_t> after(types.begin() + std::ptrdiff_t(before), types.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), wgMsgInitiation) << "the first datagram after waking";
    EXPECT_EQ(std::count(after.begin(), after.end(), wgMsgData), 1) << "the packet, once";
    EXPECT_EQ(handshakeAge(b), 0);
}

TEST_F(DevicePair, DeadlinesTheDataPathArmsWakeTheTimerLoop) {
    start();
    auto fromB = [&] { return relay.typesFromB(); };
    // b's session starts with a's first data, which b confirms with a keepalive at once.
    a.tun->inject(aToB("one"));
    ASSERT_EQ(b.tun->nextWritten(), aToB("one"));
    ASSERT_TRUE(waitUntil([&] { return quiet(); }));
    std::vector<uint8_t> sent = {wgMsgResponse, wgMsgData};
    ASSERT_EQ(fromB(), sent);
    // Later data b does not answer owes a keepalive 10 s after it, not at the timer loop's
    // wake-up planned before the data came (up to a minute later); twice, so the second
    // deadline is one armed after the loop took the first.
    for (const char* text : {"two", "three"}) {
        SCOPED_TRACE(text);
        a.tun->inject(aToB(text));
        ASSERT_EQ(b.tun->nextWritten(), aToB(text));
        ASSERT_TRUE(waitUntil([&] { return quiet(); }));
        ASSERT_NO_FATAL_FAILURE(advance(std::chrono::seconds(9)));
        EXPECT_EQ(fromB(), sent);
        ASSERT_NO_FATAL_FAILURE(advance(std::chrono::seconds(1)));
        sent.push_back(wgMsgData);
        EXPECT_EQ(fromB(), sent);
    }
}

TEST_F(DevicePair, ReorderedPacketsPassReplayedOnesDoNot) {
    start();
    a.tun->inject(aToB("warm"));
    ASSERT_EQ(b.tun->nextWritten(), aToB("warm"));

    relay.holdData(true);
    for (const char* t : {"p1", "p2", "p3"}) a.tun->inject(aToB(t));
    for (int i = 0; i < 500 && relay.heldCount() < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto held = relay.held();
    ASSERT_EQ(held.size(), 3u);
    relay.holdData(false);
    relay.toB(held[2]);
    relay.toB(held[0]);
    relay.toB(held[1]);
    EXPECT_EQ(b.tun->nextWritten(), aToB("p3"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("p1"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("p2"));

    // Replays are dropped; the next fresh packet is the next one written.
    relay.toB(held[1]);
    relay.toB(held[0]);
    a.tun->inject(aToB("fresh"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("fresh"));
    EXPECT_EQ(b.tun->writtenCount(), 0u);
}

TEST_F(DevicePair, InitiationWithWrongMac1IsIgnored) {
    start();
    relay.holdInitiations(true);
    a.tun->inject(aToB("hello"));
    for (int i = 0; i < 500 && relay.heldInitiations().empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto inits = relay.heldInitiations();
    ASSERT_FALSE(inits.empty());
    Bytes bad = inits[0];
    bad[116] ^= 1;  // first byte of mac1
    relay.toB(bad);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(relay.typesFromB().empty());

    relay.holdInitiations(false);
    relay.toB(inits[0]);
    EXPECT_EQ(b.tun->nextWritten(), aToB("hello"));
    EXPECT_EQ(relay.typesFromB().at(0), wgMsgResponse);
}

TEST_F(DevicePair, UnderLoadTheInitiatorMustProveItsAddressWithACookie) {
    WgDeviceOptions loaded;
    loaded.underLoadQueueLength = 0;  // every handshake message counts as under load
    start(loaded);
    a.tun->inject(aToB("cookie"));
    ASSERT_TRUE(waitUntil([&] { return !relay.typesFromB().empty(); }));
    ASSERT_EQ(relay.typesFromB(), std::vector<uint8_t>{wgMsgCookieReply});
    EXPECT_EQ(b.tun->writtenCount(), 0u);

    // The retransmission after the rekey timeout carries mac2 and is answered. The relay sees the
    // cookie reply before a's device has stored it: the clock moves only once it has (a
    // retransmission before that would leave without mac2, with a fresh mac1 the late reply no
    // longer answers) and both timer loops sleep on their plans.
    ASSERT_TRUE(waitUntil([&] { return a.dev->cookiesStored() == 1; }));
    ASSERT_TRUE(clock.waitUntilSettled(2, std::chrono::seconds(20)));
    clock.advance(std::chrono::seconds(6));
    EXPECT_EQ(b.tun->nextWritten(), aToB("cookie"));
    // One cookie reply, then the response (b's keepalive for the packet may follow).
    std::vector<uint8_t> types = relay.typesFromB();
    types.resize(std::min<size_t>(types.size(), 2));
    EXPECT_EQ(types, (std::vector<uint8_t>{wgMsgCookieReply, wgMsgResponse}));
}

TEST_F(DevicePair, InnerSourceOutsideTheSendersAllowedIPsIsDropped) {
    start();
    a.tun->inject(aToB("ok"));
    ASSERT_EQ(b.tun->nextWritten(), aToB("ok"));
    a.tun->inject(ipv4Packet("10.0.0.77", "10.0.0.2", "spoofed"));
    a.tun->inject(aToB("after"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("after"));
    EXPECT_EQ(b.tun->writtenCount(), 0u);
}

TEST_F(DevicePair, UapiSetErrorsAndGetText) {
    start();
    // A port in use while up: EADDRINUSE, and the device keeps working on its old port.
    Error e = a.dev->ipcSet("listen_port=" + std::to_string(b.port) + "\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.sysCode(), kUapiEADDRINUSE);
    struct Case {
        std::string text;
        int errnum;
    } cases[] = {
        {"listen_port=x\n", kUapiEINVAL},
        {"public_key=" + keyHex(b.pub) + "\nallowed_ip=10.0.0.0/99\n", kUapiEINVAL},
        {"public_key=" + keyHex(b.pub) + "\nbogus=1\n", kUapiEINVAL},
        {"garbage\n", kUapiEPROTO},
    };
    for (const Case& c : cases) {
        Error err = a.dev->ipcSet(c.text);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err.sysCode(), c.errnum) << c.text;
        EXPECT_EQ(err.message().find(keyHex(a.priv)), std::string::npos);
    }
    // A rejected text changed nothing.
    std::string get = *a.dev->ipcGet();
    EXPECT_EQ(get, "private_key=" + keyHex(a.priv) + "\nlisten_port=" + std::to_string(a.port) +
                       "\npublic_key=" + keyHex(b.pub) + "\npreshared_key=" + std::string(64, '0') +
                       "\nprotocol_version=1\nendpoint=" + endpointString(relay.endpoint()) +
                       "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
                       "rx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.0.0.2/32\n");

    // The socket is still on its old port.
    a.tun->inject(aToB("still on the old port"));
    EXPECT_EQ(b.tun->nextWritten(), aToB("still on the old port"));
    b.tun->inject(bToA("reply"));
    EXPECT_EQ(a.tun->nextWritten(), bToA("reply"));

    // Updates, update_only for an unknown peer, removal, replace_peers.
    WgKey other = wgPublicKey(wgGeneratePrivateKey());
    ASSERT_FALSE(a.dev->ipcSet("public_key=" + keyHex(b.pub) +
                               "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                               "allowed_ip=10.1.0.0/16\npublic_key=" +
                               keyHex(other) + "\nupdate_only=true\nallowed_ip=10.9.0.0/16\n"));
    get = *a.dev->ipcGet();
    EXPECT_EQ(uapiValue(get, "persistent_keepalive_interval"), "25");
    EXPECT_EQ(uapiValue(get, "allowed_ip"), "10.1.0.0/16");
    EXPECT_EQ(get.find(keyHex(other)), std::string::npos);
    ASSERT_FALSE(a.dev->ipcSet("public_key=" + keyHex(other) + "\npublic_key=" + keyHex(b.pub) +
                               "\nremove=true\n"));
    get = *a.dev->ipcGet();
    EXPECT_EQ(get.find(keyHex(b.pub)), std::string::npos);
    EXPECT_NE(get.find(keyHex(other)), std::string::npos);
    ASSERT_FALSE(a.dev->ipcSet("replace_peers=true\n"));
    EXPECT_EQ(a.dev->ipcGet()->find("public_key="), std::string::npos);
}

TEST_F(DevicePair, FailedSendsAreLoggedOncePerOutage) {
    start();
    auto errors = [&] { return console.linesWith("ERROR: [wg] "); };
    // The handshake cannot get out: one line, however many packets wait for it.
    a.bind->failSends(Error("network is unreachable"));
    for (int i = 0; i < 20; i++) a.tun->inject(aToB("early " + std::to_string(i)));
    ASSERT_TRUE(waitUntil([&] { return errors().size() == 1; })) << console.outText();
    EXPECT_NE(errors()[0].find("Failed to send handshake initiation: network is unreachable"),
              std::string::npos)
        << errors()[0];
    // Back in service: the retried initiation gets through and the waiting packets follow.
    a.bind->failSends(Error());
    advance(std::chrono::seconds(6));
    EXPECT_EQ(b.tun->nextWritten(), aToB("early 0"));

    // A flood into an unreachable network: one line, not one per datagram.
    a.bind->failSends(Error("network is unreachable"));
    for (int i = 0; i < 50; i++) a.tun->inject(aToB("lost " + std::to_string(i)));
    ASSERT_TRUE(waitUntil([&] { return a.bind->failedDatagrams() >= 50; }));
    // The outbound thread sent (and logged) everything before this packet.
    a.bind->failSends(Error());
    a.tun->inject(aToB("back"));
    std::optional<Bytes> got;
    while ((got = b.tun->nextWritten()) && *got != aToB("back")) {
    }
    ASSERT_EQ(got, aToB("back"));
    auto lines = errors();
    ASSERT_EQ(lines.size(), 2u) << console.outText();
    EXPECT_NE(lines[1].find("Failed to send data packets: network is unreachable"),
              std::string::npos)
        << lines[1];
}

TEST_F(DevicePair, FirewallMarkThatCannotBeSetFailsTheSet) {
    start();
    a.bind->failMark(Error("operation not permitted", ErrKind::permission, 1));
    Error e = a.dev->ipcSet("fwmark=7\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "failed to update fwmark: operation not permitted");
    EXPECT_EQ(e.sysCode(), kUapiEADDRINUSE);
    EXPECT_EQ(e.cause().sysCode(), 1);
    EXPECT_EQ(uapiValue(*a.dev->ipcGet(), "fwmark"), "");
}

TEST_F(DevicePair, LargePacketsUpToTheCappedMtuPass) {
    a.tun = std::make_shared<MemTun>(9000);
    b.tun = std::make_shared<MemTun>(9000);
    start();
    Bytes big = aToB(std::string(1984 - 28, 'x'));
    a.tun->inject(big);
    EXPECT_EQ(b.tun->nextWritten(), big);
}

}  // namespace
}  // namespace quellmark
