#include "platform/linux/procinfo_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"

namespace quellmark {

namespace {

struct SockRow {
    uint32_t localAddr = 0;  // as the kernel prints it: the address bytes in memory order
    uint16_t localPort = 0;
    uint32_t remoteAddr = 0;
    uint16_t remotePort = 0;
    uint32_t state = 0;  // IP Helper TCP state
    uint64_t inode = 0;
    uint32_t pid = 0;
};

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
            return 9;  // last ACK
        case 10:
            return 2;  // listen
        case 11:
            return 10;  // closing
        default:
            return 0;
    }
}

bool parseHexWord(const char* p, uint32_t& word) {
    auto r = std::from_chars(p, p + 8, word, 16);
    return r.ec == std::errc() && r.ptr == p + 8;
}

// "AAAAAAAA:PPPP" of /proc/net/tcp or udp; the address word keeps its bytes in memory order.
bool parseHexAddr(const std::string& s, uint32_t& addr, uint16_t& port) {
    if (s.size() != 13 || s[8] != ':') return false;
    const char* p = s.data();
    auto b = std::from_chars(p + 9, p + 13, port, 16);
    return parseHexWord(p, addr) && b.ec == std::errc() && b.ptr == p + 13;
}

// The same field of /proc/net/tcp6 or udp6 (four such words, then the port), taken only when
// the address can carry IPv4: the unspecified address (a dual-stack socket bound to any
// address) gives 0.0.0.0, an IPv4-mapped one its IPv4 address. Any other IPv6 address does not.
bool parseHexAddr6(const std::string& s, uint32_t& addr, uint16_t& port) {
    if (s.size() != 37 || s[32] != ':') return false;
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) {
        uint32_t word = 0;
        if (!parseHexWord(s.data() + 8 * i, word)) return false;
        std::memcpy(bytes + 4 * i, &word, 4);
    }
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t unspecified[16] = {};
    if (std::memcmp(bytes, mapped, 12) != 0 && std::memcmp(bytes, unspecified, 16) != 0) {
        return false;
    }
    std::memcpy(&addr, bytes + 12, 4);
    const char* p = s.data() + 33;
    auto b = std::from_chars(p, p + 4, port, 16);
    return b.ec == std::errc() && b.ptr == p + 4;
}

// Rows of /proc/net/tcp or /proc/net/udp (v6: of tcp6 or udp6, those that carry IPv4), in file
// order, appended to rows.
void readSockets(const char* path, bool v6, std::vector<SockRow>& rows) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // column titles
    auto parse = v6 ? parseHexAddr6 : parseHexAddr;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, txrx, trtm, retr, uid, timeout, inode;
        if (!(ls >> sl >> local >> remote >> st >> txrx >> trtm >> retr >> uid >> timeout >>
              inode)) {
            continue;
        }
        SockRow r;
        if (!parse(local, r.localAddr, r.localPort) || !parse(remote, r.remoteAddr, r.remotePort)) {
            continue;
        }
        r.state = mibState(static_cast<unsigned>(std::strtoul(st.c_str(), nullptr, 16)));
        r.inode = std::strtoull(inode.c_str(), nullptr, 10);
        rows.push_back(r);
    }
}

bool allDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Fills the pid of every row whose socket inode some process holds open; the lowest pid wins
// when several share one socket.
void findOwners(std::vector<SockRow>& rows) {
    std::unordered_map<uint64_t, uint32_t> want;
    for (auto& r : rows) {
        if (r.inode != 0) want.emplace(r.inode, 0);
    }
    if (want.empty()) return;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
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
            auto it = want.find(inode);
            if (it != want.end() && (it->second == 0 || pid < it->second)) it->second = pid;
        }
        closedir(fds);
    }
    closedir(proc);
    for (auto& r : rows) {
        auto it = want.find(r.inode);
        if (it != want.end()) r.pid = it->second;
    }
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
    bool tcp = table == OwnerTable::tcp;
    if ((tcp && tableClass != 5) || (!tcp && tableClass != 1)) return procInvalidParameter;
    // IPv4 sockets first, so an IPv4 socket's row wins over an IPv6 one on the same port. The
    // IPv6 sockets that can carry IPv4 follow (bound to the unspecified address: dual-stack
    // unless IPV6_V6ONLY, which the file does not show): their IPv4 packets are captured like
    // any, and this back-end learns no socket from bind or connect events, only from here.
    std::vector<SockRow> rows;
    readSockets(tcp ? "/proc/net/tcp" : "/proc/net/udp", false, rows);
    readSockets(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", true, rows);
    size_t rowSize = tcp ? 24 : 12;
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
        if (tcp) {
            putLE32(row, r.state);
            std::memcpy(row + 4, &r.localAddr, 4);
            putBE16(row + 8, r.localPort);
            std::memcpy(row + 12, &r.remoteAddr, 4);
            putBE16(row + 16, r.remotePort);
            putLE32(row + 20, r.pid);
        } else {
            std::memcpy(row, &r.localAddr, 4);
            putBE16(row + 4, r.localPort);
            putLE32(row + 8, r.pid);
        }
    }
    size = static_cast<uint32_t>(need);
    return procOK;
}

}  // namespace quellmark
