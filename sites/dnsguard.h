// The IPv6 DNS guard: the capture task of the guard handle, which takes outbound IPv6 DNS queries
// (UDP port 53) and holds back those for listed names, so that a machine resolving over IPv6
// asks for them over IPv4, where the engine redirects the query to the tunnel's resolver and
// learns the site's addresses; every other query goes on. A guard handle that cannot be opened
// is reported and does not fail the start: the guard then does not run.
//
// Runs on its own task, which owns the handle (receive and send), its buffer and its debug set.
#pragma once

#include <string>
#include <unordered_set>

#include "platform/divert.h"
#include "sites/sites.h"
#include "split/capture.h"

namespace quellmark {

// The IPv6 DNS guard's capture filter.
inline constexpr const char* v6DNSGuardFilter =
    "outbound and ipv6 and udp.DstPort == 53 and not loopback";

class dnsGuard : public captureTask {
  public:
    // Both must outlive the guard.
    dnsGuard(captureContext& ctx, const siteRouter& router) : ctx(ctx), router(router) {}

    Error open(Divert& divert) override;
    bool runs() const override { return handle != nullptr; }
    void run() override;

  private:
    captureContext& ctx;
    const siteRouter& router;
    std::unordered_set<std::string> reported;  // run's: names a debug line was printed for
};

}  // namespace quellmark
