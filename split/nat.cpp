/*
 * Implements both flat tables. keyIndex maps TCP ports to 0–65535 and UDP ports to 65536–131071.
 * natTable adds keySpace for IPv6 slots only when built with ipv6, while portSet always adds it
 * for IPv6. natTable writes through fill under a per-slot spin lock, keeps an occupancy bitmap and
 * a count in step through mark so that sweep visits only used slots, and copies entries out in
 * lookup. portSet stores one atomic state byte of flag bits per key and counts the nonzero bytes
 * under its mutex.
 */
#include "split/nat.h"

#include <bit>
#include <cstring>
#include <thread>

#include "wire/packet.h"

namespace quellmark {

namespace {

// 131,072 keys per family.
constexpr size_t keySpace = 2 * 65536;  // one family's

// keySlot of a key, or -1 for a protocol the tables do not keep.
int64_t keyIndex(uint8_t proto, uint16_t port) {
    // For example, TCP 443 gives 443 and UDP 53 gives 65,589.
    if (proto == protoTCP) return port;
    if (proto == protoUDP) return 65536 + int64_t{port};
    return -1;
}

uint32_t addr32(const IPAddr& a) {
    return ip4u32(a);
}

}  // namespace

void dnsQueryIDs::add(uint16_t id) {
    // A retried ID returns here, so it does not push the other IDs out.
    if (contains(id)) return;
    if (count < kept) ++count;
    // The IDs shift one place toward the end. With four kept [a,b,c,d], adding e leaves [e,a,b,c]
    // and d is dropped; on an empty list the loop does not run.
    for (size_t i = count - 1; i > 0; --i) ids[i] = ids[i - 1];
    ids[0] = id;
}

bool dnsQueryIDs::contains(uint16_t id) const {
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] == id) return true;
    }
    return false;
}

natTable::keySlotLock::keySlotLock(keySlot& s) : s_(s) {
    // exchange returns the previous value, so the lock is taken once it returns false. The inner
    // loop only reads until the holder releases. spins is never reset, so after 64 spins every
    // further spin yields.
    for (int spins = 0; s_.busy.exchange(true, std::memory_order_acquire);) {
        // Held for a few dozen instructions by the other side; give way if it was preempted.
        while (s_.busy.load(std::memory_order_relaxed)) {
            if (++spins > 64) std::this_thread::yield();
        }
    }
}

natTable::keySlotLock::~keySlotLock() {
    s_.busy.store(false, std::memory_order_release);
}

// slotCount_ is 131,072 or 262,144, both multiples of 64, so occupied_ has 2,048 or 4,096 words.
// addrs6_ covers only the IPv6 half.
natTable::natTable(Clock& clock, bool ipv6)
    : clock_(clock),
      ipv6_(ipv6),
      slotCount_(ipv6 ? 2 * keySpace : keySpace),
      slots_(std::make_unique<keySlot[]>(slotCount_)),
      addrs6_(ipv6 ? std::make_unique<keyAddrs6[]>(keySpace) : nullptr),
      occupied_(std::make_unique<std::atomic<uint64_t>[]>(slotCount_ / 64)) {}

int64_t natTable::slotOf(family f, uint8_t proto, uint16_t port) const {
    int64_t k = keyIndex(proto, port);
    // A protocol other than TCP or UDP gives -1 for both families, and an IPv6 key gives -1
    // without ipv6.
    if (k < 0 || f == family::v4) return k;
    return ipv6_ ? int64_t{keySpace} + k : -1;
}

// Called only on a change of state (fill on an unused slot, sweep on a used one), so count_
// matches the bitmap.
void natTable::mark(size_t k, bool o) {
    uint64_t bit = uint64_t{1} << (k % 64);
    if (o) {
        occupied_[k / 64].fetch_or(bit, std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_relaxed);
    } else {
        occupied_[k / 64].fetch_and(~bit, std::memory_order_relaxed);
        count_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void natTable::rememberFlow(uint8_t proto, uint16_t port, const IPAddr& origIP,
                            const IPAddr& origDst, bool dns, uint32_t ifIdx, uint32_t subIfIdx,
                            bool site, std::optional<uint16_t> queryID) {
    rememberFlow(proto, port, addr32(origIP), addr32(origDst), dns, ifIdx, subIfIdx, site, queryID,
                 clock_.coarseNow());
}

void natTable::fill(keySlot& s, size_t k, bool dns, uint32_t ifIdx, uint32_t subIfIdx, bool site,
                    std::optional<uint16_t> queryID, Duration now) {
    if (!s.used) {
        s.used = true;
        // Clearing dns makes the next test drop IDs left by the slot's earlier life.
        s.dns = false;  // an empty slot is not a DNS flow
        mark(k, true);
    }
    // IDs survive only from one DNS remember to the next; a non-DNS remember in between clears
    // them.
    if (!dns || !s.dns) s.queryIDs = {};
    if (dns && queryID) s.queryIDs.add(*queryID);
    s.dns = dns;
    s.ifIdx = ifIdx;
    s.subIfIdx = subIfIdx;
    s.site = site;
    s.lastSeen = now.count();
}

void natTable::rememberFlow(uint8_t proto, uint16_t port, uint32_t origIP, uint32_t origDst,
                            bool dns, uint32_t ifIdx, uint32_t subIfIdx, bool site,
                            std::optional<uint16_t> queryID, Duration now) {
    int64_t k = keyIndex(proto, port);
    if (k < 0) return;
    keySlot& s = slots_[static_cast<size_t>(k)];
    keySlotLock lock(s);
    fill(s, static_cast<size_t>(k), dns, ifIdx, subIfIdx, site, queryID, now);
    // The addresses are written under the same lock as fill, so a lookup never pairs new fields
    // with old addresses.
    s.origIP = origIP;
    s.origDst = origDst;
}

void natTable::rememberFlow(family f, uint8_t proto, uint16_t port, const IPAddr& origIP,
                            const IPAddr& origDst, bool dns, uint32_t ifIdx, uint32_t subIfIdx,
                            bool site, std::optional<uint16_t> queryID, Duration now) {
    if (f == family::v4) {
        rememberFlow(proto, port, addr32(origIP), addr32(origDst), dns, ifIdx, subIfIdx, site,
                     queryID, now);
        return;
    }
    int64_t k = slotOf(f, proto, port);
    if (k < 0) return;
    keySlot& s = slots_[static_cast<size_t>(k)];
    // k is at least keySpace here, since slotOf gives an IPv6 slot only with ipv6.
    keyAddrs6& a = addrs6_[static_cast<size_t>(k) - keySpace];
    keySlotLock lock(s);
    fill(s, static_cast<size_t>(k), dns, ifIdx, subIfIdx, site, queryID, now);
    // Zeroed first, so a non-IPv6 address is stored as all zeros rather than keeping the previous
    // flow's.
    a.origIP = {};
    a.origDst = {};
    if (origIP.is6()) std::memcpy(a.origIP.data(), origIP.data(), a.origIP.size());
    if (origDst.is6()) std::memcpy(a.origDst.data(), origDst.data(), a.origDst.size());
}

std::optional<natEntry> natTable::lookup(family f, uint8_t proto, uint16_t port) {
    int64_t k = slotOf(f, proto, port);
    if (k < 0) return std::nullopt;
    // Read before the slot is locked, so the lock covers only the copy.
    int64_t now = clock_.coarseNow().count();
    natEntry e;
    {
        keySlot& s = slots_[static_cast<size_t>(k)];
        keySlotLock lock(s);
        if (!s.used) return std::nullopt;
        // A lookup counts as activity, so a flow seen only through replies is not swept.
        s.lastSeen = now;
        if (f == family::v4) {
            e.origIP = IPAddr::v4(s.origIP);
            e.origDst = IPAddr::v4(s.origDst);
        } else {
            const keyAddrs6& a = addrs6_[static_cast<size_t>(k) - keySpace];
            e.origIP = IPAddr::v6(a.origIP);
            e.origDst = IPAddr::v6(a.origDst);
        }
        e.dns = s.dns;
        e.ifIdx = s.ifIdx;
        e.subIfIdx = s.subIfIdx;
        e.site = s.site;
        e.queryIDs = s.queryIDs;
    }
    e.lastSeen = Duration(now);
    return e;
}

void natTable::sweep() {
    Duration now = clock_.now();
    int64_t cut = (now - ttl).count();
    int64_t siteCut = (now - siteTTL).count();
    for (size_t w = 0; w < slotCount_ / 64; ++w) {
        // bits &= bits - 1 clears the lowest set bit and countr_zero gives its position. For
        // example, word 2 with bits 0b1010 visits slots 129 and then 131. Each word is loaded
        // once; a slot freed since then is rechecked through s.used under its lock.
        for (uint64_t bits = occupied_[w].load(std::memory_order_relaxed); bits != 0;
             bits &= bits - 1) {
            size_t k = w * 64 + static_cast<size_t>(std::countr_zero(bits));
            keySlot& s = slots_[k];
            keySlotLock lock(s);
            // Site flows are kept for 7,200 s of idleness, others for 300 s.
            if (s.used && s.lastSeen < (s.site ? siteCut : cut)) {
                s.used = false;
                mark(k, false);
            }
        }
    }
}

size_t natTable::size() const {
    return count_.load(std::memory_order_relaxed);
}

namespace {

// 262,144 state bytes, allocated whether or not IPv6 is used.
constexpr size_t portKeySpace = 2 * keySpace;  // both families

// keySlot of a family's key in portSet, or -1.
int64_t portKeyIndex(family f, uint8_t proto, uint16_t port) {
    int64_t k = keyIndex(proto, port);
    return k < 0 || f == family::v4 ? k : int64_t{keySpace} + k;
}

constexpr uint8_t stateKnown = 1;
constexpr uint8_t stateTunnel = 2;
constexpr uint8_t stateUnowned = 4;
constexpr uint8_t stateSelf = 8;

}  // namespace

portSet::portSet() : state_(std::make_unique<std::atomic<uint8_t>[]>(portKeySpace)) {}

void portSet::set(family f, uint8_t proto, uint16_t port, bool tunnel, bool owned, bool self) {
    int64_t k = portKeyIndex(f, proto, port);
    if (k < 0) return;
    std::lock_guard lock(mu_);
    // The set is emptied only once the count exceeds 20,000, that is at 20,001 entries; the new
    // decision is then recorded into the empty set.
    if (count_ > maxEntries) {
        for (size_t i = 0; i < portKeySpace; ++i) state_[i].store(0, std::memory_order_relaxed);
        count_ = 0;
    }
    std::atomic<uint8_t>& st = state_[static_cast<size_t>(k)];
    // Counted only when the key goes from unknown to known; overwriting a decision does not count
    // twice.
    if (st.load(std::memory_order_relaxed) == 0) ++count_;
    // stateKnown is always set, so a recorded decision is never zero, even with tunnel false,
    // owned true and self false.
    st.store(static_cast<uint8_t>(stateKnown | (tunnel ? stateTunnel : 0) |
                                  (owned ? 0 : stateUnowned) | (self ? stateSelf : 0)),
             std::memory_order_relaxed);
}

portSet::answer portSet::get(family f, uint8_t proto, uint16_t port, bool* owned) const {
    // Cleared first, so a key of another protocol leaves owned false.
    if (owned != nullptr) *owned = false;
    int64_t k = portKeyIndex(f, proto, port);
    if (k < 0) return {};
    uint8_t st = state_[static_cast<size_t>(k)].load(std::memory_order_relaxed);
    if (owned != nullptr) *owned = st != 0 && (st & stateUnowned) == 0;
    return {(st & stateTunnel) != 0, st != 0, (st & stateSelf) != 0};
}

void portSet::remove(family f, uint8_t proto, uint16_t port) {
    int64_t k = portKeyIndex(f, proto, port);
    if (k < 0) return;
    std::lock_guard lock(mu_);
    std::atomic<uint8_t>& st = state_[static_cast<size_t>(k)];
    // Decremented only when a decision was recorded, so removing an unknown port keeps the count.
    if (st.load(std::memory_order_relaxed) != 0) --count_;
    st.store(0, std::memory_order_relaxed);
}

size_t portSet::removeAllButSelf() {
    std::lock_guard lock(mu_);
    size_t removed = 0;
    for (size_t i = 0; i < portKeySpace; ++i) {
        uint8_t st = state_[i].load(std::memory_order_relaxed);
        if (st == 0 || (st & stateSelf) != 0) continue;
        state_[i].store(0, std::memory_order_relaxed);
        ++removed;
    }
    // Adjusted once after the pass; readers without mu_ see each byte change on its own.
    count_ -= removed;
    return removed;
}

size_t portSet::size() const {
    std::lock_guard lock(mu_);
    return count_;
}

}  // namespace quellmark
