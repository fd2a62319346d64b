// The datagrams that come out of the tunnel in fragments (IPv4, or IPv6 when the tunnel carries
// it), for the inbound path.
//
// Only a datagram's first fragment holds the transport header, so only it finds its flow (by the
// local port); a later fragment is matched to it by (source, destination, protocol, id). The
// table records, for each datagram whose first fragment passed the inbound checks, that key and
// the flow's local port; a later fragment goes to the newest datagram of its key. A fragment that
// comes before its first is held (copied) for a short time and handed back when the first comes.
//
// Everything is bounded and allocated once: a fixed number of datagrams, of which one remote
// address holds at most a fair share (its own oldest is replaced beyond it, so another host's
// flood cannot push a datagram out); a fixed pool of held fragments, a bounded number of them per
// datagram and per remote address. A held fragment that cannot be kept, or whose first does not
// come in time, is dropped and counted in the miss counter the table is given.
//
// What protects the later fragments of a DNS answer, which carry no query ID: they are delivered
// only for a datagram whose first fragment passed the checks (the tunnel's resolver, port 53 and
// the ID of one of the port's recent queries), matched by source, destination, protocol and IPv4
// id; and the UDP checksum, which covers the whole datagram and is updated rather than
// recomputed on the way, is checked by the local stack once it has put them together.
//
// Thread-safe: mu guards everything; each operation holds it for one table step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/ipaddr.h"

namespace quellmark {

class fragmentTable {
  public:
    // A datagram: its source and destination (IPv4 or IPv6), protocol and identification (the
    // IPv4 id, or the IPv6 fragment header's).
    struct key {
        IPAddr src;
        IPAddr dst;
        uint32_t id = 0;
        uint8_t proto = 0;
        friend bool operator==(const key&, const key&) = default;
    };

    static constexpr size_t datagrams = 256;
    static constexpr size_t perSource = 16;  // datagrams one remote address may hold
    static constexpr Duration lifetime = std::chrono::seconds(30);
    static constexpr size_t heldSlots = 64;
    static constexpr size_t heldPerDatagram = 8;
    static constexpr size_t heldPerSource = 16;
    static constexpr size_t heldMaxBytes = 2048;  // a longer fragment is not held
    static constexpr Duration holdFor = std::chrono::seconds(2);

    // misses counts the held fragments dropped; it must outlive the table.
    explicit fragmentTable(std::atomic<uint64_t>& misses);
    fragmentTable(const fragmentTable&) = delete;
    fragmentTable& operator=(const fragmentTable&) = delete;

    // The first fragment of k, of the flow at port, passed the checks.
    void firstCame(const key& k, uint16_t port, Duration now);
    // The flow's local port of the newest datagram of k; nothing when none is recorded.
    std::optional<uint16_t> portOf(const key& k, Duration now);
    // Holds a fragment of k whose first has not come; false (and counted) when it cannot be kept.
    bool hold(const key& k, std::span<const uint8_t> pkt, Duration now);
    // Moves one held fragment of k into out (grown as needed) and forgets it; false when none is
    // left.
    bool takeHeld(const key& k, std::vector<uint8_t>& out);

  private:
    struct datagram {
        key k;
        uint16_t port = 0;
        Duration seen{};
        uint64_t order = 0;  // 0: empty; higher is newer
    };
    struct heldFragment {
        key k;
        Duration since{};
        size_t len = 0;  // 0: empty
    };
    // Drops held fragments older than holdFor, counting them; under mu.
    void expireHeld(Duration now);
    bool live(const datagram& d, Duration now) const {
        return d.order != 0 && now - d.seen < lifetime;
    }

    std::atomic<uint64_t>& misses;
    std::mutex mu;
    std::array<datagram, datagrams> table{};     // guarded by mu
    uint64_t nextOrder = 1;                      // guarded by mu
    std::array<heldFragment, heldSlots> held{};  // guarded by mu
    std::vector<uint8_t> heldBytes;              // guarded by mu: heldMaxBytes per slot
};

}  // namespace quellmark
