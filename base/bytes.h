// Fixed-width integers read from and written to byte buffers in a stated byte order.
//
// Wire formats name their order: network headers and DNS are big-endian, WireGuard messages and
// the kernel's inet_diag cookies little-endian. The callers check the bounds; these only move
// bytes, and compile to a load and, where needed, a byte swap.
#pragma once

#include <cstdint>

namespace quellmark {

constexpr uint16_t getBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
constexpr uint32_t getBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
constexpr uint64_t getBE64(const uint8_t* p) {
    return (uint64_t{getBE32(p)} << 32) | getBE32(p + 4);
}
constexpr uint16_t getLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t getLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
constexpr uint64_t getLE64(const uint8_t* p) {
    return uint64_t{getLE32(p)} | (uint64_t{getLE32(p + 4)} << 32);
}

constexpr void putBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
constexpr void putBE32(uint8_t* p, uint32_t v) {
    putBE16(p, static_cast<uint16_t>(v >> 16));
    putBE16(p + 2, static_cast<uint16_t>(v));
}
constexpr void putBE64(uint8_t* p, uint64_t v) {
    putBE32(p, static_cast<uint32_t>(v >> 32));
    putBE32(p + 4, static_cast<uint32_t>(v));
}
constexpr void putLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void putLE32(uint8_t* p, uint32_t v) {
    putLE16(p, static_cast<uint16_t>(v));
    putLE16(p + 2, static_cast<uint16_t>(v >> 16));
}
constexpr void putLE64(uint8_t* p, uint64_t v) {
    putLE32(p, static_cast<uint32_t>(v));
    putLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace quellmark
