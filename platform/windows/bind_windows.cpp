// The ordinary UDP transport on Winsock, and the choice between it and Registered I/O.
//
// The socket is non-blocking and signals an event when datagrams wait; a receive drains up to a
// batch of them per wake-up, and close() wakes a waiting receive through a second event. Windows
// reports an ICMP port unreachable as an error on the next receive of a UDP socket; that report
// is switched off (SIO_UDP_CONNRESET), and ignored where it still comes, so one unreachable peer
// never stops the device's receiver. Sends are one sendto per datagram.
#include "platform/windows/bind_windows.h"
// After Winsock.
#include <iphlpapi.h>
#include <mswsock.h>

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "platform/bind.h"
#include "platform/sockaddr.h"
#include "platform/windows/dll_windows.h"
#include "platform/windows/udp_windows.h"

namespace quellmark {
namespace {

constexpr size_t kBatch = windowsBindBatch;
constexpr int kSocketBuffer = 4 << 20;
constexpr int kSendWaitMs = 1000;  // longest wait for room in the send buffer

class WinsockBind final : public Bind {
  public:
    ~WinsockBind() override { close(); }

    Result<uint16_t> open(uint16_t port) override {
        close();
        auto sock = openUdpSocket(port, WSA_FLAG_OVERLAPPED);
        if (!sock.ok()) return sock.error();
        OwnedHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OwnedHandle closeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!readEvent.valid() || !closeEvent.valid()) {
            return bindError("create socket events", ::WSAGetLastError());
        }
        // Makes the socket non-blocking; receive() waits on the events instead.
        if (::WSAEventSelect(sock->s.get(), readEvent.get(), FD_READ) != 0) {
            return bindError("select events", ::WSAGetLastError());
        }
        s_ = std::move(sock->s);
        family_ = sock->family;
        readEvent_ = std::move(readEvent);
        closeEvent_ = std::move(closeEvent);
        gate_.opened();
        return sock->port;
    }

    void close() override {
        gate_.close([&] { ::SetEvent(closeEvent_.get()); },
                    [&] {
                        s_.reset();
                        readEvent_.reset();
                        closeEvent_.reset();
                    });
    }

    Error setMark(uint32_t) override { return Error(); }  // no firewall marks on Windows
    Error bindToInterface(uint64_t ifId) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        return bindToInterfaceLuid(s_.get(), family_, ifId);
    }

    size_t batchSize() const override { return kBatch; }

    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<WgEndpoint> from) override {
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        SOCKET s = s_.get();
        HANDLE events[2] = {closeEvent_.get(), readEvent_.get()};
        size_t n = std::min({bufs.size(), sizes.size(), from.size(), kBatch});
        for (;;) {
            ::ResetEvent(events[1]);
            size_t got = 0;
            Error err;
            while (got < n) {
                sockaddr_storage ss{};
                int len = sizeof ss;
                int r = ::recvfrom(s, reinterpret_cast<char*>(bufs[got].data()),
                                   static_cast<int>(bufs[got].size()), 0,
                                   reinterpret_cast<sockaddr*>(&ss), &len);
                if (r == SOCKET_ERROR) {
                    int e = ::WSAGetLastError();
                    // Too long for its buffer, or a late unreachable report: dropped.
                    if (e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET) continue;
                    if (e != WSAEWOULDBLOCK) err = bindError("receive UDP", e);
                    break;
                }
                sizes[got] = static_cast<size_t>(r);
                from[got] = endpointFromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
                got++;
            }
            if (got > 0) return got;
            if (err) return gate_.closing() ? errFileClosed() : err;
            DWORD w = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0 + 1) {
                if (w == WAIT_OBJECT_0) return errFileClosed();
                return winError("receive UDP", ::GetLastError());
            }
        }
    }

    Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) override {
        sockaddr_storage ss{};
        int len = 0;
        CallGate::Pass pass = gate_.enter();
        if (!pass) return errFileClosed();
        SOCKET s = s_.get();
        if (!endpointToSockaddr(family_, to, ss, len)) {
            return Error("send UDP: address family not supported", ErrKind::generic,
                         WSAEAFNOSUPPORT);
        }
        Error err;
        for (size_t i = 0; i < bufs.size();) {
            int r = ::sendto(s, reinterpret_cast<const char*>(bufs[i].data()),
                             static_cast<int>(bufs[i].size()), 0,
                             reinterpret_cast<const sockaddr*>(&ss), len);
            if (r != SOCKET_ERROR) {
                i++;
                continue;
            }
            int e = ::WSAGetLastError();
            if (e == WSAEWOULDBLOCK) {
                // The send buffer is full: wait for room, as a blocking socket would.
                WSAPOLLFD p{s, POLLWRNORM, 0};
                if (::WSAPoll(&p, 1, kSendWaitMs) > 0) continue;
            }
            err = bindError("send UDP", e);
            break;
        }
        return err;
    }

  private:
    CallGate gate_;
    // Written by open() and close() while no call is inside the gate.
    OwnedSocket s_;
    int family_ = AF_INET;
    OwnedHandle readEvent_;   // set by Winsock while datagrams wait
    OwnedHandle closeEvent_;  // set by close()
};

// Registered I/O when open() can set it up, the ordinary path otherwise. Both are closed before
// each open, so a call racing an open() finds either one closed or the one just opened.
class WindowsBind final : public Bind {
  public:
    explicit WindowsBind(std::optional<RioApi> rio)
        : rio_(rio ? newRioBind(*rio) : nullptr), plain_(newWinsockBind()) {}
    ~WindowsBind() override { close(); }

    Result<uint16_t> open(uint16_t port) override {
        close();
        if (rio_) {
            auto bound = rio_->open(port);
            if (bound.ok()) {
                rioOpen_ = true;
                return bound;
            }
        }
        rioOpen_ = false;
        return plain_->open(port);
    }

    void close() override {
        if (rio_) rio_->close();
        plain_->close();
    }

    Error setMark(uint32_t) override { return Error(); }  // no firewall marks on Windows
    Error bindToInterface(uint64_t ifId) override { return active().bindToInterface(ifId); }
    size_t batchSize() const override { return kBatch; }

    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<WgEndpoint> from) override {
        return active().receive(bufs, sizes, from);
    }
    Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) override {
        return active().send(bufs, to);
    }

    bool usesRio() const { return rioOpen_; }

  private:
    Bind& active() { return rioOpen_ ? *rio_ : *plain_; }

    const std::unique_ptr<Bind> rio_;  // null without Registered I/O
    const std::unique_ptr<Bind> plain_;
    std::atomic<bool> rioOpen_{false};
};

}  // namespace

Error bindError(const std::string& what, int err) {
    return winError(what, static_cast<DWORD>(err),
                    err == WSAEADDRINUSE ? ErrKind::alreadyExists : ErrKind::generic);
}

std::vector<UnicastIfOption> unicastIfOptions(int family, ULONG index) {
    std::vector<UnicastIfOption> out;
    // The IPv4 option wants the index as an IPv4 address would be stored: network byte order.
    out.push_back({IPPROTO_IP, IP_UNICAST_IF, ::htonl(index)});
    if (family == AF_INET6) out.push_back({IPPROTO_IPV6, IPV6_UNICAST_IF, index});
    return out;
}

Error bindToInterfaceLuid(SOCKET s, int family, uint64_t luid) {
    ULONG index = 0;
    if (luid != 0) {
        static const auto toIndex = systemProc<decltype(&::ConvertInterfaceLuidToIndex)>(
            L"iphlpapi.dll", "ConvertInterfaceLuidToIndex");
        if (toIndex == nullptr) {
            return errorf("ConvertInterfaceLuidToIndex is not available on this system");
        }
        NET_LUID l;
        l.Value = luid;
        NET_IFINDEX idx = 0;
        DWORD rc = toIndex(&l, &idx);
        if (rc != NO_ERROR) return winError("bind UDP socket to interface", rc);
        index = idx;
    }
    for (const UnicastIfOption& o : unicastIfOptions(family, index)) {
        if (::setsockopt(s, o.level, o.name, reinterpret_cast<const char*>(&o.value),
                         sizeof o.value) != 0) {
            return winError("bind UDP socket to interface", DWORD(::WSAGetLastError()));
        }
    }
    return Error();
}

Result<BoundUdpSocket> openUdpSocket(uint16_t port, DWORD flags) {
    startWinsock();
    flags |= WSA_FLAG_NO_HANDLE_INHERIT;
    BoundUdpSocket b;
    OwnedSocket s(::WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, flags));
    if (s.valid()) {
        DWORD off = 0;
        if (::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                         sizeof off) != 0) {
            s.reset();
        }
    }
    if (!s.valid()) {
        b.family = AF_INET;
        s.reset(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, flags));
    }
    if (!s.valid()) return bindError("create UDP socket", ::WSAGetLastError());
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        int size = kSocketBuffer;
        ::setsockopt(s.get(), SOL_SOCKET, opt, reinterpret_cast<const char*>(&size), sizeof size);
    }
    BOOL report = FALSE;
    DWORD ret = 0;
    ::WSAIoctl(s.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr,
               nullptr);
    sockaddr_storage ss{};
    socklen_t len;
    anySockaddr(b.family, port, ss, len);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return bindError(strprintf("listen on UDP port %u", unsigned(port)), ::WSAGetLastError());
    }
    len = sizeof ss;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return bindError("read UDP socket address", ::WSAGetLastError());
    }
    b.port = endpointFromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
    b.s = std::move(s);
    return b;
}

std::unique_ptr<Bind> newWinsockBind() {
    return std::make_unique<WinsockBind>();
}

std::unique_ptr<Bind> newWindowsBind(std::optional<RioApi> rio) {
    return std::make_unique<WindowsBind>(rio);
}

bool usesRegisteredIO(const Bind& b) {
    auto* w = dynamic_cast<const WindowsBind*>(&b);
    return w != nullptr && w->usesRio();
}

bool registeredIOWanted() {
    wchar_t value[2];
    return ::GetEnvironmentVariableW(L"QUELLMARK_NO_RIO", value, 2) == 0;
}

std::unique_ptr<Bind> newDefaultBind() {
    if (!registeredIOWanted()) return newWindowsBind(std::nullopt);
    auto rio = probeRio();
    return newWindowsBind(rio.ok() ? std::optional<RioApi>(*rio) : std::nullopt);
}

}  // namespace quellmark
