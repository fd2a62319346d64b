// Windows back-end of the UDP-socket contract: a Winsock IPv4 UDP socket whose reads wait on
// the socket's read event and a shutdown event at once, for at most the time left until the
// read deadline.
#pragma once

#include "base/clock.h"
#include "platform/udp.h"

namespace quellmark {

class WindowsUdpNet : public UdpNet {
  public:
    // Read deadlines are times on clock's monotonic scale.
    explicit WindowsUdpNet(Clock& clock) : clock_(clock) {}
    Result<std::unique_ptr<UdpConn>> dialUDP4(const IPAddr& remote, uint16_t port) override;

  private:
    Clock& clock_;
};

// The Winsock error text of code (WSAGetLastError()), as "<context>: <system message>".
Error wsaError(const std::string& context, int code);

}  // namespace quellmark
