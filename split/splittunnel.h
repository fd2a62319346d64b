// The split-tunnel engine.
//
// splitTunnel captures every outbound IPv4 TCP and UDP packet of the machine (and, when the tunnel
// carries IPv6, every IPv6 one to a destination that is not local) through the packet-diversion
// contract and decides, packet by packet, whether it goes on directly or through
// the tunnel (the outbound path, split/outbound.h). Tunnelled packets get the tunnel address as
// source and go to the WireGuard device through the virtualTun; replies coming out of the tunnel
// are rewritten back and injected towards the local applications (onInbound, here).
//
// The engine is a list of capture tasks (split/capture.h), opened and started in list order:
// the outbound path (network handle), with IPv6 carried the local network's IPv6 prefixes (no
// handle: it reads them at open and owns the subscription to network changes, split/localnet.h),
// the socket events (socket handle), the inject handle, and with BlockIPv6 on a tunnel that does
// not carry IPv6 the IPv6 refusal (IPv6 handle); then whatever
// the assembly adds (with sites, the IPv6 DNS guard and the site upkeep: newSplitTunnel). Besides
// those loops the engine runs two tasks of its own, all std::jthreads joined by Stop:
//   gcLoop       every 60 s sweeps the NAT table, the program names and each task's tables
//   statLoop     with debug output, the legend and every 5 s the statistics lines
// and onInbound runs on the WireGuard device's task that writes to the virtualTun.
//
// Locks, all leaf locks (none is held while another is taken): the context's injectMu serialises
// every send on the inject handle and guards its closing; dropMu guards dropSeen; the fragment
// table locks inside its own operations; the outbound path's local6Mu guards the local network's
// IPv6 prefixes as handed over, taken by the outbound task only once after each change. The tables
// (port decisions, NAT, program names, sites) synchronise inside their own operations: the NAT
// table per slot, the port decisions as atomic bytes, so the outbound path takes no mutex for a
// port whose decision is known. Counters are atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/ipaddr.h"
#include "config/config.h"
#include "platform/platform.h"
#include "split/capture.h"
#include "split/fragments.h"
#include "split/nat.h"
#include "split/ports.h"
#include "split/settings.h"
#include "split/vtun.h"
#include "wire/packet.h"

namespace quellmark {

class localPrefixWatch;
class outboundPath;
class siteRouter;

class splitTunnel {
  public:
    // cfg must outlive the engine. Builds the engine's own tasks; opens nothing.
    splitTunnel(const Config& cfg, std::shared_ptr<virtualTun> vtun, Platform& platform);
    ~splitTunnel();
    splitTunnel(const splitTunnel&) = delete;
    splitTunnel& operator=(const splitTunnel&) = delete;

    // Opens the handles of every task, in list order, and starts the tasks. Errors: "open network
    // handle: %w", "open socket handle: %w", "open inject handle: %w", with BlockIPv6 "open IPv6
    // handle: %w"; what was opened is closed again.
    Error Start();
    // Raises stopped, shuts every task down, waits for every task, then closes the handles. Acts
    // once; every call returns after all tasks have ended (a second caller waits for the first).
    void Stop();
    // Records tunnel health with every task; with sites, a change to healthy starts an address
    // refresh.
    void setTunnelUp(bool up);

    // The handler of packets coming out of the tunnel (the virtualTun's inbound callback).
    void onInbound(std::span<uint8_t> pkt);

    // Assembly, before Start: a task after those the engine has, opened and started in the order
    // added.
    void addTask(std::unique_ptr<captureTask> task);
    // Assembly, before Start: the destinations that go through the tunnel for every program (the
    // site upkeep), and the router behind them.
    void useSites(destinationPolicy& policy, siteRouter& router);
    captureContext& context() { return ctx; }
    const splitSettings& settings() const { return set; }

    bool isDisallowedIP(const IPAddr& ip) const { return set.isDisallowedIP(ip); }
    // The same for an IPv4 address as a number, first octet most significant.
    bool isDisallowed4(uint32_t ip4) const { return set.isDisallowed4(ip4); }
    std::string networkFilter() const { return set.netFilter; }
    // The IPv6 handle's filter (BlockIPv6): see splitSettings::v6Filter.
    std::string ipv6Filter() const { return set.v6Filter; }

    const splitStats& stats() const { return ctx.stat; }
    IPAddr tunnelIP() const { return set.tunIP; }
    IPAddr resolverIP() const { return set.dnsIP; }
    uint16_t maxSegment() const { return set.mss; }
    siteRouter* siteRouterOrNull() const { return sites; }
    // With IPv6 carried: settled bursts of network changes after which the local network's IPv6
    // prefixes were read again.
    uint64_t networkChangesRead() const;
    portSet& portDecisions() { return rules.decisions(); }
    natTable& flows() { return nat; }

    // Test seam: runs inside the guarded DNS answer inspection, before the answer is read.
    void setInspectHook(std::function<void(std::span<const uint8_t>)> hook) {
        ctx.inspectHook = std::move(hook);
    }

  private:
    void gcLoop();
    void statLoop();
    void printLegend() const;
    void printStats() const;

    // Inbound helpers (the device's task).
    // A whole reply of either family (View is ipv4Header or ipv6Header): found by its flow,
    // checked when that flow is DNS, rewritten back and injected.
    template <class View>
    void onReply(std::span<uint8_t> pkt, View h);
    // A reply that reached a flow it does not belong to: dropped and counted in natMiss.
    template <class View>
    void dropReply(const View& h, const char* why);
    // The inbound path of a reply that came out of the tunnel in fragments (IPv4, or IPv6 when
    // the tunnel carries it): the first one finds the flow by its port, later ones the newest
    // datagram of the same (source, destination, protocol, id) in fragments; each is rewritten
    // and injected as it comes (the local stack reassembles), and one that comes before its first
    // is held until it comes. Frag is ipv4FragmentView or ipv6FragmentView.
    void onInboundFragment(std::span<uint8_t> pkt);
    template <class Frag>
    void onFragment(std::span<uint8_t> pkt, const Frag& f);
    // Rewrites a fragment of the flow e for its local program and injects it.
    template <class Frag>
    void injectFragment(Frag f, const natEntry& e);
    // Debug line for a dropped reply, once per remote address and local port.
    template <class View>
    void logDrop(const View& h, const char* why);

    const Config& cfg;
    std::shared_ptr<virtualTun> vtun;
    Platform& platform;
    const splitSettings set;
    captureContext ctx;
    portRules rules;
    natTable nat;

    // Start order; each task's handle is opened by Start and closed by Stop after every task has
    // ended.
    std::vector<std::unique_ptr<captureTask>> tasks;
    outboundPath* outbound = nullptr;           // one of tasks
    localPrefixWatch* localPrefixes = nullptr;  // with IPv6 carried: one of tasks
    destinationPolicy* policy = nullptr;        // with sites: one of tasks
    siteRouter* sites = nullptr;                // with sites: the policy's router

    std::once_flag stopOnce;
    std::vector<std::jthread> threads;  // written by Start, joined by Stop

    std::mutex dropMu;
    flowDstSet dropSeen;  // guarded by dropMu

    // The datagrams whose first fragment came out of the tunnel and passed the checks, and the
    // fragments that came before their first (see split/fragments.h, also for what protects the
    // later fragments of a DNS answer). Its dropped fragments count in natMiss.
    fragmentTable fragments{ctx.stat.natMiss};
};

}  // namespace quellmark
