/*
 * Implements the fragment table. firstCame records a first fragment's key and port in a fixed slot
 * array, portOf finds the port of the newest live record for a key, and hold and takeHeld park and
 * hand back later fragments in a fixed pool whose bytes sit in one buffer, heldMaxBytes per slot.
 * Each operation holds mu for its whole scan. firstCame and hold first drop held fragments older
 * than holdFor, counting each in misses. A record is live while its order is nonzero and it is
 * younger than lifetime; an expired record is not cleared, only reused.
 */
#include "split/fragments.h"

#include <algorithm>
#include <cstring>

namespace quellmark {

fragmentTable::fragmentTable(std::atomic<uint64_t>& m)
    : misses(m), heldBytes(heldSlots * heldMaxBytes) {}

void fragmentTable::firstCame(const key& k, uint16_t port, Duration now) {
    std::lock_guard<std::mutex> lk(mu);
    expireHeld(now);
    // The slot replaced: the source's own oldest once it holds its share, else an empty or
    // expired one, else the oldest of all.
    size_t ofSource = 0;
    datagram* ownOldest = nullptr;
    datagram* empty = nullptr;
    datagram* oldest = nullptr;
    for (datagram& d : table) {
        if (!live(d, now)) {
            if (empty == nullptr) empty = &d;
            continue;
        }
        if (d.k.src == k.src) {
            ++ofSource;
            if (ownOldest == nullptr || d.order < ownOldest->order) ownOldest = &d;
        }
        if (oldest == nullptr || d.order < oldest->order) oldest = &d;
    }
    // A source already holding 16 live records replaces its own oldest even when empty slots
    // exist. Otherwise the first empty or expired slot is used, else the oldest of all 256 live
    // ones, so the chosen pointer is never null.
    datagram* victim = ofSource >= perSource ? ownOldest : empty != nullptr ? empty : oldest;
    *victim = datagram{k, port, now, nextOrder++};
}

std::optional<uint16_t> fragmentTable::portOf(const key& k, Duration now) {
    std::lock_guard<std::mutex> lk(mu);
    const datagram* newest = nullptr;
    for (const datagram& d : table) {
        // One key can have several live records; the strictly larger order wins, and nextOrder
        // only grows.
        if (live(d, now) && d.k == k && (newest == nullptr || d.order > newest->order)) {
            newest = &d;
        }
    }
    if (newest == nullptr) return std::nullopt;
    return newest->port;
}

bool fragmentTable::hold(const key& k, std::span<const uint8_t> pkt, Duration now) {
    std::lock_guard<std::mutex> lk(mu);
    expireHeld(now);
    heldFragment* free = nullptr;
    size_t ofDatagram = 0;
    size_t ofSource = 0;
    for (heldFragment& h : held) {
        if (h.len == 0) {
            if (free == nullptr) free = &h;
            continue;
        }
        if (h.k == k) ++ofDatagram;
        if (h.k.src == k.src) ++ofSource;
    }
    // An empty packet is refused because a zero len marks a free slot.
    if (free == nullptr || ofDatagram >= heldPerDatagram || ofSource >= heldPerSource ||
        pkt.empty() || pkt.size() > heldMaxBytes) {
        misses.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    *free = heldFragment{k, now, pkt.size()};
    // The slot's index is its distance from held's start, which locates its bytes in heldBytes.
    std::memcpy(heldBytes.data() + size_t(free - held.data()) * heldMaxBytes, pkt.data(),
                pkt.size());
    return true;
}

bool fragmentTable::takeHeld(const key& k, std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lk(mu);
    for (heldFragment& h : held) {
        // Neither expiry nor age is considered here: the first matching slot in array order is
        // returned.
        if (h.len == 0 || !(h.k == k)) continue;
        const uint8_t* from = heldBytes.data() + size_t(&h - held.data()) * heldMaxBytes;
        out.assign(from, from + h.len);
        h.len = 0;
        return true;
    }
    return false;
}

void fragmentTable::expireHeld(Duration now) {
    for (heldFragment& h : held) {
        if (h.len != 0 && now - h.since >= holdFor) {
            h.len = 0;
            misses.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace quellmark
