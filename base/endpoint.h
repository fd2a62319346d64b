// The sender or destination of a UDP datagram: an address and a port. The WireGuard protocol core
// keys cookies and roaming on it, the transports report and take it, and socket addresses convert
// to and from it (platform/sockaddr).
#pragma once

#include <cstdint>

#include "base/ipaddr.h"

namespace quellmark {

// The cookie is bound to these bytes, and a peer's endpoint follows the latest authenticated
// sender.
struct WgEndpoint {
    IPAddr addr;
    uint16_t port = 0;
    bool valid() const { return addr.valid(); }
    friend bool operator==(const WgEndpoint& a, const WgEndpoint& b) {
        return a.addr == b.addr && a.port == b.port;
    }
};

}  // namespace quellmark
