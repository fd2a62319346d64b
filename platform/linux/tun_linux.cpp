#include "platform/linux/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quellmark {
namespace {

constexpr int kBatch = 32;

Error sysError(const std::string& what, int err) {
    ErrKind kind = err == EPERM || err == EACCES ? ErrKind::permission : ErrKind::generic;
    return Error(strprintf("%s: %s", what.c_str(), std::strerror(err)), kind, err);
}

// Runs one interface ioctl on a throw-away datagram socket.
Error ifreqIoctl(unsigned long req, ifreq& ifr, const char* what) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return sysError(what, errno);
    int rc = ::ioctl(s, req, &ifr);
    int err = errno;
    ::close(s);
    if (rc != 0) return sysError(what, err);
    return Error();
}

void setName(ifreq& ifr, const std::string& name) {
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
    if (name.size() >= IFNAMSIZ)
        return Error(strprintf("interface name %s is too long", name.c_str()));
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sysError("open /dev/net/tun", errno);
    ifreq ifr;
    setName(ifr, name);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(fd);
        return sysError(strprintf("create TUN interface %s", name.c_str()), err);
    }
    std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    auto fail = [&](Error e) -> Result<std::unique_ptr<LinuxTun>> {
        ::close(fd);
        return e;
    };
    setName(ifr, actual);
    ifr.ifr_mtu = mtu;
    if (Error e = ifreqIoctl(SIOCSIFMTU, ifr, "set TUN MTU")) return fail(e);
    setName(ifr, actual);
    if (Error e = ifreqIoctl(SIOCGIFFLAGS, ifr, "read TUN flags")) return fail(e);
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (Error e = ifreqIoctl(SIOCSIFFLAGS, ifr, "bring TUN up")) return fail(e);
    setName(ifr, actual);
    if (Error e = ifreqIoctl(SIOCGIFINDEX, ifr, "read TUN index")) return fail(e);
    int index = ifr.ifr_ifindex;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(sysError("create eventfd", errno));
    std::unique_ptr<LinuxTun> t(new LinuxTun(fd, wake, actual, index));
    t->events_.tryPush(tunEventUp);
    return t;
}

LinuxTun::LinuxTun(int fd, int wakeFd, std::string name, int index)
    : name_(std::move(name)), index_(index), fd_(fd), wakeFd_(wakeFd) {}

LinuxTun::~LinuxTun() {
    Close();
}

Result<int> LinuxTun::MTU() {
    ifreq ifr;
    setName(ifr, name_);
    if (Error e = ifreqIoctl(SIOCGIFMTU, ifr, "read TUN MTU")) return e;
    return ifr.ifr_mtu;
}

Error LinuxTun::setMTU(int mtu) {
    ifreq ifr;
    setName(ifr, name_);
    ifr.ifr_mtu = mtu;
    if (Error e = ifreqIoctl(SIOCSIFMTU, ifr, "set TUN MTU")) return e;
    events_.tryPush(tunEventMTUUpdate);
    return Error();
}

int LinuxTun::BatchSize() {
    return kBatch;
}

BoundedQueue<int>& LinuxTun::Events() {
    return events_;
}

int LinuxTun::acquire() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return -1;
    users_++;
    return fd_;
}

void LinuxTun::release() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--users_ == 0) idle_.notify_all();
}

Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
    int fd = acquire();
    if (fd < 0) return errFileClosed();
    int wake;
    {
        std::lock_guard<std::mutex> lk(mu_);
        wake = wakeFd_;
    }
    size_t want = std::min(bufs.size(), sizes.size());
    size_t n = 0;
    Error err;
    while (n < want) {
        if (bufs[n].size() <= offset) break;
        ssize_t got = ::read(fd, bufs[n].data() + offset, bufs[n].size() - offset);
        if (got > 0) {
            sizes[n++] = size_t(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (n > 0) break;  // return what is there; the next Read waits
            pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                err = sysError("poll TUN", errno);
                break;
            }
            if (p[1].revents) {
                err = errFileClosed();
                break;
            }
            continue;
        }
        err = got == 0 ? errFileClosed() : sysError("read TUN", errno);
        break;
    }
    release();
    if (n > 0) return n;
    if (!err) return size_t(0);
    return err;
}

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    int fd = acquire();
    if (fd < 0) return errFileClosed();
    size_t n = 0;
    Error err;
    for (const auto& b : bufs) {
        if (b.size() <= offset) continue;
        ssize_t w;
        do {
            w = ::write(fd, b.data() + offset, b.size() - offset);
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            // A packet the kernel refuses (not IP, no room) is lost like on a wire.
            if (errno == EINVAL || errno == EAGAIN || errno == ENOBUFS) continue;
            err = sysError("write TUN", errno);
            break;
        }
        n++;
    }
    release();
    if (err && n == 0) return err;
    return n;
}

Error LinuxTun::Close() {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    idle_.wait(lk, [&] { return users_ == 0; });
    ::close(fd_);
    ::close(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
    lk.unlock();
    events_.close();
    return Error();
}

Result<std::string> LinuxTun::Name() {
    return name_;
}

int LinuxTun::File() {
    std::lock_guard<std::mutex> lk(mu_);
    return fd_;
}

}  // namespace quellmark
