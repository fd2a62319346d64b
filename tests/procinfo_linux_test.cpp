// The Linux process-information back-end against this test's own sockets and process.
#include "platform/linux/procinfo_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/text.h"
#include "split/conntrack.h"
#include "tests/support/sockets_posix.h"
#include "wire/packet.h"

namespace quellmark {
namespace {

using testing::BoundSocket;

TEST(LinuxProcInfo, OwnersOfOurOwnSockets) {
    LinuxProcInfo sys;
    BoundSocket tcp("127.0.0.1", 0, SOCK_STREAM);
    BoundSocket udp("127.0.0.1", 0, SOCK_DGRAM);
    BoundSocket v6("::1", 0, SOCK_STREAM);
    BoundSocket udp6("::1", 0, SOCK_DGRAM);
    auto self = static_cast<uint32_t>(getpid());
    EXPECT_EQ(ownerPID(sys, protoTCP, tcp.port), self);
    EXPECT_EQ(ownerPID(sys, protoUDP, udp.port), self);
    // Each family's sockets are in that family's tables only.
    EXPECT_EQ(ownerPID(sys, protoTCP, v6.port), 0u);
    EXPECT_EQ(ownerPID(sys, protoTCP, v6.port, true), self);
    EXPECT_EQ(ownerPID(sys, protoUDP, udp6.port, true), self);
    EXPECT_EQ(ownerPID(sys, protoTCP, tcp.port, true), 0u);
}

TEST(LinuxProcInfo, IPv6TableLayout) {
    LinuxProcInfo sys;
    BoundSocket tcp6("::1", 0, SOCK_STREAM);
    auto t = getTable(sys, OwnerTable::tcp6, tcpTableOwnerPidAll);
    ASSERT_TRUE(t);
    uint32_t count = (*t)[0] | ((*t)[1] << 8) | ((*t)[2] << 16) | (uint32_t{(*t)[3]} << 24);
    bool found = false;
    for (size_t i = 0; i < count && 4 + (i + 1) * 56 <= t->size(); ++i) {
        const uint8_t* row = t->data() + 4 + i * 56;
        if (((row[20] << 8) | row[21]) != tcp6.port) continue;
        found = true;
        for (int b = 0; b < 15; ++b) EXPECT_EQ(row[b], 0) << b;  // ::1 in network order
        EXPECT_EQ(row[15], 1);
        EXPECT_EQ(row[52] | (row[53] << 8) | (row[54] << 16) | (uint32_t{row[55]} << 24),
                  static_cast<uint32_t>(getpid()));
    }
    EXPECT_TRUE(found);
}

TEST(LinuxProcInfo, TableLayout) {
    LinuxProcInfo sys;
    BoundSocket udp("127.0.0.1", 0, SOCK_DGRAM);
    auto t = getTable(sys, OwnerTable::udp, udpTableOwnerPid);
    ASSERT_TRUE(t);
    uint32_t count = (*t)[0] | ((*t)[1] << 8) | ((*t)[2] << 16) | (uint32_t{(*t)[3]} << 24);
    ASSERT_GE(count, 1u);
    bool found = false;
    for (size_t i = 0; i < count && 4 + (i + 1) * 12 <= t->size(); ++i) {
        const uint8_t* row = t->data() + 4 + i * 12;
        if (((row[4] << 8) | row[5]) != udp.port) continue;
        found = true;
        EXPECT_EQ(row[0], 127);  // the local address in network order
        EXPECT_EQ(row[3], 1);
    }
    EXPECT_TRUE(found);
    uint32_t size = 0;
    EXPECT_EQ(sys.extendedTable(OwnerTable::tcp, 1, nullptr, size), procInvalidParameter);
}

// A dual-stack IPv6 socket (IPV6_V6ONLY off) of type `type`: bound to the unspecified address
// when `to` is 0, else connected to 127.0.0.1:to through its IPv4-mapped address. Returns the
// descriptor and its local port.
std::pair<int, uint16_t> dualStackSocket(int type, uint16_t to) {
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    int off = 0;
    EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (to == 0) {
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr), 1);
        sa.sin6_port = htons(to);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    socklen_t len = sizeof sa;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    return {fd, ntohs(sa.sin6_port)};
}

// The local address of the owner table row for port, in network order; nullopt without a row.
std::optional<std::array<uint8_t, 4>> rowAddress(LinuxProcInfo& sys, OwnerTable which,
                                                 uint16_t port) {
    const bool tcp = which == OwnerTable::tcp;
    auto t = getTable(sys, which, tcp ? tcpTableOwnerPidAll : udpTableOwnerPid);
    if (!t) return std::nullopt;
    const size_t rowSize = tcp ? 24 : 12, addrOff = tcp ? 4 : 0;
    const size_t count = t->size() < 4 ? 0 : getLE32(t->data());
    for (size_t i = 0; i < count && 4 + (i + 1) * rowSize <= t->size(); ++i) {
        const uint8_t* row = t->data() + 4 + i * rowSize;
        if (((row[addrOff + 4] << 8) | row[addrOff + 5]) != port) continue;
        return std::array<uint8_t, 4>{row[addrOff], row[addrOff + 1], row[addrOff + 2],
                                      row[addrOff + 3]};
    }
    return std::nullopt;
}

// The datagrams a dual-stack socket sends to an IPv4 address are IPv4 packets like any: their
// owner must be found (the WireGuard device's own socket is one).
TEST(LinuxProcInfo, DualStackSocketsAreInTheTablesWithTheirIPv4Address) {
    LinuxProcInfo sys;
    const auto self = static_cast<uint32_t>(getpid());
    BoundSocket listener("127.0.0.1", 0, SOCK_STREAM);
    struct Case {
        const char* name;
        int type;
        uint16_t connectTo;
        OwnerTable table;
        uint8_t proto;
        std::array<uint8_t, 4> addr;
    } cases[] = {
        {"UDP bound to the unspecified address",
         SOCK_DGRAM,
         0,
         OwnerTable::udp,
         protoUDP,
         {0, 0, 0, 0}},
        {"TCP connected to a mapped address",
         SOCK_STREAM,
         listener.port,
         OwnerTable::tcp,
         protoTCP,
         {127, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [fd, port] = dualStackSocket(c.type, c.connectTo);
        EXPECT_EQ(ownerPID(sys, c.proto, port), self);
        EXPECT_EQ(rowAddress(sys, c.table, port), c.addr);
        close(fd);
    }
}

// One port's look-up keeps what it read and reads again on a miss: a socket opened right after a
// look-up, and one of another process (whose owner the look-ups before had not seen), are found;
// a socket closed is no longer, once the reading it was in is no longer fresh.
TEST(LinuxProcInfo, PortLookUpReadsAgainOnAMiss) {
    LinuxProcInfo sys;
    const auto self = static_cast<uint32_t>(getpid());
    auto first = std::make_unique<BoundSocket>("127.0.0.1", 0, SOCK_DGRAM);
    EXPECT_EQ(sys.portOwner(OwnerTable::udp, first->port), self);
    BoundSocket second("127.0.0.1", 0, SOCK_DGRAM);
    EXPECT_EQ(sys.portOwner(OwnerTable::udp, second.port), self) << "opened after the reading";
    BoundSocket tcp("127.0.0.1", 0, SOCK_STREAM);
    EXPECT_EQ(sys.portOwner(OwnerTable::tcp, tcp.port), self);
    EXPECT_EQ(sys.portOwner(OwnerTable::tcp, second.port), 0u) << "a UDP port in the TCP table";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BoundSocket mine("127.0.0.1", 0, SOCK_DGRAM);
        uint16_t port = mine.port;
        (void)!write(ready[1], &port, sizeof port);
        pause();
        _exit(0);
    }
    uint16_t childPort = 0;
    ASSERT_EQ(read(ready[0], &childPort, sizeof childPort), ssize_t(sizeof childPort));
    EXPECT_EQ(sys.portOwner(OwnerTable::udp, childPort), static_cast<uint32_t>(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    const uint16_t gone = first->port;
    first.reset();
    std::this_thread::sleep_for(LinuxProcInfo::portIndexFresh + std::chrono::milliseconds(20));
    EXPECT_EQ(sys.portOwner(OwnerTable::udp, gone), 0u);
}

// A child that binds a socket of the given type to 127.0.0.1:port (0: any) and holds it until
// it is killed; the port it got comes back through a pipe.
struct PortHolder {
    pid_t pid = -1;
    uint16_t port = 0;
    PortHolder(int type, uint16_t want) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            BoundSocket mine("127.0.0.1", want, type);
            uint16_t got = mine.port;
            (void)!write(ready[1], &got, sizeof got);
            pause();
            _exit(0);
        }
        if (pid > 0 && read(ready[0], &port, sizeof port) != ssize_t(sizeof port)) port = 0;
        close(ready[0]);
        close(ready[1]);
    }
    ~PortHolder() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A port closed by one program and bound again by another right away is the new program's, even
// while the reading that saw the old socket is fresh (here for a minute, so the case is shown
// however slowly the machine forks).
TEST(LinuxProcInfo, APortBoundAgainAtOnceHasItsNewOwner) {
    for (auto [type, table] :
         {std::pair{SOCK_DGRAM, OwnerTable::udp}, std::pair{SOCK_STREAM, OwnerTable::tcp}}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
        LinuxProcInfo sys(std::chrono::minutes(1));
        PortHolder old(type, 0);
        ASSERT_NE(old.port, 0);
        EXPECT_EQ(sys.portOwner(table, old.port), static_cast<uint32_t>(old.pid));
        old.end();
        PortHolder next(type, old.port);
        ASSERT_EQ(next.port, old.port);
        EXPECT_EQ(sys.portOwner(table, next.port), static_cast<uint32_t>(next.pid));
        next.end();
        EXPECT_EQ(sys.portOwner(table, old.port), 0u);
    }
}

// The owner of an ICMPv6 echo (ping) socket by its identifier, in a network namespace of the
// test's own, where ping sockets are allowed (net.ipv4.ping_group_range is per namespace): a
// process holds one bound to an identifier (the way a UDP socket is bound to a port); an IPv4 ping
// socket with another identifier is no ICMPv6 echo socket, and an identifier nobody holds has no
// owner. The checks run in a child, which alone moves into the namespace; its exit code tells the
// first that failed.
TEST(LinuxProcInfo, EchoSocketOwnerByIdentifier) {
    constexpr uint16_t id6 = 0x5157, id4 = 0x5158, unused = 0x5159;
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        int ready[2];
        if (pipe(ready) != 0) _exit(10);
        pid_t holder = fork();
        if (holder == 0) {
            int s6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(id6);
            int s4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            a4.sin_port = htons(id4);
            char ok = s6 >= 0 && s4 >= 0 &&
                      bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
                      bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
            (void)!write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        char ok = 0;
        if (holder < 0 || read(ready[0], &ok, 1) != 1 || !ok) _exit(11);
        LinuxProcInfo sys;
        int code = 0;
        if (sys.echoOwner6(id6) != std::optional<uint32_t>(uint32_t(holder)))
            code = 1;
        else if (sys.echoOwner6(id4) != std::optional<uint32_t>(0u))
            code = 2;
        else if (sys.echoOwner6(unused) != std::optional<uint32_t>(0u))
            code = 3;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        // Closed with its process: no owner any more.
        if (code == 0 && sys.echoOwner6(id6) != std::optional<uint32_t>(0u)) code = 4;
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a network namespace (root)";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the holder's ICMPv6 echo socket, 2: the IPv4 one, 3: an unused identifier, "
           "4: after the holder ended; 10, 11: set-up";
}

TEST(LinuxProcInfo, NameOfOurOwnProcess) {
    LinuxProcInfo sys;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    std::string p(path, static_cast<size_t>(n));
    std::string want = lowerCase(p.substr(p.rfind('/') + 1));
    EXPECT_EQ(sys.resolveProcessName(static_cast<uint32_t>(getpid())), want);
    EXPECT_EQ(want, "qm_tests");
    EXPECT_EQ(sys.resolveProcessName(0xFFFFFFF0u), "");  // no such process
}

TEST(LinuxProcInfo, NameOfAnotherProcessIsLowerCased) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("qmpkt-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path exe = dir / "SlEeP.BIN";
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(exe.c_str(), exe.c_str(), "5", static_cast<char*>(nullptr));
        _exit(127);
    }
    LinuxProcInfo sys;
    std::string name;
    // The child shows its own image once exec has happened.
    for (int i = 0; i < 200 && name != "sleep.bin"; ++i) {
        name = sys.resolveProcessName(static_cast<uint32_t>(child));
        usleep(10000);
    }
    EXPECT_EQ(name, "sleep.bin");
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quellmark
