// Two protocol cores in memory on one clock, each the other's only peer: the fixture of the
// core's tests and of its benchmark (header-only, without GoogleTest, so the benchmark can use
// it too). Side a is 192.0.2.1:51820 and owns 10.9.0.1/32 and fd09::1/128 at b; side b is
// 192.0.2.2:51821 and owns 10.9.0.2/32 and fd09::2/128 at a. Both have fresh keys and are up.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "wireguard/protocol.h"

namespace quellmark {

struct WgCoreSide {
    explicit WgCoreSide(Clock& c) : core(c) {}
    WgCore core;
    WgEndpoint ep;
    std::shared_ptr<WgPeer> peer;  // the other side
};

inline WgEndpoint wgTestEndpoint(const char* addr, uint16_t port) {
    return {*parseAddr(addr), port};
}

// Makes `other` a peer of `s`, reachable at other's endpoint, owning the prefixes. False when
// the core refused the peer.
inline bool wgLink(WgCoreSide& s, WgCoreSide& other, std::initializer_list<const char*> prefixes) {
    auto r = s.core.addPeer(other.core.publicKey());
    if (!r.ok()) return false;
    s.peer = r.value();
    s.peer->setEndpoint(other.ep);
    for (const char* p : prefixes) s.core.addAllowedIP(*parsePrefix(p), s.peer);
    return true;
}

class WgCorePair {
  public:
    explicit WgCorePair(Clock& clock) : a(clock), b(clock) {
        a.ep = wgTestEndpoint("192.0.2.1", 51820);
        b.ep = wgTestEndpoint("192.0.2.2", 51821);
        a.core.setPrivateKey(wgGeneratePrivateKey());
        b.core.setPrivateKey(wgGeneratePrivateKey());
        linked = wgLink(a, b, {"10.9.0.2/32", "fd09::2/128"}) &&
                 wgLink(b, a, {"10.9.0.1/32", "fd09::1/128"});
        a.core.up();
        b.core.up();
    }

    // Initiation from `init`, the response and the initiator's confirming keepalive, each
    // delivered; false when a step did not go through (a racing handshake may have replaced
    // this one).
    static bool handshake(WgCoreSide& init, WgCoreSide& resp) {
        std::vector<uint8_t> m(wgMaxControlSize), r(wgMaxControlSize), x(wgMaxControlSize);
        size_t n = init.core.initiate(*init.peer, m);
        if (n == 0) return false;
        WgRecvResult res = resp.core.receive({m.data(), n}, init.ep, false, r);
        if (res.kind != WgRecvKind::reply) return false;
        res = init.core.receive({r.data(), res.size}, resp.ep, false, x);
        if (res.kind != WgRecvKind::consumed) return false;
        std::vector<uint8_t> ka(wgKeepaliveSize);
        if (init.core.seal(*init.peer, ka, 0, 0).status != WgSealStatus::ok) return false;
        return resp.core.receive(ka, init.ep, false, x).kind == WgRecvKind::consumed;
    }

    WgCoreSide a, b;
    bool linked = false;  // both peers were added
};

}  // namespace quellmark
