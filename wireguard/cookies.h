// The cookie mechanism that keeps handshakes cheap to refuse under load (the WireGuard paper,
// section 5.4.7), both halves:
//   WgCookieChecker  our side as receiver: checks mac2 against the cookie of the sender's address
//                    under a secret that changes every Cookie-Refresh-Time, and writes cookie
//                    replies. Synchronised (one lock around the secret).
//   WgPeerMacs       one peer as receiver of our handshake messages: writes mac1 and mac2 (with
//                    the cookie the peer gave us, while it is fresh) and opens the peer's cookie
//                    replies. Not synchronised: the peer's handshake lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "base/ipaddr.h"
#include "wireguard/messages.h"

namespace quellmark {

// True when msg[mac1Offset, +16) is MAC(key, msg[0, mac1Offset)).
bool wgCheckMac1(std::span<const uint8_t> msg, size_t mac1Offset, const WgKey& mac1Key);

class WgCookieChecker {
  public:
    ~WgCookieChecker();

    // True when mac2 of the handshake message (at mac2Offset) is valid for the sender.
    bool checkMac2(std::span<const uint8_t> msg, size_t mac2Offset, const IPAddr& addr,
                   uint16_t port, Duration now);
    // Writes to out the cookie reply to the handshake message (whose mac1 is at mac1Offset),
    // sealed under our cookie key; its size, or 0 when out is too small.
    size_t writeReply(std::span<const uint8_t> msg, size_t mac1Offset, const WgKey& cookieKey,
                      const IPAddr& addr, uint16_t port, Duration now, std::span<uint8_t> out);

  private:
    void cookieFor(uint8_t out[wgCookieSize], const IPAddr& addr, uint16_t port, Duration now);

    std::mutex mu_;
    uint8_t secret_[32] = {};              // guarded by mu_
    std::optional<Duration> secretSetAt_;  // guarded by mu_
};

class WgPeerMacs {
  public:
    explicit WgPeerMacs(const WgKey& peerPublic);
    ~WgPeerMacs();
    WgPeerMacs(const WgPeerMacs&) = delete;
    WgPeerMacs& operator=(const WgPeerMacs&) = delete;

    // Writes mac1 and mac2 at the end of a handshake message of `size` bytes for the peer; mac2
    // is zero unless a cookie younger than Cookie-Refresh-Time is known.
    void addMacs(uint8_t* msg, size_t size, Duration now);
    // Opens a cookie reply to the latest message we sent and keeps its cookie; false when there
    // is no such message or the reply does not authenticate. One reply per message.
    bool consumeReply(std::span<const uint8_t> msg, Duration now);

  private:
    struct Mac {
        uint8_t bytes[wgMacSize];
    };
    struct Cookie {
        uint8_t bytes[wgCookieSize];
        Duration receivedAt;
    };
    const WgKey mac1Key_;    // HASH("mac1----" || peer's public key)
    const WgKey cookieKey_;  // HASH("cookie--" || peer's public key): opens its cookie replies
    std::optional<Mac> lastMac1_;  // of the latest message we sent, until a reply uses it
    std::optional<Cookie> cookie_;
};

}  // namespace quellmark
