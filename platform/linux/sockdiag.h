// Socket close events from the kernel's socket-destroy notifications (sock_diag broadcast
// groups, one per protocol and family). Each notification names the socket's protocol, family
// and local port; the owning process is gone from the kernel's view by then, so none is given.
//
// Binds and connects have no such notification; they would need an eBPF program. The engine
// classifies a port it has not heard of by looking its owner up when the first packet appears.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/errors.h"

struct nlmsghdr;

namespace quellmark {

class SockDestroyEvents {
  public:
    struct Event {
        uint8_t protocol = 0;  // 6 TCP, 17 UDP
        bool ipv6 = false;
        uint16_t localPort = 0;
        // Notifications were dropped before this point (the receive buffer overflowed); no
        // socket is named.
        bool lost = false;
    };
    struct Groups {
        bool tcp4 = false, udp4 = false, tcp6 = false, udp6 = false;
    };

    // The event one notification describes, received on broadcast group `group` (0 when not
    // known): nothing for any other message, or for a protocol other than TCP and UDP.
    static std::optional<Event> eventOf(const nlmsghdr* msg, uint32_t group);

    // Joins the groups; needs CAP_NET_ADMIN.
    static Result<std::unique_ptr<SockDestroyEvents>> open(Groups groups);
    ~SockDestroyEvents();
    SockDestroyEvents(const SockDestroyEvents&) = delete;
    SockDestroyEvents& operator=(const SockDestroyEvents&) = delete;

    // The next event; waits until one arrives or `wakeFd` becomes readable, and then fails
    // with ErrKind::closed. After the kernel dropped notifications for want of buffer space the
    // next event is a lost one, once per overflow.
    Result<Event> next(int wakeFd);
    void close();

  private:
    SockDestroyEvents() = default;
    int fd_ = -1;
    std::vector<uint8_t> buf_;
    size_t len_ = 0;
    size_t off_ = 0;
    uint32_t group_ = 0;  // the group of the datagram being read
};

}  // namespace quellmark
