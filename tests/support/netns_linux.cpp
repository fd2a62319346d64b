#include "tests/support/netns_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/nfrules.h"

namespace quellmark::testing {

NetnsScope::NetnsScope() {
    if (::geteuid() != 0) {
        why_ = "needs root";
        return;
    }
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        why_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why_ = std::string("unshare: ") + std::strerror(errno);
        ::close(home_);
        home_ = -1;
    }
}

NetnsScope::~NetnsScope() {
    if (home_ < 0) return;
    // Every later test would run in the wrong namespace: stop the run instead.
    if (::setns(home_, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot return to the original network namespace: %s\n",
                     std::strerror(errno));
        std::abort();
    }
    ::close(home_);
}

Result<TunDevice> createTun(const std::string& name) {
    TunDevice t;
    t.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (t.fd < 0 || ::ioctl(t.fd, TUNSETIFF, &ifr) != 0) {
        if (t.fd >= 0) ::close(t.fd);
        return Error("cannot create a TUN device");
    }
    t.index = ::if_nametoindex(name.c_str());
    return t;
}

Error runNetTools(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& argv : commands) {
        auto r = runNetTool(argv);
        if (!r.ok()) return r.error();
    }
    return Error();
}

}  // namespace quellmark::testing
