// Flow tables of the split engine, both keyed by address family, transport protocol and local
// port.
//
//   natTable  what each tunnelled flow looked like before its source was rewritten, so replies
//             coming out of the tunnel can be rewritten back and injected on the right interface
//   portSet   the tunnel-or-direct decision recorded for each local port whose owner is known
//
// The key space is two protocols times 65,536 ports per family, so both tables are flat arrays
// indexed by the key: no operation allocates, and a full table costs the same per operation as an
// empty one. The NAT table has IPv6 slots only when the tunnel carries IPv6.
// Only TCP and UDP keys are kept; the engine never asks about other protocols (it parses nothing
// else), and a key of another protocol is neither stored nor found.
//
// The per-packet operations take no mutex. natTable guards each slot with its own small lock (one
// atomic exchange to take it, a release store to give it back), held for one operation on that
// slot and never while another lock is taken, so the outbound task, the inbound path and the sweep
// meet only on the rare packet of the same flow. portSet's decisions are atomic bytes: get is one
// load; set and remove, which keep the count, are serialised by a mutex. No operation of either
// table calls out while holding a lock, and the two tables never lock each other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/ipaddr.h"
#include "wire/packet.h"

namespace quellmark {

struct natKey {
    uint8_t proto = 0;  // protoTCP or protoUDP
    uint16_t port = 0;  // local port: source of outbound packets, destination of replies
    friend bool operator==(const natKey&, const natKey&) = default;
};

// Transaction IDs of the latest DNS queries of one flow, newest first.
//
// One local port can have several queries in flight at once: a stub resolver asks for A and AAAA
// together on one socket, and retries with the same ID. An answer is taken as one of that flow's
// when its ID is among the last `kept` distinct IDs the flow sent; an ID sent again does not push
// out the others. A sender that cannot see the queries must hit one of at most four IDs in 65,536.
struct dnsQueryIDs {
    static constexpr size_t kept = 4;
    std::array<uint16_t, kept> ids{};
    uint8_t count = 0;

    void add(uint16_t id);
    bool contains(uint16_t id) const;
};

// What is remembered of one rewritten flow.
struct natEntry {
    IPAddr origIP;       // source before the rewrite; replies get it back as destination
    IPAddr origDst;      // for redirected DNS, the resolver the application asked; else 0.0.0.0
    bool dns = false;    // the outbound packets went to port 53
    uint32_t ifIdx = 0;  // interface and sub-interface the outbound packet was captured on
    uint32_t subIfIdx = 0;
    bool site = false;     // tunnelled by the site router; lives for siteTTL instead of ttl
    Duration lastSeen{};   // last outbound packet or reply (monotonic)
    dnsQueryIDs queryIDs;  // DNS over UDP: the IDs of the flow's latest queries
};

class natTable {
  public:
    static constexpr Duration ttl = std::chrono::seconds(300);
    static constexpr Duration siteTTL = std::chrono::seconds(7200);

    // With ipv6, the table keeps IPv6 flows too (the tunnel carries IPv6); without, an IPv6 key is
    // neither stored nor found.
    explicit natTable(Clock& clock, bool ipv6 = false);
    natTable(const natTable&) = delete;
    natTable& operator=(const natTable&) = delete;

    // Entries are stamped with the clock's coarse reading (coarseNow: at most one timer tick
    // behind, so an entry may be swept that much early); the sweep compares with now().
    //
    // Records or overwrites the entry of (proto, port) with these values and the current time.
    // A DNS query's transaction ID (queryID) joins the IDs the entry keeps while it stays a DNS
    // flow; an entry that was not a DNS flow, or becomes another kind, starts with none.
    void rememberFlow(uint8_t proto, uint16_t port, const IPAddr& origIP, const IPAddr& origDst,
                      bool dns, uint32_t ifIdx, uint32_t subIfIdx, bool site,
                      std::optional<uint16_t> queryID = std::nullopt);
    // The same with the addresses as numbers (first octet most significant) and the time given:
    // the outbound task's form, which has both at hand.
    void rememberFlow(uint8_t proto, uint16_t port, uint32_t origIP, uint32_t origDst, bool dns,
                      uint32_t ifIdx, uint32_t subIfIdx, bool site, std::optional<uint16_t> queryID,
                      Duration now);
    // The same for a flow of either family, the addresses in that family's form.
    void rememberFlow(family f, uint8_t proto, uint16_t port, const IPAddr& origIP,
                      const IPAddr& origDst, bool dns, uint32_t ifIdx, uint32_t subIfIdx, bool site,
                      std::optional<uint16_t> queryID, Duration now);
    // A copy of the entry, refreshed to the current time; nothing when there is none. There is no
    // expiry test here: an idle entry that no sweep has removed yet is still found.
    std::optional<natEntry> lookup(family f, uint8_t proto, uint16_t port);
    // The IPv4 flow's.
    std::optional<natEntry> lookup(uint8_t proto, uint16_t port) {
        return lookup(family::v4, proto, port);
    }
    // Removes entries idle for strictly longer than their lifetime. Walks only the occupied slots
    // (a bitmap of them), taking each slot's lock in turn.
    void sweep();
    size_t size() const;

  private:
    // One flow's slot. Every field but busy is guarded by busy: taken by an exchange to true
    // (acquire), given back by a store of false (release). An IPv6 slot keeps its addresses in
    // addrs6_ at the same index less the IPv4 key space, guarded by the slot's busy.
    struct keySlot {
        int64_t lastSeen = 0;  // nanoseconds of the monotonic clock
        uint32_t origIP = 0;   // IPv4 slots
        uint32_t origDst = 0;  // IPv4 slots
        uint32_t ifIdx = 0;
        uint32_t subIfIdx = 0;
        std::atomic<bool> busy{false};
        bool used = false;
        bool dns = false;
        bool site = false;
        dnsQueryIDs queryIDs;
    };
    // Holds one slot's lock for its lifetime.
    class keySlotLock {
      public:
        explicit keySlotLock(keySlot& s);
        ~keySlotLock();
        keySlotLock(const keySlotLock&) = delete;
        keySlotLock& operator=(const keySlotLock&) = delete;

      private:
        keySlot& s_;
    };
    struct keyAddrs6 {
        std::array<uint8_t, 16> origIP{};
        std::array<uint8_t, 16> origDst{};
    };
    // Marks slot k occupied (o true) or empty in the bitmap and the count; under k's lock.
    void mark(size_t k, bool o);
    // The slot of a key, or -1 for a key the table does not keep.
    int64_t slotOf(family f, uint8_t proto, uint16_t port) const;
    // Fills in everything of a slot but the addresses; the caller holds its lock.
    void fill(keySlot& s, size_t k, bool dns, uint32_t ifIdx, uint32_t subIfIdx, bool site,
              std::optional<uint16_t> queryID, Duration now);

    Clock& clock_;
    const bool ipv6_;
    const size_t slotCount_;
    std::unique_ptr<keySlot[]> slots_;                   // indexed by the key
    std::unique_ptr<keyAddrs6[]> addrs6_;                // with ipv6: the IPv6 slots' addresses
    std::unique_ptr<std::atomic<uint64_t>[]> occupied_;  // bit k: slot k is used
    std::atomic<size_t> count_{0};                       // used slots
};

class portSet {
  public:
    // More entries than this and the next set() empties the set first.
    static constexpr size_t maxEntries = 20000;

    portSet();
    portSet(const portSet&) = delete;
    portSet& operator=(const portSet&) = delete;

    // Records the decision for a port of a family, replacing any earlier one; `owned` tells whether
    // it was taken on a known owner, `self` whether that owner is the engine's own process. When
    // the set already holds more than maxEntries ports, every recorded port is forgotten first.
    void set(family f, uint8_t proto, uint16_t port, bool tunnel, bool owned = true,
             bool self = false);
    struct answer {
        bool tunnel = false;
        bool known = false;
        bool self = false;
        friend bool operator==(const answer&, const answer&) = default;
    };
    // The recorded decision; {false, false} for a port without one. `owned`, when given, is set
    // to whether the decision was taken on a known owner.
    answer get(family f, uint8_t proto, uint16_t port, bool* owned = nullptr) const;
    void remove(family f, uint8_t proto, uint16_t port);
    // Forgets every decision but those on the engine's own process, in one pass; returns how many
    // were forgotten. A reader meanwhile sees each port's decision either as it was or as none.
    size_t removeAllButSelf();
    size_t size() const;

  private:
    mutable std::mutex mu_;  // serialises set and remove (the count and the emptying)
    // 0 unknown, else stateKnown with stateTunnel, stateUnowned and stateSelf as they hold; written
    // under mu_, read without it.
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
    size_t count_ = 0;  // guarded by mu_
};

}  // namespace quellmark
