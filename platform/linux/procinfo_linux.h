// Process information from /proc: executable names from /proc/<pid>/exe, owner tables built from
// /proc/net/tcp and /proc/net/udp in the kernel's order, then the rows of /proc/net/tcp6 and
// /proc/net/udp6 whose addresses can carry IPv4 (unspecified or IPv4-mapped: dual-stack sockets),
// in the IP Helper layout; the owner of each socket found by its inode among the descriptors in
// /proc/<pid>/fd. The owners of ICMPv6 echo (ping) sockets come from /proc/net/icmp6 the same way.
//
// One port's owner (portOwner) comes from an index of local port → socket made from the kernel's
// socket dump (sock_diag), which answers for at most portIndexFresh after it was made and is made
// again on a miss, and from the inode → pid map of the last walk of /proc/<pid>/fd, walked again
// only when an inode is not in it. A socket the index names is asked for once more by its
// identity (addresses, ports and the kernel's cookie, a lookup in the kernel's hash tables): a
// port closed and bound again by another program since the dump (microseconds apart) is then
// no longer given its old owner, and the index is made again. Each dump and walk covers every
// socket open at its time, so a program that opens thousands of sockets in a burst costs a few of
// them, not one per socket (and never the socket files, which take seconds to read with tens of
// thousands open).
#pragma once

#include <linux/inet_diag.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/procinfo.h"

struct nlmsghdr;

namespace quellmark {

// One row of /proc/net/{tcp,udp}{,6}.
struct SockRow {
    // As the kernel prints them: the address bytes in memory order (4 or 16 of them).
    std::array<uint8_t, 16> localAddr{};
    uint16_t localPort = 0;
    std::array<uint8_t, 16> remoteAddr{};
    uint16_t remotePort = 0;
    uint32_t state = 0;  // IP Helper TCP state
    uint64_t inode = 0;
    uint32_t pid = 0;
};
// The rows of the text of such a file (addresses of addrBytes, 4 or 16), in its order: the first
// line holds the column titles, and a line whose fields cannot be read is skipped. pid stays 0.
std::vector<SockRow> parseSockets(const std::string& text, size_t addrBytes);

// One socket of the kernel's socket dump: enough to ask for it again.
struct IndexedSocket {
    uint64_t inode = 0;
    uint8_t family = 0;  // AF_INET or AF_INET6
    inet_diag_sockid id{};
};

// One socket of the kernel's socket dump (sock_diag): its local port, the socket, and whether its
// addresses carry IPv4 (an IPv4 socket's always do; an IPv6 socket's when both are unspecified or
// IPv4-mapped).
struct DumpedSocket {
    uint16_t port = 0;
    bool carriesIPv4 = false;
    IndexedSocket socket;
};
// The socket a dump message of that family describes; nothing for any other message.
std::optional<DumpedSocket> dumpedSocket(const nlmsghdr* msg, uint8_t family);

class LinuxProcInfo : public ProcInfo {
  public:
    // fresh: how long an index answers (tests lengthen it to show what happens within it).
    explicit LinuxProcInfo(std::chrono::milliseconds fresh = portIndexFresh) : fresh_(fresh) {}

    std::string resolveProcessName(uint32_t pid) override;
    uint32_t selfProcessId() override;
    uint32_t extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                           uint32_t& size) override;
    std::optional<uint32_t> portOwner(OwnerTable table, uint16_t port) override;
    // From /proc/net/icmp6, where a ping socket's identifier is its local port, and the inode →
    // pid map above.
    std::optional<uint32_t> echoOwner6(uint16_t id) override;

    // How long an index answers for the ports it holds (each answer checked as above).
    static constexpr std::chrono::milliseconds portIndexFresh{100};

    using IndexedSocket = quellmark::IndexedSocket;

  private:
    struct PortIndex {
        bool read = false;
        std::chrono::steady_clock::time_point readAt;         // when the dump ended
        std::unordered_map<uint16_t, IndexedSocket> sockets;  // by local port
    };
    const std::chrono::milliseconds fresh_;
    std::mutex mu_;
    PortIndex index_[4];                             // guarded by mu_: by OwnerTable
    std::unordered_map<uint64_t, uint32_t> owners_;  // guarded by mu_: socket inode → pid
};

}  // namespace quellmark
