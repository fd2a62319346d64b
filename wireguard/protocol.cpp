/*
 * Runs the WireGuard protocol state machine for one device: WgCore::Impl owns the peer list, the
 * allowed-IPs table, the index table, the cookie checker and the rate limiters, and each
 * WgPeer::Impl holds one peer's handshake, MACs, timers and keypair slots. Incoming datagrams go
 * through receive(), which sorts them by wgMessageType and sends them to a handler. Handshake
 * handlers first pass screen() and then, under the peer's mu, move the handshake forward and turn
 * a finished one into a keypair through beginSession(). Sealing, ticking and receiving report
 * deadlines they arm to the shared WakeHook, and only after their peer locks are released.
 */
#include "wireguard/protocol.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/bytes.h"
#include "wire/packet.h"
#include "wireguard/allowedips.h"
#include "wireguard/cookies.h"
#include "wireguard/handshake.h"
#include "wireguard/index_table.h"
#include "wireguard/noise.h"
#include "wireguard/ratelimit.h"
#include "wireguard/session.h"
#include "wireguard/timers.h"

namespace quellmark {

// The wake-up the device set (WgCore::setTimerWake), shared by the core and its peers. Outside the
// anonymous namespace: the Impl classes hold it, and they have linkage.
struct WakeHook {
    // Guards only the swap and copy of fn; the callback itself runs with mu released.
    std::mutex mu;
    std::shared_ptr<const std::function<void(Duration)>> fn;  // guarded by mu
    // at: an announced deadline, or WgTimers::never when the event armed none.
    void operator()(int64_t at) {
        // Events that armed nothing stay silent. anyDeadline (INT64_MIN) passes through as the
        // smallest Duration, which tells the loop to recompute every wait.
        if (at == WgTimers::never) return;
        // Copying the shared_ptr under the lock keeps the callback alive even if setTimerWake
        // replaces it during the call, and lets the call run without holding mu.
        std::shared_ptr<const std::function<void(Duration)>> f;
        {
            std::lock_guard<std::mutex> lk(mu);
            f = fn;
        }
        if (f && *f) (*f)(Duration(at));
    }
};

namespace {

// An event that may have moved any deadline of a peer (handshakes, up, a new keepalive
// interval) announces this; data-path events announce the one deadline they armed.
constexpr int64_t anyDeadline = INT64_MIN;

// A drop before authentication: kind stays drop and peer stays null, so receive() announces no
// deadline for it.
WgRecvResult drop(WgDropReason why) {
    WgRecvResult r;
    r.why = why;
    return r;
}

// Drops keep the flags: the packet authenticated, so staged packets and rekeying still apply.
WgRecvResult dropAuthenticated(WgRecvResult& r, WgDropReason why) {
    // Overwrites only kind and why; peer, flushStaged and wantHandshake set earlier in receiveData
    // survive.
    r.kind = WgRecvKind::drop;
    r.why = why;
    return r;
}

}  // namespace

// Lock order: a peer's mu, then its keypair slots' lock, then the core's index table lock.
// cfgMu and idMu are taken alone.
struct WgPeer::Impl {
    // self is left empty here; addPeer fills it once the shared_ptr exists.
    Impl(Clock& c, std::shared_ptr<WakeHook> w, const WgKey& pub)
        : clock(c), wake(std::move(w)), hs(pub), macs(pub) {}

    Clock& clock;
    std::shared_ptr<WakeHook> wake;
    // Weak, so the peer does not own itself; initiateLocked locks it to name the owner of a
    // reserved index.
    std::weak_ptr<WgPeer> self;

    mutable std::mutex epMu;
    WgEndpoint endpoint;  // guarded by epMu

    // The handshake, the MACs and the handshake deadlines of the timers; guarded by mu.
    mutable std::mutex mu;
    WgHandshake hs;
    WgPeerMacs macs;
    WgTimers timers;  // its data-path deadlines are atomics

    WgKeypairs keypairs;  // has its own lock

    // Wall-clock nanoseconds for reporting. The timers run on clock.now() instead.
    std::atomic<int64_t> lastHandshakeNanos{0};
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};

    // Under mu.
    void onHandshakeComplete() {
        timers.onHandshakeComplete();
        lastHandshakeNanos = clock.wallNanos();
    }

    // Called after each authenticated message, so the endpoint follows the last address the peer
    // authenticated from; the comparison skips the store when it is unchanged.
    void roam(const WgEndpoint& from) {
        std::lock_guard<std::mutex> lk(epMu);
        if (!(endpoint == from)) endpoint = from;
    }
};

struct WgCore::Impl {
    explicit Impl(Clock& c) : clock(c), wake(std::make_shared<WakeHook>()) {
        // Starts with a default identity, so id() never returns null.
        identity = std::make_shared<WgIdentity>();
    }

    Clock& clock;
    std::shared_ptr<WakeHook> wake;
    std::atomic<bool> up{false};

    mutable std::mutex idMu;
    // Replaced whole, never changed in place: a reader's snapshot from id() stays consistent while
    // setPrivateKey swaps in a new one.
    std::shared_ptr<const WgIdentity> identity;  // guarded by idMu

    mutable std::shared_mutex cfgMu;
    std::vector<std::shared_ptr<WgPeer>> peers;  // guarded by cfgMu
    WgAllowedIPs allowed;                        // guarded by cfgMu

    WgIndexTable index;
    WgCookieChecker cookies;
    // Under load, per source address: cookie replies, and handshakes that carry a valid mac2.
    WgRateLimiter replyLimit{wgUnderLoadPerSecond, wgUnderLoadBurst};
    WgRateLimiter handshakeLimit{wgUnderLoadPerSecond, wgUnderLoadBurst};

    // Callers keep the returned pointer for a whole message, so one handshake never mixes two
    // identities.
    std::shared_ptr<const WgIdentity> id() const {
        std::lock_guard<std::mutex> lk(idMu);
        return identity;
    }

    // Linear scan of the peer list under a shared lock; the first peer with that key wins, and
    // addPeer refuses duplicates.
    std::shared_ptr<WgPeer> findPeer(const WgKey& pub) const {
        std::shared_lock<std::shared_mutex> lk(cfgMu);
        for (const auto& p : peers) {
            if (p->publicKey() == pub) return p;
        }
        return nullptr;
    }

    // --- index table entries the peer gives up ---
    void release(const WgPeer& peer, std::optional<uint32_t> handshakeIndex) {
        // hs.clear() and hs.hold() return the index they gave up, if any; only that one is freed,
        // with the peer as its owner.
        if (handshakeIndex) index.releaseHandshake(*handshakeIndex, &peer);
    }
    // Frees the index entries of up to three keypairs that install, promote or takeAll pushed out
    // of the slots.
    void release(const WgKeypairs::Dropped& d) { index.release({&d[0], &d[1], &d[2]}); }

    // Under the peer's mu: forgets the handshake in progress.
    void clearHandshake(WgPeer& peer) { release(peer, peer.d_->hs.clear()); }

    // Under the peer's mu: drops every keypair and the handshake.
    void zeroAll(WgPeer& peer) {
        clearHandshake(peer);
        release(peer.d_->keypairs.takeAll());
    }

    // Under the peer's mu: a finished handshake becomes a keypair in the peer's slots.
    void beginSession(WgPeer& peer, const WgSessionKeys& keys, Duration now) {
        WgPeer::Impl& p = *peer.d_;
        // The index is bound to the keypair before install, so a data message that arrives right
        // after the reply can already find the session.
        auto kp = std::make_shared<WgKeypair>(keys, now);
        index.bind(keys.localIndex, kp);
        release(p.keypairs.install(std::move(kp)));
        p.timers.onSessionDerived(now.count());
    }

    // Under the peer's mu: writes an initiation to out; 0 when rate limited or impossible.
    // retry: a retransmission of the timers, which keeps the attempt count.
    size_t initiateLocked(WgPeer& peer, std::span<uint8_t> out, bool retry) {
        // A fresh attempt restarts the timers' attempt count even when no initiation gets written
        // below.
        WgPeer::Impl& p = *peer.d_;
        if (!retry) p.timers.onNewInitiation();
        // out must hold a whole initiation; a short buffer yields 0 rather than a partial message.
        if (!up.load() || out.size() < wgInitiationSize) return 0;
        Duration now = clock.now();
        // Rekey-Timeout: at most one initiation per interval.
        if (p.hs.initiatedWithin(now, wgRekeyTimeout)) return 0;
        auto me = id();
        if (!me->valid || !p.hs.canInitiate()) return 0;

        // hold() takes a newly reserved index for this attempt and returns the previous one, which
        // is released at once.
        release(peer, p.hs.hold(index.reserve(p.self.lock())));
        if (!p.hs.createInitiation(out.data(), *me, clock.wallNanos(), now)) {
            clearHandshake(peer);
            return 0;
        }
        // The MACs cover the finished message body, so they are added only after createInitiation
        // wrote it.
        p.macs.addMacs(out.data(), wgInitiationSize, now);
        p.timers.onTraversal(now.count());
        p.timers.onAuthSent();
        p.timers.onInitiationSent(now.count());
        p.tx += wgInitiationSize;
        return wgInitiationSize;
    }

    // --- receiving ---
    // The checks in front of every handshake message: our identity, mac1, and under load mac2 and
    // the source address's budget.
    // A result when the message ends here (dropped, or answered with a cookie reply).
    std::optional<WgRecvResult> screen(std::span<const uint8_t> msg, size_t mac1Off,
                                       const WgIdentity& me, const WgEndpoint& from, bool underLoad,
                                       std::span<uint8_t> reply, Duration now) {
        // Cheapest checks first: no identity, then mac1 under our own key. Only these two apply
        // when the device is not under load.
        if (!me.valid) return drop(WgDropReason::noPrivateKey);
        if (!wgCheckMac1(msg, mac1Off, me.mac1Key)) return drop(WgDropReason::badMac1);
        if (!underLoad) return std::nullopt;
        // A valid mac2 proves the source can receive at its address, so only its handshake budget
        // is charged.
        if (cookies.checkMac2(msg, mac1Off + wgMacSize, from.addr, from.port, now)) {
            if (!handshakeLimit.allow(from.addr, now)) return drop(WgDropReason::rateLimited);
            return std::nullopt;
        }
        if (!replyLimit.allow(from.addr, now)) return drop(WgDropReason::rateLimited);
        WgRecvResult r;
        // Without a valid mac2 the message goes no further; a cookie reply is sent instead. A size
        // of 0 from writeReply gives a drop whose why stays none.
        r.size = cookies.writeReply(msg, mac1Off, me.cookieKey, from.addr, from.port, now, reply);
        r.kind = r.size ? WgRecvKind::reply : WgRecvKind::drop;
        return r;
    }

    WgRecvResult receiveInitiation(std::span<uint8_t> msg, const WgEndpoint& from, bool underLoad,
                                   std::span<uint8_t> reply) {
        auto me = id();
        Duration now = clock.now();
        if (auto stop = screen(msg, WgInitiationMsg::mac1, *me, from, underLoad, reply, now))
            return *stop;

        WgInitiationConsumed in;
        WgKey remoteStatic;
        // Decrypts just enough to learn the sender's static key, so the peer lookup and its lock
        // come before the full check.
        if (!wgNoiseOpenInitiationStatic(msg.data(), *me, in.noise, in.remoteEphemeral,
                                         remoteStatic)) {
            return drop(WgDropReason::badHandshake);
        }
        std::shared_ptr<WgPeer> peer = findPeer(remoteStatic);
        if (!peer) return drop(WgDropReason::unknownPeer);
        WgPeer::Impl& p = *peer->d_;

        std::unique_lock<std::mutex> lk(p.mu);
        uint8_t ts[wgTimestampSize];
        // Timestamp and flood checks run under the peer's mu, so two initiations racing from one
        // peer are ordered.
        WgDropReason why = p.hs.checkInitiation(msg.data(), in.noise, ts, now);
        if (why != WgDropReason::none) return drop(why);
        // Checked under mu: down() clears up before it locks each peer. If this check sees up,
        // down's zeroAll for this peer runs after this handler and clears whatever it installs.
        if (!up.load()) return drop(WgDropReason::down);
        in.remoteIndex = getLE32(msg.data() + WgInitiationMsg::sender);
        p.hs.consumeInitiation(in, ts, now);

        p.roam(from);
        p.rx += msg.size();
        p.timers.onTraversal(now.count());
        p.timers.onAuthReceived();

        WgRecvResult r;
        r.peer = peer;
        // When no response fits, the initiation is still consumed and recorded, but no keypair is
        // made.
        if (reply.size() < wgResponseSize) {
            r.kind = WgRecvKind::consumed;
            return r;
        }
        release(*peer, p.hs.hold(index.reserve(peer)));
        std::optional<WgSessionKeys> keys = p.hs.createResponse(reply.data());
        if (!keys) {
            clearHandshake(*peer);
            return drop(WgDropReason::badHandshake);
        }
        p.macs.addMacs(reply.data(), wgResponseSize, now);
        // The responder's keypair goes into the next slot. onHandshakeComplete waits until
        // receiveData promotes it on the initiator's first data.
        beginSession(*peer, *keys, now);
        p.timers.onTraversal(now.count());
        p.timers.onAuthSent();
        p.tx += wgResponseSize;
        r.kind = WgRecvKind::reply;
        r.size = wgResponseSize;
        return r;
    }

    WgRecvResult receiveResponse(std::span<uint8_t> msg, const WgEndpoint& from, bool underLoad,
                                 std::span<uint8_t> reply) {
        auto me = id();
        Duration now = clock.now();
        if (auto stop = screen(msg, WgResponseMsg::mac1, *me, from, underLoad, reply, now))
            return *stop;
        uint32_t receiver = getLE32(msg.data() + WgResponseMsg::receiver);
        // The receiver field names the index this side reserved for its initiation; only a
        // handshake entry matches, not a session.
        std::shared_ptr<WgPeer> peer = index.findHandshake(receiver);
        if (!peer) return drop(WgDropReason::unknownIndex);
        WgPeer::Impl& p = *peer->d_;

        std::unique_lock<std::mutex> lk(p.mu);
        WgNoiseState st;
        if (!p.hs.openResponse(msg.data(), receiver, *me, st))
            return drop(WgDropReason::badHandshake);
        if (!up.load()) return drop(WgDropReason::down);

        p.roam(from);
        p.rx += msg.size();
        p.timers.onTraversal(now.count());
        p.timers.onAuthReceived();
        uint32_t remoteIndex = getLE32(msg.data() + WgResponseMsg::sender);
        // The initiator's keypair is usable at once, so staged packets can be flushed immediately.
        beginSession(*peer, p.hs.completeAsInitiator(st, remoteIndex), now);
        p.onHandshakeComplete();

        WgRecvResult r;
        r.kind = WgRecvKind::consumed;
        r.peer = peer;
        r.flushStaged = true;
        return r;
    }

    WgRecvResult receiveCookie(std::span<uint8_t> msg) {
        uint32_t receiver = getLE32(msg.data() + WgCookieReplyMsg::receiver);
        // Cookie replies skip screen(): the cookie belongs to a message this side sent, found by
        // its receiver index, and consumeReply checks it.
        std::shared_ptr<WgPeer> peer = index.findPeer(receiver);
        if (!peer) return drop(WgDropReason::unknownIndex);
        WgPeer::Impl& p = *peer->d_;
        std::lock_guard<std::mutex> lk(p.mu);
        if (!p.macs.consumeReply(msg, clock.now())) return drop(WgDropReason::badHandshake);
        WgRecvResult r;
        r.kind = WgRecvKind::consumed;
        r.peer = std::move(peer);
        return r;
    }

    // --- data path ---
    WgRecvResult receiveData(std::span<uint8_t> msg, const WgEndpoint& from, int64_t& wakeAt) {
        WgRecvResult r;
        WgKeypairRef kp;
        // findSession supplies both the keypair and its peer, so the lookup needs no cfgMu.
        if (!index.findSession(getLE32(msg.data() + WgDataMsg::receiver), kp, r.peer))
            return drop(WgDropReason::unknownIndex);
        Duration now = clock.now();
        // Decryption happens in place; every failure below returns before any peer state changes.
        switch (kp->open(msg, now)) {
            case WgOpenStatus::ok:
                break;
            case WgOpenStatus::expired:
                return drop(WgDropReason::expired);
            case WgOpenStatus::decryptFailed:
                return drop(WgDropReason::decryptFailed);
            case WgOpenStatus::replayed:
                return drop(WgDropReason::replayed);
        }

        WgPeer::Impl& p = *r.peer->d_;
        p.roam(from);
        p.rx += msg.size();
        // The responder's new keypair becomes current with the initiator's first data on it.
        WgKeypairs::Dropped old;
        // Runs without the peer's mu. mu is taken only after promotion, so the keypair lock is
        // never held under this thread's own mu.
        bool promoted = p.keypairs.promoteIfNext(kp, old);
        if (promoted) {
            release(old);
            std::lock_guard<std::mutex> lk(p.mu);
            p.onHandshakeComplete();
            r.flushStaged = true;
            // A new current session may move every deadline; the min at the later step keeps
            // INT64_MIN.
            wakeAt = anyDeadline;
        }
        // Asks once for a new handshake when this side initiated a session that is near its end
        // and data still arrives on it; takeLastMinuteHandshake keeps the request from repeating.
        if (now.count() > p.keypairs.refreshOnReceiveAt() && p.timers.takeLastMinuteHandshake())
            r.wantHandshake = true;
        p.timers.onTraversal(now.count());
        p.timers.onAuthReceived();

        // wgMessageType already ensured msg.size() >= wgDataOverhead, so this cannot underflow.
        size_t plen = msg.size() - wgDataOverhead;
        // An empty payload is a keepalive: it updates the traversal and auth timers but does not
        // arm the data-received timer.
        if (plen == 0) {
            r.kind = WgRecvKind::consumed;
            return r;
        }
        wakeAt = std::min(wakeAt, p.timers.onDataReceived(now.count()));

        // Cryptokey routing: the inner source must be one of the sender's allowed IPs.
        const uint8_t* ip = msg.data() + WgDataMsg::payload;
        auto sender = [&r](const WgAllowedIPs::PeerRef* owner) {
            return owner != nullptr && owner->get() == r.peer.get();
        };
        size_t ipLen = 0;
        bool allowedSource = false;
        // Reading ip[0] is safe because plen is at least 1 here. The version nibble picks the
        // header, and the packet's own length field sets size, which strips the sender's zero
        // padding. For example, a 60-byte IPv4 packet padded to 64 gives plen 64 and size 60.
        if ((ip[0] >> 4) == 4 && plen >= ipv4Field::minHeaderLen) {
            ipLen = getBE16(ip + ipv4Field::totalLength);
            if (ipLen < ipv4Field::minHeaderLen || ipLen > plen) {
                return dropAuthenticated(r, WgDropReason::badPacket);
            }
            std::shared_lock<std::shared_mutex> lk(cfgMu);
            allowedSource = sender(allowed.lookup4(ip + ipv4Field::srcAddr));
        } else if ((ip[0] >> 4) == 6 && plen >= ipv6Field::headerLen) {
            // The IPv6 payload length leaves out the fixed header, which is added back here.
            ipLen = ipv6Field::headerLen + getBE16(ip + ipv6Field::payloadLength);
            if (ipLen > plen) return dropAuthenticated(r, WgDropReason::badPacket);
            std::shared_lock<std::shared_mutex> lk(cfgMu);
            allowedSource = sender(allowed.lookup6(ip + ipv6Field::srcAddr));
        } else {
            return dropAuthenticated(r, WgDropReason::badPacket);
        }
        // The owner found for the inner source address must be this very peer; another peer's
        // prefix, or none at all, is refused.
        if (!allowedSource) return dropAuthenticated(r, WgDropReason::disallowedSource);
        r.kind = WgRecvKind::tunnel;
        r.offset = WgDataMsg::payload;
        r.size = ipLen;
        return r;
    }

    // Seals with the peer's current keypair; timers and counters follow.
    WgSealResult seal(WgPeer::Impl& p, std::span<uint8_t> buf, size_t len, size_t mtu,
                      int64_t& wakeAt) {
        WgSealResult res;
        WgKeypairRef kp = p.keypairs.current();
        Duration now = clock.now();
        // Relaxed loads: up is only a gate here. Without a usable keypair the result is noSession,
        // and a handshake is asked for only while up.
        if (!up.load(std::memory_order_relaxed) || !kp || !kp->usable(now)) {
            res.wantHandshake = up.load(std::memory_order_relaxed);
            return res;
        }
        // Rounds up to a multiple of 16, so 17 becomes 32 and 0 stays 0.
        size_t padded = (len + 15) & ~size_t(15);
        // Caps padding at mtu but never cuts below len. With mtu 1420, len 1419 pads to 1420 and
        // len 1500 stays 1500. mtu 0 means no cap.
        if (mtu != 0) padded = std::max(len, std::min(padded, mtu));
        size_t total = wgDataOverhead + padded;
        // The size check comes before nextCounter, so a failed seal uses no nonce.
        if (buf.size() < total) {
            res.status = WgSealStatus::tooLarge;
            return res;
        }
        uint64_t counter;
        // A keypair out of counters cannot seal; a new handshake is the only way on.
        if (!kp->nextCounter(counter)) {
            res.wantHandshake = true;
            return res;
        }
        uint8_t* d = buf.data();
        std::memset(d + WgDataMsg::payload + len, 0, padded - len);
        kp->seal(d, padded, counter);
        res.status = WgSealStatus::ok;
        res.size = total;
        // Set after sealing, so the caller sends this message and also starts a rekey when the
        // session is old or its counter high.
        res.wantHandshake = kp->wantsRekey(counter, now);
        int64_t n = now.count();
        // Keepalives (len 0) do not arm the data-sent timer, so a keepalive never waits for an
        // answer.
        if (len > 0) wakeAt = std::min(wakeAt, p.timers.onDataSent(n));
        p.timers.onTraversal(n);
        p.timers.onAuthSent();
        p.tx.fetch_add(total, std::memory_order_relaxed);
        return res;
    }
};

uint8_t wgMessageType(std::span<const uint8_t> d) {
    // Bytes 1 to 3 must be zero. Handshake types must match their exact size, and data needs at
    // least its overhead, so handlers can read fixed offsets without further length checks.
    if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return 0;
    switch (d[0]) {
        case wgMsgInitiation:
            return d.size() == wgInitiationSize ? d[0] : 0;
        case wgMsgResponse:
            return d.size() == wgResponseSize ? d[0] : 0;
        case wgMsgCookieReply:
            return d.size() == wgCookieReplySize ? d[0] : 0;
        case wgMsgData:
            return d.size() >= wgDataOverhead ? d[0] : 0;
        default:
            return 0;
    }
}

// --- WgPeer ---

WgPeer::WgPeer(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
WgPeer::~WgPeer() = default;

const WgKey& WgPeer::publicKey() const {
    return d_->hs.peerPublic();
}

void WgPeer::setPresharedKey(const WgKey& psk) {
    std::lock_guard<std::mutex> lk(d_->mu);
    d_->hs.setPresharedKey(psk);
}

WgKey WgPeer::presharedKey() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->hs.presharedKey();
}

void WgPeer::setEndpoint(const WgEndpoint& ep) {
    std::lock_guard<std::mutex> lk(d_->epMu);
    d_->endpoint = ep;
}

WgEndpoint WgPeer::endpoint() const {
    std::lock_guard<std::mutex> lk(d_->epMu);
    return d_->endpoint;
}

void WgPeer::setPersistentKeepalive(uint16_t seconds) {
    // setPersistentInterval reports whether a deadline moved; only then is the loop woken.
    if (d_->timers.setPersistentInterval(seconds, d_->clock.now().count()))
        (*d_->wake)(anyDeadline);
}

uint16_t WgPeer::persistentKeepalive() const {
    return d_->timers.persistentInterval();
}
int64_t WgPeer::lastHandshakeNanos() const {
    return d_->lastHandshakeNanos.load();
}
uint64_t WgPeer::rxBytes() const {
    return d_->rx.load();
}
uint64_t WgPeer::txBytes() const {
    return d_->tx.load();
}

bool WgPeer::hasSession() const {
    // Usability is judged at the moment of the call, so the answer can change without any event.
    return d_->keypairs.hasUsable(d_->clock.now());
}

// --- WgCore ---

WgCore::WgCore(Clock& clock) : d_(std::make_unique<Impl>(clock)) {}

// Runs before the members are destroyed, so no index entry still holds a peer or keypair while
// those are torn down.
WgCore::~WgCore() {
    // Index entries hold the peers; drop them before the peers' keypairs go.
    d_->index.clear();
}

void WgCore::setPrivateKey(const WgKey& privateKey) {
    auto fresh = std::make_shared<WgIdentity>();
    wgMakeIdentity(*fresh, privateKey);
    {
        std::lock_guard<std::mutex> lk(d_->idMu);
        // The same private key again changes nothing: sessions and handshakes stay.
        if (d_->identity->priv == fresh->priv) return;
        d_->identity = fresh;
    }
    // A peer may not share the device's own public key.
    if (fresh->valid) removePeer(fresh->pub);
    for (const auto& peer : peers()) {
        WgPeer::Impl& p = *peer->d_;
        std::lock_guard<std::mutex> lk(p.mu);
        p.hs.setIdentity(*fresh);
        d_->clearHandshake(*peer);
        // Forgetting the last initiation time lets the next initiate() send at once instead of
        // waiting out the Rekey-Timeout.
        p.hs.forgetInitiationTime();
        // Keypairs made with the old key can no longer send, so the next seal reports noSession
        // and asks for a handshake.
        p.keypairs.expireSending();
    }
}

WgKey WgCore::privateKey() const {
    return d_->id()->priv;
}
WgKey WgCore::publicKey() const {
    return d_->id()->pub;
}

Result<std::shared_ptr<WgPeer>> WgCore::addPeer(const WgKey& publicKey) {
    auto me = d_->id();
    // The peer is built outside cfgMu, with the identity as it was at this moment; on a duplicate
    // it is simply discarded.
    auto impl = std::make_unique<WgPeer::Impl>(d_->clock, d_->wake, publicKey);
    impl->hs.setIdentity(*me);
    std::shared_ptr<WgPeer> peer(new WgPeer(std::move(impl)));
    // self must be set before the peer is published below, because initiateLocked relies on it.
    peer->d_->self = peer;
    std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
    for (const auto& p : d_->peers) {
        if (p->publicKey() == publicKey) return Error("peer already exists");
    }
    d_->peers.push_back(peer);
    return peer;
}

std::shared_ptr<WgPeer> WgCore::findPeer(const WgKey& publicKey) const {
    return d_->findPeer(publicKey);
}

void WgCore::removePeer(const WgKey& publicKey) {
    std::shared_ptr<WgPeer> peer;
    {
        // Erasing the peer and its allowed IPs together under cfgMu means no routing lookup can
        // return a peer that is no longer listed.
        std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
        auto it = std::find_if(d_->peers.begin(), d_->peers.end(),
                               [&](const auto& p) { return p->publicKey() == publicKey; });
        if (it == d_->peers.end()) return;
        peer = *it;
        d_->peers.erase(it);
        d_->allowed.removeByPeer(peer.get());
    }
    // cfgMu is released first, since the lock order takes it alone. The local shared_ptr keeps the
    // peer alive while its sessions are zeroed.
    std::lock_guard<std::mutex> lk(peer->d_->mu);
    d_->zeroAll(*peer);
}

void WgCore::removeAllPeers() {
    std::vector<std::shared_ptr<WgPeer>> all;
    {
        std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
        // Swapping empties the list in one step; the peers are zeroed afterwards, outside cfgMu.
        all.swap(d_->peers);
        d_->allowed.clear();
    }
    for (const auto& peer : all) {
        std::lock_guard<std::mutex> lk(peer->d_->mu);
        d_->zeroAll(*peer);
    }
}

std::vector<std::shared_ptr<WgPeer>> WgCore::peers() const {
    std::shared_lock<std::shared_mutex> lk(d_->cfgMu);
    // Returns a copy, so callers walk it without holding cfgMu.
    return d_->peers;
}

void WgCore::addAllowedIP(const IPPrefix& prefix, const std::shared_ptr<WgPeer>& peer) {
    std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
    d_->allowed.insert(prefix, peer);
}

void WgCore::removeAllowedIPs(const WgPeer& peer) {
    std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
    d_->allowed.removeByPeer(&peer);
}

std::vector<IPPrefix> WgCore::allowedIPs(const WgPeer& peer) const {
    std::shared_lock<std::shared_mutex> lk(d_->cfgMu);
    return d_->allowed.prefixesOf(&peer);
}

std::shared_ptr<WgPeer> WgCore::lookupAllowedIP(const IPAddr& addr) const {
    std::shared_lock<std::shared_mutex> lk(d_->cfgMu);
    const auto* p = d_->allowed.lookup(addr);
    // The shared_ptr is copied while the lock is held, so the returned peer outlives any later
    // change to the table.
    return p ? *p : nullptr;
}

std::shared_ptr<WgPeer> WgCore::peerForPacket(std::span<const uint8_t> ip) const {
    const WgAllowedIPs::PeerRef* p = nullptr;
    std::shared_lock<std::shared_mutex> lk(d_->cfgMu);
    // Checks the length before reading any address. A packet that is neither IPv4 nor IPv6, or
    // that is too short, maps to no peer.
    if (ip.size() >= ipv4Field::minHeaderLen && (ip[0] >> 4) == 4) {
        p = d_->allowed.lookup4(ip.data() + ipv4Field::dstAddr);
    } else if (ip.size() >= ipv6Field::headerLen && (ip[0] >> 4) == 6) {
        p = d_->allowed.lookup6(ip.data() + ipv6Field::dstAddr);
    }
    return p ? *p : nullptr;
}

void WgCore::up() {
    // exchange makes a repeated up() a no-op, so timers are started only once.
    if (d_->up.exchange(true)) return;
    int64_t now = d_->clock.now().count();
    for (const auto& peer : peers()) peer->d_->timers.onUp(now);
    (*d_->wake)(anyDeadline);
}

void WgCore::down() {
    // Unlike up(), down() wakes nobody: nextDeadline returns max while down.
    if (!d_->up.exchange(false)) return;
    for (const auto& peer : peers()) {
        WgPeer::Impl& p = *peer->d_;
        std::lock_guard<std::mutex> lk(p.mu);
        d_->zeroAll(*peer);
        p.hs.forgetInitiationTime();
        p.timers.reset();
    }
}

bool WgCore::isUp() const {
    return d_->up.load();
}

WgSealResult WgCore::seal(WgPeer& peer, std::span<uint8_t> buf, size_t len, size_t mtu) {
    // Starts at never, so a failed seal or a keepalive announces nothing.
    int64_t wakeAt = WgTimers::never;
    WgSealResult r = d_->seal(*peer.d_, buf, len, mtu, wakeAt);
    (*d_->wake)(wakeAt);
    return r;
}

WgRecvResult WgCore::receive(std::span<uint8_t> datagram, const WgEndpoint& from, bool underLoad,
                             std::span<uint8_t> reply) {
    // A relaxed load is enough here; handshake handlers check up again under the peer's mu.
    if (!d_->up.load(std::memory_order_relaxed)) return drop(WgDropReason::down);
    // Handshake messages may move any deadline. Data starts at never and lowers it only for what
    // it arms.
    int64_t wakeAt = anyDeadline;
    WgRecvResult r;
    switch (wgMessageType(datagram)) {
        case wgMsgData:
            wakeAt = WgTimers::never;
            r = d_->receiveData(datagram, from, wakeAt);
            break;
        case wgMsgInitiation:
            r = d_->receiveInitiation(datagram, from, underLoad, reply);
            break;
        case wgMsgResponse:
            r = d_->receiveResponse(datagram, from, underLoad, reply);
            break;
        case wgMsgCookieReply:
            r = d_->receiveCookie(datagram);
            break;
        default:
            return drop(WgDropReason::malformed);
    }
    // Only authenticated results carry a peer, so unauthenticated traffic cannot wake the timer
    // loop.
    if (r.peer) (*d_->wake)(wakeAt);
    return r;
}

size_t WgCore::initiate(WgPeer& peer, std::span<uint8_t> out) {
    size_t n;
    {
        std::lock_guard<std::mutex> lk(peer.d_->mu);
        n = d_->initiateLocked(peer, out, false);
    }
    // The wake runs after mu is released, as setTimerWake promises.
    if (n > 0) (*d_->wake)(anyDeadline);
    return n;
}

WgTickResult WgCore::tick(WgPeer& peer, std::span<uint8_t> out) {
    WgTickResult r;
    if (!d_->up.load()) return r;
    WgPeer::Impl& p = *peer.d_;
    int64_t now = d_->clock.now().count();
    bool keepalive = false;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        // 3 × Reject-After-Time without a new session: every key goes.
        if (p.timers.takeZeroKeys(now)) {
            d_->zeroAll(peer);
            r.dropStaged = true;
        }
        // Rekey-Timeout: the initiation got no response; retry, or give up after
        // Rekey-Attempt-Time.
        switch (p.timers.takeRetransmit(now)) {
            case WgTimers::Retransmit::notDue:
                break;
            case WgTimers::Retransmit::giveUp:
                r.dropStaged = true;
                break;
            case WgTimers::Retransmit::again:
                // retry=true keeps the attempt count that decides when to give up.
                r.size = d_->initiateLocked(peer, out, true);
                if (r.size > 0) return r;
                break;
        }
        // Keepalive-Timeout + Rekey-Timeout: our data got no answer.
        if (p.timers.takeNewHandshake(now)) {
            r.size = d_->initiateLocked(peer, out, false);
            if (r.size > 0) return r;
        }
        // Keepalive-Timeout after data we did not answer, or the persistent keepalive.
        keepalive = p.timers.takeKeepalive(now);
    }
    if (!keepalive) return r;
    int64_t wakeAt = WgTimers::never;  // the timer loop itself asks for the next deadline
    WgSealResult s =
        d_->seal(p, out.subspan(0, std::min(out.size(), wgKeepaliveSize)), 0, 0, wakeAt);
    if (s.status == WgSealStatus::ok) {
        r.size = s.size;
    } else {
        std::lock_guard<std::mutex> lk(p.mu);
        r.size = d_->initiateLocked(peer, out, false);
    }
    return r;
}

Duration WgCore::nextDeadline(const WgPeer& peer) const {
    // Down peers have no deadlines, matching the timers reset in down().
    if (!d_->up.load()) return Duration::max();
    const WgPeer::Impl& p = *peer.d_;
    int64_t at;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        at = p.timers.nextDeadline();
    }
    return at == WgTimers::never ? Duration::max() : Duration(at);
}

void WgCore::setTimerWake(std::function<void(Duration)> wake) {
    // Allocated outside the lock. Calls already running keep the old function through their own
    // copy.
    auto fn = std::make_shared<const std::function<void(Duration)>>(std::move(wake));
    std::lock_guard<std::mutex> lk(d_->wake->mu);
    d_->wake->fn = std::move(fn);
}

Clock& WgCore::clock() const {
    return d_->clock;
}

}  // namespace quellmark
