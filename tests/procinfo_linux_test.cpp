// The Linux process-information back-end against this test's own sockets and process.
#include "platform/linux/procinfo_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "base/text.h"
#include "split/conntrack.h"
#include "split/packet.h"

namespace quellmark {
namespace {

// A socket bound to an ephemeral loopback port; closed at the end of the test.
struct BoundSocket {
    int fd = -1;
    uint16_t port = 0;
    BoundSocket(int family, int type, bool v6only = false) {
        fd = socket(family, type, 0);
        EXPECT_GE(fd, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        } else {
            int on = v6only ? 1 : 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin6_port);
        }
        if (type == SOCK_STREAM) listen(fd, 1);
    }
    ~BoundSocket() {
        if (fd >= 0) close(fd);
    }
};

TEST(LinuxProcInfo, OwnersOfOurOwnSockets) {
    LinuxProcInfo sys;
    BoundSocket tcp(AF_INET, SOCK_STREAM);
    BoundSocket udp(AF_INET, SOCK_DGRAM);
    BoundSocket v6(AF_INET6, SOCK_STREAM, true);
    auto self = static_cast<uint32_t>(getpid());
    EXPECT_EQ(ownerPID(sys, protoTCP, tcp.port), self);
    EXPECT_EQ(ownerPID(sys, protoUDP, udp.port), self);
    EXPECT_EQ(ownerPID(sys, protoTCP, v6.port), 0u);  // IPv6 sockets are not in the tables
}

TEST(LinuxProcInfo, TableLayout) {
    LinuxProcInfo sys;
    BoundSocket udp(AF_INET, SOCK_DGRAM);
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

TEST(LinuxProcInfo, NameOfOurOwnProcess) {
    LinuxProcInfo sys;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    std::string p(path, static_cast<size_t>(n));
    std::string want = lowerCase(p.substr(p.rfind('/') + 1));
    EXPECT_EQ(sys.resolveProcessName(static_cast<uint32_t>(getpid())), want);
    EXPECT_EQ(want, "procinfo_linux_test");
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
