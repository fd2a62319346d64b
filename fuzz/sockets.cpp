// The process lookup's socket tables: the text of /proc/net/{tcp,udp}{,6} through parseSockets,
// and sock_diag messages through dumpedSocket (the socket dump) and SockDestroyEvents::eventOf
// (the socket-destroy notifications). The input is read three ways: as a table text, as rows to
// print as the kernel does, and as a datagram of netlink messages.
//
// Invariants: every row parsed from a text has its local and remote "ADDR:PORT" fields in the
// text; rows printed in the kernel's format parse back to the same addresses, ports and inode, in
// order, with the kernel's TCP state as IP Helper's MIB_TCP_STATE value (0 for none); a dump or
// destroy message gives what its inet_diag_msg and attributes say, read here independently
// (nothing for another message type or a message shorter than inet_diag_msg), with no read
// outside the message.
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzzcheck.h"
#include "platform/linux/netlink.h"
#include "platform/linux/procinfo_linux.h"
#include "platform/linux/sockdiag.h"

using namespace quellmark;

namespace {

// MIB_TCP_STATE of IP Helper by the kernel's TCP state (include/net/tcp_states.h, 1 to 11):
// established, SYN sent, SYN received, FIN wait 1, FIN wait 2, time wait, close, close wait,
// last ACK, listen, closing.
constexpr std::array<uint32_t, 12> mibOf = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9};

// "ADDR:PORT" as the kernel prints it: each 32-bit word of the address in memory order, as hex.
std::string hexAddr(const std::array<uint8_t, 16>& a, size_t addrBytes, uint16_t port) {
    std::string out;
    char w[16];
    for (size_t i = 0; i < addrBytes; i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, a.data() + i, 4);
        std::snprintf(w, sizeof w, "%08X", word);
        out += w;
    }
    std::snprintf(w, sizeof w, ":%04X", port);
    return out + w;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void checkParsedText(const std::string& text) {
    const std::string low = lower(text);
    for (size_t addrBytes : {4u, 16u}) {
        for (const SockRow& r : parseSockets(text, addrBytes)) {
            FUZZ_CHECK(r.pid == 0 && r.state <= 12);
            FUZZ_CHECK(low.find(lower(hexAddr(r.localAddr, addrBytes, r.localPort))) !=
                       std::string::npos);
            FUZZ_CHECK(low.find(lower(hexAddr(r.remoteAddr, addrBytes, r.remotePort))) !=
                       std::string::npos);
        }
    }
}

// Rows from the input, 32 bytes each: addresses (16 + 16, of which the first addrBytes count),
// then ports, state and inode taken from the address bytes' ends; printed as the kernel does.
void checkPrinted(std::span<const uint8_t> in) {
    for (size_t addrBytes : {4u, 16u}) {
        std::vector<SockRow> want;
        std::vector<unsigned> states;
        std::string text =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
            "timeout inode\n";
        for (size_t at = 0; at + 32 <= in.size(); at += 32) {
            SockRow r;
            std::fill(r.localAddr.begin(), r.localAddr.end(), 0);
            std::fill(r.remoteAddr.begin(), r.remoteAddr.end(), 0);
            std::memcpy(r.localAddr.data(), in.data() + at, addrBytes);
            std::memcpy(r.remoteAddr.data(), in.data() + at + 16, addrBytes);
            r.localPort = getBE16(in.data() + at + 12);
            r.remotePort = getBE16(in.data() + at + 28);
            const unsigned st = in[at + 14];
            r.inode = getBE32(in.data() + at + 24);
            r.state = st < mibOf.size() ? mibOf[st] : 0;
            char line[256];
            std::snprintf(line, sizeof line,
                          "%4zu: %s %s %02X 00000000:00000000 00:00000000 00000000  1000        0 "
                          "%llu 1 0000000000000000 20 4 30 10 -1\n",
                          want.size(), hexAddr(r.localAddr, addrBytes, r.localPort).c_str(),
                          hexAddr(r.remoteAddr, addrBytes, r.remotePort).c_str(), st,
                          static_cast<unsigned long long>(r.inode));
            text += line;
            want.push_back(r);
        }
        const std::vector<SockRow> got = parseSockets(text, addrBytes);
        FUZZ_CHECK(got.size() == want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            FUZZ_CHECK(got[i].localAddr == want[i].localAddr);
            FUZZ_CHECK(got[i].remoteAddr == want[i].remoteAddr);
            FUZZ_CHECK(got[i].localPort == want[i].localPort);
            FUZZ_CHECK(got[i].remotePort == want[i].remotePort);
            FUZZ_CHECK(got[i].state == want[i].state && got[i].inode == want[i].inode);
        }
    }
}

// An IPv6 address that carries IPv4: unspecified or IPv4-mapped.
bool carriesIPv4(const uint8_t* a) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t zero[16] = {};
    return std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, zero, 16) == 0;
}

// One netlink message, alone in a buffer of its length.
void checkMessage(std::span<const uint8_t> msg) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(msg.data());
    // inet_diag_msg: family, state, timer, retransmits; id (source port, destination port,
    // source, destination, interface, cookie); expiry, queues, uid, inode.
    constexpr size_t diagLen = 72;
    const bool diag =
        nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY && msg.size() >= NLMSG_HDRLEN + diagLen;
    const uint8_t* d = msg.data() + NLMSG_HDRLEN;
    for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        const std::optional<DumpedSocket> s = dumpedSocket(nlh, family);
        FUZZ_CHECK(s.has_value() == diag);
        if (!s) continue;
        uint32_t inode = 0;
        std::memcpy(&inode, d + 68, 4);
        FUZZ_CHECK(s->port == getBE16(d + 4) && s->socket.inode == inode);
        FUZZ_CHECK(s->carriesIPv4 ==
                   (family == AF_INET || (carriesIPv4(d + 8) && carriesIPv4(d + 24))));
    }

    // The protocol: the last INET_DIAG_PROTOCOL attribute with a byte, else the group's.
    std::optional<uint8_t> attr;
    for (size_t at = NLMSG_HDRLEN + diagLen; diag && at + 4 <= msg.size();) {
        uint16_t len = 0, type = 0;
        std::memcpy(&len, msg.data() + at, 2);
        std::memcpy(&type, msg.data() + at + 2, 2);
        if (len < 4 || len > msg.size() - at) break;
        if ((type & NLA_TYPE_MASK) == INET_DIAG_PROTOCOL && len >= 5) attr = msg[at + 4];
        at += NLMSG_ALIGN(len);
    }
    for (uint32_t group = 0; group <= SKNLGRP_INET6_UDP_DESTROY + 1; ++group) {
        uint8_t proto = 0;
        if (group == SKNLGRP_INET_TCP_DESTROY || group == SKNLGRP_INET6_TCP_DESTROY) {
            proto = IPPROTO_TCP;
        } else if (group == SKNLGRP_INET_UDP_DESTROY || group == SKNLGRP_INET6_UDP_DESTROY) {
            proto = IPPROTO_UDP;
        }
        proto = attr.value_or(proto);
        const std::optional<SockDestroyEvents::Event> ev = SockDestroyEvents::eventOf(nlh, group);
        FUZZ_CHECK(ev.has_value() == (diag && (proto == IPPROTO_TCP || proto == IPPROTO_UDP)));
        if (!ev) continue;
        FUZZ_CHECK(ev->protocol == proto && ev->localPort == getBE16(d + 4));
        FUZZ_CHECK(ev->ipv6 == (d[0] == AF_INET6));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    checkParsedText(std::string(reinterpret_cast<const char*>(data), size));
    checkPrinted(in);
    size_t off = 0;
    while (off < in.size()) {
        const size_t start = off;
        if (netlink::nextMessage(in, off) == nullptr) break;
        uint32_t len = 0;
        std::memcpy(&len, data + start, 4);
        const std::vector<uint8_t> own(data + start, data + start + len);
        checkMessage(own);
    }
    return 0;
}
