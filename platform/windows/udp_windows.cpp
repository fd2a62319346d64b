#include "platform/windows/udp_windows.h"

#include <chrono>
#include <cstring>

#include "base/format.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

Error wsaError(const std::string& context, int code) {
    return winError(context, static_cast<DWORD>(code));
}

namespace {

class WindowsUdpConn : public UdpConn {
  public:
    WindowsUdpConn(SOCKET s, HANDLE readEvent, HANDLE stopEvent, Clock& clock)
        : s_(s), readEvent_(readEvent), stopEvent_(stopEvent), clock_(clock) {}
    ~WindowsUdpConn() override {
        (void)close();  // closing cannot fail, and a second close is a no-op
    }

    Result<size_t> write(std::span<const uint8_t> datagram) override {
        int n = ::send(s_, reinterpret_cast<const char*>(datagram.data()),
                       static_cast<int>(datagram.size()), 0);
        if (n == SOCKET_ERROR) return wsaError("write udp", ::WSAGetLastError());
        return static_cast<size_t>(n);
    }

    Result<size_t> read(std::span<uint8_t> buf) override {
        for (;;) {
            if (::WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
                return Error("read udp: socket shut down", ErrKind::closed);
            }
            // Cleared before the attempt: a datagram that arrives after a failed recv sets it
            // again, so the wait below never misses one.
            ::ResetEvent(readEvent_.get());
            int n =
                ::recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n != SOCKET_ERROR) return static_cast<size_t>(n);
            int err = ::WSAGetLastError();
            if (err == WSAEMSGSIZE) return buf.size();  // the rest of the datagram is dropped
            if (err != WSAEWOULDBLOCK) return wsaError("read udp", err);
            DWORD timeoutMs = INFINITE;
            if (hasDeadline_) {
                Duration left = deadline_ - clock_.now();
                if (left <= Duration::zero()) {
                    return Error("read udp: i/o timeout", ErrKind::timeout);
                }
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeoutMs = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
            }
            HANDLE events[2] = {stopEvent_.get(), readEvent_.get()};
            DWORD w = ::WaitForMultipleObjects(2, events, FALSE, timeoutMs);
            if (w == WAIT_FAILED) return winError("read udp", ::GetLastError());
            // Shutdown, read event or timeout: all are checked above.
        }
    }

    Error setReadDeadline(Duration deadline) override {
        deadline_ = deadline;
        hasDeadline_ = true;
        return Error();
    }

    Error shutdown() override {
        ::SetEvent(stopEvent_.get());
        return Error();
    }

    Error close() override {
        if (s_ != INVALID_SOCKET) {
            ::closesocket(s_);
            s_ = INVALID_SOCKET;
        }
        return Error();
    }

  private:
    SOCKET s_;
    OwnedHandle readEvent_;  // set by Winsock when a datagram is waiting (FD_READ)
    OwnedHandle stopEvent_;  // set for good by shutdown()
    Clock& clock_;
    Duration deadline_{};
    bool hasDeadline_ = false;
};

}  // namespace

Result<std::unique_ptr<UdpConn>> WindowsUdpNet::dialUDP4(const IPAddr& remote, uint16_t port) {
    IPAddr r4 = remote.unmap();
    if (!r4.is4()) return errorf("dial udp4 %s: address is not IPv4", remote.str().c_str());
    startWinsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return wsaError("dial udp4: socket", ::WSAGetLastError());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, r4.data(), 4);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = ::WSAGetLastError();
        ::closesocket(s);
        return wsaError(strprintf("dial udp4 %s:%d", r4.str().c_str(), port), err);
    }
    OwnedHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OwnedHandle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The event makes the socket non-blocking; reads wait on it instead.
    if (!readEvent.valid() || !stopEvent.valid() ||
        ::WSAEventSelect(s, readEvent.get(), FD_READ) != 0) {
        int err = ::WSAGetLastError();
        ::closesocket(s);
        return wsaError("dial udp4: event", err);
    }
    return std::unique_ptr<UdpConn>(
        new WindowsUdpConn(s, readEvent.release(), stopEvent.release(), clock_));
}

}  // namespace quellmark
