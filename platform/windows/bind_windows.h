// The WireGuard device's UDP transports on Winsock. newDefaultBind() (wireguard/bind.h) is a
// WindowsBind: Registered I/O where the system offers it (rio_windows.h), ordinary non-blocking
// sockets otherwise. Both use the same dual-stack socket, set up here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callgate.h"
#include "base/errors.h"
#include "platform/bind.h"
#include "platform/windows/rio_windows.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

// Most datagrams one receive() returns, on either path.
constexpr size_t windowsBindBatch = 64;

// A bound UDP socket.
struct BoundUdpSocket {
    OwnedSocket s;
    int family = AF_INET6;  // AF_INET6 dual-stack, or AF_INET where the host has no IPv6
    uint16_t port = 0;      // the port bound
};

// Creates the transport's socket with the extra WSASocketW flags (WSA_FLAG_REGISTERED_IO for
// RIO): IPv6 with IPV6_V6ONLY off, else IPv4; 4 MiB buffers; ICMP unreachable reports off
// (SIO_UDP_CONNRESET); bound to port (0 = any free port). "Port in use" is ErrKind::alreadyExists.
Result<BoundUdpSocket> openUdpSocket(uint16_t port, DWORD flags);

// The socket options that bind a socket's sends to one interface, as Winsock documents them:
// IP_UNICAST_IF takes the IPv4 interface index in network byte order, IPV6_UNICAST_IF the index
// in host order. A dual-stack socket gets both (its IPv4 peers go through the first).
struct UnicastIfOption {
    int level;
    int name;
    DWORD value;
};
std::vector<UnicastIfOption> unicastIfOptions(int family, ULONG index);
// Binds the socket's sends to the interface of LUID luid (0: any interface again).
Error bindToInterfaceLuid(SOCKET s, int family, uint64_t luid);

// "<what>: <system message>" for a Winsock code; WSAEADDRINUSE as ErrKind::alreadyExists.
Error bindError(const std::string& what, int err);

// The ordinary path: a non-blocking socket with a read event; receive drains up to a batch per
// wake-up, send is one sendto per datagram.
std::unique_ptr<Bind> newWinsockBind();

// With rio, each open() sets up Registered I/O and falls back to the ordinary path when any
// set-up step fails; without it, the ordinary path only.
std::unique_ptr<Bind> newWindowsBind(std::optional<RioApi> rio);

// True while b, made by newWindowsBind, is open on Registered I/O.
bool usesRegisteredIO(const Bind& b);

// False when the environment variable QUELLMARK_NO_RIO is set to a non-empty value: then
// newDefaultBind() uses the ordinary sockets only, for a machine where Registered I/O misbehaves.
bool registeredIOWanted();

}  // namespace quellmark
