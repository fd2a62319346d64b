#include "platform/linux/procinfo_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "platform/linux/netlink.h"
#include "platform/posix/fd_posix.h"

namespace quellmark {

namespace {

// The kernel's TCP states (include/net/tcp_states.h) as IP Helper's MIB_TCP_STATE values.
uint32_t mibState(unsigned linuxState) {
    switch (linuxState) {
        case 1:
            return 5;  // established
        case 2:
            return 3;  // SYN sent
        case 3:
            return 4;  // SYN received
        case 4:
            return 6;  // FIN wait 1
        case 5:
            return 7;  // FIN wait 2
        case 6:
            return 11;  // time wait
        case 7:
            return 1;  // closed
        case 8:
            return 8;  // close wait
        case 9:
            return 10;  // last ACK
        case 10:
            return 2;  // listen
        case 11:
            return 9;  // closing
        default:
            return 0;
    }
}

// "ADDR:PORT" of /proc/net/{tcp,udp}{,6}: the address as 32-bit words in hexadecimal, each the
// value of the word in memory, so its bytes are written back in host order; addrBytes 4 or 16.
bool parseHexAddr(const std::string& s, size_t addrBytes, std::array<uint8_t, 16>& addr,
                  uint16_t& port) {
    const size_t hex = addrBytes * 2;
    if (s.size() != hex + 5 || s[hex] != ':') return false;
    const char* p = s.data();
    for (size_t w = 0; w < addrBytes / 4; ++w) {
        uint32_t word = 0;
        auto a = std::from_chars(p + w * 8, p + w * 8 + 8, word, 16);
        if (a.ec != std::errc() || a.ptr != p + w * 8 + 8) return false;
        std::memcpy(addr.data() + w * 4, &word, 4);
    }
    auto b = std::from_chars(p + hex + 1, p + hex + 5, port, 16);
    return b.ec == std::errc() && b.ptr == p + hex + 5;
}

}  // namespace

std::vector<SockRow> parseSockets(const std::string& text, size_t addrBytes) {
    std::vector<SockRow> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, txrx, trtm, retr, uid, timeout, inode;
        if (!(ls >> sl >> local >> remote >> st >> txrx >> trtm >> retr >> uid >> timeout >>
              inode)) {
            continue;
        }
        SockRow r;
        if (!parseHexAddr(local, addrBytes, r.localAddr, r.localPort) ||
            !parseHexAddr(remote, addrBytes, r.remoteAddr, r.remotePort)) {
            continue;
        }
        r.state = mibState(static_cast<unsigned>(std::strtoul(st.c_str(), nullptr, 16)));
        r.inode = std::strtoull(inode.c_str(), nullptr, 10);
        rows.push_back(r);
    }
    return rows;
}

namespace {

// Rows of /proc/net/tcp, /proc/net/udp or their IPv6 twins, in file order.
std::vector<SockRow> readSockets(const char* path, size_t addrBytes) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return parseSockets(text.str(), addrBytes);
}

bool allDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The owner of every socket some process holds open, by inode; the lowest pid wins when several
// share one socket.
std::unordered_map<uint64_t, uint32_t> socketOwners() {
    std::unordered_map<uint64_t, uint32_t> owners;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return owners;
    while (dirent* pe = readdir(proc)) {
        if (!allDigits(pe->d_name)) continue;
        uint32_t pid = static_cast<uint32_t>(std::strtoul(pe->d_name, nullptr, 10));
        std::string fdDir = std::string("/proc/") + pe->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to look at
        while (dirent* fe = readdir(fds)) {
            if (!allDigits(fe->d_name)) continue;
            char target[64];
            std::string link = fdDir + "/" + fe->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long long inode = 0;
            if (std::sscanf(target, "socket:[%llu]", &inode) != 1) continue;
            auto [it, added] = owners.emplace(inode, pid);
            if (!added && pid < it->second) it->second = pid;
        }
        closedir(fds);
    }
    closedir(proc);
    return owners;
}

// Fills the pid of every row whose socket inode some process holds open.
void findOwners(std::vector<SockRow>& rows) {
    if (rows.empty()) return;
    std::unordered_map<uint64_t, uint32_t> owners = socketOwners();
    for (auto& r : rows) {
        auto it = owners.find(r.inode);
        if (r.inode != 0 && it != owners.end()) r.pid = it->second;
    }
}

// An IPv6 socket address that carries IPv4: the unspecified address (a dual-stack socket bound to
// any address, unless IPV6_V6ONLY, which the file does not show) or an IPv4-mapped one. Written
// back as its IPv4 form (0.0.0.0 for the unspecified address).
bool asIPv4(std::array<uint8_t, 16>& a) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t unspecified[16] = {};
    if (std::memcmp(a.data(), mapped, 12) != 0 && std::memcmp(a.data(), unspecified, 16) != 0) {
        return false;
    }
    std::memmove(a.data(), a.data() + 12, 4);
    std::memset(a.data() + 4, 0, 12);
    return true;
}

// The rows of one owner table, in the order the tables give them. The IPv4 tables hold the IPv4
// sockets first, so an IPv4 socket's row wins over an IPv6 one on the same port, then the IPv6
// sockets that carry IPv4 in their IPv4 form: their IPv4 packets are captured like any, and this
// back-end learns no socket from bind or connect events, only from here.
std::vector<SockRow> tableRows(OwnerTable table) {
    const bool tcp = table == OwnerTable::tcp || table == OwnerTable::tcp6;
    const bool v6 = table == OwnerTable::tcp6 || table == OwnerTable::udp6;
    static const char* const paths[2][2] = {{"/proc/net/udp", "/proc/net/tcp"},
                                            {"/proc/net/udp6", "/proc/net/tcp6"}};
    std::vector<SockRow> rows = readSockets(paths[v6][tcp], v6 ? 16 : 4);
    if (!v6) {
        for (SockRow& r : readSockets(paths[1][tcp], 16)) {
            if (asIPv4(r.localAddr) && asIPv4(r.remoteAddr)) rows.push_back(r);
        }
    }
    return rows;
}

}  // namespace

std::optional<DumpedSocket> dumpedSocket(const nlmsghdr* m, uint8_t family) {
    if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    auto* d = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(m));
    DumpedSocket ds;
    ds.port = ntohs(d->id.idiag_sport);
    ds.socket = {d->idiag_inode, family, d->id};
    std::array<uint8_t, 16> src{}, dst{};
    std::memcpy(src.data(), d->id.idiag_src, 16);
    std::memcpy(dst.data(), d->id.idiag_dst, 16);
    ds.carriesIPv4 = family == AF_INET || (asIPv4(src) && asIPv4(dst));
    return ds;
}

namespace {

// Every socket of one family and protocol, from the kernel's socket dump (sock_diag), in the
// kernel's order. Nothing when the dump cannot be had. Tens of thousands of sockets take
// milliseconds here, where the socket files take seconds (the kernel walks its table again for
// every chunk it prints).
std::optional<std::vector<DumpedSocket>> dumpSockets(uint8_t family, uint8_t protocol) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return std::nullopt;
    alignas(nlmsghdr) uint8_t req[128] = {};
    auto [msg, diag] =
        netlink::putRequest<inet_diag_req_v2>(req, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP);
    diag->sdiag_family = family;
    diag->sdiag_protocol = protocol;
    diag->idiag_states = ~0u;
    if (netlink::sendToKernel(fd.get(), msg, msg->nlmsg_len) < 0) return std::nullopt;
    std::vector<DumpedSocket> found;
    bool failed = false;
    std::vector<uint8_t> buf(65536);
    int rc = netlink::readMessages(fd.get(), buf, [&](const nlmsghdr* m) {
        if (m->nlmsg_type == NLMSG_DONE) return false;
        if (m->nlmsg_type == NLMSG_ERROR) {
            failed = true;
            return false;
        }
        if (std::optional<DumpedSocket> ds = dumpedSocket(m, family)) found.push_back(*ds);
        return true;
    });
    if (rc != 0 || failed) return std::nullopt;
    return found;
}

// The socket with s's identity is still s: the kernel finds it by addresses and ports and
// answers only when its cookie is the same (ESTALE for another socket on them, ENOENT for none).
bool stillThere(uint8_t protocol, const LinuxProcInfo::IndexedSocket& s) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return false;
    alignas(nlmsghdr) uint8_t req[128] = {};
    auto [msg, diag] =
        netlink::putRequest<inet_diag_req_v2>(req, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST);
    diag->sdiag_family = s.family;
    diag->sdiag_protocol = protocol;
    diag->idiag_states = ~0u;
    diag->id = s.id;
    if (protocol == IPPROTO_UDP) {
        // The kernel's UDP look-up reads the request from the peer's side: source is remote.
        std::swap(diag->id.idiag_src, diag->id.idiag_dst);
        std::swap(diag->id.idiag_sport, diag->id.idiag_dport);
    }
    if (netlink::sendToKernel(fd.get(), msg, msg->nlmsg_len) < 0) return false;
    bool same = false;
    std::vector<uint8_t> buf(8192);
    int rc = netlink::readMessages(fd.get(), buf, [&](const nlmsghdr* m) {
        if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            m->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            same =
                static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(m))->idiag_inode == s.inode;
        }
        return false;
    });
    return rc == 0 && same;
}

// Local port → socket of one owner table, the first socket of each port in the table's order
// (for the IPv4 tables: IPv4 sockets, then the IPv6 ones that carry IPv4). Nothing when the dump
// fails.
std::optional<std::unordered_map<uint16_t, LinuxProcInfo::IndexedSocket>> portIndex(
    OwnerTable table) {
    const bool tcp = table == OwnerTable::tcp || table == OwnerTable::tcp6;
    const bool v6 = table == OwnerTable::tcp6 || table == OwnerTable::udp6;
    const uint8_t protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    std::unordered_map<uint16_t, LinuxProcInfo::IndexedSocket> index;
    for (uint8_t family : {AF_INET, AF_INET6}) {
        if (v6 && family == AF_INET) continue;
        auto socks = dumpSockets(family, protocol);
        if (!socks) return std::nullopt;
        for (const DumpedSocket& ds : *socks) {
            if (v6 || ds.carriesIPv4) index.emplace(ds.port, ds.socket);
        }
    }
    return index;
}

}  // namespace

uint32_t LinuxProcInfo::selfProcessId() {
    return static_cast<uint32_t>(::getpid());
}

std::string LinuxProcInfo::resolveProcessName(uint32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    return imageFileName(std::string_view(buf.data(), static_cast<size_t>(n)));
}

uint32_t LinuxProcInfo::extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                                      uint32_t& size) {
    const bool tcp = table == OwnerTable::tcp || table == OwnerTable::tcp6;
    const bool v6 = table == OwnerTable::tcp6 || table == OwnerTable::udp6;
    if ((tcp && tableClass != 5) || (!tcp && tableClass != 1)) return procInvalidParameter;
    std::vector<SockRow> rows = tableRows(table);
    // Row layouts of platform/procinfo.h.
    const size_t rowSize = v6 ? (tcp ? 56 : 28) : (tcp ? 24 : 12);
    size_t need = 4 + rows.size() * rowSize;
    if (buf == nullptr || size < need) {
        size = static_cast<uint32_t>(need);
        return procInsufficientBuffer;
    }
    findOwners(rows);
    std::memset(buf, 0, need);
    putLE32(buf, static_cast<uint32_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        uint8_t* row = buf + 4 + i * rowSize;
        const SockRow& r = rows[i];
        if (v6 && tcp) {
            std::memcpy(row, r.localAddr.data(), 16);
            putBE16(row + 20, r.localPort);
            std::memcpy(row + 24, r.remoteAddr.data(), 16);
            putBE16(row + 44, r.remotePort);
            putLE32(row + 48, r.state);
            putLE32(row + 52, r.pid);
        } else if (v6) {
            std::memcpy(row, r.localAddr.data(), 16);
            putBE16(row + 20, r.localPort);
            putLE32(row + 24, r.pid);
        } else if (tcp) {
            putLE32(row, r.state);
            std::memcpy(row + 4, r.localAddr.data(), 4);
            putBE16(row + 8, r.localPort);
            std::memcpy(row + 12, r.remoteAddr.data(), 4);
            putBE16(row + 16, r.remotePort);
            putLE32(row + 20, r.pid);
        } else {
            std::memcpy(row, r.localAddr.data(), 4);
            putBE16(row + 4, r.localPort);
            putLE32(row + 8, r.pid);
        }
    }
    size = static_cast<uint32_t>(need);
    return procOK;
}

std::optional<uint32_t> LinuxProcInfo::portOwner(OwnerTable table, uint16_t port) {
    std::lock_guard<std::mutex> lk(mu_);
    PortIndex& ix = index_[static_cast<size_t>(table)];
    const uint8_t protocol =
        table == OwnerTable::tcp || table == OwnerTable::tcp6 ? IPPROTO_TCP : IPPROTO_UDP;
    auto at = ix.sockets.find(port);
    if (!ix.read || std::chrono::steady_clock::now() - ix.readAt > fresh_ ||
        at == ix.sockets.end() || !stillThere(protocol, at->second)) {
        auto fresh = portIndex(table);
        if (!fresh) return std::nullopt;  // no socket dump here: the table is walked
        ix.sockets = std::move(*fresh);
        ix.read = true;
        ix.readAt = std::chrono::steady_clock::now();
        at = ix.sockets.find(port);
        if (at == ix.sockets.end()) return 0u;
    }
    const uint64_t inode = at->second.inode;
    if (inode == 0) return 0u;
    auto owner = owners_.find(inode);
    if (owner == owners_.end()) {
        owners_ = socketOwners();
        owner = owners_.find(inode);
        if (owner == owners_.end()) return 0u;
    }
    return owner->second;
}

std::optional<uint32_t> LinuxProcInfo::echoOwner6(uint16_t id) {
    // A ping socket's identifier is its local port in /proc/net/icmp6 (raw sockets are listed in
    // /proc/net/raw6 instead). Echo requests come one a second or so: the file is read each time.
    for (const SockRow& r : readSockets("/proc/net/icmp6", 16)) {
        if (r.localPort != id || r.inode == 0) continue;
        std::lock_guard<std::mutex> lk(mu_);
        auto owner = owners_.find(r.inode);
        if (owner == owners_.end()) {
            owners_ = socketOwners();
            owner = owners_.find(r.inode);
            if (owner == owners_.end()) return 0u;
        }
        return owner->second;
    }
    return 0u;
}

}  // namespace quellmark
