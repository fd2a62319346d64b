// The WireGuard device's UDP transports on Winsock. newDefaultBind() (wireguard/bind.h) is a
// WindowsBind: Registered I/O where the system offers it (rio_windows.h), ordinary non-blocking
// sockets otherwise. Both use the same dual-stack socket, set up here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "platform/windows/rio_windows.h"
#include "platform/windows/winapi_windows.h"
#include "wireguard/bind.h"

namespace quellmark {

// Most datagrams one receive() returns, on either path.
constexpr size_t windowsBindBatch = 64;

// A bound UDP socket; the receiver closes it.
struct BoundUdpSocket {
    SOCKET s = INVALID_SOCKET;
    int family = AF_INET6;  // AF_INET6 dual-stack, or AF_INET where the host has no IPv6
    uint16_t port = 0;      // the port bound
};

// The calls using a transport's socket, counted so close() releases the socket only when no call
// uses it (a released handle could be reused under a running call). Calls that begin while it
// closes, or after, are refused. The socket's fields are written by open() before opened() and
// by close()'s release while no call is inside, so calls that entered read them without a lock.
class CallGate {
  public:
    // The socket is set up: calls may enter.
    void opened() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
    }
    // A call enters; false when the transport is closed or closing.
    bool enter() {
        std::lock_guard<std::mutex> lk(mu_);
        if (!open_ || closing_) return false;
        users_++;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lk(mu_);
        if (--users_ == 0) idle_.notify_all();
    }
    bool closing() {
        std::lock_guard<std::mutex> lk(mu_);
        return closing_;
    }
    // The first close runs wake() (which wakes blocked calls), waits until no call is inside and
    // runs release(); any other waits until that is done. Nothing happens when already closed.
    template <typename Wake, typename Release>
    void close(Wake wake, Release release) {
        std::unique_lock<std::mutex> lk(mu_);
        if (!open_ || closing_) {
            idle_.wait(lk, [&] { return !open_; });
            return;
        }
        closing_ = true;
        wake();
        idle_.wait(lk, [&] { return users_ == 0; });
        release();
        open_ = false;
        closing_ = false;
        idle_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable idle_;
    bool open_ = false;     // guarded by mu_
    bool closing_ = false;  // guarded by mu_
    int users_ = 0;         // guarded by mu_
};

// Creates the transport's socket with the extra WSASocketW flags (WSA_FLAG_REGISTERED_IO for
// RIO): IPv6 with IPV6_V6ONLY off, else IPv4; 4 MiB buffers; ICMP unreachable reports off
// (SIO_UDP_CONNRESET); bound to port (0 = any free port). "Port in use" is ErrKind::alreadyExists.
Result<BoundUdpSocket> openUdpSocket(uint16_t port, DWORD flags);

// "<what>: <system message>" for a Winsock code; WSAEADDRINUSE as ErrKind::alreadyExists.
Error bindError(const std::string& what, int err);

// The ordinary path: a non-blocking socket with a read event; receive drains up to a batch per
// wake-up, send is one sendto per datagram.
std::unique_ptr<Bind> newWinsockBind();

// With rio, each open() sets up Registered I/O and falls back to the ordinary path when any
// set-up step fails; without it, the ordinary path only.
std::unique_ptr<Bind> newWindowsBind(std::optional<RioApi> rio);

// True while b, made by newWindowsBind, is open on Registered I/O.
bool usesRegisteredIO(const Bind& b);

}  // namespace quellmark
