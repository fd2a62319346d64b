/*
 * Holds back outbound IPv6 DNS queries for listed names and sends every other captured packet on
 * unchanged. open never fails the start; run handles each received packet by its query name.
 */
#include "sites/dnsguard.h"

#include <vector>

#include "base/console.h"

namespace quellmark {

namespace {

constexpr size_t guardBufSize = 65535;
constexpr size_t reportedNamesLimit = 1000;

}  // namespace

Error dnsGuard::open(Divert& divert) {
    auto opened = divert.open(v6DNSGuardFilter, DivertLayer::network, 0, divertFlagNone);
    if (opened.ok()) {
        handle = std::move(opened).value();
    } else {
        logf(
            "sites: IPv6 DNS guard unavailable (%s); machines resolving over IPv6 may reach "
            "listed sites directly",
            opened.error().message().c_str());
    }
    // No error either way: a failed open leaves handle null, so runs() reports false.
    return Error();
}

void dnsGuard::run() {
    receiveEach(ctx, guardBufSize, [this](std::span<uint8_t> pkt, const DivertAddress& addr) {
        std::optional<dnsName> name = dnsV6QueryName(pkt);
        if (!name || !router.matchName(name->view())) {
            (void)handle->send(pkt, addr);
            return;
        }
        ctx.stat.v6Held.fetch_add(1, std::memory_order_relaxed);
        if (debugEnabled && reported.count(name->str()) == 0) {
            // Cleared once past the limit, so at most 1001 names are kept.
            if (reported.size() > reportedNamesLimit) reported.clear();
            reported.insert(name->str());
            std::string_view shown = trimDot(name->view());
            dbgf("SITE   %.*s: IPv6 DNS lookup held back so it resolves over IPv4 through the VPN",
                 static_cast<int>(shown.size()), shown.data());
        }
    });
}

}  // namespace quellmark
