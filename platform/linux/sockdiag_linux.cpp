// Listener for the kernel's socket-destroy broadcasts.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/linux/netlink.h"
#include "platform/linux/sockdiag.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

// Receive buffer of 4 MiB; SO_RCVBUFFORCE may exceed the system limit but needs CAP_NET_ADMIN, and
// the SO_RCVBUF fallback, whose failure is ignored, is capped by that limit.
constexpr int eventBuffer = 4 << 20;

}  // namespace

// The attribute, when present, overrides the group-derived protocol; with group 0 and no attribute
// the protocol stays 0 and the message is dropped.
std::optional<SockDestroyEvents::Event> SockDestroyEvents::eventOf(const nlmsghdr* nlh,
                                                                   uint32_t group) {
    // A message too short to hold the fixed inet_diag_msg header is ignored rather than read past
    // its end.
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
    Event ev;
    // Any family other than AF_INET6 reads as IPv4.
    ev.ipv6 = msg->idiag_family == AF_INET6;
    // The port is stored in network order; bytes 0x01 0xBB become 443.
    ev.localPort = ntohs(msg->id.idiag_sport);
    // The protocol comes as an attribute; the group it arrived on says the same.
    if (group == SKNLGRP_INET_TCP_DESTROY || group == SKNLGRP_INET6_TCP_DESTROY) {
        ev.protocol = IPPROTO_TCP;
    } else if (group == SKNLGRP_INET_UDP_DESTROY || group == SKNLGRP_INET6_UDP_DESTROY) {
        ev.protocol = IPPROTO_UDP;
    }
    // Attributes start after the fixed inet_diag_msg part of the payload.
    for (const nlattr* a : netlink::attributes(nlh, sizeof(inet_diag_msg))) {
        if (mnl_attr_get_type(a) == INET_DIAG_PROTOCOL && mnl_attr_get_payload_len(a) >= 1) {
            ev.protocol = mnl_attr_get_u8(a);
        }
    }
    if (ev.protocol != IPPROTO_TCP && ev.protocol != IPPROTO_UDP) return std::nullopt;
    return ev;
}

Result<std::unique_ptr<SockDestroyEvents>> SockDestroyEvents::open(Groups groups) {
    std::unique_ptr<SockDestroyEvents> s(new SockDestroyEvents());
    // The socket is blocking; next still never blocks in recvmsg, because it polls first and
    // passes MSG_DONTWAIT.
    s->fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s->fd_ < 0) return sysError("socket event listener", errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Bound with no groups: membership is added later per group with NETLINK_ADD_MEMBERSHIP, which
    // takes a group number rather than a bitmask bit.
    if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return sysError("socket event listener", errno);
    }
    // Events are not held back; a large buffer keeps bursts of closes from being lost.
    if (::setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &eventBuffer, sizeof eventBuffer) != 0) {
        ::setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &eventBuffer, sizeof eventBuffer);
    }
    // NETLINK_PKTINFO makes each datagram carry the group it arrived on, read into group_ by next;
    // if the option fails, group_ stays 0 and only the protocol attribute can name the protocol.
    int one = 1;
    ::setsockopt(s->fd_, SOL_NETLINK, NETLINK_PKTINFO, &one, sizeof one);
    // With every flag false no group is joined and next only ever returns on wakeFd.
    const std::pair<bool, int> wanted[] = {{groups.tcp4, SKNLGRP_INET_TCP_DESTROY},
                                           {groups.udp4, SKNLGRP_INET_UDP_DESTROY},
                                           {groups.tcp6, SKNLGRP_INET6_TCP_DESTROY},
                                           {groups.udp6, SKNLGRP_INET6_UDP_DESTROY}};
    for (const auto& [on, group] : wanted) {
        if (!on) continue;
        if (::setsockopt(s->fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            // On failure s goes out of scope and its destructor closes the socket.
            return sysError("join socket-destroy notifications", errno);
        }
    }
    s->buf_.resize(16384);
    return s;
}

SockDestroyEvents::~SockDestroyEvents() {
    close();
}

// Messages left over from the last datagram are handed out before the socket is polled again, so
// one datagram can feed several calls.
Result<SockDestroyEvents::Event> SockDestroyEvents::next(int wakeFd) {
    if (fd_ < 0) return Error("socket event listener closed", ErrKind::closed);
    for (;;) {
        // nextMessage advances off_ past each message it returns.
        while (const nlmsghdr* nlh = netlink::nextMessage({buf_.data(), len_}, off_)) {
            if (std::optional<Event> ev = eventOf(nlh, group_)) return *ev;
        }

        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int pr = ::poll(fds, 2, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            return sysError("socket event poll", errno);
        }
        // Only checked once the buffered messages are exhausted.
        if (fds[1].revents & POLLIN) return Error("handle shut down", ErrKind::closed);
        if (!(fds[0].revents & POLLIN)) continue;

        iovec iov{buf_.data(), buf_.size()};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(nl_pktinfo))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
        if (n < 0) {
            // EAGAIN can follow a wakeup whose datagram was already taken; the loop polls again.
            if (errno == EINTR || errno == EAGAIN) continue;
            // The kernel dropped notifications because the buffer was full; the error is
            // reported once and the socket goes on receiving.
            if (errno == ENOBUFS) return Event{.lost = true};
            return sysError("socket event receive", errno);
        }
        // Reset per datagram so a missing pktinfo never reuses the previous datagram's group.
        group_ = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO) {
                nl_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                group_ = info.group;
            }
        }
        // The new datagram replaces the buffer; the loop returns to parsing from its start.
        len_ = static_cast<size_t>(n);
        off_ = 0;
    }
}

// Closing twice is harmless, and next then fails with ErrKind::closed.
void SockDestroyEvents::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quellmark
