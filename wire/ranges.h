// Address ranges as numbers: one inclusive IPv4 range, and the one table of IPv4 ranges that
// never go through the tunnel (this network, private and shared address space, loopback,
// link-local, multicast and the reserved range above it). The configuration drops AllowedIPs that
// overlap the table; the split engine keeps packets to it direct.
#pragma once

#include <array>
#include <cstdint>

#include "base/ipaddr.h"

namespace quellmark {

// The network mask of an IPv4 prefix length (0..32), first octet most significant.
constexpr uint32_t ipv4Mask(int bits) {
    return bits <= 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

struct bypassRange {
    uint32_t first;  // the range's first address, first octet most significant
    int bits;        // prefix length
    constexpr uint32_t mask() const { return ipv4Mask(bits); }
};

// One inclusive IPv4 range, as numbers (first octet most significant).
struct ipRange {
    uint32_t lo = 0;
    uint32_t hi = 0;
    friend bool operator==(const ipRange&, const ipRange&) = default;
};

namespace bypassDetail {
constexpr uint32_t v4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}
}  // namespace bypassDetail

inline constexpr std::array<bypassRange, 8> bypassRanges = {{
    {bypassDetail::v4(0, 0, 0, 0), 8},
    {bypassDetail::v4(10, 0, 0, 0), 8},
    {bypassDetail::v4(127, 0, 0, 0), 8},
    {bypassDetail::v4(100, 64, 0, 0), 10},
    {bypassDetail::v4(169, 254, 0, 0), 16},
    {bypassDetail::v4(172, 16, 0, 0), 12},
    {bypassDetail::v4(192, 168, 0, 0), 16},
    {bypassDetail::v4(224, 0, 0, 0), 3},
}};

// True for an IPv4 address (as a number, first octet most significant) in one of the ranges.
constexpr bool isBypassDestination(uint32_t ip4) {
    for (const bypassRange& r : bypassRanges) {
        if ((ip4 & r.mask()) == r.first) return true;
    }
    return false;
}

// The same for any address: true also for every address without an IPv4 form.
inline bool isBypassDestination(const IPAddr& ip) {
    IPAddr v4 = ip.unmap();
    return !v4.is4() || isBypassDestination(v4.u32());
}

// The IPv6 destinations that never go through the tunnel, as IPv4's ranges above: the
// unspecified address, loopback, and everything from fc00:: up (unique-local fc00::/7, link-local
// fe80::/10, multicast ff00::/8 and the reserved ranges between them); an IPv4-mapped address as
// its IPv4 form. A 4-byte address is judged by the IPv4 table.
inline bool isBypassDestination6(const IPAddr& ip) {
    if (ip.hasV4()) return isBypassDestination(ip.unmap().u32());
    if (!ip.is6()) return true;
    const uint8_t* b = ip.data();
    if (b[0] >= 0xFC) return true;
    for (size_t i = 0; i < 15; ++i) {
        if (b[i] != 0) return false;
    }
    return b[15] <= 1;  // :: and ::1
}

}  // namespace quellmark
