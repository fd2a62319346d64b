// Netlink messages as the kernel hands them out and takes them: the walk over the messages of a
// received datagram and over the attributes of a message, reading a socket until a handler has
// seen what it waited for, the kernel's acknowledgement of one request, and the headers that
// start a request. Every length is checked before it is used: a message or attribute that does
// not fit in what holds it ends its walk. Nothing here owns a descriptor or a buffer.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

namespace quellmark::netlink {

// The whole message that starts at `off` in `buf`, with `off` moved past it (to the next aligned
// message); null when no whole message starts there. Inline: the packet queue's reader walks
// every packet through it.
inline const nlmsghdr* nextMessage(std::span<const uint8_t> buf, size_t& off) {
    if (off >= buf.size() || buf.size() - off < sizeof(nlmsghdr)) return nullptr;
    auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
    // Compared as sizes: mnl_nlmsg_ok compares as int, which a length above INT_MAX passes.
    if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > buf.size() - off) return nullptr;
    off += NLMSG_ALIGN(msg->nlmsg_len);
    return msg;
}

// The attributes of a message after its family header of `headerLen` bytes, in order:
// `for (const nlattr* a : attributes(msg, sizeof(nfgenmsg)))`.
class Attributes {
  public:
    class iterator {
      public:
        iterator(const nlattr* at, const char* end);
        const nlattr* operator*() const { return at_; }
        iterator& operator++();
        bool operator==(std::default_sentinel_t) const { return at_ == nullptr; }

      private:
        const nlattr* at_;
        const char* end_;
    };
    Attributes(const nlattr* first, const char* end) : first_(first), end_(end) {}
    iterator begin() const { return iterator(first_, end_); }
    std::default_sentinel_t end() const { return {}; }

  private:
    const nlattr* first_;
    const char* end_;
};
Attributes attributes(const nlmsghdr* msg, size_t headerLen);

// Fills table[type] with the last attribute of each type the table has room for; attributes of
// other types are passed over.
void attributeTable(const nlmsghdr* msg, size_t headerLen, std::span<const nlattr*> table);

// The error code of the acknowledgement (NLMSG_ERROR) of request `seq`: 0 for success, else a
// negative errno; nothing for any other message.
std::optional<int> ackCode(const nlmsghdr* msg, uint32_t seq);

// Reads datagrams from `fd` into `buf` (an interrupted read is repeated) and hands each whole
// message to `each` until it returns false. Returns 0, or the errno of a read that failed.
int readMessages(int fd, std::span<uint8_t> buf, const std::function<bool(const nlmsghdr*)>& each);

// Sends one datagram of messages to the kernel; returns what sendto returns.
ssize_t sendToKernel(int fd, const void* msg, size_t len);

// Starts a request in `buf`: the netlink header with `type` and `flags`, then the zeroed family
// header H, which comes back with it. Attributes follow with mnl_attr_put; the header's length
// covers what is added.
template <class H>
std::pair<nlmsghdr*, H*> putRequest(void* buf, uint16_t type, uint16_t flags) {
    nlmsghdr* msg = mnl_nlmsg_put_header(buf);
    msg->nlmsg_type = type;
    msg->nlmsg_flags = flags;
    return {msg, static_cast<H*>(mnl_nlmsg_put_extra_header(msg, sizeof(H)))};
}

// Starts an nfnetlink request in `buf`: the netlink header (type `subsys` << 8 | `type`, flags,
// sequence number) and the nfgenmsg header (family, version 0, resource id in network order).
// Attributes follow with mnl_attr_put; the header's length covers what is added.
nlmsghdr* putNfHeader(uint8_t* buf, uint8_t subsys, uint8_t type, uint16_t flags, uint32_t seq,
                      uint8_t family, uint16_t resId);

}  // namespace quellmark::netlink
