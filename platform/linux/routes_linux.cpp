/*
 * Manages the kernel's routes, link addresses and MTU over rtnetlink, and DNS servers through
 * resolvectl or resolvconf. Each operation builds one request with netlink::putRequest and hands
 * it to talk, which opens a fresh socket, sends the request and feeds each reply to a small
 * adapter (routeRow, lookupRow, addrRow, linkMTU). Those adapters call the public parsers
 * dumpedRoute, lookedUpRoute, linkAddress and statedMTU. Links given a resolvconf record are kept
 * in a mutex-guarded set, so forgetDNS removes only records this code made. Name servers are read
 * back from /etc/resolv.conf.
 */
#include "platform/linux/routes_linux.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "platform/linux/netlink.h"
#include "platform/posix/command_posix.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

// One request on a fresh rtnetlink socket. For a dump, cb is called for every message; for a
// change, the kernel's acknowledgement decides the result.
using MsgCallback = int (*)(const nlmsghdr*, void*);

// The sequence number comes from the clock, and mnl_cb_run checks every reply against it and the
// socket's port id. A null cb, as changes pass, ignores data messages, so only the NLMSG_ERROR
// acknowledgement matters: error 0 stops the loop, and any other value sets errno and yields
// MNL_CB_ERROR.
Error talk(nlmsghdr* req, MsgCallback cb, void* data, const char* what) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr) return errorf("%s: netlink: %s", what, errnoText(errno).c_str());
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        int e = errno;
        mnl_socket_close(nl);
        return errorf("%s: netlink: %s", what, errnoText(e).c_str());
    }
    unsigned portid = mnl_socket_get_portid(nl);
    unsigned seq = static_cast<unsigned>(::time(nullptr));
    req->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) {
        int e = errno;
        mnl_socket_close(nl);
        return errorf("%s: netlink: %s", what, errnoText(e).c_str());
    }
    std::vector<char> buf(32768);
    int ret = MNL_CB_OK;
    // mnl_cb_run returns MNL_CB_OK (above MNL_CB_STOP) while a dump has more parts, MNL_CB_STOP at
    // NLMSG_DONE or a zero acknowledgement, and MNL_CB_ERROR otherwise, so only MNL_CB_OK reads
    // again.
    while (ret > MNL_CB_STOP) {
        ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0) {
            // A signal during the wait is not a failure; the same receive is retried.
            if (errno == EINTR) continue;
            ret = MNL_CB_ERROR;
            break;
        }
        ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
    }
    // errno is saved first, because mnl_socket_close may overwrite it.
    int e = errno;
    mnl_socket_close(nl);
    // EEXIST comes from adding something already present; ESRCH, ENODEV and EADDRNOTAVAIL from a
    // missing route, device or address. Callers test these kinds, as setUnicastAddresses does for
    // notFound.
    if (ret == MNL_CB_ERROR) {
        return Error(strprintf("%s: %s", what, errnoText(e).c_str()),
                     e == EEXIST                                       ? ErrKind::alreadyExists
                     : e == ESRCH || e == ENODEV || e == EADDRNOTAVAIL ? ErrKind::notFound
                                                                       : ErrKind::generic,
                     e);
    }
    return Error();
}

// Any length other than 4 or 16 gives an empty IPAddr, which linkAddress rejects through valid().
IPAddr addrFrom(const void* p, size_t len) {
    if (len == 4) return IPAddr::v4(static_cast<const uint8_t*>(p));
    if (len == 16) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), p, 16);
        return IPAddr::v6(b);
    }
    return IPAddr();
}

// The unspecified address of a's family.
IPAddr unspecifiedLike(const IPAddr& a) {
    return a.is4() ? IPAddr::v4(0, 0, 0, 0) : IPAddr::v6({});
}

nlmsghdr* routeRequest(char* buf, uint16_t type, uint16_t flags, uint64_t ifLUID,
                       const IPPrefix& dest, const IPAddr& nextHop) {
    auto [nlh, rtm] = netlink::putRequest<rtmsg>(buf, type, NLM_F_REQUEST | NLM_F_ACK | flags);
    IPAddr d = dest.masked().addr.plain();
    int bits = dest.plain().bits;
    rtm->rtm_family = d.is4() ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = static_cast<unsigned char>(bits);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = routeProto;
    rtm->rtm_type = RTN_UNICAST;
    IPAddr gw = nextHop.valid() ? nextHop.plain() : IPAddr();
    bool onLink = gw.size() != d.size() || gw == unspecifiedLike(d);
    rtm->rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    mnl_attr_put(nlh, RTA_DST, d.size(), d.data());
    if (!onLink) mnl_attr_put(nlh, RTA_GATEWAY, gw.size(), gw.data());
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(ifLUID));
    return nlh;
}

// The family header of a message, or null when the message is too short to hold one.
template <class H>
const H* familyHeader(const nlmsghdr* nlh) {
    // The length is checked before the payload is read, so a truncated message is never read past
    // its end.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(H))) return nullptr;
    return static_cast<const H*>(mnl_nlmsg_get_payload(nlh));
}

bool ipFamily(int family) {
    return family == AF_INET || family == AF_INET6;
}

// A 32-bit attribute's value; nothing when it is missing or too short to hold one.
std::optional<uint32_t> u32Of(const nlattr* a) {
    if (a == nullptr || mnl_attr_get_payload_len(a) < 4) return std::nullopt;
    return mnl_attr_get_u32(a);
}

// The fields of one route message that a RouteRow holds (a missing address reads as the
// unspecified address of the message's family, a missing number as 0).
RouteRow rowOf(const rtmsg* rtm, const nlattr* const* tb) {
    RouteRow r;
    const IPAddr zero = rtm->rtm_family == AF_INET6 ? IPAddr::v6({}) : IPAddr::v4(0, 0, 0, 0);
    IPAddr dst = tb[RTA_DST] != nullptr ? addrFrom(mnl_attr_get_payload(tb[RTA_DST]),
                                                   mnl_attr_get_payload_len(tb[RTA_DST]))
                                        : zero;
    r.dest = IPPrefix{dst, rtm->rtm_dst_len};
    r.nextHop = tb[RTA_GATEWAY] != nullptr ? addrFrom(mnl_attr_get_payload(tb[RTA_GATEWAY]),
                                                      mnl_attr_get_payload_len(tb[RTA_GATEWAY]))
                                           : zero;
    r.ifLUID = u32Of(tb[RTA_OIF]).value_or(0);
    r.metric = u32Of(tb[RTA_PRIORITY]).value_or(0);
    // The loopback device has index 1 in every network namespace.
    r.loopback = r.ifLUID == 1;
    return r;
}

// Filters through dumpedRoute and always returns MNL_CB_OK, so a message that is skipped never
// ends the dump early.
int routeRow(const nlmsghdr* nlh, void* data) {
    if (std::optional<RouteRow> r = dumpedRoute(nlh)) {
        static_cast<std::vector<RouteRow>*>(data)->push_back(*r);
    }
    return MNL_CB_OK;
}

// A lookup reply is followed by the acknowledgement; each usable reply overwrites the last, and
// the acknowledgement leaves row as it is.
int lookupRow(const nlmsghdr* nlh, void* data) {
    if (std::optional<RouteRow> r = lookedUpRoute(nlh)) {
        *static_cast<std::optional<RouteRow>*>(data) = *r;
    }
    return MNL_CB_OK;
}

// An RTM_GETADDR dump lists every link's addresses; ifIndex keeps only those of one link.
struct AddrDump {
    int ifIndex;
    std::vector<IPPrefix> addrs;
};

int addrRow(const nlmsghdr* nlh, void* data) {
    auto* d = static_cast<AddrDump*>(data);
    if (std::optional<IPPrefix> a = linkAddress(nlh, d->ifIndex)) d->addrs.push_back(*a);
    return MNL_CB_OK;
}

// mtu keeps its earlier value when the reply has no IFLA_MTU.
int linkMTU(const nlmsghdr* nlh, void* data) {
    if (std::optional<uint32_t> mtu = statedMTU(nlh)) *static_cast<uint32_t*>(data) = *mtu;
    return MNL_CB_OK;
}

// With NLM_F_REPLACE, adding an address the link already has updates it instead of failing with
// EEXIST. The same bytes go into IFA_LOCAL and IFA_ADDRESS, giving a plain address with no peer.
Error addressRequest(uint16_t type, int ifIndex, const IPPrefix& p) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    if (type == RTM_NEWADDR) flags |= NLM_F_CREATE | NLM_F_REPLACE;
    auto [nlh, ifa] = netlink::putRequest<ifaddrmsg>(buf, type, flags);
    ifa->ifa_family = p.addr.is4() ? AF_INET : AF_INET6;
    ifa->ifa_prefixlen = static_cast<unsigned char>(p.bits);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    // An IPv6 address is usable at once: nobody else is on the adapter's link to ask.
    if (type == RTM_NEWADDR && p.addr.is6()) ifa->ifa_flags = IFA_F_NODAD;
    ifa->ifa_index = static_cast<unsigned>(ifIndex);
    mnl_attr_put(nlh, IFA_LOCAL, p.addr.size(), p.addr.data());
    mnl_attr_put(nlh, IFA_ADDRESS, p.addr.size(), p.addr.data());
    return talk(nlh, nullptr, nullptr, type == RTM_NEWADDR ? "add address" : "delete address");
}

// Switches IPv6 on for the link: where new links start with IPv6 off (net.ipv6.conf.default.
// disable_ipv6), the kernel refuses an IPv6 address. The setting goes with the link.
Error enableLinkIPv6(int ifIndex) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(ifIndex), name) == nullptr) {
        return sysError("add address", errno);
    }
    const std::string path = std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return sysError(path, errno);
    // Writing "0" to disable_ipv6 turns IPv6 on for that link only.
    if (::write(fd.get(), "0", 1) < 0) return sysError(path, errno);
    return Error();
}

std::mutex dnsMu;
std::set<std::string> resolvconfLinks;  // guarded by dnsMu: links given a resolvconf record

}  // namespace

// Keeps unicast routes of the main table only, so local, broadcast and policy-table routes are
// dropped. RTA_TABLE, when present, wins over the 8-bit rtm_table, which cannot hold table ids
// above 255.
std::optional<RouteRow> dumpedRoute(const nlmsghdr* nlh) {
    const rtmsg* rtm = familyHeader<rtmsg>(nlh);
    if (rtm == nullptr || !ipFamily(rtm->rtm_family) || rtm->rtm_type != RTN_UNICAST) {
        return std::nullopt;
    }
    const nlattr* tb[RTA_MAX + 1] = {};
    netlink::attributeTable(nlh, sizeof(rtmsg), tb);
    if (u32Of(tb[RTA_TABLE]).value_or(rtm->rtm_table) != RT_TABLE_MAIN) return std::nullopt;
    RouteRow r = rowOf(rtm, tb);
    // A route whose link lost its carrier stays in the table but carries nothing.
    r.usable = (rtm->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0;
    return r;
}

// Only an RTM_NEWROUTE of an IP family with an output interface counts, so the acknowledgement or
// an error message yields nothing.
std::optional<RouteRow> lookedUpRoute(const nlmsghdr* nlh) {
    const rtmsg* rtm = familyHeader<rtmsg>(nlh);
    if (rtm == nullptr || nlh->nlmsg_type != RTM_NEWROUTE || !ipFamily(rtm->rtm_family)) {
        return std::nullopt;
    }
    const nlattr* tb[RTA_MAX + 1] = {};
    netlink::attributeTable(nlh, sizeof(rtmsg), tb);
    if (!u32Of(tb[RTA_OIF])) return std::nullopt;
    return rowOf(rtm, tb);
}

std::optional<IPPrefix> linkAddress(const nlmsghdr* nlh, int ifIndex) {
    const ifaddrmsg* ifa = familyHeader<ifaddrmsg>(nlh);
    if (ifa == nullptr || static_cast<int>(ifa->ifa_index) != ifIndex) return std::nullopt;
    const nlattr* tb[IFA_MAX + 1] = {};
    netlink::attributeTable(nlh, sizeof(ifaddrmsg), tb);
    // IFA_LOCAL is preferred: on a point-to-point link IFA_ADDRESS holds the peer, not the link's
    // own address.
    const nlattr* a = tb[IFA_LOCAL] != nullptr ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (a == nullptr) return std::nullopt;
    IPAddr ip = addrFrom(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    if (!ip.valid()) return std::nullopt;
    return IPPrefix{ip, ifa->ifa_prefixlen};
}

std::optional<uint32_t> statedMTU(const nlmsghdr* nlh) {
    if (familyHeader<ifinfomsg>(nlh) == nullptr) return std::nullopt;
    const nlattr* tb[IFLA_MAX + 1] = {};
    netlink::attributeTable(nlh, sizeof(ifinfomsg), tb);
    return u32Of(tb[IFLA_MTU]);
}

// Family 6 asks for IPv6; any other value asks for IPv4.
Result<std::vector<RouteRow>> LinuxRoutes::listRoutes(int family) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, rtm] = netlink::putRequest<rtmsg>(buf, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    rtm->rtm_family = family == 6 ? AF_INET6 : AF_INET;
    std::vector<RouteRow> rows;
    if (Error e = talk(nlh, routeRow, &rows, "list routes")) return e;
    return rows;
}

// The lookup asks for the single host, /32 or /128, so the kernel answers with the route it would
// use for that address.
Result<RouteRow> LinuxRoutes::bestRoute(const IPAddr& dest) {
    if (!dest.valid()) return errorf("route lookup: no address");
    IPAddr d = dest.plain();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // The acknowledgement ends the exchange.
    auto [nlh, rtm] = netlink::putRequest<rtmsg>(buf, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK);
    rtm->rtm_family = d.is4() ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = static_cast<unsigned char>(d.size() * 8);
    mnl_attr_put(nlh, RTA_DST, d.size(), d.data());
    std::optional<RouteRow> row;
    if (Error e = talk(nlh, lookupRow, &row, "route lookup")) {
        // ENETUNREACH: no route at all.
        if (e.sysCode() == ENETUNREACH) return Error(e.message(), ErrKind::notFound, ENETUNREACH);
        return e;
    }
    // The exchange ended with the acknowledgement and no usable route reply.
    if (!row) return Error("route lookup: no route", ErrKind::notFound);
    return *row;
}

// When the index names no interface, its number in decimal stands as the name.
std::string LinuxRoutes::interfaceName(uint64_t ifLUID) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(ifLUID), name) == nullptr) {
        return std::to_string(ifLUID);
    }
    return name;
}

// NLM_F_EXCL makes an identical existing route an alreadyExists error rather than a silent
// success.
Error LinuxRoutes::addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                            uint32_t metric) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh =
        routeRequest(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifLUID, dest, nextHop);
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
    return talk(nlh, nullptr, nullptr, "add route");
}

Error LinuxRoutes::deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                               uint32_t metric) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // The kernel matches the fields given: the protocol, and the metric unless it is 0.
    nlmsghdr* nlh = routeRequest(buf, RTM_DELROUTE, 0, ifLUID, dest, nextHop);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // RT_SCOPE_NOWHERE lets the request match the route whatever scope it has, so the scope
    // routeRequest chose does not have to agree.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
    return talk(nlh, nullptr, nullptr, "delete route");
}

// AF_UNSPEC dumps both families in one exchange.
Result<std::vector<IPPrefix>> linkAddresses(int ifIndex) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, ifa] = netlink::putRequest<ifaddrmsg>(buf, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    ifa->ifa_family = AF_UNSPEC;
    AddrDump d{ifIndex, {}};
    if (Error e = talk(nlh, addrRow, &d, "list addresses")) return e;
    return d.addrs;
}

Error LinuxRoutes::setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) {
    int idx = static_cast<int>(ifLUID);
    // First, so that the link-local address switching it on gives the link goes with the others.
    if (std::any_of(addrs.begin(), addrs.end(),
                    [](const IPPrefix& p) { return !p.addr.hasV4(); })) {
        if (Error e = enableLinkIPv6(idx)) return e;
    }
    Result<std::vector<IPPrefix>> old = linkAddresses(idx);
    if (!old.ok()) return old.error();
    // An address that vanished between the listing and its deletion gives notFound, which is
    // passed over; any other error stops.
    for (const IPPrefix& p : *old) {
        Error e = addressRequest(RTM_DELADDR, idx, p);
        if (e && !e.is(ErrKind::notFound)) return e;
    }
    // Addresses are added in the given order; a failure returns at once and leaves those added
    // before it.
    for (const IPPrefix& p : addrs) {
        if (Error e = addressRequest(RTM_NEWADDR, idx, p.plain())) return e;
    }
    return Error();
}

// The family is not used: one RTM_GETLINK gives the link's MTU, and nlMTU is 0 when the reply
// states none.
Result<InterfaceSettings> LinuxRoutes::getInterface(uint64_t ifLUID, int /*family*/) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // The acknowledgement ends the exchange.
    auto [nlh, ifi] = netlink::putRequest<ifinfomsg>(buf, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifLUID);
    uint32_t mtu = 0;
    if (Error e = talk(nlh, linkMTU, &mtu, "read interface")) return e;
    InterfaceSettings s;
    s.nlMTU = mtu;
    return s;
}

Error LinuxRoutes::setInterface(uint64_t ifLUID, int /*family*/, const InterfaceSettings& s) {
    // An nlMTU of 0 means the MTU is left as it is.
    if (s.nlMTU == 0) return Error();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, ifi] = netlink::putRequest<ifinfomsg>(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifLUID);
    mnl_attr_put_u32(nlh, IFLA_MTU, s.nlMTU);
    return talk(nlh, nullptr, nullptr, "write interface");
}

// resolvectl is tried first; resolvconf gets the records as "nameserver" lines on its input. Only
// a successful resolvconf call records the link for forgetDNS, and a resolvectl setting is never
// recorded.
Error LinuxRoutes::setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(ifLUID), name) == nullptr) {
        return errorf("interface %llu: %s", static_cast<unsigned long long>(ifLUID),
                      errnoText(errno).c_str());
    }
    if (lookPath("resolvectl").ok()) {
        std::vector<std::string> args = {"dns", name};
        for (const IPAddr& a : servers) args.push_back(a.str());
        return runCommand("resolvectl", args);
    }
    if (lookPath("resolvconf").ok()) {
        std::string records;
        for (const IPAddr& a : servers) records += "nameserver " + a.str() + "\n";
        Error e = runCommand("resolvconf", {"-a", name}, records);
        if (!e) {
            std::lock_guard<std::mutex> lk(dnsMu);
            resolvconfLinks.insert(name);
        }
        return e;
    }
    return errorf("neither resolvectl nor resolvconf found in $PATH");
}

// The set is changed under the lock, but the command runs outside it, and its result is ignored;
// links not in the set are left alone.
void forgetDNS(const std::string& ifName) {
    {
        std::lock_guard<std::mutex> lk(dnsMu);
        if (resolvconfLinks.erase(ifName) == 0) return;
    }
    (void)runCommand("resolvconf", {"-d", ifName});
}

}  // namespace quellmark

namespace quellmark {

std::vector<IPAddr> parseNameServers(std::string_view resolvConf) {
    std::vector<IPAddr> out;
    while (!resolvConf.empty()) {
        size_t nl = resolvConf.find('\n');
        std::string_view line = resolvConf.substr(0, nl);
        resolvConf = nl == std::string_view::npos ? std::string_view() : resolvConf.substr(nl + 1);
        // Each call consumes one word from line, splitting on spaces, tabs and CR, and gives an
        // empty view once the line is used up.
        auto word = [&line]() {
            size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) return std::string_view();
            line.remove_prefix(start);
            size_t end = line.find_first_of(" \t\r");
            std::string_view w = line.substr(0, end);
            line.remove_prefix(w.size());
            return w;
        };
        if (word() != "nameserver") continue;  // comments (# or ;) never read as the keyword
        std::optional<IPAddr> a = parseAddr(word());
        if (!a || !a->is4() || (a->u32() >> 24) == 127) continue;
        if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
    return out;
}

// A failure to read the file is returned as is; a file with no usable line gives an empty list.
Result<std::vector<IPAddr>> LinuxRoutes::nameServers() {
    PosixSystem sys;
    Result<std::string> text = sys.readFile("/etc/resolv.conf");
    if (!text.ok()) return text.error();
    return parseNameServers(*text);
}

}  // namespace quellmark
