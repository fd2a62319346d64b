// The WireGuard device: the protocol core (wireguard/protocol.h) driven by worker threads over a
// TUN device and a UDP transport.
//
// Threads (all started at creation, except the receiver, which runs while the device is up):
//   events    pops the TUN device's events: Up, Down, MTU update
//   outbound  TUN Read (a batch) -> peer by allowed IPs -> seal in place -> one send per peer run
//   inbound   UDP receive (a batch) -> data messages opened in place -> one TUN Write;
//             handshake messages are queued for the handshake thread
//   handshake answers initiations, responses and cookie replies; a long queue means "under load"
//   timers    one loop over the peers' deadlines, sleeping on the device's Clock; it also
//             re-opens the UDP socket after the receiver failed (recoverBind)
//
// A receive error other than "closed" ends the receiver; when to re-open the socket, on the port
// it had, and when to give up and close the device is wireguard/recovery's to say.
//
// Buffers are allocated once per thread; the data path allocates nothing per packet. Packets that
// wait for a handshake are copied (wireguard/staged), at most kMaxStaged per peer.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/bind.h"
#include "wireguard/device.h"
#include "wireguard/device_options.h"
#include "wireguard/protocol.h"
#include "wireguard/recovery.h"
#include "wireguard/staged.h"
#include "wireguard/uapi.h"

namespace quellmark {
namespace {

constexpr size_t kTunOffset = 16;  // room for the data message header in front of a packet
constexpr size_t kTunBufferSize = 2016;
constexpr int kMaxMTU = 1984;
constexpr int kFallbackMTU = 1420;
constexpr size_t kMaxTunBatch = 128;
constexpr size_t kRecvBufferSize = 4096;
constexpr size_t kMaxStaged = 128;
constexpr size_t kHandshakeQueue = 1024;
constexpr Duration kMaxTimerSleep = std::chrono::seconds(60);

static_assert(kTunOffset == wgDataHeaderSize, "packets are sealed in place");
static_assert(kTunOffset + kMaxMTU + wgAeadTagSize <= kTunBufferSize, "room for the tag");

struct HandshakeMsg {
    std::array<uint8_t, wgMaxControlSize> data;
    size_t size;
    WgEndpoint from;
};

class Device final : public WgDevice {
  public:
    Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, WgLogger logger, Clock& clock,
           const WgDeviceOptions& opts)
        : tun_(std::move(tun)),
          bind_(std::move(bind)),
          log_(std::move(logger)),
          clock_(clock),
          opts_(opts),
          core_(clock),
          recovery_([this](const std::string& msg) { logError(msg); }, [this] { wakeTimers(); }),
          staged_(kTunBufferSize, kTunOffset, kMaxStaged),
          hsQueue_(kHandshakeQueue),
          wake_(std::make_shared<Signal>()) {
        // Deadlines the data path arms (about one per round trip under traffic) are seldom
        // earlier than the timer loop's plan; only those that are wake it.
        core_.setTimerWake([this](Duration at) {
            if (at.count() < timerPlan_.load()) wakeTimers();
        });
        auto mtu = tun_->MTU();
        if (!mtu.ok()) {
            logError(strprintf("Trouble determining MTU, assuming default: %s",
                               mtu.error().message().c_str()));
            mtu_ = kFallbackMTU;
        } else {
            mtu_ = std::min(*mtu, kMaxMTU);
        }
        eventThread_ = std::jthread([this] { eventLoop(); });
        outboundThread_ = std::jthread([this] { outboundLoop(); });
        handshakeThread_ = std::jthread([this] { handshakeLoop(); });
        timerThread_ = std::jthread([this] { timerLoop(); });
        ready_.fire();
    }

    // After close, the thread objects join what close could not: the worker that started it.
    ~Device() override { close(); }

    Error ipcSet(std::string_view text) override {
        auto parsed = parseUapiSet(text);
        if (!parsed.ok()) return parsed.error();
        UapiSet& set = *parsed;
        std::lock_guard<std::mutex> cfg(cfgMu_);
        if (set.privateKey) core_.setPrivateKey(*set.privateKey);
        if (set.fwmark) {
            if (Error e = bind_->setMark(*set.fwmark)) {
                return Error::wrap("failed to update fwmark", e, kUapiEADDRINUSE);
            }
            fwmark_ = *set.fwmark;
        }
        if (set.listenPort) {
            std::lock_guard<std::mutex> lk(stateMu_);
            uint16_t previous = listenPort_;
            listenPort_ = *set.listenPort;
            if (up_ && boundPort_ != listenPort_) {
                if (Error e = rebindLocked()) {
                    listenPort_ = previous;
                    return e;
                }
            }
        }
        if (set.replacePeers) {
            core_.removeAllPeers();
            staged_.clear();
        }
        WgKey self = core_.publicKey();
        for (const UapiPeerSet& ps : set.peers) {
            if (ps.remove) {
                core_.removePeer(ps.publicKey);
                staged_.dropPeer(ps.publicKey);
                continue;
            }
            std::shared_ptr<WgPeer> peer = core_.findPeer(ps.publicKey);
            if (!peer) {
                // A peer with the device's own public key is ignored, as is an update of a
                // peer that does not exist.
                if (ps.updateOnly || (!self.isZero() && ps.publicKey == self)) continue;
                auto added = core_.addPeer(ps.publicKey);
                if (!added.ok()) {
                    return Error::wrap("failed to create new peer", added.error(), kUapiEINVAL);
                }
                peer = *added;
            }
            if (ps.presharedKey) peer->setPresharedKey(*ps.presharedKey);
            if (ps.endpoint) peer->setEndpoint(*ps.endpoint);
            if (ps.replaceAllowedIPs) core_.removeAllowedIPs(*peer);
            for (const IPPrefix& p : ps.allowedIPs) core_.addAllowedIP(p, peer);
            if (ps.persistentKeepalive) peer->setPersistentKeepalive(*ps.persistentKeepalive);
        }
        wakeTimers();
        return Error();
    }

    Error up() override {
        std::lock_guard<std::mutex> lk(stateMu_);
        return upLocked();
    }

    Result<std::string> ipcGet() override {
        UapiDeviceState s;
        s.privateKey = core_.privateKey();
        {
            std::lock_guard<std::mutex> lk(stateMu_);
            s.listenPort = up_ ? boundPort_ : listenPort_;
        }
        s.fwmark = fwmark_;
        for (const auto& p : core_.peers()) {
            UapiPeerState ps;
            ps.publicKey = p->publicKey();
            ps.presharedKey = p->presharedKey();
            WgEndpoint ep = p->endpoint();
            if (ep.valid()) ps.endpoint = ep;
            ps.lastHandshakeWallNanos = p->lastHandshakeNanos();
            ps.txBytes = p->txBytes();
            ps.rxBytes = p->rxBytes();
            ps.persistentKeepalive = p->persistentKeepalive();
            ps.allowedIPs = core_.allowedIPs(*p);
            s.peers.push_back(std::move(ps));
        }
        return formatUapiGet(s);
    }

    Result<std::optional<WgWallTime>> lastHandshake() override {
        std::vector<std::shared_ptr<WgPeer>> peers = core_.peers();
        const int64_t ns = peers.empty() ? 0 : peers[0]->lastHandshakeNanos();
        if (ns == 0) return std::optional<WgWallTime>();
        return std::optional<WgWallTime>(WgWallTime(Duration(ns)));
    }

    const Signal& stopped() const override { return stopped_; }
    uint64_t receiveFailures() const override { return recovery_.failures(); }
    uint64_t cookiesStored() const override { return cookiesStored_.load(); }

    void initiateHandshakes() override {
        if (stopping_.fired()) return;
        for (const auto& p : core_.peers()) sendInitiation(*p);
    }

    Error bindInterface(uint64_t ifId) override {
        std::lock_guard<std::mutex> lk(stateMu_);
        ifBinding_ = ifId;
        if (!up_) return Error();
        return bind_->bindToInterface(ifId);
    }

    void close() override {
        bool worker = onWorkerThread();
        if (closing_.exchange(true)) {
            if (!worker) stopped_.wait();
            return;
        }
        stopping_.fire();
        wakeTimers();
        // Wakes the outbound thread and ends the event queue.
        if (Error e = tun_->Close(); e && !e.is(ErrKind::closed)) {
            logError(strprintf("Failed to close TUN device: %s", e.message().c_str()));
        }
        hsQueue_.close();
        {
            std::lock_guard<std::mutex> lk(stateMu_);
            up_ = false;
            core_.down();
            bind_->close();
            joinUnlessSelf(recvThread_);
        }
        for (std::jthread* t :
             {&eventThread_, &outboundThread_, &handshakeThread_, &timerThread_}) {
            joinUnlessSelf(*t);
        }
        staged_.clear();
        stopped_.fire();
    }

  private:
    void logError(const std::string& msg) {
        if (log_.error) log_.error(msg);
    }

    bool onWorkerThread() {
        auto self = std::this_thread::get_id();
        if (self == eventThread_.get_id() || self == outboundThread_.get_id() ||
            self == handshakeThread_.get_id() || self == timerThread_.get_id()) {
            return true;
        }
        return self == recvThreadId_.load();
    }

    static void joinUnlessSelf(std::jthread& t) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }

    // --- state (stateMu_ held) ---

    Error upLocked() {
        if (stopping_.fired()) return Error("device closed", ErrKind::closed);
        if (up_) return Error();
        if (Error e = openBindLocked(listenPort_)) return e;
        up_ = true;
        core_.up();
        wakeTimers();
        return Error();
    }

    void downLocked() {
        if (!up_) return;
        up_ = false;
        core_.down();
        stopReceiverLocked();
        staged_.clear();
    }

    Error openBindLocked(uint16_t listenPort) {
        auto port = bind_->open(listenPort);
        if (!port.ok()) {
            Error e = port.error();
            return e.withCode(e.is(ErrKind::alreadyExists) ? kUapiEADDRINUSE : kUapiEIO);
        }
        // A mark that cannot be set would let the device's own datagrams loop into the tunnel.
        if (fwmark_ != 0) {
            if (Error e = bind_->setMark(fwmark_)) {
                bind_->close();
                return e.withCode(kUapiEIO);
            }
        }
        if (ifBinding_ != 0) {
            if (Error e = bind_->bindToInterface(ifBinding_)) {
                bind_->close();
                return e.withCode(kUapiEIO);
            }
        }
        boundPort_ = *port;
        recovery_.opened();
        recvThread_ = std::jthread([this] { inboundLoop(); });
        return Error();
    }

    void stopReceiverLocked() {
        bind_->close();
        joinUnlessSelf(recvThread_);
    }

    // Moves the socket to listenPort_; when that port cannot be had, the socket goes back to the
    // port it had, so the device keeps working.
    Error rebindLocked() {
        uint16_t old = boundPort_;
        stopReceiverLocked();
        Error e = openBindLocked(listenPort_);
        if (!e) return e;
        if (Error again = openBindLocked(old)) {
            logError(strprintf("Unable to reopen UDP port %u: %s", unsigned(old),
                               again.message().c_str()));
        }
        return e;
    }

    // --- receive failures ---

    // Called by the timer thread on each pass: re-opens the socket or closes the device when
    // recovery_ says so. Returns when it wants to run next (Duration::max() when nothing is
    // pending).
    Duration recoverBind() {
        if (!recovery_.pending()) return Duration::max();
        Duration now = clock_.now();
        std::unique_lock<std::mutex> lk(stateMu_);
        WgSocketRecovery::Step step = recovery_.next(now, up_ && !stopping_.fired());
        if (step.action == WgSocketRecovery::Action::giveUp) {
            lk.unlock();
            close();
            return Duration::max();
        }
        if (step.action != WgSocketRecovery::Action::reopen) return step.at;
        stopReceiverLocked();  // the receiver has ended: joins it, releases the socket
        // The same port keeps the peer's view of the endpoint; a device without a configured
        // port takes any free one when its old port is gone.
        Error e = openBindLocked(boundPort_);
        if (e && listenPort_ == 0) e = openBindLocked(0);
        return recovery_.reopened(now, e);
    }

    // --- timers ---

    void wakeTimers() {
        std::lock_guard<std::mutex> lk(wakeMu_);
        wake_->fire();
    }

    void timerLoop() {
        ready_.wait();
        std::array<uint8_t, wgMaxControlSize> out;
        while (!stopping_.fired()) {
            // Until the new plan stands, every announced deadline wakes the coming sleep: one
            // armed after the loop read it then is not missed.
            timerPlan_.store(Duration::max().count());
            std::shared_ptr<Signal> wake;
            {
                std::lock_guard<std::mutex> lk(wakeMu_);
                if (wake_->fired()) wake_ = std::make_shared<Signal>();
                wake = wake_;
            }
            Duration next = Duration::max();
            for (const auto& peer : core_.peers()) {
                for (;;) {
                    WgTickResult r = core_.tick(*peer, out);
                    if (r.dropStaged) staged_.drop(*peer);
                    if (r.size == 0) break;
                    sendControl(*peer, std::span<const uint8_t>(out.data(), r.size));
                }
                next = std::min(next, core_.nextDeadline(*peer));
            }
            next = std::min(next, recoverBind());
            if (stopping_.fired()) break;
            Duration until = std::min(next, clock_.now() + kMaxTimerSleep);
            timerPlan_.store(until.count());
            clock_.sleepUntil(until, wake.get());
        }
    }

    // --- events ---

    void eventLoop() {
        ready_.wait();
        auto& events = tun_->Events();
        while (auto ev = events.pop()) {
            if (*ev & tunEventMTUUpdate) {
                auto mtu = tun_->MTU();
                if (!mtu.ok()) {
                    logError(strprintf("Failed to load updated MTU of device: %s",
                                       mtu.error().message().c_str()));
                } else {
                    mtu_ = std::min(*mtu, kMaxMTU);
                }
            }
            std::lock_guard<std::mutex> lk(stateMu_);
            if (*ev & tunEventUp) {
                if (Error e = upLocked(); e && !e.is(ErrKind::closed)) {
                    logError(strprintf("Unable to bring up device: %s", e.message().c_str()));
                }
            }
            if (*ev & tunEventDown) downLocked();
        }
    }

    // --- sending ---

    // Every datagram the device sends goes through here. A failure is logged when sending starts
    // to fail, and again only after a send has succeeded since: an unreachable endpoint costs one
    // line per outage, not one per datagram.
    void sendTo(std::span<const std::span<const uint8_t>> msgs, const WgEndpoint& to) {
        Error e = bind_->send(msgs, to);
        if (e.ok()) {
            if (sendFailing_.load(std::memory_order_relaxed)) sendFailing_.store(false);
            return;
        }
        // A socket closed under the send (close, rebind) is no failure worth a line.
        if (e.is(ErrKind::closed) || sendFailing_.exchange(true)) return;
        logError(strprintf("Failed to send %s: %s", messageName(wgMessageType(msgs[0])),
                           e.message().c_str()));
    }

    static const char* messageName(uint8_t type) {
        switch (type) {
            case wgMsgInitiation:
                return "handshake initiation";
            case wgMsgResponse:
                return "handshake response";
            case wgMsgCookieReply:
                return "cookie reply";
            default:
                return "data packets";
        }
    }

    // Sends to the peer's current endpoint; nothing while it has none.
    void sendToPeer(WgPeer& peer, std::span<const std::span<const uint8_t>> msgs) {
        WgEndpoint ep = peer.endpoint();
        if (!msgs.empty() && ep.valid()) sendTo(msgs, ep);
    }

    void sendControl(WgPeer& peer, std::span<const uint8_t> msg) {
        const std::span<const uint8_t> one[1] = {msg};
        sendToPeer(peer, one);
    }

    void sendInitiation(WgPeer& peer) {
        std::array<uint8_t, wgMaxControlSize> out;
        size_t n = core_.initiate(peer, out);
        if (n > 0) sendControl(peer, std::span<const uint8_t>(out.data(), n));
    }

    // A session became usable: sends the packets that waited for it, or one keepalive when none
    // did.
    void flushStaged(const std::shared_ptr<WgPeer>& peer) {
        if (sendStaged(peer)) return;
        std::array<uint8_t, wgKeepaliveSize> ka;
        WgSealResult r = core_.seal(*peer, ka, 0, size_t(mtu_.load()));
        if (r.status == WgSealStatus::ok) {
            sendControl(*peer, std::span<const uint8_t>(ka.data(), r.size));
        }
    }

    // Sends the packets that wait for a session; false when none does.
    bool sendStaged(const std::shared_ptr<WgPeer>& peer) {
        std::deque<WgStagedPacket> packets = staged_.take(*peer);
        if (packets.empty()) return false;
        std::vector<std::span<const uint8_t>> out;
        bool wantHandshake = false;
        for (auto it = packets.begin(); it != packets.end(); ++it) {
            WgSealResult r = core_.seal(*peer, it->buf, it->size, size_t(mtu_.load()));
            wantHandshake |= r.wantHandshake;
            if (r.status == WgSealStatus::noSession) {
                // The session went again: the rest wait for the next one.
                for (; it != packets.end(); ++it) {
                    staged_.add(peer,
                                std::span<const uint8_t>(it->buf).subspan(kTunOffset, it->size));
                }
                break;
            }
            if (r.status == WgSealStatus::ok) out.emplace_back(it->buf.data(), r.size);
        }
        sendToPeer(*peer, out);
        if (wantHandshake) sendInitiation(*peer);
        return true;
    }

    void outboundLoop() {
        ready_.wait();
        size_t batch = size_t(std::clamp(tun_->BatchSize(), 1, int(kMaxTunBatch)));
        std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(kTunBufferSize));
        std::vector<std::span<uint8_t>> bufs;
        for (auto& b : store) bufs.emplace_back(b);
        std::vector<size_t> sizes(batch);
        std::vector<std::span<const uint8_t>> run;
        run.reserve(batch);
        for (;;) {
            auto n = tun_->Read(bufs, sizes, kTunOffset);
            if (!n.ok()) {
                Error e = n.error();
                if (e.is(ErrKind::tooManySegments)) continue;
                if (!e.is(ErrKind::closed) && !stopping_.fired()) {
                    logError(strprintf("Failed to read packet from TUN device: %s",
                                       e.message().c_str()));
                }
                close();
                return;
            }
            if (!core_.isUp()) continue;
            size_t mtu = size_t(mtu_.load());
            std::shared_ptr<WgPeer> runPeer;
            auto flushRun = [&] {
                if (runPeer) sendToPeer(*runPeer, run);
                run.clear();
            };
            for (size_t i = 0; i < *n; i++) {
                std::span<const uint8_t> packet(bufs[i].data() + kTunOffset, sizes[i]);
                std::shared_ptr<WgPeer> peer = core_.peerForPacket(packet);
                if (!peer) continue;
                if (peer != runPeer) {
                    flushRun();
                    runPeer = peer;
                }
                WgSealResult r = core_.seal(*peer, bufs[i], sizes[i], mtu);
                if (r.status == WgSealStatus::ok) {
                    run.emplace_back(bufs[i].data(), r.size);
                } else if (r.status == WgSealStatus::noSession) {
                    staged_.add(peer, packet);
                }
                if (r.wantHandshake) {
                    flushRun();
                    sendInitiation(*peer);
                }
                // A session that became usable while the packet was being staged has been
                // flushed already, perhaps without it: send it now. Only it: the keepalive that
                // confirms a session when nothing waited went with that flush.
                if (r.status == WgSealStatus::noSession && peer->hasSession()) {
                    flushRun();
                    sendStaged(peer);
                }
            }
            flushRun();
        }
    }

    // --- receiving ---

    void inboundLoop() {
        recvThreadId_ = std::this_thread::get_id();
        size_t batch = std::max<size_t>(1, bind_->batchSize());
        std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(kRecvBufferSize));
        std::vector<std::span<uint8_t>> bufs;
        for (auto& b : store) bufs.emplace_back(b);
        std::vector<size_t> sizes(batch);
        std::vector<WgEndpoint> from(batch);
        std::vector<std::span<uint8_t>> toTun;
        toTun.reserve(batch);
        std::array<uint8_t, wgMaxControlSize> reply;
        for (;;) {
            auto n = bind_->receive(bufs, sizes, from);
            if (!n.ok()) {
                // The timer thread re-opens the socket (recoverBind).
                if (!n.error().is(ErrKind::closed) && !stopping_.fired()) {
                    recovery_.receiveFailed(n.error());
                }
                break;
            }
            recovery_.received();
            bool queuedHandshakes = false;
            for (size_t i = 0; i < *n; i++) {
                std::span<uint8_t> dgram(bufs[i].data(), sizes[i]);
                uint8_t type = wgMessageType(dgram);
                if (type == wgMsgInitiation || type == wgMsgResponse || type == wgMsgCookieReply) {
                    HandshakeMsg m;
                    std::copy(dgram.begin(), dgram.end(), m.data.begin());
                    m.size = dgram.size();
                    m.from = from[i];
                    // A full queue drops, like a congested link. The handshake task is woken
                    // once per batch, not once per message.
                    queuedHandshakes |= hsQueue_.tryPushQuietly(m);
                    continue;
                }
                if (type != wgMsgData) continue;
                WgRecvResult r = core_.receive(dgram, from[i], false, reply);
                if (r.kind == WgRecvKind::tunnel && r.offset >= kTunOffset) {
                    toTun.emplace_back(dgram.data() + r.offset - kTunOffset, kTunOffset + r.size);
                }
                if (r.peer && r.flushStaged) flushStaged(r.peer);
                if (r.peer && r.wantHandshake) sendInitiation(*r.peer);
            }
            if (queuedHandshakes) hsQueue_.notify();
            if (!toTun.empty()) {
                auto w = tun_->Write(toTun, kTunOffset);
                if (!w.ok() && !w.error().is(ErrKind::closed)) {
                    logError(strprintf("Failed to write packets to TUN device: %s",
                                       w.error().message().c_str()));
                }
                toTun.clear();
            }
        }
        recvThreadId_ = std::thread::id();
    }

    void handshakeLoop() {
        ready_.wait();
        std::array<uint8_t, wgMaxControlSize> reply;
        WgLoadGauge load(opts_.underLoadQueueLength, opts_.underLoadHold);
        while (auto m = hsQueue_.pop()) {
            bool underLoad = load.underLoad(hsQueue_.size(), clock_.now());
            std::span<uint8_t> dgram(m->data.data(), m->size);
            const bool cookie = wgMessageType(dgram) == wgMsgCookieReply;
            WgRecvResult r = core_.receive(dgram, m->from, underLoad, reply);
            if (cookie && r.kind == WgRecvKind::consumed) cookiesStored_.fetch_add(1);
            if (r.kind == WgRecvKind::reply) {
                const std::span<const uint8_t> one[1] = {
                    std::span<const uint8_t>(reply.data(), r.size)};
                sendTo(one, m->from);
            }
            if (r.peer && r.flushStaged) flushStaged(r.peer);
            if (r.peer && r.wantHandshake) sendInitiation(*r.peer);
        }
    }

    std::shared_ptr<Tun> tun_;
    std::unique_ptr<Bind> bind_;
    WgLogger log_;
    Clock& clock_;
    const WgDeviceOptions opts_;
    WgCore core_;

    std::atomic<int> mtu_{kFallbackMTU};
    std::atomic<uint32_t> fwmark_{0};
    uint64_t ifBinding_ = 0;  // guarded by stateMu_: the interface the socket is kept on
    std::atomic<bool> closing_{false};
    Signal ready_;  // every worker thread object is in place
    Signal stopping_;
    Signal stopped_;

    std::atomic<uint64_t> cookiesStored_{0};  // cookie replies taken in and stored

    // Set by a failed send, whose failure has been logged; cleared by the next send that succeeds.
    std::atomic<bool> sendFailing_{false};

    // Serialises ipcSet calls.
    std::mutex cfgMu_;

    // Up/down state and the receiving thread.
    std::mutex stateMu_;
    bool up_ = false;          // guarded by stateMu_
    uint16_t listenPort_ = 0;  // configured port; guarded by stateMu_
    uint16_t boundPort_ = 0;   // port of the open socket; guarded by stateMu_
    std::jthread recvThread_;  // guarded by stateMu_
    std::atomic<std::thread::id> recvThreadId_{};

    WgSocketRecovery recovery_;  // when the failed socket is re-opened
    WgStagedPackets staged_;     // packets waiting for a session, per peer

    BoundedQueue<HandshakeMsg> hsQueue_;

    // Re-armed one-shot that wakes the timer loop when a deadline moved earlier.
    std::mutex wakeMu_;
    std::shared_ptr<Signal> wake_;  // guarded by wakeMu_
    // When the timer loop wakes next (the clock's nanoseconds); max while it works that out.
    std::atomic<int64_t> timerPlan_{Duration::max().count()};

    // Declared last: destroyed (joined) first, while everything they use is still there.
    std::jthread eventThread_;
    std::jthread outboundThread_;
    std::jthread handshakeThread_;
    std::jthread timerThread_;
};

}  // namespace

std::unique_ptr<WgDevice> newWgDevice(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                      WgLogger logger, Clock& clock) {
    return newWgDeviceWithOptions(std::move(tun), std::move(bind), std::move(logger), clock,
                                  WgDeviceOptions{});
}

std::unique_ptr<WgDevice> newWgDeviceWithOptions(std::shared_ptr<Tun> tun,
                                                 std::unique_ptr<Bind> bind, WgLogger logger,
                                                 Clock& clock, const WgDeviceOptions& opts) {
    return std::make_unique<Device>(std::move(tun), std::move(bind), std::move(logger), clock,
                                    opts);
}

}  // namespace quellmark
