/*
 * Implements in-memory packet diversion and UDP sockets. MemDivert::open records a shared
 * MemHandle for the test and gives the engine a HandleProxy that forwards each call to it. A
 * MemHandle hands out queued packets, events and injected errors to recv in FIFO order. It records
 * sends and passes them to MemDivert::onSend, which puts them on the wire or delivers them to the
 * machine and its sockets. MemUdpConn writes go through machineSends to the newest capturing
 * network handle or to the wire. Reads wait until onSend delivers a matching datagram.
 */
#include "tests/support/memdivert.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "tests/support/testpackets.h"

namespace quellmark::testing {

namespace {

// Returned by recv once the handle is shut down, and by send on a shut-down handle.
Error shutDownError() {
    return Error(
        "The handle has been shutdown using WinDivertShutdown() and the packet queue is "
        "empty",
        ErrKind::closed, 232);
}
// Returned for any call on a closed handle, and by a recv that was blocked when close came.
Error invalidHandleError() {
    return Error("The handle is invalid", ErrKind::closed, 6);
}

// The DivertHandle the engine owns; the state stays with the test.
class HandleProxy : public DivertHandle {
  public:
    // Shares ownership, so the MemHandle stays reachable by the test after the engine destroys the
    // proxy.
    explicit HandleProxy(std::shared_ptr<MemHandle> h) : h_(std::move(h)) {}
    Result<size_t> recv(std::span<uint8_t> buf, DivertAddress& addr) override {
        return h_->recv(buf, addr);
    }
    Error send(std::span<const uint8_t> pkt, const DivertAddress& addr) override {
        return h_->send(pkt, addr);
    }
    Error setParam(DivertParam p, uint64_t v) override { return h_->setParam(p, v); }
    Error shutdown() override { return h_->shutdown(); }
    Error close() override { return h_->close(); }

  private:
    std::shared_ptr<MemHandle> h_;
};

// A prefix longer than s never matches, because compare clamps the substring to s's length; an
// empty prefix always matches.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

MemHandle::MemHandle(MemDivert& owner, std::string f, DivertLayer l, int16_t p, uint64_t fl)
    : filter(std::move(f)), layer(l), priority(p), flags(fl), owner_(owner) {}

// The item is queued under the lock and the notify happens after releasing it; notify_all also
// wakes waitIdle and waitSent, which share cv_.
void MemHandle::capture(std::vector<uint8_t> pkt, DivertAddress addr) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        queue_.push_back(Item{std::move(pkt), addr, Error()});
    }
    cv_.notify_all();
}

// An event is an item with an empty packet, so recv returns 0 bytes with addr filled in.
void MemHandle::event(DivertAddress addr) {
    capture({}, addr);
}

// Errors join the same FIFO as packets, so they come out only after what was queued earlier; times
// <= 0 queues nothing.
void MemHandle::failRecv(Error err, int times) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (int i = 0; i < times; ++i) queue_.push_back(Item{{}, {}, err});
    }
    cv_.notify_all();
}

// A receiver that has taken the last item has already decremented waiting_, so this keeps waiting
// until the receiver calls recv again. It returns false on timeout.
bool MemHandle::waitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return queue_.empty() && waiting_ > 0; });
}

bool MemHandle::waitSent(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sent_.size() >= n; });
}

std::vector<MemSent> MemHandle::sent() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
}

std::vector<MemSent> MemHandle::takeSent() {
    std::lock_guard<std::mutex> lk(mu_);
    // sent_ is left empty, so sentCount and waitSent count from zero afterwards.
    return std::exchange(sent_, {});
}

size_t MemHandle::sentCount() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_.size();
}

std::vector<std::pair<DivertParam, uint64_t>> MemHandle::params() const {
    std::lock_guard<std::mutex> lk(mu_);
    return params_;
}

bool MemHandle::isShutdown() const {
    std::lock_guard<std::mutex> lk(mu_);
    return shutdown_;
}

bool MemHandle::isClosed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
}

int MemHandle::callsAfterClose() const {
    std::lock_guard<std::mutex> lk(mu_);
    return afterClose_;
}

int MemHandle::recvErrors() const {
    std::lock_guard<std::mutex> lk(mu_);
    return recvErrors_;
}

// The receive blocks until an item arrives or the handle is shut down or closed.
Result<size_t> MemHandle::recv(std::span<uint8_t> buf, DivertAddress& addr) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) {
        // This is the count reported by callsAfterClose.
        ++afterClose_;
        return invalidHandleError();
    }
    ++waiting_;
    // Wakes waitIdle, whose predicate depends on waiting_.
    cv_.notify_all();  // waitIdle
    cv_.wait(lk, [&] { return shutdown_ || closed_ || !queue_.empty(); });
    --waiting_;
    // This check comes before the queue, so items still queued at shutdown are never received;
    // close takes precedence in choosing the error.
    if (shutdown_ || closed_) {
        ++recvErrors_;
        return closed_ ? invalidHandleError() : shutDownError();
    }
    Item it = std::move(queue_.front());
    queue_.pop_front();
    // An item from failRecv is consumed here, so failRecv(err, 3) fails exactly three receives.
    if (it.err) {
        ++recvErrors_;
        return it.err;
    }
    // The item is already popped, so an oversized packet is dropped, not kept for a retry. For
    // example, a 1500-byte packet read into a 1000-byte buffer fails here, and the next recv gets
    // the following item.
    if (it.pkt.size() > buf.size()) {
        ++recvErrors_;
        return Error("The captured packet is larger than the pPacket buffer", ErrKind::generic,
                     122);
    }
    // Events have empty packets, so the copy is skipped for them.
    if (!it.pkt.empty()) std::memcpy(buf.data(), it.pkt.data(), it.pkt.size());
    addr = it.addr;
    return it.pkt.size();
}

Error MemHandle::send(std::span<const uint8_t> pkt, const DivertAddress& addr) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) {
            ++afterClose_;
            return invalidHandleError();
        }
        // Shutdown refuses the send but, unlike close, is not counted in callsAfterClose.
        if (shutdown_) return shutDownError();
        sent_.push_back(MemSent{std::vector<uint8_t>(pkt.begin(), pkt.end()), addr});
    }
    // onSend is called after mu_ is released. machineSends holds MemDivert's mutex and then takes
    // this handle's through isClosed. Holding this lock while onSend takes MemDivert's would
    // reverse that order and could deadlock.
    cv_.notify_all();
    owner_.onSend(pkt, addr);
    return Error();
}

// Every call is appended, duplicates included, so params() shows repeated settings in order.
Error MemHandle::setParam(DivertParam param, uint64_t value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
        ++afterClose_;
        return invalidHandleError();
    }
    params_.emplace_back(param, value);
    return Error();
}

Error MemHandle::shutdown() {
    return raise(shutdown_);
}

Error MemHandle::close() {
    return raise(closed_);
}

// Shared by shutdown and close. A second close is counted in callsAfterClose and returns the
// invalid-handle error, while repeated shutdowns succeed.
Error MemHandle::raise(bool& flag) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) {
            ++afterClose_;
            return invalidHandleError();
        }
        flag = true;
    }
    // Wakes blocked recv calls, which then return an error, and any test waits.
    cv_.notify_all();
    return Error();
}

Result<std::unique_ptr<DivertHandle>> MemDivert::open(const std::string& filter, DivertLayer layer,
                                                      int16_t priority, uint64_t flags) {
    std::lock_guard<std::mutex> lk(mu_);
    // Prefixes are tried in the order failOpen added them; on the first match no handle is created
    // or recorded.
    for (const auto& [prefix, err] : failures_) {
        if (startsWith(filter, prefix)) return err;
    }
    // The handle keeps a reference to this MemDivert, which must therefore outlive every handle it
    // opened.
    auto h = std::make_shared<MemHandle>(*this, filter, layer, priority, flags);
    handles_.push_back(h);
    return std::unique_ptr<DivertHandle>(new HandleProxy(h));
}

void MemDivert::failOpen(const std::string& filterPrefix, Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    failures_.emplace_back(filterPrefix, std::move(err));
}

std::vector<std::shared_ptr<MemHandle>> MemDivert::handles() const {
    std::lock_guard<std::mutex> lk(mu_);
    return handles_;
}

std::shared_ptr<MemHandle> MemDivert::find(const std::string& filterPrefix) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
        if (startsWith((*it)->filter, filterPrefix)) return *it;
    }
    return nullptr;
}

namespace {

// Whether a filter names the test of a family ("ip" or "ipv6" as a word of its own, not as the
// start of a field name).
bool takesFamily(const std::string& filter, bool v6) {
    const std::string word = v6 ? "ipv6" : "ip";
    // The loop restarts one past each hit, so an "ipv6" does not hide a later standalone "ip". For
    // v4 in "ipv6 or ip", the hit at 0 is followed by 'v' and is rejected. The hit at 8 starts
    // after a space and ends the string, so it matches.
    for (size_t at = filter.find(word); at != std::string::npos; at = filter.find(word, at + 1)) {
        const size_t end = at + word.size();
        const bool startsWord =
            at == 0 || !std::isalnum(static_cast<unsigned char>(filter[at - 1]));
        const bool endsWord =
            end == filter.size() ||
            (!std::isalnum(static_cast<unsigned char>(filter[end])) && filter[end] != '.');
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace

void MemDivert::machineSends(std::vector<uint8_t> pkt, DivertAddress addr) {
    // The IP version is the high nibble of the first byte; any other value, or an empty packet,
    // counts as IPv4.
    bool v6 = !pkt.empty() && (pkt[0] >> 4) == 6;
    std::shared_ptr<MemHandle> taker;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Handles are searched newest first, and only the first match captures. Handles on other
        // layers, sniff or send-only handles, and shut-down or closed handles are passed over.
        for (auto it = handles_.rbegin(); it != handles_.rend() && !taker; ++it) {
            const MemHandle& h = **it;
            if (h.layer != DivertLayer::network) continue;
            if (h.flags & (divertFlagSniff | divertFlagSendOnly)) continue;
            if (h.isClosed() || h.isShutdown()) continue;
            if (takesFamily(h.filter, v6)) taker = *it;
        }
        // With no capturing handle, the packet goes to the wire with the caller's record
        // unchanged.
        if (!taker) {
            wire_.push_back(MemSent{std::move(pkt), addr});
            return;
        }
    }
    // Outside mu_, the record is forced to outbound with the packet's family, whatever the caller
    // set.
    addr.outbound = true;
    addr.ipv6 = v6;
    taker->capture(std::move(pkt), addr);
}

std::vector<MemSent> MemDivert::wire() const {
    std::lock_guard<std::mutex> lk(mu_);
    return wire_;
}

std::vector<MemSent> MemDivert::delivered() const {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
}

void MemDivert::forgetTraffic() {
    std::lock_guard<std::mutex> lk(mu_);
    wire_.clear();
    delivered_.clear();
}

void MemDivert::onSend(std::span<const uint8_t> pkt, const DivertAddress& addr) {
    std::vector<MemUdpConn*> socks;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Outbound sends go to the wire and never reach sockets.
        if (addr.outbound) {
            wire_.push_back(MemSent{std::vector<uint8_t>(pkt.begin(), pkt.end()), addr});
            return;
        }
        delivered_.push_back(MemSent{std::vector<uint8_t>(pkt.begin(), pkt.end()), addr});
        socks = sockets_;
        // 28 bytes is the minimum IPv4 header (20) plus the UDP header (8); byte 9 is the IPv4
        // protocol field, and 17 means UDP. Any other packet stays only in delivered_.
        if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 17) return;
        // Delivery to a socket happens under mu_ so a socket cannot go away meanwhile.
        IPAddr dst = pktDst(pkt);
        uint16_t port = pktDstPort(pkt);
        std::vector<uint8_t> payload = udpPayload(pkt);
        // The first socket that accepts takes the payload. If two sockets share an address and
        // port, only the earlier-attached one receives it.
        for (MemUdpConn* c : socks) {
            if (c->deliver(dst, port, payload)) break;
        }
    }
}

// Called from MemUdpConn's constructor, and detach from its destructor, so sockets_ lists the
// connections that exist.
void MemDivert::attach(MemUdpConn* c) {
    std::lock_guard<std::mutex> lk(mu_);
    sockets_.push_back(c);
}

void MemDivert::detach(MemUdpConn* c) {
    std::lock_guard<std::mutex> lk(mu_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), c), sockets_.end());
}

MemUdpNet::MemUdpNet(MemDivert& divert, Clock& clock, IPAddr localAddr, uint32_t ifIdx)
    : divert_(divert), clock_(clock), local_(localAddr), ifIdx_(ifIdx) {}

Result<std::unique_ptr<UdpConn>> MemUdpNet::dialUDP4(const IPAddr& remote, uint16_t port) {
    uint16_t local;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++dials_;
        // Each dial counts, failed or not; once failDial has set an error, later dials return it
        // without using a port.
        if (failure_) return failure_;
        local = nextPort_++;
    }
    return std::unique_ptr<UdpConn>(
        new MemUdpConn(divert_, clock_, local_, local, remote.unmap(), port, ifIdx_));
}

void MemUdpNet::failDial(Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    failure_ = std::move(err);
}

int MemUdpNet::dials() const {
    std::lock_guard<std::mutex> lk(mu_);
    return dials_;
}

MemUdpConn::MemUdpConn(MemDivert& divert, Clock& clock, IPAddr local, uint16_t port, IPAddr remote,
                       uint16_t remotePort, uint32_t ifIdx)
    : divert_(divert),
      clock_(clock),
      local_(local),
      port_(port),
      remote_(remote),
      remotePort_(remotePort),
      ifIdx_(ifIdx) {
    // The socket can receive from the moment it exists. The MemDivert must outlive it, since the
    // destructor detaches from it.
    divert_.attach(this);
}

MemUdpConn::~MemUdpConn() {
    // detach takes MemDivert's mutex, which onSend holds while delivering, so the socket cannot be
    // destroyed mid-delivery.
    divert_.detach(this);
}

Result<size_t> MemUdpConn::write(std::span<const uint8_t> datagram) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Only close blocks writes; a shut-down socket still writes.
        if (closed_) return Error("use of closed network connection", ErrKind::closed);
    }
    // The record is outbound on the socket's interface; machineSends sets the family before
    // capture.
    DivertAddress a;
    a.outbound = true;
    a.ifIdx = ifIdx_;
    a.subIfIdx = 0;
    divert_.machineSends(udpPacket(local_, port_, remote_, remotePort_,
                                   std::vector<uint8_t>(datagram.begin(), datagram.end())),
                         a);
    // The whole datagram is reported written, whether a handle captured it or it went to the wire.
    return datagram.size();
}

// Each pass takes the oldest datagram, or fails on close, shutdown or a passed deadline. Otherwise
// it arms a fresh Signal, sleeps with the lock released, and checks again.
Result<size_t> MemUdpConn::read(std::span<uint8_t> buf) {
    for (;;) {
        std::shared_ptr<Signal> arrived;
        Duration deadline;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (closed_ || shutdown_) {
                return Error("use of closed network connection", ErrKind::closed);
            }
            if (!rx_.empty()) {
                std::vector<uint8_t> d = std::move(rx_.front());
                rx_.pop_front();
                // Truncates: a 1200-byte datagram read into a 1000-byte buffer returns 1000, and
                // the other 200 bytes are lost.
                size_t n = std::min(d.size(), buf.size());
                if (n != 0) std::memcpy(buf.data(), d.data(), n);
                return n;
            }
            // The deadline is checked only when rx_ is empty, so queued datagrams are still
            // returned after it passes.
            if (clock_.now() >= deadline_) return Error("i/o timeout", ErrKind::timeout);
            // Each wait gets a new Signal, so a fire meant for an earlier wait does not affect
            // this one.
            arrived_ = std::make_shared<Signal>();
            arrived = arrived_;
            deadline = deadline_;
        }
        // mu_ is not held here, so deliver and shutdown can take it and fire arrived.
        clock_.sleepUntil(deadline, arrived.get());
    }
}

// A read already sleeping keeps the deadline it copied until it next wakes.
Error MemUdpConn::setReadDeadline(Duration deadline) {
    std::lock_guard<std::mutex> lk(mu_);
    deadline_ = deadline;
    return Error();
}

Error MemUdpConn::shutdown() {
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
    // Fires the pending Signal so that a sleeping read rechecks and returns the closed error.
    if (arrived_) arrived_->fire();
    return Error();
}

Error MemUdpConn::close() {
    std::lock_guard<std::mutex> lk(mu_);
    // No signal is fired, so a read already sleeping sees close only after it wakes; deliver
    // refuses datagrams from now on.
    closed_ = true;
    return Error();
}

bool MemUdpConn::deliver(const IPAddr& dst, uint16_t dstPort, std::vector<uint8_t> payload) {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the destination address and port are matched; the remote the socket was dialed to is
    // not checked.
    if (closed_ || dstPort != port_ || dst != local_) return false;
    rx_.push_back(std::move(payload));
    if (arrived_) arrived_->fire();
    return true;
}

}  // namespace quellmark::testing
