// The UDP transport on POSIX sockets: one dual-stack IPv6 socket (IPv4 peers appear as
// IPv4-mapped addresses), or an IPv4 socket where the host has no IPv6. Batches go through
// recvmmsg and sendmmsg; runs of equal-sized datagrams to one peer leave as one UDP
// segmentation-offload send where the kernel offers it (UDP_SEGMENT), which costs one pass
// through the stack instead of one per datagram.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/callgate.h"
#include "base/format.h"
#include "platform/bind.h"
#include "platform/leakguard.h"
#include "platform/posix/fd_posix.h"
#include "platform/sockaddr.h"
#include "platform/tun.h"

namespace quellmark {
namespace {

constexpr size_t kBatch = 64;
constexpr int kSocketBuffer = 4 << 20;
// Runs as large as the kernel takes. Smaller ones (1, 8, 16 or 32 datagrams per send) were
// measured against a peer that reads one datagram per call: its socket dropped as large a share
// and the throughput stayed where it was, since the peer's receiving work is the bound.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;

Error socketError(const char* what, int err) {
    ErrKind kind = err == EADDRINUSE ? ErrKind::alreadyExists : ErrKind::generic;
    return Error(strprintf("%s: %s", what, std::strerror(err)), kind, err);
}

// SO_BINDTOIFINDEX (Linux 5.0) binds by index; older kernels take the name through
// SO_BINDTODEVICE. Index 0 (or an empty name) lifts the binding.
constexpr int kSoBindToIfIndex = 62;

Error bindSocketToInterface(int fd, uint64_t ifId) {
    int index = static_cast<int>(ifId);
    if (::setsockopt(fd, SOL_SOCKET, kSoBindToIfIndex, &index, sizeof index) == 0) return Error();
    if (errno != ENOPROTOOPT) return socketError("bind UDP socket to interface", errno);
    char name[IF_NAMESIZE] = {};
    if (index != 0 && ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
        return socketError("bind UDP socket to interface", errno);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                     static_cast<socklen_t>(std::strlen(name))) != 0) {
        return socketError("bind UDP socket to interface", errno);
    }
    return Error();
}

class PosixBind final : public Bind {
  public:
    PosixBind() {
        for (size_t i = 0; i < kBatch; i++) {
            rmsgs_[i].msg_hdr.msg_name = &raddrs_[i];
            rmsgs_[i].msg_hdr.msg_iov = &riov_[i];
            rmsgs_[i].msg_hdr.msg_iovlen = 1;
            smsgs_[i].msg_hdr.msg_iov = &siov_[i];
            smsgs_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ~PosixBind() override { close(); }

    Result<uint16_t> open(uint16_t port) override {
        close();
        UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int family = AF_INET6;
        if (fd.valid()) {
            int off = 0;
            if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
                fd.reset();
            }
        }
        if (!fd.valid()) {
            fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            family = AF_INET;
        }
        if (!fd.valid()) return socketError("create UDP socket", errno);
        for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
            int size = kSocketBuffer;
            if (::setsockopt(fd.get(), SOL_SOCKET, opt, &size, sizeof size) != 0) {
                int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
                ::setsockopt(fd.get(), SOL_SOCKET, plain, &size, sizeof size);
            }
        }
        sockaddr_storage ss{};
        socklen_t len;
        anySockaddr(family, port, ss, len);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            return socketError(strprintf("listen on UDP port %u", unsigned(port)).c_str(), errno);
        }
        len = sizeof ss;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            return socketError("read UDP socket address", errno);
        }
        uint16_t bound = endpointFromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
        std::lock_guard<std::mutex> lk(markMu_);
        if (mark_ != 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
        fd_ = std::move(fd);
        family_ = family;
        gate_.opened();
        return bound;
    }

    void close() override {
        // shutdown wakes a blocked recvmmsg even on an unconnected socket; the descriptor itself
        // is released only when no call uses it any more, so its number cannot be reused under
        // one.
        gate_.close([&] { ::shutdown(fd_.get(), SHUT_RDWR); }, [&] { fd_.reset(); });
    }

    Error setMark(uint32_t mark) override {
        std::lock_guard<std::mutex> lk(markMu_);
        mark_ = mark;
        CallGate::Pass pass = gate_.enter();
        if (pass && ::setsockopt(fd_.get(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0) {
            return socketError("set firewall mark", errno);
        }
        return Error();
    }

    Error bindToInterface(uint64_t ifId) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        return bindSocketToInterface(fd_.get(), ifId);
    }

    size_t batchSize() const override { return kBatch; }

    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<WgEndpoint> from) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        const int fd = fd_.get();
        size_t n = std::min({bufs.size(), sizes.size(), from.size(), kBatch});
        for (;;) {
            for (size_t i = 0; i < n; i++) {
                riov_[i].iov_base = bufs[i].data();
                riov_[i].iov_len = bufs[i].size();
                rmsgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                rmsgs_[i].msg_hdr.msg_flags = 0;
            }
            int got = ::recvmmsg(fd, rmsgs_.data(), unsigned(n), MSG_WAITFORONE, nullptr);
            if (got < 0) {
                int err = errno;
                if (err == EINTR) continue;
                if (gate_.closing()) return errFileClosed();
                return socketError("receive UDP", err);
            }
            if (got == 0 || gate_.closing()) return errFileClosed();
            size_t out = 0;
            for (int i = 0; i < got; i++) {
                if (rmsgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
                if (out != size_t(i))
                    std::memmove(bufs[out].data(), bufs[i].data(), rmsgs_[i].msg_len);
                sizes[out] = rmsgs_[i].msg_len;
                from[out] = endpointFromSockaddr(reinterpret_cast<const sockaddr*>(&raddrs_[i]));
                out++;
            }
            if (out == 0) continue;
            return out;
        }
    }

    Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) override {
        sockaddr_storage ss{};
        socklen_t len = 0;
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        const int fd = fd_.get();
        if (!endpointToSockaddr(family_, to, ss, len)) {
            return Error("send UDP: address family not supported", ErrKind::generic, EAFNOSUPPORT);
        }
        std::lock_guard<std::mutex> sendLock(sendMu_);
        Error err;
        size_t done = 0;
        while (done < bufs.size()) {
#ifdef UDP_SEGMENT
            if (gso_) {
                size_t n = gsoRun(bufs.subspan(done));
                if (n > 1) {
                    int rc = sendGso(fd, bufs.subspan(done, n), ss, len);
                    if (rc == 0) {
                        done += n;
                        continue;
                    }
                    if (rc != EINTR) gso_ = false;  // not offered here: one datagram each
                    if (rc == EINTR) continue;
                }
            }
#endif
            size_t n = std::min(bufs.size() - done, kBatch);
            for (size_t i = 0; i < n; i++) {
                siov_[i].iov_base = const_cast<uint8_t*>(bufs[done + i].data());
                siov_[i].iov_len = bufs[done + i].size();
                smsgs_[i].msg_hdr.msg_name = &ss;
                smsgs_[i].msg_hdr.msg_namelen = len;
            }
            int sent = ::sendmmsg(fd, smsgs_.data(), unsigned(n), 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                err = socketError("send UDP", errno);
                break;
            }
            done += size_t(sent);
        }
        return err;
    }

  private:
#ifdef UDP_SEGMENT
    // How many datagrams from the front can leave as one offloaded send: all of one size, the
    // last one possibly shorter.
    static size_t gsoRun(std::span<const std::span<const uint8_t>> bufs) {
        size_t seg = bufs[0].size();
        size_t n = 0, total = 0;
        while (n < bufs.size() && n < kMaxGsoSegments) {
            size_t sz = bufs[n].size();
            if (sz == 0 || sz > seg || total + sz > kMaxGsoBytes) break;
            total += sz;
            n++;
            if (sz < seg) break;
        }
        return n;
    }

    // One sendmsg of the buffers as segments of the first one's size; 0 or the errno.
    int sendGso(int fd, std::span<const std::span<const uint8_t>> bufs, sockaddr_storage& ss,
                socklen_t len) {
        for (size_t i = 0; i < bufs.size(); i++) {
            gsoIov_[i].iov_base = const_cast<uint8_t*>(bufs[i].data());
            gsoIov_[i].iov_len = bufs[i].size();
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = len;
        msg.msg_iov = gsoIov_.data();
        msg.msg_iovlen = bufs.size();
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = uint16_t(bufs[0].size());
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        if (::sendmsg(fd, &msg, 0) < 0) return errno;
        return 0;
    }
#endif

    // Calls using fd_; close() releases it once none is inside.
    CallGate gate_;
    // Written by open() and close() while no call is inside the gate.
    UniqueFd fd_;
    int family_ = AF_INET;
    std::mutex markMu_;  // serialises open's and setMark's use of mark_
    // Guarded by markMu_. The engine's own mark, which lets the device's datagrams through the
    // kill switch (platform/leakguard.h), unless the configuration sets another (fwmark). Setting
    // it needs CAP_NET_ADMIN; without it the socket stays unmarked, as it does without a guard.
    uint32_t mark_ = ownTrafficMark;

    // Message headers of the receiving thread (one receiver at a time).
    std::array<mmsghdr, kBatch> rmsgs_{};
    std::array<iovec, kBatch> riov_{};
    std::array<sockaddr_storage, kBatch> raddrs_{};
    // Message headers of senders, one sender at a time.
    std::mutex sendMu_;
    std::array<mmsghdr, kBatch> smsgs_{};          // guarded by sendMu_
    std::array<iovec, kBatch> siov_{};             // guarded by sendMu_
    std::array<iovec, kMaxGsoSegments> gsoIov_{};  // guarded by sendMu_
    bool gso_ = true;                              // guarded by sendMu_
};

}  // namespace

std::unique_ptr<Bind> newDefaultBind() {
    return std::make_unique<PosixBind>();
}

}  // namespace quellmark
