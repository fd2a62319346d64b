#include "wireguard/allowedips.h"

#include <algorithm>

#include "base/bytes.h"

namespace quellmark {

namespace {

uint64_t maskOf(int bits) {
    return bits <= 0 ? 0 : bits >= 64 ? ~0ULL : ~0ULL << (64 - bits);
}

}  // namespace

size_t WgAllowedIPs::KeyHash::operator()(const Key& k) const {
    uint64_t x = k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo;
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    return size_t(x);
}

const WgAllowedIPs::PeerRef* WgAllowedIPs::find(const std::vector<Level>& levels, Key k, bool v6) {
    for (const Level& l : levels) {
        Key m;
        if (v6) {
            m.hi = k.hi & maskOf(l.bits);
            m.lo = k.lo & maskOf(l.bits - 64);
        } else {
            m.lo = k.lo & (maskOf(l.bits) >> 32);
        }
        auto it = l.entries.find(m);
        if (it != l.entries.end()) return &it->second;
    }
    return nullptr;
}

void WgAllowedIPs::insert(const IPPrefix& prefix, PeerRef peer) {
    if (!prefix.addr.valid()) return;
    bool v6 = prefix.addr.is6();
    int bits = std::clamp(prefix.bits, 0, v6 ? 128 : 32);
    Key k;
    const uint8_t* a = prefix.addr.data();
    if (v6) {
        k.hi = getBE64(a) & maskOf(bits);
        k.lo = getBE64(a + 8) & maskOf(bits - 64);
    } else {
        uint32_t v = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
        k.lo = v & (maskOf(bits) >> 32);
    }
    std::vector<Level>& levels = v6 ? v6_ : v4_;
    auto it =
        std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.bits <= bits; });
    if (it == levels.end() || it->bits != bits) it = levels.insert(it, Level{bits, {}});
    it->entries[k] = std::move(peer);
}

void WgAllowedIPs::removeByPeer(const WgPeer* peer) {
    for (std::vector<Level>* levels : {&v4_, &v6_}) {
        for (Level& l : *levels) {
            std::erase_if(l.entries, [&](const auto& e) { return e.second.get() == peer; });
        }
        std::erase_if(*levels, [](const Level& l) { return l.entries.empty(); });
    }
}

void WgAllowedIPs::clear() {
    v4_.clear();
    v6_.clear();
}

const WgAllowedIPs::PeerRef* WgAllowedIPs::lookup4(const uint8_t a[4]) const {
    Key k;
    k.lo = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
    return find(v4_, k, false);
}

const WgAllowedIPs::PeerRef* WgAllowedIPs::lookup6(const uint8_t a[16]) const {
    return find(v6_, Key{getBE64(a), getBE64(a + 8)}, true);
}

const WgAllowedIPs::PeerRef* WgAllowedIPs::lookup(const IPAddr& addr) const {
    if (addr.is4()) return lookup4(addr.data());
    if (addr.is6()) return lookup6(addr.data());
    return nullptr;
}

std::vector<IPPrefix> WgAllowedIPs::prefixesOf(const WgPeer* peer) const {
    std::vector<IPPrefix> out;
    for (bool v6 : {false, true}) {
        for (const Level& l : v6 ? v6_ : v4_) {
            std::vector<IPPrefix> level;
            for (const auto& [k, p] : l.entries) {
                if (p.get() != peer) continue;
                IPPrefix pre;
                pre.bits = l.bits;
                if (v6) {
                    std::array<uint8_t, 16> b;
                    for (int i = 0; i < 8; ++i) {
                        b[i] = uint8_t(k.hi >> (56 - 8 * i));
                        b[8 + i] = uint8_t(k.lo >> (56 - 8 * i));
                    }
                    pre.addr = IPAddr::v6(b);
                } else {
                    pre.addr = IPAddr::v4(uint32_t(k.lo));
                }
                level.push_back(pre);
            }
            std::sort(level.begin(), level.end(),
                      [](const IPPrefix& a, const IPPrefix& b) { return a.addr < b.addr; });
            out.insert(out.end(), level.begin(), level.end());
        }
    }
    return out;
}

}  // namespace quellmark
