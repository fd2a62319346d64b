#include "platform/sockaddr.h"

#include <array>
#include <cstring>

namespace quellmark {

IPAddr addrFromSockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        return IPAddr::v4(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        return IPAddr::v6(b);
    }
    return IPAddr();
}

WgEndpoint endpointFromSockaddr(const sockaddr* sa) {
    WgEndpoint e;
    IPAddr a = addrFromSockaddr(sa);
    e.addr = a.is4in6() ? a.unmap() : a;
    if (sa->sa_family == AF_INET) {
        e.port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        e.port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    }
    return e;
}

bool endpointToSockaddr(int family, const WgEndpoint& to, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    if (family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(to.port);
        if (to.addr.is4()) {
            uint8_t* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
            b[10] = 0xff;
            b[11] = 0xff;
            std::memcpy(b + 12, to.addr.data(), 4);
        } else if (to.addr.is6()) {
            std::memcpy(&sin6->sin6_addr, to.addr.data(), 16);
        } else {
            return false;
        }
        len = sizeof(sockaddr_in6);
        return true;
    }
    IPAddr a = to.addr.unmap();
    if (!a.is4()) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(to.port);
    std::memcpy(&sin->sin_addr, a.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
}

void anySockaddr(int family, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    WgEndpoint any;
    any.addr = family == AF_INET6 ? IPAddr::v6({}) : IPAddr::v4(0, 0, 0, 0);
    any.port = port;
    endpointToSockaddr(family, any, ss, len);
}

}  // namespace quellmark
