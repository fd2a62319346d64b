/*
 * Turns rtnetlink multicast notifications into plain change callbacks. watch opens a route netlink
 * socket bound to the IPv4 route, IPv4 address and link groups (plus the IPv6 route and address
 * groups when asked) and an eventfd, and hands both to a NetlinkWatch, whose own thread polls
 * them. Message contents are never parsed: each readable burst is drained and reported as one
 * onChange call, so the callee must query the new state itself. Destroying the watch writes the
 * eventfd, which ends the loop and lets the destructor join; onChange runs only on that thread.
 */
#include "platform/linux/routewatch_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/fd_posix.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

// One subscription: a thread waits on the netlink socket and an eventfd that the destructor
// writes; every batch of messages read is one call of onChange.
class NetlinkWatch final : public RouteWatch {
  public:
    NetlinkWatch(UniqueFd sock, UniqueFd wake, std::function<void()> onChange)
        : sock_(std::move(sock)), wake_(std::move(wake)), onChange_(std::move(onChange)) {
        // The thread starts only after all members are set, since loop reads them at once.
        thread_ = std::jthread([this] { loop(); });
    }
    ~NetlinkWatch() override {
        uint64_t one = 1;
        // The eventfd counter cannot overflow with one write.
        (void)!::write(wake_.get(), &one, sizeof one);
        // Joining here makes sure loop has returned before onChange_ and both descriptors are
        // destroyed.
        thread_.join();
    }

  private:
    void loop() {
        // Only a drain target: bytes are overwritten by each recv and never inspected.
        char buf[16384];
        for (;;) {
            pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            // Any poll error other than EINTR ends the loop silently; no further onChange calls
            // follow.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake check comes first, so shutdown wins even while notifications are pending.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            bool changed = false;
            // Drains until recv fails with EAGAIN (or another error), so a burst of many messages
            // yields a single onChange.
            for (;;) {
                ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    changed = true;
                    continue;
                }
                // ENOBUFS: messages were lost, so something changed.
                if (n < 0 && errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            if (changed) onChange_();
        }
    }

    UniqueFd sock_;
    UniqueFd wake_;
    std::function<void()> onChange_;
    std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<RouteWatch>> LinuxRouteWatch::watch(std::function<void()> onChange,
                                                           bool ipv6) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!sock.valid()) return errorf("watch routes: netlink: %s", errnoText(errno).c_str());
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (ipv6) sa.nl_groups |= RTMGRP_IPV6_ROUTE | RTMGRP_IPV6_IFADDR;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
        return errorf("watch routes: netlink: %s", errnoText(errno).c_str());
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return errorf("watch routes: eventfd: %s", errnoText(errno).c_str());
    return std::unique_ptr<RouteWatch>(
        std::make_unique<NetlinkWatch>(std::move(sock), std::move(wake), std::move(onChange)));
}

}  // namespace quellmark
