// Socket addresses to and from the engine's address types. POSIX sockets and Winsock share the
// layouts of sockaddr_in, sockaddr_in6 and sockaddr_storage, so both back-ends use these.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// (the order matters)
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/endpoint.h"
#include "base/ipaddr.h"

namespace quellmark {

// The address of an AF_INET or AF_INET6 socket address as it stands (an IPv4-mapped address
// stays IPv6); an invalid address for other families.
IPAddr addrFromSockaddr(const sockaddr* sa);

// The sender or peer of a socket address; IPv4-mapped addresses come back as IPv4.
WgEndpoint endpointFromSockaddr(const sockaddr* sa);

// to as a socket address of family: AF_INET6 takes IPv4 as IPv4-mapped, AF_INET takes IPv4 (or
// IPv4-mapped) only. False when the address has no form in that family.
bool endpointToSockaddr(int family, const WgEndpoint& to, sockaddr_storage& ss, socklen_t& len);

// The any-address of family (AF_INET or AF_INET6) with port, ready for bind().
void anySockaddr(int family, uint16_t port, sockaddr_storage& ss, socklen_t& len);

}  // namespace quellmark
