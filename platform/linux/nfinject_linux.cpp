// The TUN device that delivers injected packets to local applications.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/linux/nfinject.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

Error writeSetting(const std::string& path, const char* value) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return sysError(path, errno);
    if (::write(fd.get(), value, std::strlen(value)) < 0) return sysError(path, errno);
    return Error();
}

// Address, state and index of the device, through the ioctls of an IPv4 socket `s`.
//
// Reverse-path checks refuse every packet that arrives on a device without an IPv4 address
// unless they are off machine-wide, so the device gets the dummy address reserved for such
// interfaces (192.0.0.8/32, RFC 7600); /32 adds no subnet route.
Error configure(int s, const std::string& name, int& ifIndex) {
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0xc0000008);
    if (::ioctl(s, SIOCSIFADDR, &r) != 0) return sysError("inject device address", errno);
    sin->sin_addr.s_addr = htonl(0xffffffff);
    if (::ioctl(s, SIOCSIFNETMASK, &r) != 0) return sysError("inject device mask", errno);
    if (::ioctl(s, SIOCGIFFLAGS, &r) != 0) return sysError("inject device flags", errno);
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &r) != 0) return sysError("bring up inject device", errno);
    if (::ioctl(s, SIOCGIFINDEX, &r) != 0) return sysError("inject device index", errno);
    ifIndex = r.ifr_ifindex;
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
    const std::string v6conf = "/proc/sys/net/ipv6/conf/" + t->name_;
    if (Error e = writeSetting(v6conf + "/disable_ipv6", "1")) return e;
    if (Error e = writeSetting(v6conf + "/addr_gen_mode", "1")) return e;
    if (Error e = writeSetting("/proc/sys/net/ipv4/conf/" + t->name_ + "/rp_filter", "2")) {
        return e;
    }

    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return sysError("inject device", errno);
    if (Error err = configure(s.get(), t->name_, t->ifIndex_)) return err;
    return t;
}

TunInjector::~TunInjector() {
    close();
}

Error TunInjector::deliver(std::span<const uint8_t> pkt) {
    if (fd_ < 0) return Error("inject device closed", ErrKind::closed);
    const int version = pkt.empty() ? 0 : pkt[0] >> 4;
    if (version != 4 && version != 6) return Error("only IPv4 and IPv6 packets can be injected");
    if (version == 6 && !ipv6On_) {
        // The stack drops IPv6 arriving on a device where IPv6 is off.
        if (Error e = writeSetting("/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6", "0")) {
            return e;
        }
        ipv6On_ = true;
    }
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
