// The split-tunnel engine.
//
// splitTunnel captures every outbound IPv4 TCP and UDP packet of the machine through the
// packet-diversion contract and decides, packet by packet, whether it goes on directly or through
// the tunnel: all DNS goes through the tunnel to one resolver; otherwise the decision recorded for
// the packet's local port (from socket events, or from the port's owner), then the site router,
// then local destinations decide. Tunnelled packets get the tunnel address as source and go to
// the WireGuard device through the virtualTun; replies coming out of the tunnel are rewritten
// back and injected towards the local applications.
//
// With BlockIPv6 it also captures outbound IPv6 TCP and UDP beyond the local ranges (DNS left to
// the IPv6 DNS guard): a tunnelled program's packet is refused at once with an answer the engine
// makes (a TCP reset or an ICMPv6 "administratively prohibited", injected inbound) and never
// leaves; every other program's goes on.
//
// Tasks (each a std::jthread, joined by Stop; the one stop mechanism is the Signal stopped, with
// the handles shut down for the tasks blocked in a receive):
//   socketLoop   receives socket events; owns sockHandle's receive side
//   networkLoop  receives captured packets; owns netHandle (receive and send) and its debug sets
//   gcLoop       every 60 s sweeps the NAT table, the process cache and the site router
//   statLoop     with debug output, the legend and every 5 s the statistics lines
//   dnsV6Loop    with sites and the guard handle open: holds IPv6 DNS queries for listed names
//   block6Loop   with BlockIPv6: receives captured IPv6 packets; owns block6Handle
//   siteLoop     with sites: every 240 s while the tunnel is healthy, refreshes site addresses
// plus the address refresh that setTunnelUp starts (refreshTask, one at a time, joined by Stop),
// and onInbound, which runs on the WireGuard device's task that writes to the virtualTun.
//
// Locks, all leaf locks (none is held while another is taken): injectMu serialises every send on
// injectHandle (onInbound, resetLocal, answerTooBig, refuseIPv6) and guards its closing; dropMu
// guards dropSeen; taskMu guards refreshTask and refreshClosed. The tables (ports, nat, procs,
// sites) synchronise inside their own operations: the NAT table per slot, the port decisions as
// atomic bytes, so the outbound path takes no mutex for a port whose decision is known. Counters,
// tunnelUp and prewarming are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/ipaddr.h"
#include "base/sync.h"
#include "config/config.h"
#include "platform/divert.h"
#include "platform/platform.h"
#include "platform/udp.h"
#include "sites/sites.h"
#include "split/conntrack.h"
#include "split/nat.h"
#include "split/process.h"
#include "split/vtun.h"
#include "wire/packet.h"

namespace quellmark {

// The engine's counters; each only grows. Those of the tunnel path (out, outUDP, bypass, siteOut)
// have one writer, the outbound task, which adds with bump: a load and a store, no
// read-modify-write. The others take atomic adds.
struct splitStats {
    static void bump(std::atomic<uint64_t>& c) {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> out{0};        // packets handed towards the tunnel
    std::atomic<uint64_t> outUDP{0};     // of those, UDP
    std::atomic<uint64_t> bypass{0};     // tunnelled flows' packets kept direct (local/disallowed)
    std::atomic<uint64_t> in{0};         // packets written by the WireGuard device
    std::atomic<uint64_t> inUDP{0};      // of those, parsed as UDP
    std::atomic<uint64_t> natMiss{0};    // packets out of the tunnel without a flow, or refused by
                                         // their DNS flow (dropped)
    std::atomic<uint64_t> direct{0};     // packets of flows that are not tunnelled
    std::atomic<uint64_t> directUDP{0};  // of those, UDP
    std::atomic<uint64_t> siteOut{0};    // site flows' packets handed towards the tunnel
    std::atomic<uint64_t> siteReset{0};  // resets injected for direct connections to sites
    std::atomic<uint64_t> v6Held{0};     // IPv6 DNS queries for listed names held back
    std::atomic<uint64_t> killed{0};     // with KillSwitch: tunnel-path packets the tunnel queue
                                         // refused, dropped instead of sent directly
    std::atomic<uint64_t> v6Refused{0};  // with BlockIPv6: tunnelled programs' IPv6 packets
                                         // refused (one writer, block6Loop)
    std::atomic<uint64_t> v6Direct{0};   // with BlockIPv6: captured IPv6 packets sent on
};

// Key of the debug de-duplication sets: an IPv4 address (as a number) and a port.
struct flowDst {
    uint32_t ip = 0;
    uint16_t port = 0;
    friend bool operator==(const flowDst&, const flowDst&) = default;
};
struct flowDstHash {
    size_t operator()(const flowDst& k) const {
        return std::hash<uint64_t>()((uint64_t{k.ip} << 16) | k.port);
    }
};
using flowDstSet = std::unordered_set<flowDst, flowDstHash>;

// Debug sets are emptied when they hold more than this many keys before an insertion.
inline constexpr size_t debugSetLimit = 20000;
// Receive errors that repeat while the engine runs are retried after this back-off, doubling up
// to receiveBackoffMax.
inline constexpr Duration receiveBackoff = std::chrono::milliseconds(10);
inline constexpr Duration receiveBackoffMax = std::chrono::milliseconds(320);

// The periodic tasks' next deadline after the tick at `tick`: one period later, skipping ticks
// that have already passed at `now`.
Duration nextTick(Duration tick, Duration period, Duration now);

// The resolver that every redirected DNS query goes to: the first entry that parses as an IPv4
// address (IPv4-mapped counts) and is not a bypass destination; 8.8.8.8 when there is none.
IPAddr pickResolver(const std::vector<std::string>& dns);
// The driver's largest queue: 16384 packets, 32 MiB, 4000 ms; errors ignored.
void tuneQueue(DivertHandle& h);

class splitTunnel {
  public:
    // cfg must outlive the engine. Opens nothing.
    splitTunnel(const Config& cfg, std::shared_ptr<virtualTun> vtun, Platform& platform);
    ~splitTunnel();
    splitTunnel(const splitTunnel&) = delete;
    splitTunnel& operator=(const splitTunnel&) = delete;

    // Opens the handles and starts the tasks. Errors: "open network handle: %w",
    // "open socket handle: %w", "open inject handle: %w", with BlockIPv6 "open IPv6 handle: %w";
    // what was opened is closed again.
    Error Start();
    // Raises stopped, shuts the handles down, waits for every task (the address refresh too),
    // then closes the handles. Acts once; every call returns after all tasks have ended (a
    // second caller waits for the first).
    void Stop();
    // Records tunnel health; on a change to healthy starts an address refresh of the sites.
    void setTunnelUp(bool up);

    // The handler of packets coming out of the tunnel (the virtualTun's inbound callback).
    void onInbound(std::span<uint8_t> pkt);

    bool isDisallowedIP(const IPAddr& ip) const;
    // The same for an IPv4 address as a number, first octet most significant.
    bool isDisallowed4(uint32_t ip4) const;
    std::string networkFilter() const;
    // The IPv6 handle's filter (BlockIPv6): outbound TCP and UDP, port 53 excepted (the IPv6 DNS
    // guard's), to destinations below fc00:: (so unique-local, link-local, multicast and the
    // reserved ranges between them stay direct) other than loopback and an IPv6 endpoint.
    std::string ipv6Filter() const;

    const splitStats& stats() const { return stat; }
    IPAddr tunnelIP() const { return tunIP; }
    IPAddr resolverIP() const { return dnsIP; }
    uint16_t maxSegment() const { return mss; }
    siteRouter* siteRouterOrNull() const { return sites.get(); }
    portSet& portDecisions() { return ports; }
    natTable& flows() { return nat; }

    // Test seam: runs inside the guarded DNS answer inspection, before the answer is read.
    void setInspectHook(std::function<void(std::span<const uint8_t>)> hook) {
        inspectHook = std::move(hook);
    }

  private:
    // Task bodies.
    void socketLoop();
    void networkLoop();
    void gcLoop();
    void statLoop();
    void dnsV6Loop();
    void siteLoop();
    void block6Loop();

    // Outbound helpers (run on the outbound tasks).
    // The port's decision; `owned` tells whether it was taken on a known owner, `self` (when
    // given) whether that owner is the engine's own process. Without a recorded decision the
    // owner is looked up in the tables of the packet's family.
    bool classify(uint8_t proto, uint16_t port, bool& owned, bool ipv6 = false,
                  bool* self = nullptr);
    // A direct packet whose connection stays direct for good: its later packets need not come
    // back to the engine.
    bool settledDirect(const ipv4Header& h, bool owned) const;
    void logDirectUDP(const ipv4Header& h, flowDstSet& seen);
    // Sends a captured packet on unchanged; `settled` marks its connection settled (DivertAddress).
    void reinject(std::span<const uint8_t> pkt, const DivertAddress& addr, bool settled = false);
    void resetLocal(const ipv4Header& h, const DivertAddress& out, flowDstSet& seen);

    // Inbound helpers.
    // A reply that reached a flow it does not belong to: dropped and counted in natMiss.
    void dropReply(const ipv4Header& h, const char* why);
    // The inbound path of a reply that came out of the tunnel in IPv4 fragments: the first one
    // finds the flow by its port, later ones by the first one's (source, destination, protocol,
    // id) in fragFlows; each is rewritten and injected as it comes (the local stack reassembles).
    void onInboundFragment(std::span<uint8_t> pkt);
    // Answers a datagram the tunnel cannot carry (don't-fragment set, longer than the MTU) with
    // ICMP "fragmentation needed", injected to its sender.
    void answerTooBig(const ipv4Header& h, const DivertAddress& captured);
    // Answers a tunnelled program's IPv6 packet with the refusal buildIPv6Refusal makes,
    // injected to its sender; the packet itself goes nowhere.
    void refuseIPv6(const ipv6Packet& p, const DivertAddress& captured);
    // Debug line for a dropped reply, once per remote address and local port.
    void logDrop(const ipv4Header& h, const char* why);
    std::span<uint8_t> inspectDNSReply(std::span<uint8_t> pkt, const ipv4Header& h);
    std::span<uint8_t> inspectDNSReplyUnguarded(std::span<uint8_t> pkt, const ipv4Header& h);

    // One refresh of every listed name through the tunnel's resolver. claimed: the caller has
    // already set prewarming.
    void prewarmSites(bool claimed = false);
    void prewarmClaimed();

    // After a failed receive: false when the task must end (the engine is stopping); otherwise
    // waits the back-off for a repeated failure and returns true.
    bool afterReceiveError(int& failures);
    void startTask(void (splitTunnel::*body)());

    const Config& cfg;
    std::shared_ptr<virtualTun> vtun;
    Platform& platform;
    Clock& clock;
    IPAddr tunIP;
    IPAddr dnsIP;
    uint16_t mss = 1380;
    uint16_t tunMTU = 1420;
    std::vector<uint32_t> disallowed4;  // IPv4 forms of DisallowedIPs, for the packet path
    std::string netFilter;              // the network handle's filter
    std::string v6Filter;               // the IPv6 handle's filter (BlockIPv6)
    // Disallowed addresses the filter had no room for: their packets are captured and the
    // outbound task sends them on unchanged, as if the filter had left them alone.
    std::vector<ipRange> unfiltered4;
    // This process: its sockets (the WireGuard device's among them) are never tunnelled, in
    // either list mode, so its own datagrams cannot loop into the tunnel.
    uint32_t selfPid = 0;
    procCache procs;
    natTable nat;
    portSet ports;
    std::unique_ptr<siteRouter> sites;

    // Opened by Start; closed by Stop after every task has ended.
    std::unique_ptr<DivertHandle> netHandle;
    std::unique_ptr<DivertHandle> sockHandle;
    std::unique_ptr<DivertHandle> v6DNSHandle;
    std::unique_ptr<DivertHandle> block6Handle;  // BlockIPv6 only
    std::mutex injectMu;
    std::unique_ptr<DivertHandle> injectHandle;  // guarded by injectMu once Start has returned

    std::atomic<bool> tunnelUp{false};
    std::atomic<bool> prewarming{false};
    std::once_flag stopOnce;
    Signal stopped;                     // raised by Stop; loops wait on it with their timers
    std::atomic<bool> stopping{false};  // set just before stopped: the per-packet check
    std::vector<std::jthread> tasks;    // written by Start, joined by Stop

    std::mutex taskMu;
    std::jthread refreshTask;        // guarded by taskMu
    bool refreshClosed = false;      // guarded by taskMu; set by Stop, no refresh starts after it
    UdpConn* refreshConn = nullptr;  // guarded by taskMu; the socket a refresh is reading from

    splitStats stat;

    std::mutex dropMu;
    flowDstSet dropSeen;  // guarded by dropMu

    // Datagrams whose first fragment came out of the tunnel: a small ring, the oldest replaced.
    struct fragFlow {
        uint32_t src = 0;
        uint32_t dst = 0;
        uint16_t id = 0;
        uint8_t proto = 0;
        uint16_t port = 0;  // the flow's local port (the first fragment's destination port)
        Duration seen{};
    };
    static constexpr size_t fragFlowSlots = 64;
    static constexpr Duration fragFlowTTL = std::chrono::seconds(30);
    std::mutex fragMu;
    std::array<fragFlow, fragFlowSlots> fragFlows{};  // guarded by fragMu
    size_t fragNext = 0;                              // guarded by fragMu

    // The outbound task's buffer for the next tunnel copy (one the device has read, or one the
    // tunnel queue refused).
    std::vector<uint8_t> spareCopy;
    std::function<void(std::span<const uint8_t>)> inspectHook;
};

std::unique_ptr<splitTunnel> newSplitTunnel(const Config& cfg, std::shared_ptr<virtualTun> vtun,
                                            Platform& platform);

}  // namespace quellmark
