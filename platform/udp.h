// The UDP-socket contract: an IPv4 UDP socket connected to one remote address, with a read
// deadline. The split engine's address refresh sends its own DNS queries through it; on a real
// machine those datagrams are captured like any application's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

class UdpConn {
  public:
    virtual ~UdpConn() = default;

    // Sends one datagram to the connected address; returns the bytes written.
    virtual Result<size_t> write(std::span<const uint8_t> datagram) = 0;
    // Waits for one datagram (at most buf.size() bytes are kept) and returns its length. Fails
    // with an error of kind ErrKind::timeout once the read deadline has passed.
    virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
    // Reads wait at most until deadline, a time on the platform's monotonic clock.
    virtual Error setReadDeadline(Duration deadline) = 0;
    // Wakes a read that is waiting, from any thread; that read and every later one fail.
    virtual Error shutdown() = 0;
    virtual Error close() = 0;
};

class UdpNet {
  public:
    virtual ~UdpNet() = default;

    // Opens an IPv4 UDP socket on any local address and port, connected to remote:port.
    virtual Result<std::unique_ptr<UdpConn>> dialUDP4(const IPAddr& remote, uint16_t port) = 0;
};

}  // namespace quellmark
