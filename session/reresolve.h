// Looking the endpoint's host name up again when the tunnel goes stale: a peer behind a dynamic
// DNS name may have changed its address since start. Part of the session of either mode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/ipaddr.h"
#include "base/sync.h"
#include "wireguard/device.h"

namespace quellmark {

struct Config;
struct Platform;
class RouteApi;
class SystemApi;
class UdpNet;

// No handshake for reresolveAfter (since start or since the last one) starts the look-ups; they
// repeat after reresolveAfter, then twice as long each time up to reresolveMaxGap, until a
// handshake succeeds again. The device is read every reresolvePoll. A shortened wait (the test
// knob) shortens the longest gap in proportion, and the poll to at most the wait.
inline constexpr Duration reresolveAfter = 120s;
inline constexpr Duration reresolveMaxGap = 960s;
inline constexpr Duration reresolvePoll = 5s;

// The environment variable of the test knob that shortens reresolveAfter (startReresolver reads
// it).
inline constexpr const char* reresolveAfterVariable = "QUELLMARK_RERESOLVE_AFTER";

// The wait the knob's value asks for: whole seconds from 1 up to reresolveAfter; anything else
// (unset, empty, not a plain number, zero, longer) leaves reresolveAfter. It never lengthens it.
Duration reresolveAfterSetting(const std::optional<std::string>& value);

// Why the look-up's answer a cannot be the peer's address, or null when it can. Refused: one of
// the tunnel's DNS servers or its own address (full mode would route that address outside the
// tunnel, and whatever the tunnel carries to it would leave in the clear), a DisallowedIPs address
// (its host route is the configuration's, not the endpoint's), and loopback, multicast, unspecified
// (0.0.0.0/8, ::) and limited broadcast addresses, which no peer has. The endpoint keeps its
// family: an IPv6 endpoint (a tunnel that carries IPv6) takes only IPv6 answers, an IPv4 one
// only IPv4 answers.
const char* endpointRefusal(const Config& cfg, const IPAddr& a);

// What the engine does once the device, pointed at a new first IPv4 address of the name, has
// completed a handshake there: move what keeps the endpoint's datagrams out of the tunnel. from is
// the address of the previous call (at first the one the run started with). Runs on the
// re-resolver's thread.
using endpointMoved = std::function<void(const IPAddr& from, const IPAddr& to)>;

// Where a look-up goes first: the DNS servers the system is configured with (routes), the
// tunnel's own resolvers (the configuration's DNS) left out, asked directly over net from the
// engine's own process, so the queries never depend on the tunnel. Without either contract, with
// no such server, or when none answers, the system resolver (SystemApi::resolveHost) is asked.
struct outsideDNS {
    RouteApi* routes = nullptr;
    UdpNet* net = nullptr;
};

class endpointReresolver {
  public:
    // Nothing runs unless cfg names its endpoint by a host name (cfg.EndpointHost). after is
    // reresolveAfter or shorter.
    endpointReresolver(const Config& cfg, WgDevice& dev, SystemApi& sys, Clock& clock,
                       endpointMoved onMove, Duration after = reresolveAfter,
                       outsideDNS direct = {});
    ~endpointReresolver() { stop(); }
    endpointReresolver(const endpointReresolver&) = delete;
    endpointReresolver& operator=(const endpointReresolver&) = delete;

    // Ends the task; a look-up under way finishes first.
    void stop();
    bool running() const { return thread_.joinable(); }

  private:
    void loop();
    // One look-up; a changed first IPv4 address that endpointRefusal accepts is given to the
    // device, which is asked to handshake there.
    void lookUp();
    // Tells onMove of the address the device was last pointed at once a handshake newer than
    // that move has succeeded.
    void confirmMove();
    // The name's first IPv4 address: from the servers outside the tunnel, else from the system
    // resolver; the error says why both failed. For an IPv6 endpoint the system resolver's first
    // IPv6 address.
    Result<IPAddr> resolve();

    const Config& cfg_;
    WgDevice& dev_;
    SystemApi& sys_;
    Clock& clock_;
    endpointMoved onMove_;
    const Duration after_;
    const outsideDNS direct_;
    IPAddr current_;        // where the device sends
    IPAddr confirmed_;      // what onMove last heard of (at first the start's address)
    WgWallTime movedAt_{};  // when the device was pointed at current_
    Signal stopped_;
    std::jthread thread_;
};

// The re-resolver of a run on platform when cfg names its endpoint by a host name (none otherwise,
// nor without a system contract): its wait is the test knob's (the one place it is read; a
// shortened wait is said on the console), its look-ups go first to the servers outside the tunnel
// that the platform's routes name, over its UDP sockets.
std::unique_ptr<endpointReresolver> startReresolver(const Config& cfg, WgDevice& dev,
                                                    Platform& platform, endpointMoved onMove);

}  // namespace quellmark
