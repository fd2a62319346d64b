// POSIX back-end of the UDP-socket contract.
#pragma once

#include "base/clock.h"
#include "platform/udp.h"

namespace quellmark {

class PosixUdpNet : public UdpNet {
  public:
    // Read deadlines are times on clock's monotonic scale.
    explicit PosixUdpNet(Clock& clock) : clock_(clock) {}
    Result<std::unique_ptr<UdpConn>> dialUDP4(const IPAddr& remote, uint16_t port) override;

  private:
    Clock& clock_;
};

}  // namespace quellmark
