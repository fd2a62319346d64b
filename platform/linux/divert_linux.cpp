// The packet-diversion contract on netfilter queues, a TUN device and socket-destroy events.
#include "platform/linux/divert_linux.h"

#include <linux/capability.h>
#include <linux/netfilter.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/nfconnmark.h"
#include "platform/linux/nffilter.h"
#include "platform/linux/nfinject.h"
#include "platform/linux/nfqueue.h"
#include "platform/linux/nfrules.h"
#include "platform/linux/sockdiag.h"
#include "platform/posix/fd_posix.h"

namespace quellmark {

namespace {

constexpr int queueTries = 512;
constexpr int16_t maxPriority = 30000;
constexpr uint64_t tagValid = uint64_t{1} << 32;
constexpr uint32_t loopbackIfIndex = 1;  // the loopback device's index in every namespace

bool hasNetAdmin() {
    __user_cap_header_struct hdr{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0) return ::geteuid() == 0;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

Error privilegeError() {
    return Error("packet diversion needs root privileges (CAP_NET_ADMIN)", ErrKind::permission,
                 EPERM);
}

Error shutDownError() {
    return Error("handle shut down", ErrKind::closed);
}
Error closedError() {
    return Error("handle closed", ErrKind::closed);
}

// The eventfd that wakes a blocked receive when the handle shuts down.
class Wake {
  public:
    Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    bool ok() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Returns true for the call that shut the handle down.
    bool fire() {
        if (shut_.exchange(true)) return false;
        uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
        return true;
    }
    bool fired() const { return shut_.load(); }

  private:
    UniqueFd fd_;
    std::atomic<bool> shut_{false};
};

// What the three handle kinds share: the closed state, the shutdown that wakes a blocked receive,
// and a close that happens once.
class NetfilterHandle : public DivertHandle {
  public:
    Error shutdown() final {
        if (closed_) return closedError();
        wake_.fire();
        return Error();
    }
    Error close() final {
        if (closed_.exchange(true)) return closedError();
        wake_.fire();
        release();
        return Error();
    }
    bool wakeOk() const { return wake_.ok(); }

  protected:
    // Gives up what the handle holds; called by the one close that succeeds. A derived handle
    // closes itself in its own destructor, while release can still reach its members.
    virtual void release() = 0;
    // The error of a handle that is closed or shut down; none for one in use.
    Error unusable() const {
        if (closed_) return closedError();
        if (wake_.fired()) return shutDownError();
        return Error();
    }

    Wake wake_;
    std::atomic<bool> closed_{false};
};

class QueueHandle : public NetfilterHandle {
  public:
    QueueHandle(std::unique_ptr<NfQueue> q, bool sniff, bool recvOnly)
        : q_(std::move(q)),
          settledMark_(nfSettledMark(q_->number())),
          sniff_(sniff),
          recvOnly_(recvOnly) {}
    ~QueueHandle() override { (void)close(); }

    Error install(const FilterExpr& f) {
        for (bool ipv6 : {false, true}) {
            for (bool outbound : {true, false}) {
                auto set = translateFilter(f, FilterContext{outbound, ipv6});
                if (!set.ok()) return set.error();
                if (set->empty()) continue;
                rules_.push_back(std::make_unique<NfRuleSet>());
                if (Error e = rules_.back()->install(*set, ipv6, outbound, q_->number())) return e;
            }
        }
        return Error();
    }

    Result<size_t> recv(std::span<uint8_t> buf, DivertAddress& addr) override {
        if (closed_) return closedError();
        dropPending();
        if (wake_.fired()) {
            q_->dropRest();
            q_->flush();
            return shutDownError();
        }
        for (;;) {
            auto p = q_->next(wake_.fd());
            if (!p.ok()) {
                q_->dropRest();
                q_->flush();
                return p.error();
            }
            if (p->bytes.size() > buf.size()) {
                q_->drop(p->id);
                return Error("The captured packet is larger than the pPacket buffer");
            }
            std::memcpy(buf.data(), p->bytes.data(), p->bytes.size());
            addr = DivertAddress{};
            addr.event = DivertEvent::networkPacket;
            addr.outbound = p->hook == NF_INET_LOCAL_OUT || p->hook == NF_INET_POST_ROUTING;
            addr.ifIdx = addr.outbound ? p->outDev : p->inDev;
            addr.loopback = addr.ifIdx == loopbackIfIndex;
            addr.ipv6 = !p->bytes.empty() && (p->bytes[0] >> 4) == 6;
            // The queue takes packets before segmentation offload (NFQA_CFG_F_GSO): a TCP
            // super-packet, or a transport checksum left to offloading, comes as it is.
            addr.ipChecksum = true;
            addr.tcpChecksum = addr.udpChecksum = !p->csumNotReady;
            addr.tag = tagValid | p->id;
            if (sniff_) {
                q_->accept(p->id);
            } else {
                pending_ = true;
                pendingId_ = p->id;
                pendingMark_ = p->mark;
                pendingBytes_ = p->bytes;
            }
            return p->bytes.size();
        }
    }

    Error send(std::span<const uint8_t> pkt, const DivertAddress& addr) override {
        if (Error e = unusable()) return e;
        if (recvOnly_) return invalidFilterError();
        if (!pending_ || addr.tag != (tagValid | pendingId_)) {
            return Error("only the packet received last can be sent on through this handle");
        }
        pending_ = false;
        bool unchanged = pkt.size() == pendingBytes_.size() &&
                         std::memcmp(pkt.data(), pendingBytes_.data(), pkt.size()) == 0;
        if (addr.settled && unchanged) {
            // The hook sees the packet again with the settled value in its mark; its first rules
            // move the value to the connection and let it, and every later packet, pass.
            q_->repeatMarked(pendingId_, (pendingMark_ & ~nfSettledMask) | settledMark_);
        } else {
            q_->accept(pendingId_, unchanged ? std::span<const uint8_t>() : pkt);
        }
        return Error();
    }

    Error setParam(DivertParam param, uint64_t value) override {
        if (closed_) return closedError();
        switch (param) {
            case DivertParam::queueLength:
                return q_->setMaxLen(value > 0xffffffffu ? 0xffffffffu
                                                         : static_cast<uint32_t>(value));
            case DivertParam::queueSize:
                return q_->setRecvBuffer(static_cast<size_t>(value));
            case DivertParam::queueTime:
                break;
        }
        return Error("a netfilter queue holds packets without a time limit");
    }

  private:
    void release() override {
        // No new packet may enter the queue once its rules are gone; whatever is still in it is
        // dropped by the kernel when the queue is unbound.
        bool installed = !rules_.empty();
        rules_.clear();
        // The connections this handle settled keep nothing that a later handle could mistake
        // for its own.
        if (installed) (void)clearSettledMarks([this](uint32_t v) { return v == settledMark_; });
        dropPending();
        q_->dropRest();
        q_->close();
    }

    void dropPending() {
        if (!pending_) return;
        pending_ = false;
        q_->drop(pendingId_);
    }

    std::unique_ptr<NfQueue> q_;
    const uint32_t settledMark_;
    std::vector<std::unique_ptr<NfRuleSet>> rules_;
    bool sniff_;
    bool recvOnly_;
    // The packet recv returned last and that has no verdict yet; used by the receiving task only.
    bool pending_ = false;
    uint32_t pendingId_ = 0;
    uint32_t pendingMark_ = 0;
    std::span<const uint8_t> pendingBytes_;
};

class InjectHandle : public NetfilterHandle {
  public:
    explicit InjectHandle(std::unique_ptr<TunInjector> tun) : tun_(std::move(tun)) {}
    ~InjectHandle() override { (void)close(); }

    Result<size_t> recv(std::span<uint8_t>, DivertAddress&) override {
        if (closed_) return closedError();
        return invalidFilterError();
    }
    Error send(std::span<const uint8_t> pkt, const DivertAddress& addr) override {
        if (Error e = unusable()) return e;
        if (addr.outbound) return Error("this handle only delivers packets to local applications");
        return tun_->deliver(pkt);
    }
    Error setParam(DivertParam, uint64_t) override {
        return Error("a send-only handle has no queue");
    }

  private:
    void release() override { tun_->close(); }

    std::unique_ptr<TunInjector> tun_;
};

class SocketHandle : public NetfilterHandle {
  public:
    explicit SocketHandle(std::unique_ptr<SockDestroyEvents> ev) : ev_(std::move(ev)) {}
    ~SocketHandle() override { (void)close(); }

    Result<size_t> recv(std::span<uint8_t>, DivertAddress& addr) override {
        if (Error e = unusable()) return e;
        auto e = ev_->next(wake_.fd());
        if (!e.ok()) return e.error();
        addr = DivertAddress{};
        addr.event = e->lost ? DivertEvent::socketEventsLost : DivertEvent::socketClose;
        addr.outbound = true;
        addr.ipv6 = e->ipv6;
        addr.protocol = e->protocol;
        addr.localPort = e->localPort;
        return size_t{0};
    }
    Error send(std::span<const uint8_t>, const DivertAddress&) override {
        return invalidFilterError();
    }
    Error setParam(DivertParam, uint64_t) override { return Error("socket events are not queued"); }

  private:
    void release() override { ev_->close(); }

    std::unique_ptr<SockDestroyEvents> ev_;
};

std::once_flag staleOnce;

// A new handle of kind H, refused when its wake-up cannot be created.
template <class H, class... Args>
Result<std::unique_ptr<DivertHandle>> newHandle(Args&&... args) {
    auto h = std::make_unique<H>(std::forward<Args>(args)...);
    if (!h->wakeOk()) return Error("eventfd: cannot create");
    return std::unique_ptr<DivertHandle>(std::move(h));
}

}  // namespace

Result<std::unique_ptr<DivertHandle>> NetfilterDivert::open(const std::string& filter,
                                                            DivertLayer layer, int16_t priority,
                                                            uint64_t flags) {
    const uint64_t known = divertFlagSniff | divertFlagRecvOnly | divertFlagSendOnly;
    bool sniff = flags & divertFlagSniff;
    bool recvOnly = flags & divertFlagRecvOnly;
    bool sendOnly = flags & divertFlagSendOnly;
    if ((flags & ~known) != 0 || (sendOnly && (recvOnly || sniff)) || priority > maxPriority ||
        priority < -maxPriority) {
        return invalidFilterError();
    }
    auto f = parseDivertFilter(filter);
    if (!f.ok()) return f.error();

    if (layer == DivertLayer::socket) {
        // Events are observed only: the handle must be opened to sniff or receive only.
        if (sendOnly || !(sniff || recvOnly)) return invalidFilterError();
        // One notification group per protocol and family the filter can select.
        SockDestroyEvents::Groups g;
        const struct {
            bool tcp, ipv6;
            bool* on;
        } groups[] = {{true, false, &g.tcp4},
                      {false, false, &g.udp4},
                      {true, true, &g.tcp6},
                      {false, true, &g.udp6}};
        for (const auto& grp : groups) {
            if (!filterDecided(*f, SocketFacts{grp.tcp, grp.ipv6}, *grp.on)) {
                return invalidFilterError();
            }
        }
        if (!hasNetAdmin()) return privilegeError();
        auto ev = SockDestroyEvents::open(g);
        if (!ev.ok()) return ev.error();
        return newHandle<SocketHandle>(std::move(*ev));
    }
    if (layer != DivertLayer::network) return invalidFilterError();

    // Compile every hook's rules first, so that a filter that cannot be translated is refused
    // before anything changes on the machine.
    for (bool ipv6 : {false, true}) {
        for (bool outbound : {true, false}) {
            auto set = translateFilter(*f, FilterContext{outbound, ipv6});
            if (!set.ok()) return set.error();
        }
    }
    if (!hasNetAdmin()) return privilegeError();
    std::call_once(staleOnce, removeStaleRules);

    if (sendOnly) {
        auto tun = TunInjector::open();
        if (!tun.ok()) return tun.error();
        return newHandle<InjectHandle>(std::move(*tun));
    }
    auto q = NfQueue::bind(nfQueueBase, queueTries);
    if (!q.ok()) return q.error();
    auto h = newHandle<QueueHandle>(std::move(*q), sniff, recvOnly);
    if (!h.ok()) return h;
    if (Error e = static_cast<QueueHandle&>(**h).install(*f)) {
        (void)(*h)->close();
        return e;
    }
    return h;
}

}  // namespace quellmark
