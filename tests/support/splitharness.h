// The whole split engine on the in-memory platform: a manual clock, in-memory packet diversion
// and UDP sockets, in-memory processes, a virtualTun, and helpers that drive the engine packet by
// packet and wait until it has handled each one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "core/splitengine.h"
#include "platform/platform.h"
#include "sites/sites.h"
#include "split/splittunnel.h"
#include "split/vtun.h"
#include "tests/support/fake_platform.h"
#include "tests/support/memdivert.h"
#include "tests/support/memprocinfo.h"
#include "tests/support/testpackets.h"

namespace quellmark::testing {

// The owners the tests give flows: the listed application and any other process.
constexpr uint32_t curlPid = 100;
constexpr uint32_t otherPid = 200;

class SplitHarness {
  public:
    // The machine's own address and the interface its packets use.
    static inline const IPAddr localIP = IPAddr::v4(192, 168, 1, 20);
    static constexpr uint32_t ifIdx = 7;
    static constexpr uint32_t subIfIdx = 3;
    // The device reads with buffers of 2016 bytes at offset 16.
    static constexpr size_t tunOffset = 16;

    // A configuration with tunnel address 10.66.0.2, resolver 198.51.100.53, endpoint
    // 192.0.2.1:51820, and the given extra Peer lines (AllowedApps = ..., AllowedDomains = ...).
    explicit SplitHarness(const std::string& peerLines, const std::string& interfaceLines = "");
    ~SplitHarness();

    // Starts the engine and finds its handles.
    Error start();
    // Stops the engine (idempotent) and closes the virtualTun.
    void stop();

    // A process of this machine and the sockets it owns.
    void process(uint32_t pid, const std::string& exe);
    void owns(uint8_t proto, uint16_t port, uint32_t pid);
    // The same for an IPv6 socket (the IPv6 owner tables).
    void owns6(uint8_t proto, uint16_t port, uint32_t pid);

    // Feeds one socket event (of an IPv6 socket with ipv6) and waits until the engine has handled
    // it.
    void socketEvent(DivertEvent ev, uint8_t proto, uint16_t port, uint32_t pid, bool ipv6 = false);
    // An application of this machine sends pkt (IPv4, or IPv6 when the tunnel carries it) on the
    // network handle; waits until the engine has handled it.
    void send(std::vector<uint8_t> pkt);
    // The same for an IPv6 packet the BlockIPv6 handle captures.
    void send6(std::vector<uint8_t> pkt);
    // Reports a change of the network and lets it settle; waits until the engine has read the
    // routes again.
    void networkChanged();
    // Packets waiting in the virtualTun, taken as the device would read them.
    std::vector<std::vector<uint8_t>> tunnelled();
    // The device writes pkt (a packet out of the tunnel) to the virtualTun.
    void reply(const std::vector<uint8_t>& pkt);

    // Captured packets the engine sent on (re-injected), and packets injected inbound.
    std::vector<MemSent> passed() const { return net->sent(); }
    std::vector<MemSent> injected() const { return inject->sent(); }

    DivertAddress outboundAddr() const;

    ManualClock clock;
    MemDivert divert;
    MemUdpNet udp;
    MemProcInfo procs;
    // The routing table the engine reads at start and, with IPv6 carried, after each reported
    // change (empty unless a test adds rows).
    FakeRoutes routes;
    // The network's changes (platform.routeWatch).
    FakeRouteWatch watch;
    Platform platform;
    Config cfg;
    std::shared_ptr<virtualTun> vtun;
    std::unique_ptr<splitTunnel> engine;
    // v6: the IPv6 DNS guard; block6: the BlockIPv6 handle (each null when not open).
    std::shared_ptr<MemHandle> net, sock, inject, v6, block6;
};

// Common packets of the machine.
inline const IPAddr tunIP = IPAddr::v4(10, 66, 0, 2);
inline const IPAddr resolverIP = IPAddr::v4(198, 51, 100, 53);
inline const IPAddr webIP = IPAddr::v4(93, 184, 216, 34);

}  // namespace quellmark::testing
