// The UDP transport the WireGuard device sends and receives its messages through. Senders are
// reported with IPv4 addresses as 4-byte addresses, never IPv4-mapped.
//
// One Bind serves IPv4 and IPv6. open() binds the port (0 = any free port); receive() blocks until
// at least one datagram is there; close() wakes every blocked receive(), which then answers with
// an error of kind ErrKind::closed, and releases the socket once no call is using it any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/endpoint.h"
#include "base/errors.h"

namespace quellmark {

class Bind {
  public:
    virtual ~Bind() = default;

    // Opens the socket(s) on port (0 = any free port) and returns the port bound. A Bind that is
    // open already is closed first.
    virtual Result<uint16_t> open(uint16_t port) = 0;
    // Wakes blocked receive() calls and releases the socket. Any number of calls.
    virtual void close() = 0;
    // Sets the firewall mark of outgoing packets (0 clears it); ignored where not supported.
    virtual Error setMark(uint32_t mark) = 0;
    // Sends and receives only through the interface ifId names (the route contract's id: the
    // interface index on Linux, the LUID on Windows), whatever the routing table says; 0 lifts
    // the binding. Applies to the open socket; a later open() starts unbound.
    virtual Error bindToInterface(uint64_t ifId) = 0;
    // Most datagrams one receive() returns.
    virtual size_t batchSize() const = 0;

    // Waits for datagrams; stores datagram i in bufs[i] (its length in sizes[i], its sender in
    // from[i]) and returns the count. Datagrams longer than their buffer are dropped.
    virtual Result<size_t> receive(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, std::span<WgEndpoint> from) = 0;
    // Sends each buffer as one datagram to `to`.
    virtual Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) = 0;
};

// The OS's UDP transport (IPv4 and IPv6 sockets).
std::unique_ptr<Bind> newDefaultBind();

}  // namespace quellmark
