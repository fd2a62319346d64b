// The user-space WireGuard device, as the engine drives it:
//
//   1. create the logger (errors only) and the device on a TUN device and a UDP transport;
//      the device starts down
//   2. ipcSet: apply a UAPI "set" text
//   3. up: open the UDP socket on the configured port (0 = any free port) and start working
//   4. ipcGet: the UAPI "get" text; lastHandshake: the peer's latest handshake time
//   5. stopped(): fires once the device has closed, by request or by itself
//   6. close(): any number of calls; closes the TUN device and the socket, then fires stopped()
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/bind.h"
#include "platform/logger.h"
#include "platform/tun.h"

namespace quellmark {

// A wall-clock time, as the device stamps its handshakes.
using WgWallTime = std::chrono::sys_time<Duration>;

class WgDevice {
  public:
    virtual ~WgDevice() = default;
    // A UAPI "set" text; errors carry the UAPI errno in sysCode().
    virtual Error ipcSet(std::string_view text) = 0;
    virtual Error up() = 0;
    virtual Result<std::string> ipcGet() = 0;
    // The wall-clock time of the latest completed handshake with the peer (the first peer,
    // should there be more); none before the first. An error when the device cannot tell (the
    // built-in device always can).
    virtual Result<std::optional<WgWallTime>> lastHandshake() = 0;
    virtual const Signal& stopped() const = 0;
    // How many times a receive on the UDP socket failed and the device set out to re-open it;
    // counted once the failure is recorded and the re-opening thread told, so whoever waits for
    // the count sees the device's reaction next.
    virtual uint64_t receiveFailures() const = 0;
    // How many cookie replies the device has taken in and stored (each peer's latest cookie goes
    // into mac2 of what is sent to it next); counted once stored, so whoever waits for the count
    // sees the next message to that peer carry it.
    virtual uint64_t cookiesStored() const = 0;
    virtual void close() = 0;
    // Sends every peer a handshake initiation now instead of when its timers say (the path to
    // the peers changed); a peer that got one less than Rekey-Timeout ago is skipped.
    virtual void initiateHandshakes() = 0;
    // Keeps the device's UDP socket on the interface ifId names (Bind::bindToInterface), now
    // and after every re-open, so its datagrams cannot follow a route into another interface;
    // 0 lifts that.
    virtual Error bindInterface(uint64_t ifId) = 0;
};

// The device on tun and bind. clock: timers (monotonic) and handshake times (wall).
std::unique_ptr<WgDevice> newWgDevice(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                      WgLogger logger, Clock& clock = realClock());

}  // namespace quellmark
