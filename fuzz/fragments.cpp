// The fragment table driven by a script of operations on a manual clock, checked step by step
// against a plain model of its rules: the newest live datagram of a key gives the port, a source
// holds at most its share of datagrams and held fragments, held fragments come back byte for byte
// and at most once for their own key only, and the miss counter grows by one for each fragment
// refused or dropped.
//
// Script: one opcode byte, then its operands. A key is two bytes: the low five bits of the first
// pick one of 32 sources (16 IPv4, 16 IPv6), bit 5 one of two destinations, bit 6 UDP or TCP; the
// second is the id (64 values), so keys collide and the per-source limits are reached.
//   0 key port(2)         firstCame
//   1 key                 portOf
//   2 key len(2) fill     hold a fragment of len % 2112 bytes (0: empty;
//                         1 to 3 taken as 4; beyond 2048: too long)
//   3 key                 takeHeld
//   4 step                time moves on: step * 25 ms below 200, else (step - 200) s
//   5 key count           firstCame of count datagrams of the key's source with consecutive ids
//   6 key count len fill  count holds of the key
//   7 key port(2)         firstCame, then every held fragment of the key taken, as the engine does
// Each held fragment is at least four bytes long and carries its serial number there, so a
// fragment handed back names the one the model holds.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "split/fragments.h"

using namespace quellmark;

namespace {

using key = fragmentTable::key;

struct keyLess {
    bool operator()(const key& a, const key& b) const {
        return std::tie(a.src, a.dst, a.id, a.proto) < std::tie(b.src, b.dst, b.id, b.proto);
    }
};

// The documented rules, kept in plain containers.
struct model {
    struct datagram {
        key k;
        uint16_t port;
        Duration seen;
    };
    struct heldFragment {
        key k;
        Duration since;
        std::vector<uint8_t> bytes;
    };
    std::vector<datagram> table;     // oldest first
    std::vector<heldFragment> held;  // oldest first
    uint64_t misses = 0;

    void forgetOld(Duration now) {
        std::erase_if(table,
                      [&](const datagram& d) { return now - d.seen >= fragmentTable::lifetime; });
    }
    void expireHeld(Duration now) {
        misses += std::erase_if(
            held, [&](const heldFragment& h) { return now - h.since >= fragmentTable::holdFor; });
    }
    // The key of the datagram replaced, if one was.
    std::optional<key> firstCame(const key& k, uint16_t port, Duration now) {
        expireHeld(now);
        forgetOld(now);
        auto ofSource = [&](const datagram& d) { return d.k.src == k.src; };
        auto victim = table.end();
        if (size_t(std::count_if(table.begin(), table.end(), ofSource)) >=
            fragmentTable::perSource) {
            victim = std::find_if(table.begin(), table.end(), ofSource);
        } else if (table.size() >= fragmentTable::datagrams) {
            victim = table.begin();
        }
        std::optional<key> replaced;
        if (victim != table.end()) {
            replaced = victim->k;
            table.erase(victim);
        }
        table.push_back(datagram{k, port, now});
        return replaced;
    }
    std::optional<uint16_t> portOf(const key& k, Duration now) const {
        auto newest = std::find_if(table.rbegin(), table.rend(), [&](const datagram& d) {
            return d.k == k && now - d.seen < fragmentTable::lifetime;
        });
        if (newest == table.rend()) return std::nullopt;
        return newest->port;
    }
    bool hold(const key& k, std::span<const uint8_t> pkt, Duration now) {
        expireHeld(now);
        auto ofKey = std::count_if(held.begin(), held.end(),
                                   [&](const heldFragment& h) { return h.k == k; });
        auto ofSource = std::count_if(held.begin(), held.end(),
                                      [&](const heldFragment& h) { return h.k.src == k.src; });
        if (held.size() >= fragmentTable::heldSlots ||
            size_t(ofKey) >= fragmentTable::heldPerDatagram ||
            size_t(ofSource) >= fragmentTable::heldPerSource || pkt.empty() ||
            pkt.size() > fragmentTable::heldMaxBytes) {
            ++misses;
            return false;
        }
        held.push_back(heldFragment{k, now, {pkt.begin(), pkt.end()}});
        return true;
    }
};

struct reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint16_t u16() {
        uint8_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
    key keyOf() {
        uint8_t a = byte();
        uint8_t b = byte();
        key k;
        // Sources 16 to 31 are IPv6 addresses (a table serves both families), ids above 0xFFFF
        // come only in IPv6 fragment headers.
        const uint32_t n = a & 0x1fu;
        if (n < 16) {
            k.src = IPAddr::v4(0x0a000000u | n);
            k.dst = IPAddr::v4((a & 0x20) != 0 ? 0xc0a80114u : 0xc0a80115u);
            k.id = b & 0x3f;
        } else {
            std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
            v6[15] = static_cast<uint8_t>(n);
            k.src = IPAddr::v6(v6);
            v6[15] = (a & 0x20) != 0 ? 0x14 : 0x15;
            v6[14] = 0x01;
            k.dst = IPAddr::v6(v6);
            k.id = 0x10000u | (b & 0x3f);
        }
        k.proto = (a & 0x40) != 0 ? 17 : 6;
        return k;
    }
};

struct run {
    std::atomic<uint64_t> misses{0};
    fragmentTable table{misses};
    model m;
    Duration now = std::chrono::hours(1);
    Duration expired = now;  // the time of the last operation that drops old held fragments
    uint32_t serial = 0;
    std::set<key, keyLess> touched;
    std::vector<uint8_t> out;

    void checkMisses() { FUZZ_CHECK(misses.load() == m.misses); }
    void checkPort(const key& k) { FUZZ_CHECK(table.portOf(k, now) == m.portOf(k, now)); }

    void firstCame(const key& k, uint16_t port) {
        touched.insert(k);
        table.firstCame(k, port, now);
        expired = now;
        std::optional<key> replaced = m.firstCame(k, port, now);
        checkMisses();
        FUZZ_CHECK(table.portOf(k, now) == port);
        if (replaced) checkPort(*replaced);
    }
    void hold(const key& k, size_t len, uint8_t fill) {
        touched.insert(k);
        if (len != 0) len = std::max<size_t>(len, 4);  // room for the serial
        std::vector<uint8_t> pkt(len, fill);
        ++serial;
        if (!pkt.empty()) std::memcpy(pkt.data(), &serial, 4);
        bool kept = table.hold(k, pkt, now);
        expired = now;
        FUZZ_CHECK(kept == m.hold(k, pkt, now));
        checkMisses();
    }
    // One takeHeld: what comes back must be a fragment the model holds for k, which it then
    // forgets; nothing comes back when the model holds none.
    bool take(const key& k) {
        bool got = table.takeHeld(k, out);
        auto it = std::find_if(m.held.begin(), m.held.end(), [&](const model::heldFragment& h) {
            return h.k == k && h.bytes == out;
        });
        if (!got) {
            FUZZ_CHECK(std::none_of(m.held.begin(), m.held.end(),
                                    [&](const model::heldFragment& h) { return h.k == k; }));
            return false;
        }
        FUZZ_CHECK(it != m.held.end());
        // takeHeld has no clock: the engine calls it right after firstCame, which drops the
        // fragments held too long.
        FUZZ_CHECK(expired - it->since < fragmentTable::holdFor);
        m.held.erase(it);
        return true;
    }
    void drain(const key& k) {
        while (take(k)) {
        }
        checkMisses();
    }

    void step(reader& r) {
        uint8_t op = r.byte() % 8;
        switch (op) {
            case 0: {
                key k = r.keyOf();
                firstCame(k, r.u16());
                break;
            }
            case 1: {
                key k = r.keyOf();
                touched.insert(k);
                checkPort(k);
                break;
            }
            case 2: {
                key k = r.keyOf();
                size_t len = r.u16() % (fragmentTable::heldMaxBytes + 64);
                hold(k, len, r.byte());
                break;
            }
            case 3: {
                key k = r.keyOf();
                touched.insert(k);
                take(k);
                checkMisses();
                break;
            }
            case 4: {
                uint8_t s = r.byte();
                now += s < 200 ? std::chrono::milliseconds(25) * s : std::chrono::seconds(s - 200);
                break;
            }
            case 5: {
                key k = r.keyOf();
                uint8_t count = r.byte();
                uint16_t port = static_cast<uint16_t>(40000 + k.id);
                for (uint8_t i = 0; i < count; ++i, ++k.id) firstCame(k, port++);
                break;
            }
            case 6: {
                key k = r.keyOf();
                uint8_t count = r.byte() % 32;
                size_t len = r.u16() % (fragmentTable::heldMaxBytes + 64);
                uint8_t fill = r.byte();
                for (uint8_t i = 0; i < count; ++i) hold(k, len, fill);
                break;
            }
            case 7: {
                key k = r.keyOf();
                firstCame(k, r.u16());
                drain(k);
                break;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run st;
    st.out.reserve(fragmentTable::heldMaxBytes);
    reader r{data, size};
    while (r.left > 0) st.step(r);
    // Every key the script used answers as the model does, and gives back exactly the fragments
    // the model still holds for it.
    for (const key& k : st.touched) st.checkPort(k);
    for (const key& k : st.touched) st.drain(k);
    FUZZ_CHECK(st.m.held.empty());
    return 0;
}
