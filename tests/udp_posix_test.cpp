// The POSIX UDP socket: datagrams to a connected resolver over loopback, and the read deadline.
#include "platform/posix/udp_posix.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace quellmark {
namespace {

// A UDP socket bound to 127.0.0.1 on a free port, standing in for a resolver.
struct LoopbackPeer {
    int fd = -1;
    uint16_t port = 0;
    LoopbackPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~LoopbackPeer() { ::close(fd); }
};

TEST(PosixUdp, WritesReachThePeerAndItsAnswerIsRead) {
    LoopbackPeer peer;
    PosixUdpNet net(realClock());
    auto conn = net.dialUDP4(IPAddr::v4(127, 0, 0, 1), peer.port);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const uint8_t q[] = {1, 2, 3};
    ASSERT_TRUE((*conn)->write(q).ok());

    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::memcmp(buf, q, 3), 0);
    const uint8_t a[] = {9, 8, 7, 6};
    ::sendto(peer.fd, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), flen);

    ASSERT_FALSE((*conn)->setReadDeadline(realClock().now() + std::chrono::seconds(5)));
    auto r = (*conn)->read(buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, 4u);
    EXPECT_EQ(buf[0], 9);
}

TEST(PosixUdp, ReadFailsWithTimeoutAfterTheDeadline) {
    LoopbackPeer peer;
    PosixUdpNet net(realClock());
    auto conn = net.dialUDP4(IPAddr::v4(127, 0, 0, 1), peer.port);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->setReadDeadline(realClock().now() + std::chrono::milliseconds(50)));
    uint8_t buf[16];
    auto r = (*conn)->read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrKind::timeout));
}

TEST(PosixUdp, ShutdownWakesAWaitingRead) {
    LoopbackPeer peer;
    PosixUdpNet net(realClock());
    auto conn = net.dialUDP4(IPAddr::v4(127, 0, 0, 1), peer.port);
    ASSERT_TRUE(conn.ok());
    Result<size_t> r = size_t{0};
    std::thread reader([&] {
        uint8_t buf[16];
        r = (*conn)->read(buf);  // no deadline: only the shutdown ends it
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE((*conn)->shutdown());
    reader.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrKind::closed));
}

TEST(PosixUdp, RefusesAnIPv6Remote) {
    PosixUdpNet net(realClock());
    auto conn = net.dialUDP4(*parseAddr("2001:db8::1"), 53);
    EXPECT_FALSE(conn.ok());
}

}  // namespace
}  // namespace quellmark
