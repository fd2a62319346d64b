// The split engine's site upkeep: the site router as the engine's destination policy and the
// task that keeps its addresses fresh.
//
//   decide       on the outbound task: a packet to a site address goes through the tunnel; a
//                packet of an old direct connection to a site is answered with a TCP reset
//                (injected towards its program, so it reconnects through the tunnel) and dropped
//   readAnswer   on the inbound path: reads DNS answers of the tunnel's resolvers for listed
//                names, learns their A records (and AAAA records when the tunnel carries IPv6)
//                and empties UDP HTTPS answers and, unless the tunnel carries IPv6, AAAA
//                answers; a fault inside is caught, reported, and the answer passes unchanged
//   run          every 240 s while the tunnel is healthy, an address refresh
//   tunnelChanged  each change to healthy starts one address refresh (the refresh task, one at a
//                time, ended and joined by shutdown)
//   sweep        the router's clean-up, on the engine's housekeeping task
//
// An address refresh asks the tunnel's resolver for every listed name (A, and AAAA when the tunnel
// carries IPv6) through an ordinary UDP socket, whose queries and answers take the engine's normal
// DNS path.
//
// Locks: taskMu (a leaf lock) guards the refresh task, its socket and refreshClosed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/ipaddr.h"
#include "platform/udp.h"
#include "sites/sites.h"
#include "split/capture.h"

namespace quellmark {

// How long an address refresh waits for its answers after the last query.
inline constexpr Duration prewarmReadTimeout = std::chrono::seconds(3);

class siteUpkeep : public captureTask, public destinationPolicy {
  public:
    // ctx and udp must outlive the upkeep; resolver is the tunnel's resolver.
    siteUpkeep(std::unique_ptr<siteRouter> router, captureContext& ctx, UdpNet& udp,
               IPAddr resolver);

    siteRouter& router() { return *sites; }

    // No handle of its own.
    Error open(Divert&) override { return Error(); }
    void run() override;
    // Ends a running address refresh and joins it; none starts afterwards.
    void shutdown() override;
    void sweep(Duration now) override { sites->sweep(now); }
    void tunnelChanged(bool up) override;
    std::string legend() const override;
    std::string statsLine() const override;

    destination decide(const ipv4Header& h, const DivertAddress& captured, Duration now) override;
    destination decide(const ipv6Header& h, const DivertAddress& captured, Duration now) override;
    bool settled(const ipv4Header& h) const override { return siteRouter::settledNone(h); }
    bool settled(const ipv6Header& h) const override { return siteRouter::settledNone(h); }
    std::span<uint8_t> readAnswer(std::span<uint8_t> pkt, const ipv4Header& h) override;
    std::span<uint8_t> readAnswer(std::span<uint8_t> pkt, const ipv6Header& h) override;

  private:
    template <class View>
    destination decideFor(const View& h, const DivertAddress& captured, Duration now);
    template <class View>
    std::span<uint8_t> readAnswerGuarded(std::span<uint8_t> pkt, const View& h);
    template <class View>
    std::span<uint8_t> readAnswerUnguarded(std::span<uint8_t> pkt, const View& h);
    // Answers a packet of an old direct connection to a site with a TCP reset.
    void resetLocal(const ipv4Header& h, const DivertAddress& captured);
    void resetLocal(const ipv6Header& h, const DivertAddress& captured);
    template <class View>
    void countReset(const View& h);
    // One refresh of every listed name through the tunnel's resolver, unless one is running.
    void prewarmSites();
    // The same once the caller has set prewarming.
    void prewarmClaimed();

    std::unique_ptr<siteRouter> sites;
    captureContext& ctx;
    UdpNet& udp;
    const IPAddr dnsIP;

    std::atomic<bool> tunnelUp{false};
    std::atomic<bool> prewarming{false};
    std::mutex taskMu;
    std::jthread refreshTask;        // guarded by taskMu
    bool refreshClosed = false;      // guarded by taskMu; set by shutdown, no refresh after it
    UdpConn* refreshConn = nullptr;  // guarded by taskMu; the socket a refresh is reading from

    flowDstSet seenReset;  // decide's (the outbound task's): resets with a debug line
};

}  // namespace quellmark
