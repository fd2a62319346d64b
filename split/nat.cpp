#include "split/nat.h"

#include <cstring>

#include "split/packet.h"

namespace quellmark {

namespace {

constexpr size_t keySpace = 2 * 65536;

// Slot of a key, or -1 for a protocol the tables do not keep.
int64_t keyIndex(uint8_t proto, uint16_t port) {
    if (proto == protoTCP) return port;
    if (proto == protoUDP) return 65536 + int64_t{port};
    return -1;
}

uint32_t addr32(const IPAddr& a) {
    return ip4u32(a);
}

}  // namespace

void dnsQueryIDs::add(uint16_t id) {
    if (contains(id)) return;
    if (count < kept) ++count;
    for (size_t i = count - 1; i > 0; --i) ids[i] = ids[i - 1];
    ids[0] = id;
}

bool dnsQueryIDs::contains(uint16_t id) const {
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] == id) return true;
    }
    return false;
}

natTable::natTable(Clock& clock) : clock_(clock), slots_(std::make_unique<Slot[]>(keySpace)) {
    used_.reserve(keySpace);
}

void natTable::rememberFlow(uint8_t proto, uint16_t port, const IPAddr& origIP,
                            const IPAddr& origDst, bool dns, uint32_t ifIdx, uint32_t subIfIdx,
                            bool site, std::optional<uint16_t> queryID) {
    int64_t k = keyIndex(proto, port);
    if (k < 0) return;
    uint32_t ip = addr32(origIP);
    uint32_t dst = addr32(origDst);
    int64_t now = clock_.now().count();
    std::lock_guard lock(mu_);
    Slot& s = slots_[static_cast<size_t>(k)];
    if (s.pos < 0) {
        s.pos = static_cast<int32_t>(used_.size());
        used_.push_back(static_cast<uint32_t>(k));  // never grows past the reserved key space
    }
    if (!dns || !s.dns) s.queryIDs = {};  // an empty slot is not a DNS flow
    if (dns && queryID) s.queryIDs.add(*queryID);
    s.origIP = ip;
    s.origDst = dst;
    s.dns = dns;
    s.ifIdx = ifIdx;
    s.subIfIdx = subIfIdx;
    s.site = site;
    s.lastSeen = now;
}

std::optional<natEntry> natTable::lookup(uint8_t proto, uint16_t port) {
    int64_t k = keyIndex(proto, port);
    if (k < 0) return std::nullopt;
    int64_t now = clock_.now().count();
    Slot copy;
    {
        std::lock_guard lock(mu_);
        Slot& s = slots_[static_cast<size_t>(k)];
        if (s.pos < 0) return std::nullopt;
        s.lastSeen = now;
        copy = s;
    }
    natEntry e;
    e.origIP = IPAddr::v4(copy.origIP);
    e.origDst = IPAddr::v4(copy.origDst);
    e.dns = copy.dns;
    e.ifIdx = copy.ifIdx;
    e.subIfIdx = copy.subIfIdx;
    e.site = copy.site;
    e.lastSeen = Duration(copy.lastSeen);
    e.queryIDs = copy.queryIDs;
    return e;
}

void natTable::sweep() {
    Duration now = clock_.now();
    int64_t cut = (now - ttl).count();
    int64_t siteCut = (now - siteTTL).count();
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < used_.size();) {
        Slot& s = slots_[used_[i]];
        if (s.lastSeen < (s.site ? siteCut : cut)) {
            // Move the last occupied index into this place and look at it next.
            uint32_t last = used_.back();
            used_[i] = last;
            slots_[last].pos = static_cast<int32_t>(i);
            used_.pop_back();
            s = Slot{};
            continue;
        }
        ++i;
    }
}

size_t natTable::size() const {
    std::lock_guard lock(mu_);
    return used_.size();
}

portSet::portSet() : state_(std::make_unique<uint8_t[]>(keySpace)) {}

namespace {
constexpr uint8_t stateKnown = 1;
constexpr uint8_t stateTunnel = 2;
constexpr uint8_t stateUnowned = 4;
}  // namespace

void portSet::set(uint8_t proto, uint16_t port, bool tunnel, bool owned) {
    int64_t k = keyIndex(proto, port);
    if (k < 0) return;
    std::lock_guard lock(mu_);
    if (count_ > maxEntries) {
        std::memset(state_.get(), 0, keySpace);
        count_ = 0;
    }
    uint8_t& st = state_[static_cast<size_t>(k)];
    if (st == 0) ++count_;
    st = static_cast<uint8_t>(stateKnown | (tunnel ? stateTunnel : 0) | (owned ? 0 : stateUnowned));
}

portSet::answer portSet::get(uint8_t proto, uint16_t port, bool* owned) const {
    if (owned != nullptr) *owned = false;
    int64_t k = keyIndex(proto, port);
    if (k < 0) return {};
    std::lock_guard lock(mu_);
    uint8_t st = state_[static_cast<size_t>(k)];
    if (owned != nullptr) *owned = st != 0 && (st & stateUnowned) == 0;
    return {(st & stateTunnel) != 0, st != 0};
}

void portSet::remove(uint8_t proto, uint16_t port) {
    int64_t k = keyIndex(proto, port);
    if (k < 0) return;
    std::lock_guard lock(mu_);
    uint8_t& st = state_[static_cast<size_t>(k)];
    if (st != 0) --count_;
    st = 0;
}

size_t portSet::size() const {
    std::lock_guard lock(mu_);
    return count_;
}

}  // namespace quellmark
