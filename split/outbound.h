// The outbound program path: the capture task of the network handle, which sees every outbound
// IPv4 TCP and UDP packet of the machine (and, when the tunnel carries IPv6, every IPv6 one to a
// destination that is not local) and decides, packet by packet, whether it goes on directly or
// through the tunnel. Each step is written once for both families and takes the family's
// addresses, resolver, segment size and answers from the packet's view (ipv4Header, ipv6Header).
//
// Each packet takes four steps: decide (all DNS goes to the tunnel's resolver; otherwise the
// program's rule for the local port, then the destination policy, then local destinations),
// then one of direct (sent on, settled when its connection cannot change its way), kept local (a
// tunnelled program's packet to a local or disallowed address) or to the tunnel (one private
// copy, rewritten to the tunnel's address, remembered in the NAT table and queued on the
// virtualTun), and the debug lines of that step. When the tunnel queue refuses a packet it goes
// on directly (fail-open), except a site flow's and, with KillSwitch, any: those are dropped.
//
// Everything here runs on the outbound task, which owns the handle (receive and re-inject), its
// buffer, the spare copy buffer, the debug sets and its copy of the local network's IPv6 prefixes;
// only useLocalPrefixes is called from other tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/divert.h"
#include "split/capture.h"
#include "split/nat.h"
#include "split/ports.h"
#include "split/settings.h"
#include "split/vtun.h"
#include "wire/packet.h"

namespace quellmark {

// The transaction ID of a DNS message carried over UDP; nothing when the datagram is too short.
template <class View>
std::optional<uint16_t> udpDNSID(const View& h) {
    std::optional<udpDatagram> u = h.udp();
    if (!u || u->bytes().size() < udpField::headerLen + 2) return std::nullopt;
    return getBE16(u->bytes().data() + udpField::headerLen);
}

class outboundPath : public captureTask {
  public:
    // Everything given must outlive the path.
    outboundPath(const Config& cfg, const splitSettings& settings, captureContext& ctx,
                 portRules& rules, natTable& nat, virtualTun& vtun);

    // Where packets go that their program's rule leaves direct; set before the engine starts.
    void useDestinations(destinationPolicy* p) { policy = p; }
    // The local network's IPv6 prefixes (onLinkPrefixes6): a tunnelled program's packets to them
    // stay direct like those to the local IPv6 ranges. On any task, at any time: each packet is
    // decided by the list in force before it or by the new one, never by a mix.
    void useLocalPrefixes(std::vector<IPPrefix> prefixes);

    // Errors: "open network handle: %w".
    Error open(Divert& divert) override;
    void run() override;
    std::string legend() const override;
    std::string statsFields() const override;

  private:
    enum class way { direct, local, tunnel, answered };
    struct route {
        way to = way::direct;
        bool dns = false;    // a DNS query, redirected to the tunnel's resolver
        bool site = false;   // the destination policy sent it to the tunnel
        bool owned = false;  // the port's decision was taken on a known owner
    };

    void onPacket(std::span<uint8_t> pkt, const DivertAddress& addr);
    // The steps, one definition for both families (View is ipv4Header or ipv6Header).
    template <class View>
    void onView(std::span<uint8_t> pkt, const View& h, const DivertAddress& addr);
    // A destination the filter would have left alone had it had room for it (an IPv4 disallowed
    // address beyond the filter's tests; an IPv6 disallowed address, which the filter never
    // names): its packets go on unchanged, as if never captured.
    bool unfiltered(const ipv4Header& h) const;
    bool unfiltered(const ipv6Header& h) const;
    // A destination that keeps a tunnelled program's packet direct: local (for IPv6 also one of
    // the local network's prefixes), or (IPv4) disallowed; IPv6 disallowed destinations never get
    // here (unfiltered).
    bool localDestination(const ipv4Header& h) const;
    bool localDestination(const ipv6Header& h);
    // Fills in the caller's record (a record returned by value is built from byte stores and read
    // back whole, which stalls the load on every packet).
    template <class View>
    void decide(const View& h, const DivertAddress& addr, route& rt);
    // A packet of a program that is not tunnelled.
    template <class View>
    void direct(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr, bool owned);
    // A tunnelled flow's packet to a local or disallowed destination.
    template <class View>
    void keepLocal(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                   const route& rt);
    template <class View>
    void toTunnel(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                  const route& rt);
    // The tunnel queue refused the packet (full, or the device closed).
    template <class View>
    void refused(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                 const route& rt);
    template <class View>
    void debugDirectUDP(const View& h);
    template <class View>
    void debugTunnel(const View& h, const route& rt);
    // Sends a captured packet on unchanged; `settled` marks its connection settled.
    void reinject(std::span<const uint8_t> pkt, const DivertAddress& addr, bool settled = false);
    // Answers a datagram the tunnel cannot carry (don't-fragment set, longer than the MTU) with
    // ICMP "fragmentation needed", injected to its sender. (An IPv6 datagram may always be cut.)
    void answerTooBig(const ipv4Header& h, const DivertAddress& captured);

    const Config& cfg;
    const splitSettings& s;
    captureContext& ctx;
    portRules& rules;
    natTable& nat;
    virtualTun& vtun;
    destinationPolicy* policy = nullptr;
    // The local network's IPv6 prefixes as handed over (guarded by local6Mu), numbered by
    // local6Gen, which each hand-over raises. The outbound task decides on its own copy, local6,
    // taken again when the number has moved since local6Seen: one atomic load per IPv6 packet,
    // the lock and the copy once per change.
    std::mutex local6Mu;
    std::vector<IPPrefix> local6Given;
    std::atomic<uint64_t> local6Gen{0};
    uint64_t local6Seen = 0;
    std::vector<IPPrefix> local6;

    // The buffer for the next tunnel copy (one the device has read, or one the queue refused).
    std::vector<uint8_t> spareCopy;
    // Debug de-duplication: one line per destination (and port) of each kind.
    struct seenSets {
        bool dnsAnnounced = false;
        std::unordered_set<uint32_t> vpn, local;
        flowDstSet vpnUDP, directUDP, site, killed;
    } seen;
};

}  // namespace quellmark
