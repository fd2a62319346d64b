#include "platform/posix/udp_posix.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/leakguard.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

class PosixUdpConn : public UdpConn {
  public:
    PosixUdpConn(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, Clock& clock)
        : fd_(std::move(fd)),
          wakeRead_(std::move(wakeRead)),
          wakeWrite_(std::move(wakeWrite)),
          clock_(clock) {}

    Result<size_t> write(std::span<const uint8_t> datagram) override {
        ssize_t n;
        do {
            n = ::send(fd_.get(), datagram.data(), datagram.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errorf("write udp: %s", errnoText(errno).c_str());
        return static_cast<size_t>(n);
    }

    Result<size_t> read(std::span<uint8_t> buf) override {
        for (;;) {
            int timeoutMs = -1;
            if (hasDeadline_) {
                Duration left = deadline_ - clock_.now();
                if (left <= Duration::zero())
                    return Error("read udp: i/o timeout", ErrKind::timeout);
                timeoutMs =
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
            int r = ::poll(p, 2, timeoutMs);
            if (r < 0) {
                if (errno == EINTR) continue;
                return errorf("read udp: %s", errnoText(errno).c_str());
            }
            if (p[1].revents != 0) return Error("read udp: socket shut down", ErrKind::closed);
            if (r == 0) continue;  // the deadline is checked again above
            ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return errorf("read udp: %s", errnoText(errno).c_str());
            }
            return static_cast<size_t>(n);
        }
    }

    Error setReadDeadline(Duration deadline) override {
        deadline_ = deadline;
        hasDeadline_ = true;
        return Error();
    }

    Error shutdown() override {
        uint8_t b = 1;
        (void)!::write(wakeWrite_.get(), &b, 1);
        return Error();
    }

    Error close() override {
        fd_.reset();
        return Error();
    }

  private:
    UniqueFd fd_;
    UniqueFd wakeRead_, wakeWrite_;  // a byte written here wakes a waiting read for good
    Clock& clock_;
    Duration deadline_{};
    bool hasDeadline_ = false;
};

}  // namespace

Result<std::unique_ptr<UdpConn>> PosixUdpNet::dialUDP4(const IPAddr& remote, uint16_t port) {
    IPAddr r4 = remote.unmap();
    if (!r4.is4()) return errorf("dial udp4 %s: address is not IPv4", remote.str().c_str());
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errorf("dial udp4: socket: %s", errnoText(errno).c_str());
    // The engine's own traffic passes the kill switch by this mark (platform/leakguard.h). Setting
    // it needs CAP_NET_ADMIN, which setting the kill switch needs as well; without it the socket
    // stays unmarked.
    const uint32_t mark = ownTrafficMark;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, r4.data(), 4);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return errorf("dial udp4 %s:%d: %s", r4.str().c_str(), port, errnoText(errno).c_str());
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return errorf("dial udp4: pipe: %s", errnoText(errno).c_str());
    }
    return std::unique_ptr<UdpConn>(
        new PosixUdpConn(std::move(fd), UniqueFd(wake[0]), UniqueFd(wake[1]), clock_));
}

}  // namespace quellmark
