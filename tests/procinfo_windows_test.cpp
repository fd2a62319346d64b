// The Windows process-information back-end: executable names of processes, and the owner tables
// in the IP Helper byte layout the engine walks.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows/procinfo_windows.h"

namespace quellmark {
namespace {

constexpr uint32_t kTcpOwnerPidAll = 5;  // TCP_TABLE_OWNER_PID_ALL
constexpr uint32_t kUdpOwnerPid = 1;     // UDP_TABLE_OWNER_PID

TEST(WindowsProcInfo, NamesProcessesByImage) {
    WindowsProcInfo p;
    EXPECT_EQ(p.resolveProcessName(::GetCurrentProcessId()), "qm_tests.exe");
    EXPECT_EQ(p.resolveProcessName(0xfffffff0u), "");  // no such process
}

// A socket bound to 127.0.0.1 (with v6, ::1) on an ephemeral port.
struct BoundSocket {
    explicit BoundSocket(int type, bool v6 = false) {
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        s = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
        sockaddr_storage ss{};
        int len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        ::bind(s, reinterpret_cast<sockaddr*>(&ss), len);
        if (type == SOCK_STREAM) ::listen(s, 1);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~BoundSocket() { ::closesocket(s); }
    SOCKET s;
    uint16_t port = 0;
};

// The local ports of a table: row count, then rows of rowSize bytes whose local port sits at
// portOffset, most significant byte first.
std::vector<uint16_t> localPorts(const std::vector<uint8_t>& t, size_t rowSize, size_t portOffset) {
    uint32_t rows;
    std::memcpy(&rows, t.data(), 4);
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < rows && 4 + (i + 1) * rowSize <= t.size(); i++) {
        const uint8_t* r = t.data() + 4 + i * rowSize;
        out.push_back(static_cast<uint16_t>(r[portOffset] << 8 | r[portOffset + 1]));
    }
    return out;
}

TEST(WindowsProcInfo, OwnerTablesHoldOurSockets) {
    WindowsProcInfo p;
    BoundSocket tcp(SOCK_STREAM), udp(SOCK_DGRAM), tcp6(SOCK_STREAM, true), udp6(SOCK_DGRAM, true);
    struct Case {
        OwnerTable table;
        uint32_t cls;
        size_t rowSize, portOffset;
        uint16_t port;
    } cases[] = {
        {OwnerTable::tcp, kTcpOwnerPidAll, 24, 8, tcp.port},
        {OwnerTable::udp, kUdpOwnerPid, 12, 4, udp.port},
        {OwnerTable::tcp6, kTcpOwnerPidAll, 56, 20, tcp6.port},
        {OwnerTable::udp6, kUdpOwnerPid, 28, 20, udp6.port},
    };
    for (const auto& tc : cases) {
        uint32_t size = 0;
        ASSERT_EQ(p.extendedTable(tc.table, tc.cls, nullptr, size), procInsufficientBuffer);
        ASSERT_GE(size, 4u);
        std::vector<uint8_t> buf(size + 56 * 16);  // room for sockets opened meanwhile
        uint32_t got = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(p.extendedTable(tc.table, tc.cls, buf.data(), got), procOK);
        buf.resize(got);
        std::vector<uint16_t> ports = localPorts(buf, tc.rowSize, tc.portOffset);
        EXPECT_NE(std::find(ports.begin(), ports.end(), tc.port), ports.end())
            << "port " << tc.port << " missing from " << ports.size() << " rows";
        // A buffer one byte short is refused with the size it needs.
        uint32_t shortSize = got - 1;
        EXPECT_EQ(p.extendedTable(tc.table, tc.cls, buf.data(), shortSize), procInsufficientBuffer);
        EXPECT_GE(shortSize, got);
    }
}

}  // namespace
}  // namespace quellmark
