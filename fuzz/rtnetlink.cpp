// rtnetlink messages as the route back-end reads them: each message of a datagram through
// dumpedRoute, lookedUpRoute, linkAddress and statedMTU. Input: the interface index the address
// reading looks for (4 bytes), then the datagram.
//
// Invariants: nothing is read outside a message (the sanitizers see each in a buffer of its own
// size); a message shorter than its family header gives nothing; what is given agrees with an
// attribute walk written here (the last attribute of a type counts; one too short for its value,
// or an address of neither 4 nor 16 bytes, counts as missing): the route's family, type, table,
// destination (IPv4 or IPv6) and its length, next hop, interface, metric and state, the address
// and its length, the MTU.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzzcheck.h"
#include "platform/linux/netlink.h"
#include "platform/linux/routes_linux.h"

using namespace quellmark;

namespace {

// The attributes of a message after a family header of headerLen bytes: type → payload, the last
// of each type.
std::map<uint16_t, std::span<const uint8_t>> attrs(std::span<const uint8_t> msg, size_t headerLen) {
    std::map<uint16_t, std::span<const uint8_t>> out;
    size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(headerLen);
    while (at + 4 <= msg.size()) {
        uint16_t len = 0, type = 0;
        std::memcpy(&len, msg.data() + at, 2);
        std::memcpy(&type, msg.data() + at + 2, 2);
        if (len < 4 || len > msg.size() - at) break;
        out[type & NLA_TYPE_MASK] = msg.subspan(at + 4, len - 4u);
        at += NLMSG_ALIGN(len);
    }
    return out;
}

std::optional<uint32_t> u32(const std::map<uint16_t, std::span<const uint8_t>>& a, uint16_t type) {
    auto it = a.find(type);
    if (it == a.end() || it->second.size() < 4) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, it->second.data(), 4);
    return v;
}

// An address attribute as the back-end reads it; the unspecified address of the message's
// family when missing.
IPAddr addr(const std::map<uint16_t, std::span<const uint8_t>>& a, uint16_t type, int family) {
    auto it = a.find(type);
    if (it == a.end()) return family == AF_INET6 ? IPAddr::v6({}) : IPAddr::v4(0u);
    if (it->second.size() == 4) return IPAddr::v4(it->second.data());
    if (it->second.size() != 16) return IPAddr();
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), it->second.data(), 16);
    return IPAddr::v6(b);
}

void checkRoute(std::span<const uint8_t> msg, const nlmsghdr* nlh,
                const std::optional<RouteRow>& got, bool lookup) {
    if (msg.size() < NLMSG_LENGTH(sizeof(rtmsg))) {
        FUZZ_CHECK(!got);
        return;
    }
    rtmsg rtm;
    std::memcpy(&rtm, msg.data() + NLMSG_HDRLEN, sizeof rtm);
    const auto a = attrs(msg, sizeof(rtmsg));
    bool wanted = rtm.rtm_family == AF_INET || rtm.rtm_family == AF_INET6;
    if (lookup) {
        wanted = wanted && nlh->nlmsg_type == RTM_NEWROUTE && u32(a, RTA_OIF).has_value();
    } else {
        wanted = wanted && rtm.rtm_type == RTN_UNICAST &&
                 u32(a, RTA_TABLE).value_or(rtm.rtm_table) == RT_TABLE_MAIN;
    }
    FUZZ_CHECK(got.has_value() == wanted);
    if (!got) return;
    FUZZ_CHECK(got->dest.addr == addr(a, RTA_DST, rtm.rtm_family) &&
               got->dest.bits == rtm.rtm_dst_len);
    FUZZ_CHECK(got->nextHop == addr(a, RTA_GATEWAY, rtm.rtm_family));
    FUZZ_CHECK(got->ifLUID == u32(a, RTA_OIF).value_or(0));
    FUZZ_CHECK(got->metric == u32(a, RTA_PRIORITY).value_or(0));
    if (!lookup) {
        FUZZ_CHECK(got->usable == ((rtm.rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int ifIndex = static_cast<int>(getBE32(data));
    const std::span<const uint8_t> datagram(data + 4, size - 4);
    size_t off = 0;
    while (off < datagram.size()) {
        // Each message alone in a buffer of its own length, so that a read past it is seen.
        const size_t start = off;
        if (!netlink::nextMessage(datagram, off)) break;
        uint32_t len = 0;
        std::memcpy(&len, datagram.data() + start, 4);
        std::vector<uint8_t> own(datagram.begin() + start, datagram.begin() + start + len);
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(own.data());
        const std::span<const uint8_t> msg(own);

        checkRoute(msg, nlh, dumpedRoute(nlh), false);
        checkRoute(msg, nlh, lookedUpRoute(nlh), true);

        const std::optional<IPPrefix> address = linkAddress(nlh, ifIndex);
        if (msg.size() < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            FUZZ_CHECK(!address);
        } else {
            ifaddrmsg ifa;
            std::memcpy(&ifa, msg.data() + NLMSG_HDRLEN, sizeof ifa);
            const auto a = attrs(msg, sizeof(ifaddrmsg));
            const IPAddr want = addr(a, a.count(IFA_LOCAL) != 0 ? IFA_LOCAL : IFA_ADDRESS, AF_INET);
            const bool has = static_cast<int>(ifa.ifa_index) == ifIndex &&
                             (a.count(IFA_LOCAL) != 0 || a.count(IFA_ADDRESS) != 0) && want.valid();
            FUZZ_CHECK(address.has_value() == has);
            if (address) FUZZ_CHECK(address->addr == want && address->bits == ifa.ifa_prefixlen);
        }

        const std::optional<uint32_t> mtu = statedMTU(nlh);
        if (msg.size() < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            FUZZ_CHECK(!mtu);
        } else {
            FUZZ_CHECK(mtu == u32(attrs(msg, sizeof(ifinfomsg)), IFLA_MTU));
        }
    }
    return 0;
}
