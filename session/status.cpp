/*
 * Turns health changes into status and log lines, flushing the DNS cache each time the tunnel
 * comes up.
 */
#include "session/status.h"

#include "base/console.h"
#include "platform/commands.h"

namespace quellmark {

void flushDNS(CommandsApi& commands) {
    // A failed flush is only logged, never returned, so the report still completes.
    if (Error e = commands.runHidden(commands.dnsFlushCommand())) {
        logf("flushdns failed: %s", e.message().c_str());
        return;
    }
    logf("system DNS cache flushed");
}

void reportStatus(bool up, CommandsApi& commands) {
    if (up) {
        status("TUNNEL_UP");
        logf("handshake ok, tunnel healthy");
        flushDNS(commands);
    } else {
        status("TUNNEL_DOWN");
        logf("tunnel unhealthy (no fresh handshake)");
    }
}

}  // namespace quellmark
