// Keeping the device's socket on one interface under Winsock: the option values (the IPv4 index
// in network byte order, the IPv6 index in host order), and the options on a real socket.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/windows/bind_windows.h"

namespace quellmark {
namespace {

TEST(UnicastIf, IPv4IndexInNetworkOrderIPv6InHostOrder) {
    std::vector<UnicastIfOption> dual = unicastIfOptions(AF_INET6, 0x0102030c);
    ASSERT_EQ(dual.size(), 2u);
    EXPECT_EQ(dual[0].level, IPPROTO_IP);
    EXPECT_EQ(dual[0].name, IP_UNICAST_IF);
    unsigned char bytes[4];
    std::memcpy(bytes, &dual[0].value, 4);
    // As an IPv4 address would lie in memory: most significant byte first.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x02);
    EXPECT_EQ(bytes[2], 0x03);
    EXPECT_EQ(bytes[3], 0x0c);
    EXPECT_EQ(dual[1].level, IPPROTO_IPV6);
    EXPECT_EQ(dual[1].name, IPV6_UNICAST_IF);
    EXPECT_EQ(dual[1].value, 0x0102030cu);

    std::vector<UnicastIfOption> v4 = unicastIfOptions(AF_INET, 12);
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(v4[0].level, IPPROTO_IP);
}

// On the system's own socket: the binding to no interface (0) always applies; an interface that
// does not exist is refused.
TEST(UnicastIf, OnARealSocket) {
    Result<BoundUdpSocket> s = openUdpSocket(0, WSA_FLAG_OVERLAPPED);
    ASSERT_TRUE(s.ok()) << s.error().message();
    Error lifted = bindToInterfaceLuid(s->s.get(), s->family, 0);
    if (lifted && lifted.sysCode() == WSAENOPROTOOPT) {
        GTEST_SKIP() << "no IP_UNICAST_IF here: " << lifted.message();
    }
    EXPECT_FALSE(lifted) << lifted.message();
    Error none = bindToInterfaceLuid(s->s.get(), s->family, 0x0123456789abcdefull);
    EXPECT_TRUE(none);
}

}  // namespace
}  // namespace quellmark
