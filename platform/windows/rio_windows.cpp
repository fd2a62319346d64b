// The UDP transport over Winsock Registered I/O.
//
// One memory region is allocated and registered per open(): a data slot and an address slot for
// each posted receive and for each send in flight. All receive slots are posted at open; a
// receive() takes up to a batch of results from the receive completion queue, copies them out
// and posts their slots again (deferred, committed once). A result with a failure status is that
// datagram's alone: it is dropped. A slot whose re-post (or whose commit) fails is posted again
// on the next pass, and while any is waiting the call waits at most 10 ms between passes; only
// when no receive at all is posted any more does receive() answer with an error (the device then
// re-opens the transport). When the queue is empty it asks for a
// notification (RIONotify) and waits on the queue's event and the close event. A send() copies
// each datagram into a free send slot and posts it deferred, then commits the batch once; free
// slots come back as send results are collected, and when none is free the batch so far is
// committed and the call waits for results (or close).
//
// A request queue takes one call at a time, so posts and commits are serialised by rqMu_; each
// completion queue has one reader at a time (rxMu_, txMu_). close() wakes waiting calls through
// the close event, waits until no call uses the queues, and only then closes the socket (which
// frees its request queue and ends the requests). The committed requests still outstanding then
// complete as aborted: their results are collected (for at most 1 s) before the completion queues
// are closed and the buffer is deregistered, since deregistering memory a request still uses is
// undefined. Requests posted deferred whose commit failed are not waited for: nothing need start
// a deferred request before its commit, so no result may ever come for one.
#include "platform/windows/rio_windows.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "platform/sockaddr.h"
#include "platform/tun.h"
#include "platform/windows/bind_windows.h"
#include "platform/windows/udp_windows.h"

namespace quellmark {
namespace {

// SIO_GET_MULTIPLE_EXTENSION_FUNCTION_POINTER and WSAID_MULTIPLE_RIO
// {8509E081-96DD-4005-B165-9E2EE8C79E3F}.
constexpr DWORD kSioGetMultipleExtensionFunctionPointer = 0xC8000024;
constexpr GUID kWsaidMultipleRio = {
    0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};

constexpr size_t kAddrBytes = 32;  // a SOCKADDR_INET, rounded up
static_assert(sizeof(SOCKADDR_INET) <= kAddrBytes);

// The registered region: receive data, send data, receive addresses, send addresses.
constexpr size_t kRecvDataAt = 0;
constexpr size_t kSendDataAt = kRecvDataAt + rioReceiveSlots * rioSlotBytes;
constexpr size_t kRecvAddrAt = kSendDataAt + rioSendSlots * rioSlotBytes;
constexpr size_t kSendAddrAt = kRecvAddrAt + rioReceiveSlots * kAddrBytes;
constexpr size_t kRegionBytes = kSendAddrAt + rioSendSlots * kAddrBytes;

constexpr DWORD kRepostRetryMs = 10;  // longest wait while receive slots wait to be posted again
constexpr ULONGLONG kDrainMs = 1000;  // longest wait for outstanding requests at close

// Everything one open() sets up, released in reverse: the socket first (its request queue goes
// with it and its posted requests end), then the completion queues, the registration and the
// memory.
struct RioQueues {
    explicit RioQueues(const RioApi& a) : api(a) {}
    RioQueues(const RioQueues&) = delete;
    RioQueues& operator=(const RioQueues&) = delete;
    ~RioQueues() {
        s.reset();
        drain();
        if (recvCq != nullptr) api.RIOCloseCompletionQueue(recvCq);
        if (sendCq != nullptr) api.RIOCloseCompletionQueue(sendCq);
        if (buffer != rioInvalidBufferId()) api.RIODeregisterBuffer(buffer);
        if (region != nullptr) ::VirtualFree(region, 0, MEM_RELEASE);
    }

    RioBuf slice(size_t at, size_t len) const {
        return RioBuf{buffer, static_cast<ULONG>(at), static_cast<ULONG>(len)};
    }

    // Collects the results of the committed requests still outstanding after the socket closed,
    // for at most kDrainMs.
    void drain() {
        if (recvCq == nullptr || sendCq == nullptr) return;
        ULONGLONG end = ::GetTickCount64() + kDrainMs;
        RioResult results[std::max(rioReceiveSlots, rioSendSlots)];
        // The system may also start a deferred request before its commit (and complete it), so
        // the uncommitted counts may exceed what is still outstanding.
        size_t recvs = recvPosted - std::min(recvPosted, uncommitted);
        size_t sends = sendsOut - std::min(sendsOut, sendsUncommitted);
        while (recvs + sends > 0) {
            bool progress = false;
            for (auto [cq, out] : {std::pair{recvCq, &recvs}, std::pair{sendCq, &sends}}) {
                ULONG n = api.RIODequeueCompletion(cq, results, ULONG(std::size(results)));
                if (n == rioCorruptCq) return;
                *out -= std::min<size_t>(*out, n);
                progress |= n > 0;
            }
            ULONGLONG now = ::GetTickCount64();
            if (progress) continue;
            if (now >= end) return;
            for (RioCq cq : {recvCq, sendCq}) {
                int r = api.RIONotify(cq);
                if (r != 0 && r != WSAEALREADY) return;
            }
            HANDLE events[2] = {recvEvent.get(), sendEvent.get()};
            ::WaitForMultipleObjects(2, events, FALSE, DWORD(end - now));
        }
    }

    const RioApi& api;
    OwnedSocket s;
    int family = AF_INET6;
    char* region = nullptr;
    RioBufferId buffer = rioInvalidBufferId();
    OwnedHandle recvEvent;  // signalled by the receive completion queue after RIONotify
    OwnedHandle sendEvent;  // signalled by the send completion queue after RIONotify
    RioCq recvCq = nullptr;
    RioCq sendCq = nullptr;
    RioRq rq = nullptr;
    size_t recvPosted = 0;        // receives posted and not completed; the receiving call's
    size_t uncommitted = 0;       // of those, posted deferred and not committed yet
    size_t sendsOut = 0;          // sends posted and not completed; the sending call's
    size_t sendsUncommitted = 0;  // of those, posted deferred and not committed yet
};

Error rioError(const char* step, int code) {
    return wrapf(wsaError(step, code), "registered I/O");
}

class RioBind final : public Bind {
  public:
    explicit RioBind(const RioApi& api) : api_(api) {}
    ~RioBind() override { close(); }

    Result<uint16_t> open(uint16_t port) override {
        close();
        auto sock = openUdpSocket(port, WSA_FLAG_OVERLAPPED | WSA_FLAG_REGISTERED_IO);
        if (!sock.ok()) return sock.error();
        auto q = std::make_unique<RioQueues>(api_);
        q->s = std::move(sock->s);
        q->family = sock->family;
        if (Error e = setUp(*q)) return e;  // q releases what was set up
        OwnedHandle closeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!closeEvent.valid()) return winError("create socket events", ::GetLastError());
        q_ = std::move(q);
        closeEvent_ = std::move(closeEvent);
        freeSend_.clear();
        for (size_t i = rioSendSlots; i > 0; i--) freeSend_.push_back(uint32_t(i - 1));
        unposted_.clear();
        unposted_.reserve(rioReceiveSlots);
        gate_.opened();
        return sock->port;
    }

    void close() override {
        gate_.close([&] { ::SetEvent(closeEvent_.get()); },
                    [&] {
                        q_.reset();
                        closeEvent_.reset();
                    });
    }

    Error setMark(uint32_t) override { return Error(); }  // no firewall marks on Windows
    Error bindToInterface(uint64_t ifId) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        return bindToInterfaceLuid(q_->s.get(), q_->family, ifId);
    }

    size_t batchSize() const override { return windowsBindBatch; }

    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<WgEndpoint> from) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        RioQueues* q = q_.get();
        HANDLE closeEvent = closeEvent_.get();
        size_t n = std::min({bufs.size(), sizes.size(), from.size(), windowsBindBatch});
        std::lock_guard<std::mutex> rx(rxMu_);
        for (;;) {
            if (gate_.closing()) return errFileClosed();
            RioResult results[windowsBindBatch];
            ULONG count = api_.RIODequeueCompletion(q->recvCq, results, ULONG(n));
            if (count == rioCorruptCq) {
                return Error("receive UDP: completion queue corrupt", ErrKind::generic);
            }
            size_t got = 0;
            for (ULONG i = 0; i < count; i++) {
                const RioResult& r = results[i];
                size_t slot = size_t(r.RequestContext);
                if (slot >= rioReceiveSlots) continue;
                q->recvPosted--;
                unposted_.push_back(uint32_t(slot));
                // A failure status (a datagram too long, a late unreachable report, a resource
                // shortage) belongs to this datagram alone: it is dropped. So is one too long for
                // a slot or for the caller's buffer.
                if (r.Status == 0 && r.BytesTransferred <= rioMaxDatagram &&
                    r.BytesTransferred <= bufs[got].size()) {
                    std::memcpy(bufs[got].data(), q->region + kRecvDataAt + slot * rioSlotBytes,
                                r.BytesTransferred);
                    sizes[got] = r.BytesTransferred;
                    from[got] = endpointFromSockaddr(reinterpret_cast<const sockaddr*>(
                        q->region + kRecvAddrAt + slot * kAddrBytes));
                    got++;
                }
            }
            int postErr = repost(*q);
            if (got > 0) return got;
            if (postErr != 0 && q->recvPosted == q->uncommitted) {
                // Nothing is left to receive into.
                return gate_.closing() ? errFileClosed()
                                       : bindError("receive UDP: post receive", postErr);
            }
            if (count > 0) continue;
            DWORD wait = unposted_.empty() && q->uncommitted == 0 ? INFINITE : kRepostRetryMs;
            if (Error e = waitForResults(q->recvCq, q->recvEvent.get(), closeEvent, "receive UDP",
                                         wait)) {
                return e;
            }
        }
    }

    Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        RioQueues* q = q_.get();
        HANDLE closeEvent = closeEvent_.get();
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (!endpointToSockaddr(q->family, to, ss, len) || size_t(len) > kAddrBytes) {
            return Error("send UDP: address family not supported", ErrKind::generic,
                         WSAEAFNOSUPPORT);
        }
        Error err;
        {
            std::lock_guard<std::mutex> tx(txMu_);
            collectSends(*q);
            for (const auto& b : bufs) {
                if (b.size() > rioMaxDatagram) {
                    err = Error(strprintf("send UDP: datagram of %zu bytes is longer than %zu",
                                          b.size(), rioMaxDatagram),
                                ErrKind::generic, WSAEMSGSIZE);
                    break;
                }
                while (freeSend_.empty()) {
                    // Every slot is in flight: send what is posted, then wait for results.
                    if (q->sendsUncommitted > 0) {
                        std::lock_guard<std::mutex> rq(rqMu_);
                        if (!commit(api_.RIOSendEx, *q)) {
                            err = bindError("send UDP", ::WSAGetLastError());
                            break;
                        }
                        q->sendsUncommitted = 0;
                    }
                    collectSends(*q);
                    if (!freeSend_.empty()) break;
                    if (gate_.closing()) {
                        err = errFileClosed();
                        break;
                    }
                    err = waitForResults(q->sendCq, q->sendEvent.get(), closeEvent, "send UDP");
                    if (err) break;
                }
                if (err) break;
                uint32_t slot = freeSend_.back();
                std::memcpy(q->region + kSendDataAt + slot * rioSlotBytes, b.data(), b.size());
                std::memcpy(q->region + kSendAddrAt + slot * kAddrBytes, &ss, size_t(len));
                RioBuf data = q->slice(kSendDataAt + slot * rioSlotBytes, b.size());
                RioBuf addr = q->slice(kSendAddrAt + slot * kAddrBytes, kAddrBytes);
                std::lock_guard<std::mutex> rq(rqMu_);
                if (!api_.RIOSendEx(q->rq, &data, 1, nullptr, &addr, nullptr, nullptr, rioMsgDefer,
                                    reinterpret_cast<PVOID>(uintptr_t(slot)))) {
                    err = bindError("send UDP", ::WSAGetLastError());
                    break;
                }
                freeSend_.pop_back();
                q->sendsOut++;
                q->sendsUncommitted++;
            }
            if (q->sendsUncommitted > 0) {
                // Sends of an earlier call whose commit failed go out with this one.
                std::lock_guard<std::mutex> rq(rqMu_);
                if (commit(api_.RIOSendEx, *q)) {
                    q->sendsUncommitted = 0;
                } else if (!err) {
                    err = bindError("send UDP", ::WSAGetLastError());
                }
            }
        }
        return err;
    }

  private:
    // The RIO set-up of one open, on q's socket. Any failure is returned; q releases the rest.
    Error setUp(RioQueues& q) {
        q.region = static_cast<char*>(
            ::VirtualAlloc(nullptr, kRegionBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (q.region == nullptr) return rioError("allocate buffers", int(::GetLastError()));
        q.buffer = api_.RIORegisterBuffer(q.region, DWORD(kRegionBytes));
        if (q.buffer == rioInvalidBufferId()) {
            return rioError("register buffers", ::WSAGetLastError());
        }
        q.recvEvent = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        q.sendEvent = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!q.recvEvent.valid() || !q.sendEvent.valid()) {
            return rioError("create events", int(::GetLastError()));
        }
        for (auto [cq, event, size] : {std::tuple{&q.recvCq, q.recvEvent.get(), rioReceiveSlots},
                                       std::tuple{&q.sendCq, q.sendEvent.get(), rioSendSlots}}) {
            RioNotificationCompletion how{};
            how.Type = rioEventCompletion;
            how.Event.EventHandle = event;
            how.Event.NotifyReset = TRUE;
            *cq = api_.RIOCreateCompletionQueue(DWORD(size), &how);
            if (*cq == nullptr) return rioError("create completion queue", ::WSAGetLastError());
        }
        q.rq = api_.RIOCreateRequestQueue(q.s.get(), ULONG(rioReceiveSlots), 1, ULONG(rioSendSlots),
                                          1, q.recvCq, q.sendCq, nullptr);
        if (q.rq == nullptr) return rioError("create request queue", ::WSAGetLastError());
        for (size_t slot = 0; slot < rioReceiveSlots; slot++) {
            if (!postReceive(q, slot)) return rioError("post receives", ::WSAGetLastError());
        }
        if (!commit(api_.RIOReceiveEx, q)) return rioError("post receives", ::WSAGetLastError());
        q.uncommitted = 0;
        return Error();
    }

    // Posts the receive of one slot, deferred; the caller holds rqMu_ (or owns q alone) and
    // rxMu_.
    bool postReceive(RioQueues& q, size_t slot) {
        RioBuf data = q.slice(kRecvDataAt + slot * rioSlotBytes, rioSlotBytes);
        RioBuf addr = q.slice(kRecvAddrAt + slot * kAddrBytes, kAddrBytes);
        if (!api_.RIOReceiveEx(q.rq, &data, 1, nullptr, &addr, nullptr, nullptr, rioMsgDefer,
                               reinterpret_cast<PVOID>(uintptr_t(slot)))) {
            return false;
        }
        q.recvPosted++;
        q.uncommitted++;
        return true;
    }

    // Posts the receive slots that wait for it and commits what is deferred; the caller holds
    // rxMu_. A slot that cannot be posted stays waiting, deferred receives stay deferred when the
    // commit fails: the next call tries again. 0, or the Winsock code of the last failure.
    int repost(RioQueues& q) {
        if (unposted_.empty() && q.uncommitted == 0) return 0;
        int err = 0;
        std::lock_guard<std::mutex> rq(rqMu_);
        size_t kept = 0;
        for (uint32_t slot : unposted_) {
            if (!postReceive(q, slot)) {
                err = ::WSAGetLastError();
                unposted_[kept++] = slot;
            }
        }
        unposted_.resize(kept);
        if (q.uncommitted > 0) {
            if (commit(api_.RIOReceiveEx, q)) {
                q.uncommitted = 0;
            } else {
                err = ::WSAGetLastError();
            }
        }
        return err;
    }

    // Commits the deferred requests of RIOReceiveEx or RIOSendEx; the caller holds rqMu_.
    template <typename Post>
    static bool commit(Post post, RioQueues& q) {
        return post(q.rq, nullptr, 0, nullptr, nullptr, nullptr, nullptr, rioMsgCommitOnly,
                    nullptr) != FALSE;
    }

    // Takes the send results there are and frees their slots; the caller holds txMu_. A send the
    // network refused is lost like a datagram on the wire.
    void collectSends(RioQueues& q) {
        RioResult results[rioSendSlots];
        ULONG count = api_.RIODequeueCompletion(q.sendCq, results, ULONG(rioSendSlots));
        if (count == rioCorruptCq) return;
        for (ULONG i = 0; i < count; i++) {
            size_t slot = size_t(results[i].RequestContext);
            if (slot >= rioSendSlots) continue;
            freeSend_.push_back(uint32_t(slot));
            q.sendsOut--;
        }
    }

    // Asks cq for a notification and waits for it or for close, at most timeoutMs.
    Error waitForResults(RioCq cq, HANDLE event, HANDLE closeEvent, const char* what,
                         DWORD timeoutMs = INFINITE) {
        int r = api_.RIONotify(cq);
        if (r != 0 && r != WSAEALREADY) return bindError(what, r);
        HANDLE events[2] = {closeEvent, event};
        DWORD w = ::WaitForMultipleObjects(2, events, FALSE, timeoutMs);
        if (w == WAIT_OBJECT_0) return errFileClosed();
        if (w != WAIT_OBJECT_0 + 1 && w != WAIT_TIMEOUT) return winError(what, ::GetLastError());
        return Error();
    }

    const RioApi api_;
    CallGate gate_;
    // Written by open() and close() while no call is inside the gate.
    std::unique_ptr<RioQueues> q_;
    OwnedHandle closeEvent_;          // set by close()
    std::mutex rxMu_;                 // one reader of the receive completion queue at a time
    std::mutex txMu_;                 // guards freeSend_ and the send completion queue
    std::mutex rqMu_;                 // one call on the request queue at a time
    std::vector<uint32_t> freeSend_;  // guarded by txMu_; refilled by open() while no call runs
    std::vector<uint32_t> unposted_;  // guarded by rxMu_: receive slots to post again
};

}  // namespace

Result<RioApi> probeRio() {
    startWinsock();
    OwnedSocket s(::WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                               WSA_FLAG_REGISTERED_IO | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s.valid()) {
        s.reset(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                             WSA_FLAG_REGISTERED_IO | WSA_FLAG_NO_HANDLE_INHERIT));
    }
    if (!s.valid()) return rioError("create socket", ::WSAGetLastError());
    RioApi api{};
    api.cbSize = sizeof api;
    GUID id = kWsaidMultipleRio;
    DWORD got = 0;
    if (::WSAIoctl(s.get(), kSioGetMultipleExtensionFunctionPointer, &id, sizeof id, &api,
                   sizeof api, &got, nullptr, nullptr) != 0) {
        return rioError("get extension functions", ::WSAGetLastError());
    }
    if (got < sizeof api || api.RIOReceiveEx == nullptr || api.RIOSendEx == nullptr ||
        api.RIOCloseCompletionQueue == nullptr || api.RIOCreateCompletionQueue == nullptr ||
        api.RIOCreateRequestQueue == nullptr || api.RIODequeueCompletion == nullptr ||
        api.RIODeregisterBuffer == nullptr || api.RIONotify == nullptr ||
        api.RIORegisterBuffer == nullptr) {
        return Error("registered I/O: get extension functions: incomplete table", ErrKind::generic);
    }
    return api;
}

std::unique_ptr<Bind> newRioBind(const RioApi& api) {
    return std::make_unique<RioBind>(api);
}

}  // namespace quellmark
