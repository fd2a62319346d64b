/*
 * Creates and drives a Linux TUN interface as a batched packet device. create opens /dev/net/tun,
 * first asks for a virtio-net header with checksum and TSO offloads and falls back to a plain
 * interface, then sets the MTU, brings the link up and reads its index through ioctls on a scratch
 * socket. With the header, Read splits each super-packet into per-buffer segments, keeping a
 * partly handed-out one in readBuf_ across calls, and Write merges runs of segments into one
 * super-packet; without it each buffer is one packet. Read, Write and File hold a pass from gate_,
 * and Close gives the gate a step that writes the eventfd, ending a Read blocked in poll, and one
 * that releases the descriptors.
 */
#include "platform/linux/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/linux/tun_offload.h"
#include "platform/posix/system_posix.h"

namespace quellmark {
namespace {

// Packets per Read or Write that BatchSize reports without the header.
constexpr int kPlainBatch = 32;
// With offloads one read may bring a 64 KiB super-packet: up to ~47 segments at MTU 1420.
constexpr int kOffloadBatch = 64;
// Room for the virtio-net header plus the largest IP packet; allocated only with offloads.
constexpr size_t kReadBufferSize = VnetHdr::size + 65535;

// Runs one interface ioctl on a throw-away datagram socket.
Error ifreqIoctl(unsigned long req, ifreq& ifr, const char* what) {
    // The socket only serves as a handle for SIOC* interface ioctls and is closed on return.
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return sysError(what, errno);
    if (::ioctl(s.get(), req, &ifr) != 0) return sysError(what, errno);
    return Error();
}

void setName(ifreq& ifr, const std::string& name) {
    // Zeroing the whole request keeps answers of an earlier ioctl, which share the union, out of
    // the next one; copying at most IFNAMSIZ-1 bytes leaves the name terminated.
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
    // IFNAMSIZ counts the terminating zero, so at most 15 characters fit.
    if (name.size() >= IFNAMSIZ)
        return Error(strprintf("interface name %s is too long", name.c_str()));
    // Non-blocking so Read learns from EAGAIN when to poll instead of sleeping in read.
    UniqueFd owned(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!owned.valid()) return sysError("open /dev/net/tun", errno);
    int fd = owned.get();
    ifreq ifr;
    setName(ifr, name);
    // Offloads first; a kernel without them gets the plain interface.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    // A failed TUNSETIFF leaves the descriptor unattached, so the same one is tried again below.
    bool offloads = ::ioctl(fd, TUNSETIFF, &ifr) == 0;
    if (offloads) {
        // If the kernel refuses these features, all offloads are cleared, but offloads stays true,
        // so Read and Write still frame packets with the header.
        unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (::ioctl(fd, TUNSETOFFLOAD, features) != 0) {
            // The header stays (the interface is made): packets simply come unsegmented.
            ::ioctl(fd, TUNSETOFFLOAD, 0u);
        }
    } else {
        // The request is rebuilt, since the failed ioctl may have changed it.
        setName(ifr, name);
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
            return sysError(strprintf("create TUN interface %s", name.c_str()), errno);
        }
    }
    // The kernel writes back the name it chose, which can differ from the one asked for; every
    // later ioctl and name_ use it.
    std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    setName(ifr, actual);
    ifr.ifr_mtu = mtu;
    if (Error e = ifreqIoctl(SIOCSIFMTU, ifr, "set TUN MTU")) return e;
    setName(ifr, actual);
    if (Error e = ifreqIoctl(SIOCGIFFLAGS, ifr, "read TUN flags")) return e;
    // OR keeps the flags the interface already has.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (Error e = ifreqIoctl(SIOCSIFFLAGS, ifr, "bring TUN up")) return e;
    setName(ifr, actual);
    if (Error e = ifreqIoctl(SIOCGIFINDEX, ifr, "read TUN index")) return e;
    int index = ifr.ifr_ifindex;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return sysError("create eventfd", errno);
    std::unique_ptr<LinuxTun> t(
        new LinuxTun(std::move(owned), std::move(wake), actual, index, offloads));
    // A fresh queue, so the up event is the first a consumer of Events sees.
    t->events_.tryPush(tunEventUp);
    return t;
}

LinuxTun::LinuxTun(UniqueFd fd, UniqueFd wakeFd, std::string name, int index, bool offloads)
    : name_(std::move(name)),
      index_(index),
      offloads_(offloads),
      fd_(std::move(fd)),
      wakeFd_(std::move(wakeFd)) {
    // Plain reads go straight into the caller's buffers and need no staging buffer.
    if (offloads_) readBuf_.resize(kReadBufferSize);
    gate_.opened();
}

LinuxTun::~LinuxTun() {
    (void)Close();  // closing cannot fail, and a second Close is a no-op
}

// Asked of the kernel each time, so a change made outside this object shows.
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
    // Queued only after the kernel accepted the new MTU.
    events_.tryPush(tunEventMTUUpdate);
    return Error();
}

int LinuxTun::BatchSize() {
    return offloads_ ? kOffloadBatch : kPlainBatch;
}

BoundedQueue<int>& LinuxTun::Events() {
    return events_;
}

// Fills bufs[n] from offset on and sizes[n], returning the packet count. It blocks only while
// nothing has been read; e.g. with 3 buffers and 2 packets queued, the third read gets EAGAIN and
// 2 is returned. A first buffer with no room past offset returns 0.
Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
    CallGate::Pass pass = gate_.enter();
    if (!pass) return errFileClosed();
    const int fd = fd_.get(), wake = wakeFd_.get();
    size_t want = std::min(bufs.size(), sizes.size());
    size_t n = 0;
    Error err;
    while (n < want) {
        // A buffer with no room past offset ends the batch; later buffers are not tried.
        if (bufs[n].size() <= offset) break;
        ssize_t got;
        if (offloads_) {
            // Segments of the last packet read first; a segment too large for its buffer is
            // dropped like a datagram too large for the link.
            std::span<const uint8_t> pkt(readBuf_.data() + VnetHdr::size, readLen_);
            VnetHdr h = VnetHdr::decode(readBuf_.data());
            // readNext_ and readCount_ persist across calls, so segments left over from the last
            // call come first.
            for (; readNext_ < readCount_ && n < want; readNext_++) {
                if (bufs[n].size() <= offset) break;
                size_t len = offloadSegment(h, pkt, readNext_, bufs[n].subspan(offset));
                // A segment that yields 0 bytes is skipped, yet readNext_ still advances past it,
                // so it is lost.
                if (len > 0) sizes[n++] = len;
            }
            // Unused segments stay in readBuf_ for the next call.
            if (n == want || bufs[n].size() <= offset) break;
            got = ::read(fd, readBuf_.data(), readBuf_.size());
            if (got > 0) {
                // A read shorter than the header leaves an empty packet.
                readLen_ = size_t(got) < VnetHdr::size ? 0 : size_t(got) - VnetHdr::size;
                pkt = std::span<const uint8_t>(readBuf_.data() + VnetHdr::size, readLen_);
                readNext_ = 0;
                readCount_ = offloadSegments(VnetHdr::decode(readBuf_.data()), pkt);
                // Counts super-packets that had to be split.
                if (readCount_ > 1) split_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        } else {
            got = ::read(fd, bufs[n].data() + offset, bufs[n].size() - offset);
            if (got > 0) {
                sizes[n++] = size_t(got);
                continue;
            }
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (n > 0) break;  // return what is there; the next Read waits
            pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // On EINTR the revents keep their zero initial values, so the loop simply retries the
            // read.
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                err = sysError("poll TUN", errno);
                break;
            }
            // Close wrote the eventfd.
            if (p[1].revents) {
                err = errFileClosed();
                break;
            }
            continue;
        }
        err = got == 0 ? errFileClosed() : sysError("read TUN", errno);
        break;
    }
    // Packets already read are returned even when a later step failed; the error is then dropped.
    if (n > 0) return n;
    if (!err) return size_t(0);
    return err;
}

// Returns how many packets the kernel accepted; empty buffers and refused packets are skipped
// without counting, and an error is returned only when nothing was written.
Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    CallGate::Pass pass = gate_.enter();
    if (!pass) return errFileClosed();
    if (offloads_) return writeOffloaded(bufs, offset);
    const int fd = fd_.get();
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
    if (err && n == 0) return err;
    return n;
}

// Write with the virtio-net header: each run of segments that coalesceRun finds leaves as one
// super-packet (header, the first packet with rewritten headers, then the payloads of the others,
// gathered by writev without a copy); every other packet leaves alone behind a zero header.
// The caller holds a pass of the gate.
Result<size_t> LinuxTun::writeOffloaded(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    const int fd = fd_.get();
    size_t n = 0;
    Error err;
    // The window of packets from i on; iov needs one slot more for the header.
    std::array<std::span<uint8_t>, kMaxCoalesced> pkts;
    std::array<iovec, kMaxCoalesced + 1> iov;
    uint8_t hdr[VnetHdr::size];
    size_t i = 0;
    while (i < bufs.size() && !err) {
        size_t m = 0;
        for (size_t j = i; j < bufs.size() && m < kMaxCoalesced; j++) {
            // The window stops at the first packet with nothing past offset, so a run never spans
            // it; such a packet at i gives m == 0 and is skipped.
            if (bufs[j].size() <= offset) break;
            pkts[m++] = bufs[j].subspan(offset);
        }
        if (m == 0) {
            i++;  // an empty packet
            continue;
        }
        std::span<const std::span<uint8_t>> window(pkts.data(), m);
        size_t run = coalesceRun(window);
        VnetHdr h;
        size_t headers = 0;
        // A run of one keeps a default header and sends the packet unchanged.
        if (run >= 2) {
            h = coalesceHead(window.first(run));
            headers = h.hdrLen;
        }
        h.encode(hdr);
        iov[0] = {hdr, sizeof hdr};
        iov[1] = {pkts[0].data(), pkts[0].size()};
        for (size_t k = 1; k < run; k++) {
            // Followers lose their first hdrLen bytes, so only their payloads are appended.
            iov[k + 1] = {pkts[k].data() + headers, pkts[k].size() - headers};
        }
        ssize_t w;
        do {
            w = ::writev(fd, iov.data(), int(run + 1));
        } while (w < 0 && errno == EINTR);
        // Advanced before the error check, so a refused run is skipped whole.
        i += run;
        if (w < 0) {
            // A packet the kernel refuses (not IP, no room) is lost like on a wire.
            if (errno == EINVAL || errno == EAGAIN || errno == ENOBUFS) continue;
            err = sysError("write TUN", errno);
            break;
        }
        // Counts packets, not writes; coalesced_ counts super-packets built from several.
        n += run;
        if (run > 1) coalesced_.fetch_add(1, std::memory_order_relaxed);
    }
    if (err && n == 0) return err;
    return n;
}

Error LinuxTun::Close() {
    gate_.close(
        [&] {
            uint64_t one = 1;
            // The write's result is not checked.
            [[maybe_unused]] ssize_t w = ::write(wakeFd_.get(), &one, sizeof one);
        },
        [&] {
            fd_.reset();
            wakeFd_.reset();
        });
    // Closing the queue ends the event stream for consumers of Events.
    events_.close();
    return Error();
}

Result<std::string> LinuxTun::Name() {
    return name_;
}

int LinuxTun::File() {
    CallGate::Pass pass = gate_.enter();
    return pass ? fd_.get() : -1;
}

}  // namespace quellmark
