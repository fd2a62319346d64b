// The Windows UDP socket with a read deadline, against a plain Winsock peer on loopback.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/windows/udp_windows.h"

namespace quellmark {
namespace {

// A UDP socket on 127.0.0.1 with an ephemeral port.
class Peer {
  public:
    Peer() {
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int len = sizeof sa;
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Peer() { ::closesocket(s_); }
    uint16_t port() const { return port_; }
    // Receives one datagram and answers reply to its sender; returns what it received.
    std::string echo(const std::string& reply) {
        char buf[2048];
        sockaddr_in from{};
        int len = sizeof from;
        int n = ::recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return "";
        ::sendto(s_, reply.data(), static_cast<int>(reply.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
        return std::string(buf, static_cast<size_t>(n));
    }

  private:
    SOCKET s_;
    uint16_t port_ = 0;
};

TEST(WindowsUdp, ExchangesDatagramsWithTheConnectedPeer) {
    Peer peer;
    WindowsUdpNet net(realClock());
    auto conn = net.dialUDP4(IPAddr::v4(127, 0, 0, 1), peer.port());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const uint8_t query[] = {0x12, 0x34, 0x01, 0x00};
    Result<size_t> w = (*conn)->write(query);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, sizeof query);
    EXPECT_EQ(peer.echo("answer"), std::string(reinterpret_cast<const char*>(query), 4));

    ASSERT_FALSE((*conn)->setReadDeadline(realClock().now() + std::chrono::seconds(30)));
    uint8_t buf[64];
    Result<size_t> r = (*conn)->read(buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "answer");
    EXPECT_FALSE((*conn)->close());
}

TEST(WindowsUdp, ReadsEndAtTheDeadline) {
    Peer peer;  // never answers
    WindowsUdpNet net(realClock());
    auto conn = net.dialUDP4(IPAddr::v4(127, 0, 0, 1), peer.port());
    ASSERT_TRUE(conn.ok());
    uint8_t buf[64];
    for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
        Duration start = realClock().now();
        ASSERT_FALSE((*conn)->setReadDeadline(start + wait));
        Result<size_t> r = (*conn)->read(buf);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrKind::timeout) << r.error().message();
        EXPECT_EQ(r.error().message(), "read udp: i/o timeout");
        EXPECT_GE(realClock().now() - start, wait);
    }
}

TEST(WindowsUdp, ShutdownWakesAWaitingRead) {
    Peer peer;
    WindowsUdpNet net(realClock());
    auto conn = net.dialUDP4(IPAddr::v4(127, 0, 0, 1), peer.port());
    ASSERT_TRUE(conn.ok());
    Result<size_t> r = size_t(0);
    std::thread reader([&] {
        uint8_t buf[64];
        r = (*conn)->read(buf);  // no deadline: only the shutdown ends it
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE((*conn)->shutdown());
    reader.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrKind::closed);

    // Every later read fails too, even with a datagram waiting.
    const uint8_t ping[] = {1};
    ASSERT_TRUE((*conn)->write(ping).ok());
    EXPECT_EQ(peer.echo("late"), "\x01");
    uint8_t buf[64];
    Result<size_t> later = (*conn)->read(buf);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind(), ErrKind::closed);
}

TEST(WindowsUdp, DialsIPv4Only) {
    WindowsUdpNet net(realClock());
    auto conn = net.dialUDP4(*parseAddr("2001:db8::1"), 53);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "dial udp4 2001:db8::1: address is not IPv4");
}

}  // namespace
}  // namespace quellmark
