// Plain sockets for tests that send and receive real traffic (in a namespace of their own or on
// loopback). Addresses are numeric IPv4 or IPv6 texts; a text with a ':' is IPv6.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace quellmark::testing {

// The socket address of a numeric address text and a port.
socklen_t socketAddress(const std::string& addr, uint16_t port, sockaddr_storage& ss);

// A datagram from a fresh socket; the socket is closed again at once.
void sendUDP(const std::string& dst, uint16_t port, const std::string& payload);

// Starts a TCP connection attempt to an IPv4 address (its SYN leaves); the caller closes the
// socket.
int startConnect(const char* dst, uint16_t port);

// A non-blocking socket bound to addr:port (port 0: one the system picks; `port` tells which),
// listening when it is a stream socket. An IPv6 one takes IPv6 only. Closed on destruction.
struct BoundSocket {
    int fd = -1;
    uint16_t port = 0;
    BoundSocket(const std::string& addr, uint16_t port, int type = SOCK_DGRAM);
    ~BoundSocket();
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    // The next datagram within `limit`, with its sender as "addr:port"; empty when none came.
    std::pair<std::string, std::string> receive(std::chrono::milliseconds limit);
};

}  // namespace quellmark::testing
