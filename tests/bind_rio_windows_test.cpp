// The Registered I/O transport, driven through a fake RIO table: the fake keeps RIO's queues
// over the ordinary (non-blocking) Winsock socket the transport creates, on loopback. Registered
// buffers are memory ranges it records and checks every request against; posted receives
// complete as datagrams arrive; committed sends go out by sendto; RIONotify signals the queue's
// event; once the socket is closed, the committed requests still outstanding complete as aborted
// and those posted deferred and never committed go with the request queue, without a result. Misuse
// of the API (unregistered ranges, calls on closed queues, more requests than a queue holds, a
// buffer deregistered while a request still uses it) is recorded and fails the test. Also: the
// real probe under Wine.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/bind_windows.h"
#include "platform/windows/rio_windows.h"
#include "tests/support/fake_platform.h"
#include "wireguard/device.h"

namespace quellmark {
namespace {

using testing::eventually;

class FakeRio;
FakeRio* fake = nullptr;  // the fake the table's functions reach

class FakeRio {
  public:
    enum class Sends {
        complete,  // committed sends go out and complete at once
        onNotify,  // they stay in flight until the transport waits for them (RIONotify)
        never,     // they never complete
    };

    FakeRio() {
        fake = this;
        pump_ = std::thread([this] { pumpLoop(); });
    }
    ~FakeRio() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        pump_.join();
        fake = nullptr;
    }

    static RioApi api() {
        RioApi a{};
        a.cbSize = sizeof a;
        a.RIORegisterBuffer = registerBuffer;
        a.RIODeregisterBuffer = deregisterBuffer;
        a.RIOCreateCompletionQueue = createCq;
        a.RIOCloseCompletionQueue = closeCq;
        a.RIOCreateRequestQueue = createRq;
        a.RIOReceiveEx = receiveEx;
        a.RIOSendEx = sendEx;
        a.RIODequeueCompletion = dequeue;
        a.RIONotify = notify;
        return a;
    }

    // The n-th call of the named function fails (with WSAENOBUFS).
    void failCall(const std::string& name, int n) {
        std::lock_guard<std::mutex> lk(mu_);
        failName_ = name;
        failAt_ = n;
        calls_.clear();
    }
    // The next n receive completions carry the failure status instead of their datagram.
    void failReceives(int n, LONG status) {
        std::lock_guard<std::mutex> lk(mu_);
        failReceives_ = n;
        failStatus_ = status;
    }
    // Receives posted (committed or deferred) and not completed, on live request queues.
    size_t postedReceives() {
        std::lock_guard<std::mutex> lk(mu_);
        size_t n = 0;
        for (auto& r : rqs_) n += r->live ? r->recvs.size() + r->deferredRecvs.size() : 0;
        return n;
    }
    // Switching to complete sends what is held.
    void setSends(Sends s) {
        std::lock_guard<std::mutex> lk(mu_);
        sends_ = s;
        if (s != Sends::complete) return;
        for (auto& r : rqs_) {
            for (auto& h : r->heldSends) {
                if (r->live) transmit(r.get(), h);
            }
            r->heldSends.clear();
        }
    }

    struct Counts {
        int calls = 0;           // of the function failCall names
        int sendPosts = 0;       // sends posted
        int sendCommits = 0;     // calls that sent posted sends on their way
        int sendWaits = 0;       // RIONotify on a send queue
        int receiveWaits = 0;    // RIONotify on a receive queue
        int receiveResults = 0;  // receive completions
        size_t maxInFlight = 0;  // most sends posted and not completed at once
        int liveBuffers = 0;     // registered, not deregistered
        int openQueues = 0;      // completion queues not closed
        std::vector<std::string> faults;
    };
    Counts counts() {
        std::lock_guard<std::mutex> lk(mu_);
        Counts c = counts_;
        c.calls = calls_[failName_];
        c.liveBuffers = 0;
        for (auto& b : buffers_) c.liveBuffers += b.live ? 1 : 0;
        c.openQueues = 0;
        for (auto& q : cqs_) c.openQueues += q->open ? 1 : 0;
        return c;
    }

  private:
    struct Range {
        char* p;
        DWORD len;
        bool live;
    };
    struct Cq {
        DWORD size;
        HANDLE event;
        BOOL notifyReset;
        bool open = true;
        bool armed = false;
        bool forSends = false;
        std::deque<RioResult> results;
    };
    struct Request {
        char* data;
        ULONG len;
        char* addr;
        ULONG addrLen;
        ULONGLONG context;
    };
    struct Rq {
        SOCKET s;
        Cq* recvCq;
        Cq* sendCq;
        ULONG maxRecv;
        ULONG maxSend;
        bool live = true;
        bool aborted = false;  // its socket closed and its requests ended
        std::deque<Request> recvs, deferredRecvs;
        std::vector<Request> deferredSends, heldSends;
        size_t inFlight = 0;
    };

    bool fails(const char* name) { return ++calls_[name] == failAt_ && failName_ == name; }
    void fault(const std::string& what) { counts_.faults.push_back(what); }

    // The memory a slice names, checked against the registered ranges.
    char* at(const RioBuf* b) {
        uintptr_t id = reinterpret_cast<uintptr_t>(b ? b->BufferId : nullptr);
        if (b == nullptr || id == 0 || id > buffers_.size() || !buffers_[id - 1].live ||
            uint64_t(b->Offset) + b->Length > buffers_[id - 1].len) {
            fault("a slice outside the registered buffers");
            return nullptr;
        }
        return buffers_[id - 1].p + b->Offset;
    }
    Cq* cq(RioCq c) {
        for (auto& q : cqs_) {
            if (reinterpret_cast<RioCq>(q.get()) == c) {
                if (!q->open) fault("a call on a closed completion queue");
                return q->open ? q.get() : nullptr;
            }
        }
        fault("an unknown completion queue");
        return nullptr;
    }
    Rq* rq(RioRq r) {
        for (auto& q : rqs_) {
            if (reinterpret_cast<RioRq>(q.get()) == r && q->live) return q.get();
        }
        fault("an unknown or released request queue");
        return nullptr;
    }
    void complete(Cq* c, const RioResult& r) {
        c->results.push_back(r);
        if (c->results.size() > c->size) fault("more results than the completion queue holds");
        if (c->armed) {
            c->armed = false;
            ::SetEvent(c->event);
        }
    }
    void transmit(Rq* r, const Request& q) {
        auto* sa = reinterpret_cast<const sockaddr*>(q.addr);
        int len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int n = ::sendto(r->s, q.data, int(q.len), 0, sa, len);
        LONG status = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
        r->inFlight--;
        complete(r->sendCq, RioResult{status, n == SOCKET_ERROR ? 0 : ULONG(n), 0, q.context});
    }
    // The request a post describes; false (and a fault) when it names no registered memory.
    bool request(RioBuf* data, ULONG count, RioBuf* remote, PVOID context, Request& q) {
        if (count != 1 || remote == nullptr || remote->Length < sizeof(SOCKADDR_INET)) {
            fault("a request without one data slice and a remote address slice");
            return false;
        }
        q.data = at(data);
        q.len = data->Length;
        q.addr = at(remote);
        q.addrLen = remote->Length;
        q.context = reinterpret_cast<uintptr_t>(context);
        return q.data != nullptr && q.addr != nullptr;
    }

    static RioBufferId WINAPI registerBuffer(PCHAR p, DWORD len) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        if (fake->fails("RIORegisterBuffer")) {
            ::WSASetLastError(WSAENOBUFS);
            return rioInvalidBufferId();
        }
        fake->buffers_.push_back(Range{p, len, true});
        return reinterpret_cast<RioBufferId>(uintptr_t(fake->buffers_.size()));
    }
    // RIODeregisterBuffer (Microsoft Learn, mswsock.h): deregistering a buffer that a request
    // still uses is undefined behaviour, so the fake records it as a fault.
    static void WINAPI deregisterBuffer(RioBufferId id) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        uintptr_t i = reinterpret_cast<uintptr_t>(id);
        if (i == 0 || i > fake->buffers_.size() || !fake->buffers_[i - 1].live) {
            fake->fault("deregistering a buffer not registered");
            return;
        }
        const Range& b = fake->buffers_[i - 1];
        for (auto& r : fake->rqs_) {
            // Requests never committed went with the request queue when its socket closed.
            const bool queueGone = !r->live || socketClosed(r->s);
            auto check = [&](const auto& list) {
                for (auto& q : list) {
                    if (q.data >= b.p && q.data < b.p + b.len) {
                        fake->fault("deregistering a buffer a request still uses");
                    }
                }
            };
            check(r->recvs);
            check(r->heldSends);
            if (!queueGone) {
                check(r->deferredRecvs);
                check(r->deferredSends);
            }
        }
        fake->buffers_[i - 1].live = false;
    }
    static RioCq WINAPI createCq(DWORD size, RioNotificationCompletion* how) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        if (fake->fails("RIOCreateCompletionQueue")) {
            ::WSASetLastError(WSAENOBUFS);
            return nullptr;
        }
        if (how == nullptr || how->Type != rioEventCompletion) {
            fake->fault("a completion queue without event notification");
            return nullptr;
        }
        auto q = std::make_unique<Cq>(Cq{size, how->Event.EventHandle, how->Event.NotifyReset});
        fake->cqs_.push_back(std::move(q));
        return reinterpret_cast<RioCq>(fake->cqs_.back().get());
    }
    static void WINAPI closeCq(RioCq c) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        Cq* q = fake->cq(c);
        if (q == nullptr) return;
        q->open = false;
        // The socket is closed by now; its request queue went with it.
        for (auto& r : fake->rqs_) {
            if (r->recvCq == q || r->sendCq == q) r->live = false;
        }
    }
    // RIOCreateRequestQueue: WSAEINVAL for parameters it cannot take; a completion queue must
    // hold a result for every request that can be outstanding on it.
    static RioRq WINAPI createRq(SOCKET s, ULONG maxRecv, ULONG recvBufs, ULONG maxSend,
                                 ULONG sendBufs, RioCq recvCq, RioCq sendCq, PVOID) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        if (fake->fails("RIOCreateRequestQueue")) {
            ::WSASetLastError(WSAENOBUFS);
            return nullptr;
        }
        Cq* rc = fake->cq(recvCq);
        Cq* sc = fake->cq(sendCq);
        if (rc == nullptr || sc == nullptr || rc->size < maxRecv || sc->size < maxSend ||
            recvBufs != 1 || sendBufs != 1) {
            fake->fault("a request queue its completion queues cannot hold");
            ::WSASetLastError(WSAEINVAL);
            return nullptr;
        }
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        sc->forSends = true;
        fake->rqs_.push_back(std::make_unique<Rq>(Rq{s, rc, sc, maxRecv, maxSend}));
        return reinterpret_cast<RioRq>(fake->rqs_.back().get());
    }
    static int WINAPI receiveEx(RioRq r, RioBuf* data, ULONG count, RioBuf*, RioBuf* remote,
                                RioBuf*, RioBuf*, DWORD flags, PVOID context) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        if (fake->fails("RIOReceiveEx")) {
            ::WSASetLastError(WSAENOBUFS);
            return FALSE;
        }
        Rq* q = fake->rq(r);
        if (q == nullptr) return FALSE;
        if (!(flags & rioMsgCommitOnly)) {
            Request req{};
            if (!fake->request(data, count, remote, context, req)) return FALSE;
            q->deferredRecvs.push_back(req);
        }
        if (!(flags & rioMsgDefer)) {
            for (auto& d : q->deferredRecvs) q->recvs.push_back(d);
            q->deferredRecvs.clear();
        }
        if (q->recvs.size() + q->deferredRecvs.size() > q->maxRecv) {
            fake->fault("more receives than the request queue holds");
        }
        return TRUE;
    }
    static BOOL WINAPI sendEx(RioRq r, RioBuf* data, ULONG count, RioBuf*, RioBuf* remote, RioBuf*,
                              RioBuf*, DWORD flags, PVOID context) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        if (fake->fails("RIOSendEx")) {
            ::WSASetLastError(WSAENOBUFS);
            return FALSE;
        }
        Rq* q = fake->rq(r);
        if (q == nullptr) return FALSE;
        if (!(flags & rioMsgCommitOnly)) {
            Request req{};
            if (!fake->request(data, count, remote, context, req)) return FALSE;
            q->deferredSends.push_back(req);
            fake->counts_.sendPosts++;
            if (++q->inFlight > q->maxSend) fake->fault("more sends than the request queue holds");
            fake->counts_.maxInFlight = std::max(fake->counts_.maxInFlight, q->inFlight);
        }
        if (!(flags & rioMsgDefer) && !q->deferredSends.empty()) {
            fake->counts_.sendCommits++;
            for (auto& d : q->deferredSends) {
                if (fake->sends_ == Sends::complete) {
                    fake->transmit(q, d);
                } else {
                    q->heldSends.push_back(d);
                }
            }
            q->deferredSends.clear();
        }
        return TRUE;
    }
    // RIODequeueCompletion: RIO_CORRUPT_CQ for a completion queue that is not valid.
    static ULONG WINAPI dequeue(RioCq c, RioResult* out, ULONG n) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        Cq* q = fake->cq(c);
        if (q == nullptr) return rioCorruptCq;
        ULONG got = 0;
        for (; got < n && !q->results.empty(); got++) {
            out[got] = q->results.front();
            q->results.pop_front();
        }
        return got;
    }
    // RIONotify: WSAEALREADY while an earlier notification is still pending; WSAEINVAL for a
    // completion queue that is not valid.
    static int WINAPI notify(RioCq c) {
        std::lock_guard<std::mutex> lk(fake->mu_);
        Cq* q = fake->cq(c);
        if (q == nullptr) return WSAEINVAL;
        if (q->armed) return WSAEALREADY;
        if (q->forSends) {
            fake->counts_.sendWaits++;
            for (auto& r : fake->rqs_) {
                if (r->sendCq != q || !r->live || fake->sends_ != Sends::onNotify) continue;
                for (auto& h : r->heldSends) fake->transmit(r.get(), h);
                r->heldSends.clear();
            }
        } else {
            fake->counts_.receiveWaits++;
        }
        if (q->notifyReset) ::ResetEvent(q->event);
        if (!q->results.empty()) {
            ::SetEvent(q->event);
        } else {
            q->armed = true;
        }
        return 0;
    }

    static bool socketClosed(SOCKET s) {
        int type = 0, typeLen = sizeof type;
        return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLen) != 0;
    }

    // Ends every request of a queue whose socket was closed: the committed ones complete as
    // aborted. A request posted with RIO_MSG_DEFER is only inserted into the request queue, and
    // "may or may not" be started before a commit (RIO_MSG_DEFER, LPFN_RIORECEIVE and
    // LPFN_RIOSEND, Microsoft Learn, mswsock.h); this fake never starts one early, so one never
    // committed leaves with its request queue and no result ever reports it.
    void abort(Rq* r) {
        r->aborted = true;
        for (auto& q : r->recvs) {
            complete(r->recvCq, RioResult{WSA_OPERATION_ABORTED, 0, 0, q.context});
        }
        for (auto& q : r->heldSends) {
            complete(r->sendCq, RioResult{WSA_OPERATION_ABORTED, 0, 0, q.context});
        }
        r->inFlight -= r->heldSends.size() + r->deferredSends.size();
        for (auto* list : {&r->recvs, &r->deferredRecvs}) list->clear();
        for (auto* list : {&r->deferredSends, &r->heldSends}) list->clear();
    }

    // Completes posted receives from the datagrams waiting on each live socket.
    void pumpLoop() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (stop_) return;
                for (auto& r : rqs_) {
                    if (r->live && !r->aborted && socketClosed(r->s)) abort(r.get());
                    while (r->live && !r->aborted && !r->recvs.empty()) {
                        Request& q = r->recvs.front();
                        sockaddr_storage from{};
                        int len = sizeof from;
                        int n = ::recvfrom(r->s, q.data, int(q.len), 0,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                        int err = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
                        if (err != 0 && err != WSAEMSGSIZE) break;
                        std::memset(q.addr, 0, q.addrLen);
                        std::memcpy(q.addr, &from, std::min<size_t>(size_t(len), q.addrLen));
                        if (err == 0 && failReceives_ > 0) {
                            failReceives_--;
                            err = failStatus_;
                            n = 0;
                        }
                        counts_.receiveResults++;
                        complete(r->recvCq, RioResult{err, err ? q.len : ULONG(n), 0, q.context});
                        r->recvs.pop_front();
                    }
                }
            }
            ::Sleep(1);
        }
    }

    std::mutex mu_;  // guards everything below
    bool stop_ = false;
    std::vector<Range> buffers_;  // id = index + 1
    std::vector<std::unique_ptr<Cq>> cqs_;
    std::vector<std::unique_ptr<Rq>> rqs_;
    std::string failName_;
    int failAt_ = 0;
    std::map<std::string, int> calls_;
    Sends sends_ = Sends::complete;
    int failReceives_ = 0;
    LONG failStatus_ = 0;
    Counts counts_;
    std::thread pump_;
};

std::vector<uint8_t> asBytes(const std::string& s) {
    return {s.begin(), s.end()};
}

struct RioRx {
    explicit RioRx(size_t size = 64)
        : store(windowsBindBatch, std::vector<uint8_t>(size)),
          sizes(windowsBindBatch),
          from(windowsBindBatch) {
        for (auto& s : store) bufs.emplace_back(s);
    }
    Result<size_t> receive(Bind& b) { return b.receive(bufs, sizes, from); }
    std::string text(size_t i) const {
        return std::string(store[i].begin(), store[i].begin() + sizes[i]);
    }
    // Receives until n datagrams came; their texts, and the largest count one call returned.
    std::vector<std::string> texts(Bind& b, size_t n, size_t* largest = nullptr) {
        std::vector<std::string> out;
        while (out.size() < n) {
            auto r = receive(b);
            if (!r.ok()) {
                ADD_FAILURE() << r.error().message();
                break;
            }
            if (largest != nullptr) *largest = std::max(*largest, *r);
            for (size_t i = 0; i < *r; i++) out.push_back(text(i));
        }
        return out;
    }

    std::vector<std::vector<uint8_t>> store;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes;
    std::vector<WgEndpoint> from;
};

Error sendTexts(Bind& b, const std::vector<std::string>& texts, const WgEndpoint& to) {
    std::vector<std::vector<uint8_t>> data;
    for (auto& t : texts) data.push_back(asBytes(t));
    std::vector<std::span<const uint8_t>> out(data.begin(), data.end());
    return b.send(out, to);
}

std::vector<std::string> numbered(const std::string& prefix, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
    return out;
}

WgEndpoint loopback(const char* host, uint16_t port) {
    return WgEndpoint{*parseAddr(host), port};
}

class RioBindTest : public ::testing::Test {
  protected:
    // A transport open on the fake's Registered I/O.
    std::unique_ptr<Bind> openRio(uint16_t* port) {
        auto b = newWindowsBind(FakeRio::api());
        auto p = b->open(0);
        EXPECT_TRUE(p.ok()) << p.error().message();
        EXPECT_TRUE(usesRegisteredIO(*b));
        *port = p.ok() ? *p : 0;
        return b;
    }
    void TearDown() override {
        auto c = rio.counts();
        EXPECT_EQ(c.faults, std::vector<std::string>{});
    }

    FakeRio rio;  // outlives the transports of each test
};

TEST_F(RioBindTest, BatchedReceiveWithSendersOnBothFamilies) {
    uint16_t pa = 0, pb = 0;
    auto a = openRio(&pa);
    auto b = openRio(&pb);
    ASSERT_NE(pa, pb);
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        // The 100-byte datagram does not fit the receiver's 64-byte buffers and is dropped.
        ASSERT_FALSE(sendTexts(*a, {"one", std::string(100, 'x'), "two"}, loopback(host, pb)));
        RioRx rx;
        EXPECT_EQ(rx.texts(*b, 2), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(rx.from[0], loopback(host, pa));

        auto sent = numbered("d", 40);
        ASSERT_FALSE(sendTexts(*a, sent, loopback(host, pb)));
        size_t largest = 0;
        EXPECT_EQ(rx.texts(*b, sent.size(), &largest), sent);
        EXPECT_GT(largest, 1u);  // one wake-up took several
    }
}

TEST_F(RioBindTest, DatagramsLongerThanASlotAreDroppedAndRefused) {
    uint16_t pa = 0, pb = 0;
    auto a = openRio(&pa);
    auto b = openRio(&pb);
    auto plain = newWindowsBind(std::nullopt);
    ASSERT_TRUE(plain->open(0).ok());
    std::vector<uint8_t> big(rioSlotBytes + 1, 'b'), full(rioSlotBytes, 'c'),
        fits(rioMaxDatagram, 'f');
    for (auto* refused : {&big, &full}) {
        std::vector<std::span<const uint8_t>> out = {*refused};
        EXPECT_EQ(a->send(out, loopback("127.0.0.1", pb)).sysCode(), WSAEMSGSIZE);
    }

    // From an ordinary socket: a datagram longer than a slot, and one that fills a slot (it may
    // have been cut short), are dropped on arrival; the longest that fits comes.
    std::vector<std::span<const uint8_t>> out = {big, full, fits};
    ASSERT_FALSE(plain->send(out, loopback("127.0.0.1", pb)));
    RioRx rx(rioSlotBytes + 100);
    auto got = rx.texts(*b, 1);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(fits.begin(), fits.end())}));
}

TEST_F(RioBindTest, SendPostsTheBatchAndCommitsItOnce) {
    uint16_t pa = 0, pb = 0;
    auto a = openRio(&pa);
    auto b = openRio(&pb);
    auto before = rio.counts();
    std::vector<std::string> sent = {"a", std::string(60, 'b'), "c", std::string(1500, 'd')};
    for (int i = 0; i < 6; i++) sent.push_back(std::string(60, char('e' + i)));
    ASSERT_FALSE(sendTexts(*a, sent, loopback("::1", pb)));
    auto after = rio.counts();
    EXPECT_EQ(after.sendPosts - before.sendPosts, int(sent.size()));
    EXPECT_EQ(after.sendCommits - before.sendCommits, 1);
    RioRx rx(2048);
    EXPECT_EQ(rx.texts(*b, sent.size()), sent);
}

TEST_F(RioBindTest, SendWaitsForCompletionsWhenThePoolIsInFlight) {
    uint16_t pa = 0, pb = 0;
    auto a = openRio(&pa);
    auto b = openRio(&pb);
    rio.setSends(FakeRio::Sends::onNotify);
    auto sent = numbered("n", 2 * rioSendSlots + 44);
    std::vector<std::string> got;
    std::thread receiver([&] {
        RioRx rx;
        got = rx.texts(*b, sent.size());
    });
    EXPECT_FALSE(sendTexts(*a, sent, loopback("127.0.0.1", pb)));
    auto c = rio.counts();
    EXPECT_EQ(c.maxInFlight, rioSendSlots);  // the whole pool, never more
    EXPECT_GE(c.sendWaits, 2);
    rio.setSends(FakeRio::Sends::complete);  // the last batch, still in flight, goes out
    receiver.join();
    EXPECT_EQ(got, sent);
}

TEST_F(RioBindTest, CloseWakesBlockedCallsAndReleasesEverything) {
    uint16_t pa = 0, pb = 0;
    auto a = openRio(&pa);
    auto b = openRio(&pb);
    rio.setSends(FakeRio::Sends::never);
    Error sendErr;
    Result<size_t> recvResult = size_t(0);
    std::thread receiver([&] {
        RioRx rx;
        recvResult = rx.receive(*b);
    });
    std::thread sender([&] {
        sendErr = sendTexts(*a, numbered("s", rioSendSlots + 1), loopback("127.0.0.1", pb));
    });
    // Both calls are waiting: the receive for a datagram, the send for a free slot.
    ASSERT_TRUE(
        eventually([&] { return rio.counts().receiveWaits >= 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return rio.counts().sendWaits >= 1; }, std::chrono::seconds(20)));
    b->close();
    a->close();
    receiver.join();
    sender.join();
    ASSERT_FALSE(recvResult.ok());
    EXPECT_TRUE(recvResult.error().is(ErrKind::closed));
    EXPECT_TRUE(sendErr.is(ErrKind::closed));

    auto c = rio.counts();
    EXPECT_EQ(c.liveBuffers, 0);
    EXPECT_EQ(c.openQueues, 0);
    a->close();
    RioRx rx;
    EXPECT_TRUE(rx.receive(*a).error().is(ErrKind::closed));
    EXPECT_TRUE(sendTexts(*a, {"x"}, loopback("127.0.0.1", pb)).is(ErrKind::closed));
    // The port is free again.
    auto again = newWindowsBind(std::nullopt);
    EXPECT_TRUE(again->open(pb).ok());
}

TEST_F(RioBindTest, SetUpFailureFallsBackToOrdinarySockets) {
    struct Case {
        const char* call;
        int n;
    };
    const Case cases[] = {
        {"RIORegisterBuffer", 1},
        {"RIOCreateCompletionQueue", 1},
        {"RIOCreateCompletionQueue", 2},
        {"RIOCreateRequestQueue", 1},
        {"RIOReceiveEx", 1},
        {"RIOReceiveEx", int(rioReceiveSlots) + 1},  // the commit of the first receives
    };
    auto peer = newWindowsBind(std::nullopt);
    auto pp = peer->open(0);
    ASSERT_TRUE(pp.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.n));
        rio.failCall(c.call, c.n);
        auto b = newWindowsBind(FakeRio::api());
        auto p = b->open(0);
        ASSERT_TRUE(p.ok()) << p.error().message();
        EXPECT_FALSE(usesRegisteredIO(*b));
        auto counts = rio.counts();
        EXPECT_EQ(counts.calls, c.n);  // the failure was reached
        EXPECT_EQ(counts.liveBuffers, 0);
        EXPECT_EQ(counts.openQueues, 0);

        ASSERT_FALSE(sendTexts(*b, {"ping"}, loopback("127.0.0.1", *pp)));
        RioRx rx;
        EXPECT_EQ(rx.texts(*peer, 1), std::vector<std::string>{"ping"});
        EXPECT_EQ(rx.from[0], loopback("127.0.0.1", *p));
        ASSERT_FALSE(sendTexts(*peer, {"pong"}, loopback("::1", *p)));
        EXPECT_EQ(rx.texts(*b, 1), std::vector<std::string>{"pong"});
        rio.failCall("", 0);
    }
}

TEST_F(RioBindTest, AFailedReceiveIsThatDatagramsAlone) {
    auto a = newWindowsBind(std::nullopt);
    ASSERT_TRUE(a->open(0).ok());
    uint16_t pb = 0;
    auto b = openRio(&pb);
    rio.failReceives(1, WSAENOBUFS);
    ASSERT_FALSE(sendTexts(*a, {"lost"}, loopback("127.0.0.1", pb)));
    ASSERT_TRUE(
        eventually([&] { return rio.counts().receiveResults == 1; }, std::chrono::seconds(20)));
    std::vector<std::string> got;
    std::thread receiver([&] {
        RioRx rx;
        got = rx.texts(*b, 1);
    });
    // The receive took the failed result and waits for the next datagram.
    ASSERT_TRUE(
        eventually([&] { return rio.counts().receiveWaits >= 1; }, std::chrono::seconds(20)));
    ASSERT_FALSE(sendTexts(*a, {"kept"}, loopback("127.0.0.1", pb)));
    receiver.join();
    EXPECT_EQ(got, std::vector<std::string>{"kept"});
    EXPECT_EQ(rio.postedReceives(), rioReceiveSlots);
}

TEST_F(RioBindTest, AFailedRepostIsRetried) {
    // After open, receive() re-posts a slot (call 1) and commits it (call 2).
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        auto a = newWindowsBind(std::nullopt);
        ASSERT_TRUE(a->open(0).ok());
        uint16_t pb = 0;
        auto b = openRio(&pb);
        rio.failCall("RIOReceiveEx", failing);
        RioRx rx;
        for (int i = 0; i < 3; i++) {
            // Built by appending: g++ 12 at -O3 warns (-Wrestrict) about "d" + std::string.
            std::string text = "d";
            text += std::to_string(i);
            ASSERT_FALSE(sendTexts(*a, {text}, loopback("127.0.0.1", pb)));
            EXPECT_EQ(rx.texts(*b, 1), std::vector<std::string>{text});
        }
        EXPECT_GE(rio.counts().calls, failing);  // the failure was reached
        EXPECT_EQ(rio.postedReceives(), rioReceiveSlots);
        rio.failCall("", 0);
    }
}

TEST_F(RioBindTest, CloseWaitsOnlyForCommittedRequests) {
    // A request posted deferred whose commit failed was never started: close must not wait the
    // whole drain time for a result that cannot come. After open, receive() re-posts a slot
    // (call 1) and commits it (call 2); send() posts its datagram (call 1) and commits it (call 2).
    struct Case {
        const char* call;
        bool viaReceive;
    };
    const Case cases[] = {{"RIOReceiveEx", true}, {"RIOSendEx", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto peer = newWindowsBind(std::nullopt);
        auto pp = peer->open(0);
        ASSERT_TRUE(pp.ok());
        uint16_t pb = 0;
        auto b = openRio(&pb);
        rio.failCall(c.call, 2);
        if (c.viaReceive) {
            ASSERT_FALSE(sendTexts(*peer, {"in"}, loopback("127.0.0.1", pb)));
            RioRx rx;
            EXPECT_EQ(rx.texts(*b, 1), std::vector<std::string>{"in"});
        } else {
            EXPECT_TRUE(sendTexts(*b, {"out"}, loopback("127.0.0.1", *pp)));
        }
        EXPECT_EQ(rio.counts().calls, 2);  // the commit failed; one request stays deferred
        auto t0 = std::chrono::steady_clock::now();
        b->close();
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::milliseconds(500))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        auto counts = rio.counts();
        EXPECT_EQ(counts.liveBuffers, 0);
        EXPECT_EQ(counts.openQueues, 0);
        rio.failCall("", 0);
    }
}

bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(RioProbe, DefaultTransportIsRegisteredIOWhereTheSystemHasIt) {
    auto probe = probeRio();
    auto b = newDefaultBind();
    auto p = b->open(0);
    ASSERT_TRUE(p.ok()) << p.error().message();
    if (underWine()) {
        // Wine has no Registered I/O: the ordinary sockets carry the device.
        EXPECT_FALSE(probe.ok());
        EXPECT_NE(probe.error().message().find("registered I/O"), std::string::npos);
        EXPECT_FALSE(usesRegisteredIO(*b));
    } else {
        EXPECT_TRUE(probe.ok()) << probe.error().message();
        EXPECT_TRUE(usesRegisteredIO(*b));
    }
}

TEST(RioProbe, EnvironmentVariableForcesOrdinarySockets) {
    struct Case {
        const wchar_t* value;  // null: not set
        bool wanted;
    } cases[] = {{nullptr, true}, {L"", true}, {L"1", false}, {L"yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : "set");
        ASSERT_TRUE(::SetEnvironmentVariableW(L"QUELLMARK_NO_RIO", c.value));
        EXPECT_EQ(registeredIOWanted(), c.wanted);
        auto b = newDefaultBind();
        ASSERT_TRUE(b->open(0).ok());
        if (!c.wanted) {
            EXPECT_FALSE(usesRegisteredIO(*b));
        }
    }
    ::SetEnvironmentVariableW(L"QUELLMARK_NO_RIO", nullptr);
}

}  // namespace
}  // namespace quellmark
