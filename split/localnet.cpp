/*
 * Keeps the outbound path's list of the local network's IPv6 prefixes current. open subscribes
 * with a callback that only reports into changes, then reads once. run waits for each settled
 * burst and reads again until waitSettled returns false. refresh, called from open and then from
 * the loop, is the only place the list is read, compared with current and handed over.
 */
#include "split/localnet.h"

#include <algorithm>

#include "base/console.h"
#include "split/outbound.h"
#include "split/settings.h"

namespace quellmark {

Error localPrefixWatch::open(Divert&) {
    if (watchApi != nullptr) {
        Result<std::unique_ptr<RouteWatch>> w = watchApi->watch([this] { changes.report(); }, true);
        if (w.ok()) {
            subscription = std::move(*w);
        } else {
            logf(
                "warning: cannot watch the network (the local network's IPv6 prefixes are read "
                "at start only): %s",
                w.error().message().c_str());
        }
    }
    // Runs whether or not the subscription was taken, so the prefixes are read at least once.
    refresh();
    return Error();
}

void localPrefixWatch::run() {
    Clock& clock = ctx.clock;
    // Each settled burst costs one read, however many reports it brought.
    while (changes.waitSettled(clock, ctx.stopped, localQuiet, localMaxDelay)) {
        refresh();
        rounds_++;
    }
}

void localPrefixWatch::refresh() {
    Result<std::vector<IPPrefix>> got = onLinkPrefixes6(routes, tunIP6);
    if (!got.ok()) {
        // A failed read says nothing about the network: the last list stands.
        logf("warning: cannot read the IPv6 routes (%s): %s",
             handedOver ? "the local network's IPv6 prefixes stay as they were"
                        : "the local network's global IPv6 prefixes will go through the tunnel",
             got.error().message().c_str());
        // handedOver stays as it was, so the first successful read is handed over whatever it
        // holds.
        return;
    }
    std::vector<IPPrefix> prefixes = std::move(got).value();
    // Before the first hand-over even an empty list goes through, so the outbound path always
    // receives one list once a read succeeds.
    if (handedOver && prefixes == current) return;
    if (debugEnabled) {
        for (const IPPrefix& p : current) {
            if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) {
                dbgf("LOCAL  IPv6 prefix %s has left the local network: through the VPN again",
                     p.str().c_str());
            }
        }
        for (const IPPrefix& p : prefixes) {
            if (std::find(current.begin(), current.end(), p) == current.end()) {
                dbgf("LOCAL  IPv6 prefix %s of the local network stays direct", p.str().c_str());
            }
        }
    }
    // Copied before prefixes is moved out on the next line.
    current = prefixes;
    handedOver = true;
    out.useLocalPrefixes(std::move(prefixes));
}

}  // namespace quellmark
