#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>

namespace quellmark::netlink {

namespace {

const nlattr* fitting(const nlattr* a, const char* end) {
    return mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a))) ? a : nullptr;
}

}  // namespace

Attributes::iterator::iterator(const nlattr* at, const char* end)
    : at_(fitting(at, end)), end_(end) {}

Attributes::iterator& Attributes::iterator::operator++() {
    at_ = fitting(mnl_attr_next(at_), end_);
    return *this;
}

Attributes attributes(const nlmsghdr* msg, size_t headerLen) {
    // The attributes end where the message's length says, not at the aligned end that the next
    // message starts from: the padding of a datagram's last message need not have been received.
    return Attributes(static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(msg, headerLen)),
                      reinterpret_cast<const char*>(msg) + msg->nlmsg_len);
}

void attributeTable(const nlmsghdr* msg, size_t headerLen, std::span<const nlattr*> table) {
    for (const nlattr* a : attributes(msg, headerLen)) {
        uint16_t type = mnl_attr_get_type(a);
        if (type < table.size()) table[type] = a;
    }
}

std::optional<int> ackCode(const nlmsghdr* msg, uint32_t seq) {
    if (msg->nlmsg_seq != seq || msg->nlmsg_type != NLMSG_ERROR) return std::nullopt;
    return static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg))->error;
}

int readMessages(int fd, std::span<uint8_t> buf, const std::function<bool(const nlmsghdr*)>& each) {
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        size_t off = 0;
        std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
        while (const nlmsghdr* msg = nextMessage(got, off)) {
            if (!each(msg)) return 0;
        }
    }
}

ssize_t sendToKernel(int fd, const void* msg, size_t len) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
}

nlmsghdr* putNfHeader(uint8_t* buf, uint8_t subsys, uint8_t type, uint16_t flags, uint32_t seq,
                      uint8_t family, uint16_t resId) {
    auto [msg, nfg] = putRequest<nfgenmsg>(buf, static_cast<uint16_t>((subsys << 8) | type), flags);
    msg->nlmsg_seq = seq;
    nfg->nfgen_family = family;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = htons(resId);
    return msg;
}

}  // namespace quellmark::netlink
