/*
 * Drives one session: starts the engine, runs the handshake monitor and the optional re-resolver
 * against the returned device, then blocks in waitForShutdown. Teardown stops both threads before
 * the device can be closed and the engine stopped.
 */
#include "session/runner.h"

#include "base/console.h"
#include "config/config.h"
#include "platform/commands.h"
#include "session/monitor.h"
#include "session/reresolve.h"
#include "session/status.h"

namespace quellmark {

void waitForShutdown(WgDevice& dev, CommandsApi& commands) {
    const Signal& requested = commands.registerShutdown();
    Waiter w;
    requested.subscribe(&w);
    dev.stopped().subscribe(&w);
    while (!requested.fired() && !dev.stopped().fired()) w.waitWoken();
    dev.stopped().unsubscribe(&w);
    requested.unsubscribe(&w);
    // Both may have happened; the device stopping counts only when no request came.
    if (requested.fired()) {
        logf("shutdown requested");
    } else {
        logf("wireguard device stopped");
    }
}

Error runSession(const Config& cfg, Platform& platform, tunnelEngine& engine) {
    Result<std::shared_ptr<WgDevice>> started = engine.start();
    if (!started.ok()) return started.error();
    std::shared_ptr<WgDevice> dev = *started;
    CommandsApi& commands = *platform.commands;

    monitorTask monitor(
        *dev,
        [&commands, &engine](bool up) {
            reportStatus(up, commands);
            engine.tunnelUp(up);
        },
        *platform.clock);
    std::unique_ptr<endpointReresolver> reresolve =
        startReresolver(cfg, *dev, platform,
                        [&engine](const IPAddr&, const IPAddr& to) { engine.endpointMoved(to); });
    status("TUNNEL_DOWN");
    logf("%s, waiting for handshake with %s", engine.startedText(),
         cfg.EndpointIP.value_or(IPAddr()).str().c_str());
    if (cfg.hasSites()) logf("%s", engine.sitesLine().c_str());
    waitForShutdown(*dev, commands);

    // Both threads are joined before close, so neither reads the device while it closes; dev's
    // shared_ptr keeps it alive meanwhile.
    monitor.stop();
    if (reresolve) reresolve->stop();
    if (!engine.ownsDevice()) dev->close();
    engine.stop();
    return Error();
}

}  // namespace quellmark
