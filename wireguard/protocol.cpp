#include "wireguard/protocol.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/bytes.h"
#include "wireguard/allowedips.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace quellmark {

namespace {

// Handshake retransmissions before giving up: REKEY_ATTEMPT_TIME / REKEY_TIMEOUT.
constexpr int kMaxTimerHandshakes = 18;
// Least spacing of initiations accepted from one peer.
constexpr Duration kInitiationRate = std::chrono::milliseconds(20);
constexpr int64_t kNever = INT64_MAX;

Duration jitter() {
    uint32_t r;
    wgRandomBytes(&r, sizeof r);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wgRekeyTimeoutJitterMax);
    return std::chrono::microseconds(r % uint32_t(us.count()));
}

std::span<const uint8_t> bytes(const WgKey& k) {
    return {k.data(), wgKeySize};
}

struct WgKeypair {
    WgKey send;
    WgKey recv;
    std::atomic<uint64_t> sendCounter{0};
    std::mutex replayMu;
    WgReplayFilter replay;  // guarded by replayMu
    Duration created{};
    bool initiator = false;
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
};
using KeypairRef = std::shared_ptr<WgKeypair>;

bool usable(const WgKeypair& kp, Duration now) {
    return now - kp.created < wgRejectAfterTime &&
           kp.sendCounter.load(std::memory_order_relaxed) < wgRejectAfterMessages;
}

struct WakeHook {
    std::mutex mu;
    std::shared_ptr<const std::function<void()>> fn;  // guarded by mu
    void operator()() {
        std::shared_ptr<const std::function<void()>> f;
        {
            std::lock_guard<std::mutex> lk(mu);
            f = fn;
        }
        if (f && *f) (*f)();
    }
};

enum class HsState { zeroed, initiationCreated, initiationConsumed, responseCreated };

}  // namespace

// Lock order: a peer's mu, then its kpMu, then the core's indexMu. cfgMu and idMu are taken alone.
struct WgPeer::Impl {
    Impl(Clock& c, std::shared_ptr<WakeHook> w, const WgKey& pub)
        : clock(c), wake(std::move(w)), publicKey(pub) {
        mac1Key = wgLabelKey("mac1----", pub);
        cookieKey = wgLabelKey("cookie--", pub);
    }
    ~Impl() { wgWipe(cookie, sizeof cookie); }

    Clock& clock;
    std::shared_ptr<WakeHook> wake;
    std::weak_ptr<WgPeer> self;
    const WgKey publicKey;
    WgKey mac1Key;    // for mac1 of messages we send to the peer
    WgKey cookieKey;  // opens the peer's cookie replies

    mutable std::mutex epMu;
    WgEndpoint endpoint;  // guarded by epMu

    // Handshake, cookie and the timers below; guarded by mu.
    mutable std::mutex mu;
    WgKey psk;
    WgKey precomputedSS;  // DH(our static, peer's static); zero when unusable
    HsState state = HsState::zeroed;
    WgNoiseState noise{};
    WgKey localEphemeral;
    WgKey remoteEphemeral;
    uint32_t localIndex = 0;
    bool hasLocalIndex = false;
    uint32_t remoteIndex = 0;
    uint8_t latestTimestamp[wgTimestampSize] = {};
    bool hasTimestamp = false;
    Duration lastInitiationConsumed{};
    bool consumedInitiation = false;
    Duration lastSentHandshake{};
    bool sentHandshake = false;
    uint8_t cookie[wgCookieSize] = {};
    Duration cookieSet{};
    bool hasCookie = false;
    uint8_t lastMac1[wgMacSize] = {};
    bool hasLastMac1 = false;
    int64_t retransmitAt = kNever;
    int attempts = 0;
    int64_t zeroKeysAt = kNever;

    // Timers the data path moves; monotonic ns, kNever = not armed.
    std::atomic<int64_t> newHandshakeAt{kNever};
    std::atomic<int64_t> sendKeepaliveAt{kNever};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<int64_t> persistentAt{kNever};
    std::atomic<uint16_t> keepaliveInterval{0};
    std::atomic<bool> sentLastMinuteHandshake{false};

    std::atomic<int64_t> lastHandshakeNanos{0};
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};

    mutable std::mutex kpMu;
    KeypairRef current;   // guarded by kpMu
    KeypairRef previous;  // guarded by kpMu
    KeypairRef next;      // guarded by kpMu
    // Lock-free mirrors for the receive path, written under kpMu by mirror(): the next keypair,
    // and when the current keypair is ours as initiator, the time it should be refreshed on
    // receive (REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT after its creation).
    std::atomic<const WgKeypair*> nextRaw{nullptr};
    std::atomic<int64_t> refreshOnReceiveAt{kNever};
    void mirror() {
        nextRaw.store(next.get(), std::memory_order_release);
        refreshOnReceiveAt =
            current && current->initiator
                ? (current->created + wgRejectAfterTime - wgKeepaliveTimeout - wgRekeyTimeout)
                      .count()
                : kNever;
    }

    // --- timer events ---
    // Returns true when a deadline was armed that was not armed before.
    bool onDataSent(int64_t now) {
        if (newHandshakeAt.load(std::memory_order_relaxed) != kNever) return false;
        int64_t expected = kNever;
        int64_t at = now + (wgKeepaliveTimeout + wgRekeyTimeout + jitter()).count();
        return newHandshakeAt.compare_exchange_strong(expected, at);
    }
    bool onDataReceived(int64_t now) {
        if (sendKeepaliveAt.load(std::memory_order_relaxed) == kNever) {
            int64_t expected = kNever;
            if (sendKeepaliveAt.compare_exchange_strong(expected, now + wgKeepaliveTimeout.count()))
                return true;
        }
        if (!needAnotherKeepalive.load(std::memory_order_relaxed)) needAnotherKeepalive = true;
        return false;
    }
    void onAuthSent() {
        if (sendKeepaliveAt.load(std::memory_order_relaxed) != kNever) sendKeepaliveAt = kNever;
    }
    void onAuthReceived() {
        if (newHandshakeAt.load(std::memory_order_relaxed) != kNever) newHandshakeAt = kNever;
    }
    void onTraversal(int64_t now) {
        uint16_t iv = keepaliveInterval.load(std::memory_order_relaxed);
        if (iv == 0) return;
        int64_t at = now + std::chrono::duration_cast<Duration>(std::chrono::seconds(iv)).count();
        // Skip the store while the deadline would move by less than a millisecond.
        int64_t cur = persistentAt.load(std::memory_order_relaxed);
        if (cur == kNever || at - cur > 1000000) persistentAt = at;
    }
    // Under mu.
    void onHandshakeComplete() {
        retransmitAt = kNever;
        attempts = 0;
        sentLastMinuteHandshake = false;
        lastHandshakeNanos = clock.wallNanos();
    }

    void addMacs(uint8_t* msg, size_t size, Duration now) {
        size_t mac1Off = size - 2 * wgMacSize;
        wgMac(msg + mac1Off, bytes(mac1Key), {msg, mac1Off});
        std::memcpy(lastMac1, msg + mac1Off, wgMacSize);
        hasLastMac1 = true;
        if (hasCookie && now - cookieSet < wgCookieRefreshTime) {
            wgMac(msg + mac1Off + wgMacSize, {cookie, wgCookieSize}, {msg, mac1Off + wgMacSize});
        } else {
            std::memset(msg + mac1Off + wgMacSize, 0, wgMacSize);
        }
    }
};

struct WgCore::Impl {
    explicit Impl(Clock& c) : clock(c), wake(std::make_shared<WakeHook>()) {
        identity = std::make_shared<WgIdentity>();
    }

    Clock& clock;
    std::shared_ptr<WakeHook> wake;
    std::atomic<bool> up{false};

    mutable std::mutex idMu;
    std::shared_ptr<const WgIdentity> identity;  // guarded by idMu

    mutable std::shared_mutex cfgMu;
    std::vector<std::shared_ptr<WgPeer>> peers;  // guarded by cfgMu
    WgAllowedIPs allowed;                        // guarded by cfgMu

    struct IndexEntry {
        std::shared_ptr<WgPeer> peer;
        KeypairRef keypair;  // null while the index belongs to a handshake
    };
    mutable std::shared_mutex indexMu;
    std::unordered_map<uint32_t, IndexEntry> index;  // guarded by indexMu

    std::mutex cookieMu;
    uint8_t cookieSecret[32] = {};  // guarded by cookieMu
    Duration cookieSecretSet{};     // guarded by cookieMu
    bool hasCookieSecret = false;   // guarded by cookieMu

    ~Impl() { wgWipe(cookieSecret, sizeof cookieSecret); }

    std::shared_ptr<const WgIdentity> id() const {
        std::lock_guard<std::mutex> lk(idMu);
        return identity;
    }

    std::shared_ptr<WgPeer> findPeer(const WgKey& pub) const {
        std::shared_lock<std::shared_mutex> lk(cfgMu);
        for (const auto& p : peers) {
            if (p->d_->publicKey == pub) return p;
        }
        return nullptr;
    }

    // --- index table ---
    uint32_t newIndex(const std::shared_ptr<WgPeer>& peer) {
        std::unique_lock<std::shared_mutex> lk(indexMu);
        for (;;) {
            uint32_t i;
            wgRandomBytes(&i, sizeof i);
            if (index.emplace(i, IndexEntry{peer, nullptr}).second) return i;
        }
    }
    void dropHandshakeIndex(WgPeer::Impl& p) {
        if (!p.hasLocalIndex) return;
        p.hasLocalIndex = false;
        std::unique_lock<std::shared_mutex> lk(indexMu);
        auto it = index.find(p.localIndex);
        if (it != index.end() && !it->second.keypair && it->second.peer.get() != nullptr &&
            it->second.peer->d_.get() == &p) {
            index.erase(it);
        }
    }
    void dropKeypairs(std::initializer_list<KeypairRef*> kps) {
        std::unique_lock<std::shared_mutex> lk(indexMu);
        for (KeypairRef* kp : kps) {
            if (!*kp) continue;
            auto it = index.find((*kp)->localIndex);
            if (it != index.end() && it->second.keypair == *kp) index.erase(it);
            kp->reset();
        }
    }

    // Under p.mu: forgets the handshake in progress.
    void clearHandshake(WgPeer::Impl& p) {
        dropHandshakeIndex(p);
        p.state = HsState::zeroed;
        p.noise.wipe();
        p.localEphemeral.clear();
        p.remoteEphemeral.clear();
    }

    // Under p.mu: drops every keypair and the handshake.
    void zeroAll(WgPeer::Impl& p) {
        clearHandshake(p);
        KeypairRef cur, prev, nxt;
        {
            std::lock_guard<std::mutex> lk(p.kpMu);
            cur = std::move(p.current);
            prev = std::move(p.previous);
            nxt = std::move(p.next);
            p.mirror();
        }
        dropKeypairs({&cur, &prev, &nxt});
    }

    // Under p.mu: turns the finished handshake into a keypair and rotates the peer's keypairs.
    void beginSession(WgPeer::Impl& p, bool initiator, Duration now) {
        auto kp = std::make_shared<WgKeypair>();
        WgKey first, second;
        wgNoiseSplit(p.noise, first, second);
        kp->send = initiator ? first : second;
        kp->recv = initiator ? second : first;
        kp->created = now;
        kp->initiator = initiator;
        kp->localIndex = p.localIndex;
        kp->remoteIndex = p.remoteIndex;
        {
            std::unique_lock<std::shared_mutex> lk(indexMu);
            auto it = index.find(p.localIndex);
            if (it != index.end()) it->second.keypair = kp;
        }
        p.hasLocalIndex = false;
        p.state = HsState::zeroed;
        p.noise.wipe();
        p.localEphemeral.clear();

        KeypairRef drop1, drop2;
        {
            std::lock_guard<std::mutex> lk(p.kpMu);
            if (initiator) {
                if (p.next) {
                    drop1 = std::move(p.previous);
                    p.previous = std::move(p.next);
                    drop2 = std::move(p.current);
                } else {
                    drop1 = std::move(p.previous);
                    p.previous = std::move(p.current);
                }
                p.current = kp;
            } else {
                drop1 = std::move(p.next);
                p.next = kp;
                drop2 = std::move(p.previous);
            }
            p.mirror();
        }
        dropKeypairs({&drop1, &drop2});
        p.zeroKeysAt = (now + 3 * wgRejectAfterTime).count();
    }

    // Under p.mu: writes an initiation to out; 0 when rate limited or impossible.
    size_t initiateLocked(WgPeer& peer, std::span<uint8_t> out, bool retry) {
        WgPeer::Impl& p = *peer.d_;
        if (!retry) p.attempts = 0;
        if (!up.load() || out.size() < wgInitiationSize) return 0;
        Duration now = clock.now();
        if (p.sentHandshake && now - p.lastSentHandshake < wgRekeyTimeout) return 0;
        auto me = id();
        if (!me->valid || p.precomputedSS.isZero()) return 0;

        dropHandshakeIndex(p);
        p.localIndex = newIndex(p.self.lock());
        p.hasLocalIndex = true;
        uint8_t ts[wgTimestampSize];
        wgTai64n(ts, clock.wallNanos());
        if (!wgNoiseCreateInitiation(out.data(), p.localIndex, *me, p.publicKey, p.precomputedSS,
                                     ts, p.localEphemeral, p.noise)) {
            clearHandshake(p);
            return 0;
        }
        p.state = HsState::initiationCreated;
        p.addMacs(out.data(), wgInitiationSize, now);
        p.lastSentHandshake = now;
        p.sentHandshake = true;
        p.onTraversal(now.count());
        p.onAuthSent();
        p.retransmitAt = (now + wgRekeyTimeout + jitter()).count();
        p.tx += wgInitiationSize;
        return wgInitiationSize;
    }

    // --- receiving ---
    bool checkMac2(const uint8_t* msg, size_t mac2Off, const WgEndpoint& from, Duration now) {
        uint8_t c[wgCookieSize];
        cookieFor(c, from, now);
        uint8_t expect[wgMacSize];
        wgMac(expect, {c, wgCookieSize}, {msg, mac2Off});
        return wgEqual(expect, msg + mac2Off, wgMacSize);
    }

    void cookieFor(uint8_t out[wgCookieSize], const WgEndpoint& from, Duration now) {
        std::lock_guard<std::mutex> lk(cookieMu);
        if (!hasCookieSecret || now - cookieSecretSet >= wgCookieRefreshTime) {
            wgRandomBytes(cookieSecret, sizeof cookieSecret);
            cookieSecretSet = now;
            hasCookieSecret = true;
        }
        wgCookie(out, cookieSecret, {from.addr.data(), from.addr.size()}, from.port);
    }

    size_t cookieReply(const uint8_t* msg, size_t mac1Off, const WgIdentity& me,
                       const WgEndpoint& from, Duration now, std::span<uint8_t> out) {
        if (out.size() < wgCookieReplySize) return 0;
        uint8_t c[wgCookieSize];
        cookieFor(c, from, now);
        uint8_t* r = out.data();
        r[0] = wgMsgCookieReply;
        r[1] = r[2] = r[3] = 0;
        std::memcpy(r + wgoff::cookieReceiver, msg + wgoff::sender, 4);
        wgRandomBytes(r + wgoff::cookieNonce, 24);
        wgXAeadSeal(r + wgoff::cookieBox, me.cookieKey.data(), r + wgoff::cookieNonce,
                    {c, wgCookieSize}, {msg + mac1Off, wgMacSize});
        return wgCookieReplySize;
    }

    WgRecvResult drop(WgDropReason why) {
        WgRecvResult r;
        r.why = why;
        return r;
    }

    void roam(WgPeer::Impl& p, const WgEndpoint& from) {
        std::lock_guard<std::mutex> lk(p.epMu);
        if (!(p.endpoint == from)) p.endpoint = from;
    }

    WgRecvResult receiveInitiation(std::span<uint8_t> msg, const WgEndpoint& from, bool underLoad,
                                   std::span<uint8_t> reply) {
        auto me = id();
        if (!me->valid) return drop(WgDropReason::noPrivateKey);
        uint8_t mac[wgMacSize];
        wgMac(mac, bytes(me->mac1Key), {msg.data(), wgoff::initMac1});
        if (!wgEqual(mac, msg.data() + wgoff::initMac1, wgMacSize))
            return drop(WgDropReason::badMac1);
        Duration now = clock.now();
        if (underLoad && !checkMac2(msg.data(), wgoff::initMac2, from, now)) {
            WgRecvResult r;
            r.size = cookieReply(msg.data(), wgoff::initMac1, *me, from, now, reply);
            r.kind = r.size ? WgRecvKind::reply : WgRecvKind::drop;
            return r;
        }

        WgNoiseState st;
        WgKey remoteEphemeral, remoteStatic;
        if (!wgNoiseOpenInitiationStatic(msg.data(), *me, st, remoteEphemeral, remoteStatic))
            return drop(WgDropReason::badHandshake);
        std::shared_ptr<WgPeer> peer = findPeer(remoteStatic);
        if (!peer) return drop(WgDropReason::unknownPeer);
        WgPeer::Impl& p = *peer->d_;

        std::unique_lock<std::mutex> lk(p.mu);
        uint8_t ts[wgTimestampSize];
        if (!wgNoiseOpenInitiationTimestamp(msg.data(), p.precomputedSS, st, ts))
            return drop(WgDropReason::badHandshake);
        if (p.hasTimestamp && std::memcmp(ts, p.latestTimestamp, wgTimestampSize) <= 0)
            return drop(WgDropReason::staleTimestamp);
        if (p.consumedInitiation && now - p.lastInitiationConsumed < kInitiationRate)
            return drop(WgDropReason::floodLimited);
        if (!up.load()) return drop(WgDropReason::down);

        std::memcpy(p.latestTimestamp, ts, wgTimestampSize);
        p.hasTimestamp = true;
        p.lastInitiationConsumed = now;
        p.consumedInitiation = true;
        p.noise = st;
        p.remoteEphemeral = remoteEphemeral;
        p.remoteIndex = getLE32(msg.data() + wgoff::sender);
        p.state = HsState::initiationConsumed;

        roam(p, from);
        p.rx += msg.size();
        p.onTraversal(now.count());
        p.onAuthReceived();

        WgRecvResult r;
        r.peer = peer;
        if (reply.size() < wgResponseSize) {
            r.kind = WgRecvKind::consumed;
            return r;
        }
        dropHandshakeIndex(p);
        p.localIndex = newIndex(peer);
        p.hasLocalIndex = true;
        if (!wgNoiseCreateResponse(reply.data(), p.localIndex, p.remoteIndex, p.remoteEphemeral,
                                   p.publicKey, p.psk, p.noise)) {
            clearHandshake(p);
            return drop(WgDropReason::badHandshake);
        }
        p.state = HsState::responseCreated;
        p.addMacs(reply.data(), wgResponseSize, now);
        beginSession(p, false, now);
        p.onTraversal(now.count());
        p.onAuthSent();
        p.tx += wgResponseSize;
        r.kind = WgRecvKind::reply;
        r.size = wgResponseSize;
        return r;
    }

    WgRecvResult receiveResponse(std::span<uint8_t> msg, const WgEndpoint& from, bool underLoad,
                                 std::span<uint8_t> reply) {
        auto me = id();
        if (!me->valid) return drop(WgDropReason::noPrivateKey);
        uint8_t mac[wgMacSize];
        wgMac(mac, bytes(me->mac1Key), {msg.data(), wgoff::respMac1});
        if (!wgEqual(mac, msg.data() + wgoff::respMac1, wgMacSize))
            return drop(WgDropReason::badMac1);
        Duration now = clock.now();
        if (underLoad && !checkMac2(msg.data(), wgoff::respMac2, from, now)) {
            WgRecvResult r;
            r.size = cookieReply(msg.data(), wgoff::respMac1, *me, from, now, reply);
            r.kind = r.size ? WgRecvKind::reply : WgRecvKind::drop;
            return r;
        }
        uint32_t receiver = getLE32(msg.data() + wgoff::respReceiver);
        std::shared_ptr<WgPeer> peer;
        {
            std::shared_lock<std::shared_mutex> lk(indexMu);
            auto it = index.find(receiver);
            if (it == index.end() || it->second.keypair) return drop(WgDropReason::unknownIndex);
            peer = it->second.peer;
        }
        WgPeer::Impl& p = *peer->d_;
        std::unique_lock<std::mutex> lk(p.mu);
        if (p.state != HsState::initiationCreated || !p.hasLocalIndex || p.localIndex != receiver)
            return drop(WgDropReason::badHandshake);
        WgNoiseState st = p.noise;
        if (!wgNoiseOpenResponse(msg.data(), *me, p.localEphemeral, p.psk, st))
            return drop(WgDropReason::badHandshake);
        if (!up.load()) return drop(WgDropReason::down);
        p.noise = st;
        p.remoteIndex = getLE32(msg.data() + wgoff::sender);

        roam(p, from);
        p.rx += msg.size();
        p.onTraversal(now.count());
        p.onAuthReceived();
        beginSession(p, true, now);
        p.onHandshakeComplete();

        WgRecvResult r;
        r.kind = WgRecvKind::consumed;
        r.peer = peer;
        r.flushStaged = true;
        return r;
    }

    WgRecvResult receiveCookie(std::span<uint8_t> msg) {
        uint32_t receiver = getLE32(msg.data() + wgoff::cookieReceiver);
        std::shared_ptr<WgPeer> peer;
        {
            std::shared_lock<std::shared_mutex> lk(indexMu);
            auto it = index.find(receiver);
            if (it == index.end()) return drop(WgDropReason::unknownIndex);
            peer = it->second.peer;
        }
        WgPeer::Impl& p = *peer->d_;
        std::lock_guard<std::mutex> lk(p.mu);
        if (!p.hasLastMac1) return drop(WgDropReason::badHandshake);
        uint8_t c[wgCookieSize];
        if (!wgXAeadOpen(c, p.cookieKey.data(), msg.data() + wgoff::cookieNonce,
                         {msg.data() + wgoff::cookieBox, wgCookieSize + wgAeadTagSize},
                         {p.lastMac1, wgMacSize})) {
            return drop(WgDropReason::badHandshake);
        }
        std::memcpy(p.cookie, c, wgCookieSize);
        p.cookieSet = clock.now();
        p.hasCookie = true;
        p.hasLastMac1 = false;
        WgRecvResult r;
        r.kind = WgRecvKind::consumed;
        r.peer = std::move(peer);
        return r;
    }

    WgRecvResult receiveData(std::span<uint8_t> msg, const WgEndpoint& from, bool& wake) {
        uint8_t* d = msg.data();
        uint32_t receiver = getLE32(d + 4);
        uint64_t counter = getLE64(d + 8);
        WgRecvResult r;
        KeypairRef kp;
        {
            std::shared_lock<std::shared_mutex> lk(indexMu);
            auto it = index.find(receiver);
            if (it == index.end() || !it->second.keypair) return drop(WgDropReason::unknownIndex);
            kp = it->second.keypair;
            r.peer = it->second.peer;
        }
        Duration now = clock.now();
        if (now - kp->created >= wgRejectAfterTime || counter >= wgRejectAfterMessages)
            return drop(WgDropReason::expired);
        size_t clen = msg.size() - wgDataHeaderSize;
        if (!wgAeadOpen(d + wgDataHeaderSize, kp->recv, counter, {d + wgDataHeaderSize, clen}, {}))
            return drop(WgDropReason::decryptFailed);
        {
            std::lock_guard<std::mutex> lk(kp->replayMu);
            if (!kp->replay.accept(counter, wgRejectAfterMessages))
                return drop(WgDropReason::replayed);
        }

        WgPeer::Impl& p = *r.peer->d_;
        roam(p, from);
        p.rx += msg.size();
        bool promoted = false;
        if (p.nextRaw.load(std::memory_order_acquire) == kp.get()) {
            KeypairRef old;
            {
                std::lock_guard<std::mutex> lk(p.kpMu);
                if (p.next == kp) {
                    old = std::move(p.previous);
                    p.previous = std::move(p.current);
                    p.current = std::move(p.next);
                    p.mirror();
                    promoted = true;
                }
            }
            dropKeypairs({&old});
        }
        bool fresh = now.count() > p.refreshOnReceiveAt.load(std::memory_order_relaxed);
        if (promoted) {
            std::lock_guard<std::mutex> lk(p.mu);
            p.onHandshakeComplete();
            r.flushStaged = true;
            wake = true;
        }
        if (fresh && !p.sentLastMinuteHandshake.load(std::memory_order_relaxed) &&
            !p.sentLastMinuteHandshake.exchange(true)) {
            r.wantHandshake = true;
        }
        p.onTraversal(now.count());
        p.onAuthReceived();

        size_t plen = clen - wgAeadTagSize;
        if (plen == 0) {
            r.kind = WgRecvKind::consumed;
            return r;
        }
        if (p.onDataReceived(now.count())) wake = true;

        const uint8_t* ip = d + wgDataHeaderSize;
        size_t ipLen = 0;
        const WgAllowedIPs::PeerRef* owner = nullptr;
        if ((ip[0] >> 4) == 4 && plen >= 20) {
            ipLen = size_t(ip[2]) << 8 | ip[3];
            if (ipLen < 20 || ipLen > plen) return badPacket(r);
            std::shared_lock<std::shared_mutex> lk(cfgMu);
            owner = allowed.lookup4(ip + 12);
            if (!owner || owner->get() != r.peer.get()) return disallowed(r);
        } else if ((ip[0] >> 4) == 6 && plen >= 40) {
            ipLen = (size_t(ip[4]) << 8 | ip[5]) + 40;
            if (ipLen > plen) return badPacket(r);
            std::shared_lock<std::shared_mutex> lk(cfgMu);
            owner = allowed.lookup6(ip + 8);
            if (!owner || owner->get() != r.peer.get()) return disallowed(r);
        } else {
            return badPacket(r);
        }
        r.kind = WgRecvKind::tunnel;
        r.offset = wgDataHeaderSize;
        r.size = ipLen;
        return r;
    }

    // Drops keep the flags: the packet authenticated, so staged packets and rekeying still apply.
    static WgRecvResult badPacket(WgRecvResult& r) {
        r.kind = WgRecvKind::drop;
        r.why = WgDropReason::badPacket;
        return r;
    }
    static WgRecvResult disallowed(WgRecvResult& r) {
        r.kind = WgRecvKind::drop;
        r.why = WgDropReason::disallowedSource;
        return r;
    }

    // Seals with the peer's current keypair; timers and counters follow.
    WgSealResult seal(WgPeer::Impl& p, std::span<uint8_t> buf, size_t len, size_t mtu, bool& wake) {
        WgSealResult res;
        KeypairRef kp;
        {
            std::lock_guard<std::mutex> lk(p.kpMu);
            kp = p.current;
        }
        Duration now = clock.now();
        if (!up.load(std::memory_order_relaxed) || !kp || !usable(*kp, now)) {
            res.wantHandshake = up.load(std::memory_order_relaxed);
            return res;
        }
        size_t padded = (len + 15) & ~size_t(15);
        if (mtu != 0) padded = std::max(len, std::min(padded, mtu));
        size_t total = wgDataOverhead + padded;
        if (buf.size() < total) {
            res.status = WgSealStatus::tooLarge;
            return res;
        }
        uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
        if (counter >= wgRejectAfterMessages) {
            res.wantHandshake = true;
            return res;
        }
        uint8_t* d = buf.data();
        std::memset(d + wgDataHeaderSize + len, 0, padded - len);
        d[0] = wgMsgData;
        d[1] = d[2] = d[3] = 0;
        putLE32(d + 4, kp->remoteIndex);
        putLE64(d + 8, counter);
        wgAeadSeal(d + wgDataHeaderSize, kp->send, counter, {d + wgDataHeaderSize, padded}, {});
        res.status = WgSealStatus::ok;
        res.size = total;
        res.wantHandshake = counter > wgRekeyAfterMessages ||
                            (kp->initiator && now - kp->created > wgRekeyAfterTime);
        int64_t n = now.count();
        if (len > 0 && p.onDataSent(n)) wake = true;
        p.onTraversal(n);
        p.onAuthSent();
        p.tx.fetch_add(total, std::memory_order_relaxed);
        return res;
    }
};

uint8_t wgMessageType(std::span<const uint8_t> d) {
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
    return d_->publicKey;
}

void WgPeer::setPresharedKey(const WgKey& psk) {
    std::lock_guard<std::mutex> lk(d_->mu);
    d_->psk = psk;
}

WgKey WgPeer::presharedKey() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->psk;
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
    uint16_t old = d_->keepaliveInterval.exchange(seconds);
    if (seconds == 0) {
        d_->persistentAt = kNever;
    } else if (old == 0) {
        d_->persistentAt = d_->clock.now().count();
        (*d_->wake)();
    }
}

uint16_t WgPeer::persistentKeepalive() const {
    return d_->keepaliveInterval.load();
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
    std::lock_guard<std::mutex> lk(d_->kpMu);
    return d_->current && usable(*d_->current, d_->clock.now());
}

// --- WgCore ---

WgCore::WgCore(Clock& clock) : d_(std::make_unique<Impl>(clock)) {}

WgCore::~WgCore() {
    // Index entries hold the peers; drop them before the peers' keypairs go.
    std::unique_lock<std::shared_mutex> lk(d_->indexMu);
    d_->index.clear();
}

void WgCore::setPrivateKey(const WgKey& privateKey) {
    auto fresh = std::make_shared<WgIdentity>();
    wgMakeIdentity(*fresh, privateKey);
    {
        std::lock_guard<std::mutex> lk(d_->idMu);
        if (d_->identity->priv == fresh->priv) return;
        d_->identity = fresh;
    }
    if (fresh->valid) removePeer(fresh->pub);
    for (const auto& peer : peers()) {
        WgPeer::Impl& p = *peer->d_;
        std::lock_guard<std::mutex> lk(p.mu);
        if (!fresh->valid || !wgDH(p.precomputedSS, fresh->priv, p.publicKey))
            p.precomputedSS.clear();
        d_->clearHandshake(p);
        p.sentHandshake = false;
        std::lock_guard<std::mutex> klk(p.kpMu);
        for (KeypairRef* kp : {&p.current, &p.next}) {
            if (*kp) (*kp)->sendCounter = wgRejectAfterMessages;
        }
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
    auto impl = std::make_unique<WgPeer::Impl>(d_->clock, d_->wake, publicKey);
    if (!me->valid || !wgDH(impl->precomputedSS, me->priv, publicKey)) impl->precomputedSS.clear();
    std::shared_ptr<WgPeer> peer(new WgPeer(std::move(impl)));
    peer->d_->self = peer;
    std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
    for (const auto& p : d_->peers) {
        if (p->d_->publicKey == publicKey) return Error("peer already exists");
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
        std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
        auto it = std::find_if(d_->peers.begin(), d_->peers.end(),
                               [&](const auto& p) { return p->d_->publicKey == publicKey; });
        if (it == d_->peers.end()) return;
        peer = *it;
        d_->peers.erase(it);
        d_->allowed.removeByPeer(peer.get());
    }
    std::lock_guard<std::mutex> lk(peer->d_->mu);
    d_->zeroAll(*peer->d_);
}

void WgCore::removeAllPeers() {
    std::vector<std::shared_ptr<WgPeer>> all;
    {
        std::unique_lock<std::shared_mutex> lk(d_->cfgMu);
        all.swap(d_->peers);
        d_->allowed.clear();
    }
    for (const auto& peer : all) {
        std::lock_guard<std::mutex> lk(peer->d_->mu);
        d_->zeroAll(*peer->d_);
    }
}

std::vector<std::shared_ptr<WgPeer>> WgCore::peers() const {
    std::shared_lock<std::shared_mutex> lk(d_->cfgMu);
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
    return p ? *p : nullptr;
}

std::shared_ptr<WgPeer> WgCore::peerForPacket(std::span<const uint8_t> ip) const {
    const WgAllowedIPs::PeerRef* p = nullptr;
    std::shared_lock<std::shared_mutex> lk(d_->cfgMu);
    if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
        p = d_->allowed.lookup4(ip.data() + 16);
    } else if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
        p = d_->allowed.lookup6(ip.data() + 24);
    }
    return p ? *p : nullptr;
}

void WgCore::up() {
    if (d_->up.exchange(true)) return;
    int64_t now = d_->clock.now().count();
    for (const auto& peer : peers()) {
        if (peer->d_->keepaliveInterval.load() > 0) peer->d_->persistentAt = now;
    }
    (*d_->wake)();
}

void WgCore::down() {
    if (!d_->up.exchange(false)) return;
    for (const auto& peer : peers()) {
        WgPeer::Impl& p = *peer->d_;
        std::lock_guard<std::mutex> lk(p.mu);
        d_->zeroAll(p);
        p.sentHandshake = false;
        p.retransmitAt = kNever;
        p.zeroKeysAt = kNever;
        p.attempts = 0;
        p.newHandshakeAt = kNever;
        p.sendKeepaliveAt = kNever;
        p.needAnotherKeepalive = false;
        p.persistentAt = kNever;
        p.sentLastMinuteHandshake = false;
    }
}

bool WgCore::isUp() const {
    return d_->up.load();
}

WgSealResult WgCore::seal(WgPeer& peer, std::span<uint8_t> buf, size_t len, size_t mtu) {
    bool wake = false;
    WgSealResult r = d_->seal(*peer.d_, buf, len, mtu, wake);
    if (wake) (*d_->wake)();
    return r;
}

WgRecvResult WgCore::receive(std::span<uint8_t> datagram, const WgEndpoint& from, bool underLoad,
                             std::span<uint8_t> reply) {
    if (!d_->up.load(std::memory_order_relaxed)) return d_->drop(WgDropReason::down);
    bool wake = true;
    WgRecvResult r;
    switch (wgMessageType(datagram)) {
        case wgMsgData:
            wake = false;
            r = d_->receiveData(datagram, from, wake);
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
            return d_->drop(WgDropReason::malformed);
    }
    if (wake && r.peer) (*d_->wake)();
    return r;
}

size_t WgCore::initiate(WgPeer& peer, std::span<uint8_t> out) {
    size_t n;
    {
        std::lock_guard<std::mutex> lk(peer.d_->mu);
        n = d_->initiateLocked(peer, out, false);
    }
    if (n > 0) (*d_->wake)();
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
        if (p.zeroKeysAt <= now) {
            p.zeroKeysAt = kNever;
            d_->zeroAll(p);
            r.dropStaged = true;
        }
        if (p.retransmitAt <= now) {
            p.retransmitAt = kNever;
            if (p.attempts > kMaxTimerHandshakes) {
                p.sendKeepaliveAt = kNever;
                r.dropStaged = true;
                if (p.zeroKeysAt == kNever) p.zeroKeysAt = now + (3 * wgRejectAfterTime).count();
            } else {
                ++p.attempts;
                r.size = d_->initiateLocked(peer, out, true);
                if (r.size > 0) return r;
            }
        }
        if (p.newHandshakeAt.load() <= now) {
            p.newHandshakeAt = kNever;
            r.size = d_->initiateLocked(peer, out, false);
            if (r.size > 0) return r;
        }
        if (p.sendKeepaliveAt.load() <= now) {
            p.sendKeepaliveAt = kNever;
            if (p.needAnotherKeepalive.exchange(false))
                p.sendKeepaliveAt = now + wgKeepaliveTimeout.count();
            keepalive = true;
        } else if (p.persistentAt.load() <= now) {
            p.persistentAt = kNever;
            keepalive = p.keepaliveInterval.load() > 0;
        }
    }
    if (!keepalive) return r;
    bool wake = false;
    WgSealResult s = d_->seal(p, out.subspan(0, std::min(out.size(), wgKeepaliveSize)), 0, 0, wake);
    if (s.status == WgSealStatus::ok) {
        r.size = s.size;
    } else {
        std::lock_guard<std::mutex> lk(p.mu);
        r.size = d_->initiateLocked(peer, out, false);
    }
    return r;
}

Duration WgCore::nextDeadline(const WgPeer& peer) const {
    if (!d_->up.load()) return Duration::max();
    const WgPeer::Impl& p = *peer.d_;
    int64_t at;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        at = std::min(p.retransmitAt, p.zeroKeysAt);
    }
    at = std::min({at, p.newHandshakeAt.load(), p.sendKeepaliveAt.load()});
    if (p.keepaliveInterval.load() > 0) at = std::min(at, p.persistentAt.load());
    return at == kNever ? Duration::max() : Duration(at);
}

void WgCore::setTimerWake(std::function<void()> wake) {
    auto fn = std::make_shared<const std::function<void()>>(std::move(wake));
    std::lock_guard<std::mutex> lk(d_->wake->mu);
    d_->wake->fn = std::move(fn);
}

Clock& WgCore::clock() const {
    return d_->clock;
}

}  // namespace quellmark
