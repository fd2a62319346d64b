// The TUN device that delivers injected packets to local applications.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/linux/nfinject.h"

namespace quellmark {

namespace {

Error sysError(const std::string& what, int err) {
    return Error(strprintf("%s: %s", what.c_str(), std::strerror(err)),
                 err == EPERM || err == EACCES ? ErrKind::permission : ErrKind::generic, err);
}

Error writeSetting(const std::string& path, const char* value) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return sysError(path, errno);
    ssize_t n = ::write(fd, value, std::strlen(value));
    int err = errno;
    ::close(fd);
    if (n < 0) return sysError(path, err);
    return Error();
}

}  // namespace

Result<std::unique_ptr<TunInjector>> TunInjector::open() {
    std::unique_ptr<TunInjector> t(new TunInjector());
    t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (t->fd_ < 0) return sysError("open /dev/net/tun", errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "quellmark%d", IFNAMSIZ - 1);
    if (::ioctl(t->fd_, TUNSETIFF, &ifr) != 0) return sysError("create inject device", errno);
    t->name_ = ifr.ifr_name;

    // The kernel chose the name from our template: letters and digits only.
    for (char c : t->name_) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return errorf("inject device has an unexpected name");
        }
    }
    if (Error e = writeSetting("/proc/sys/net/ipv6/conf/" + t->name_ + "/disable_ipv6", "1")) {
        return e;
    }
    if (Error e = writeSetting("/proc/sys/net/ipv4/conf/" + t->name_ + "/rp_filter", "2")) {
        return e;
    }

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return sysError("inject device", errno);
    ifreq up{};
    std::strncpy(up.ifr_name, t->name_.c_str(), IFNAMSIZ - 1);
    Error err;
    if (::ioctl(s, SIOCGIFFLAGS, &up) != 0) {
        err = sysError("inject device flags", errno);
    } else {
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &up) != 0) err = sysError("bring up inject device", errno);
    }
    ifreq idx{};
    std::strncpy(idx.ifr_name, t->name_.c_str(), IFNAMSIZ - 1);
    if (!err && ::ioctl(s, SIOCGIFINDEX, &idx) == 0) t->ifIndex_ = idx.ifr_ifindex;
    ::close(s);
    if (err) return err;
    return t;
}

TunInjector::~TunInjector() {
    close();
}

Error TunInjector::deliver(std::span<const uint8_t> pkt) {
    if (fd_ < 0) return Error("inject device closed", ErrKind::closed);
    if (pkt.empty() || (pkt[0] >> 4) != 4) return Error("only IPv4 packets can be injected");
    for (;;) {
        ssize_t n = ::write(fd_, pkt.data(), pkt.size());
        if (n >= 0) return Error();
        if (errno != EINTR) return sysError("inject", errno);
    }
}

void TunInjector::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quellmark
