#include "tests/support/sockets_posix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace quellmark::testing {

namespace {

bool isV6(const std::string& addr) {
    return addr.find(':') != std::string::npos;
}

}  // namespace

socklen_t socketAddress(const std::string& addr, uint16_t port, sockaddr_storage& ss) {
    if (isV6(addr)) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        inet_pton(AF_INET6, addr.c_str(), &sa->sin6_addr);
        return sizeof *sa;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa->sin_addr);
    return sizeof *sa;
}

void sendUDP(const std::string& dst, uint16_t port, const std::string& payload) {
    int fd = ::socket(isV6(dst) ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = socketAddress(dst, port, ss);
    EXPECT_EQ(
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
        static_cast<ssize_t>(payload.size()))
        << dst;
    ::close(fd);
}

int startConnect(const char* dst, uint16_t port) {
    int fd =
        ::socket(isV6(dst) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage ss{};
    socklen_t len = socketAddress(dst, port, ss);
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
}

BoundSocket::BoundSocket(const std::string& addr, uint16_t wanted, int type) {
    bool v6 = isV6(addr);
    fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = socketAddress(addr, wanted, ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr << ":" << wanted;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (type == SOCK_STREAM) ::listen(fd, 8);
}

BoundSocket::~BoundSocket() {
    if (fd >= 0) ::close(fd);
}

std::pair<std::string, std::string> BoundSocket::receive(std::chrono::milliseconds limit) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {};
    char a[INET6_ADDRSTRLEN] = "";
    uint16_t fromPort = 0;
    if (from.ss_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &sa->sin_addr, a, sizeof a);
        fromPort = ntohs(sa->sin_port);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &sa->sin6_addr, a, sizeof a);
        fromPort = ntohs(sa->sin6_port);
    }
    return {std::string(buf, static_cast<size_t>(n)),
            std::string(a) + ":" + std::to_string(fromPort)};
}

}  // namespace quellmark::testing
