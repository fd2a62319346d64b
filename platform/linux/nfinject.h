// Delivery of packets to local applications as if they had arrived from the network: a TUN
// device of the engine's own ("quellmark<N>", the kernel picks N), without address or route.
// A packet written to it enters the stack on that device and is delivered locally when its
// destination is one of the machine's addresses.
//
// Settings of the device only (they vanish with it): the address 192.0.0.8/32 (the dummy
// address for interfaces that need one; without an address every reverse-path check fails),
// rp_filter 2 (loose: the source only has to be reachable through some interface, which the
// machine's own routes guarantee for replies from the tunnel, whatever the machine-wide
// setting), IPv6 off until the first IPv6 packet is delivered, and then on without any address
// (addr_gen_mode 1, set at creation: no link-local address, so no duplicate-address probe, router
// solicitation or listener report ever leaves; the kernel adds its usual ff00::/8 multicast
// route for the device). The device never talks by itself. It exists while the handle is open;
// the kernel removes it when the process ends, however it ends.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/errors.h"

namespace quellmark {

class TunInjector {
  public:
    static Result<std::unique_ptr<TunInjector>> open();
    ~TunInjector();
    TunInjector(const TunInjector&) = delete;
    TunInjector& operator=(const TunInjector&) = delete;

    const std::string& name() const { return name_; }
    int ifIndex() const { return ifIndex_; }
    // Delivers one IPv4 or IPv6 packet (its checksums must be valid).
    Error deliver(std::span<const uint8_t> pkt);
    void close();

  private:
    TunInjector() = default;
    int fd_ = -1;
    int ifIndex_ = 0;
    bool ipv6On_ = false;  // callers serialise deliver
    std::string name_;
};

}  // namespace quellmark
