// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), for every header that
// carries one (IPv4, TCP, UDP). Pure arithmetic over bytes: no allocation, no state.
//
// Sums are kept unfolded in a 64-bit integer while data is added and folded to 16 bits with
// end-around carries at the end; a checksum field holds the folded sum inverted. Words are
// big-endian 16-bit; an odd last byte counts as its value times 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace quellmark {

// The sum of data's words added to sum, not folded, not inverted.
uint64_t checksumAdd(std::span<const uint8_t> data, uint64_t sum = 0);
// Folds a sum to 16 bits (not inverted). A non-zero sum folds to a non-zero result.
inline uint16_t checksumFold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The checksum field's value for data, starting from the unfolded sum `initial` (a pseudo-header,
// say): the folded sum inverted.
inline uint16_t checksum(std::span<const uint8_t> data, uint64_t initial = 0) {
    return static_cast<uint16_t>(~checksumFold(checksumAdd(data, initial)));
}

// Unfolded sum of the IPv4 TCP/UDP pseudo-header: both addresses as 16-bit words, protocol,
// length.
inline uint32_t pseudoHeaderSum(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                                uint32_t length) {
    return uint32_t{getBE16(src)} + getBE16(src + 2) + getBE16(dst) + getBE16(dst + 2) + proto +
           length;
}

// Unfolded sum of the IPv6 upper-layer pseudo-header (RFC 8200 8.1): both 16-byte addresses, the
// upper-layer length and the next header.
inline uint64_t pseudoHeaderSum6(const uint8_t src[16], const uint8_t dst[16], uint8_t next,
                                 uint32_t length) {
    return checksumAdd({dst, 16}, checksumAdd({src, 16}, uint64_t{next} + length));
}

// RFC 1624. The change from the words summing to `before` to those summing to `after` (both
// unfolded), folded to 16 bits: ~m + m' summed over the changed words.
inline uint32_t checksumDelta(uint32_t before, uint32_t after) {
    return checksumFold(uint64_t{after} + (0xFFFFu - checksumFold(before)));
}
// The checksum field's value after a change of delta in the sum it covers (eqn. 3:
// HC' = ~(~HC + delta)). The data a checksum covers here is never all zero, so its sum is one of
// 1..0xFFFF, the form a full computation folds it to; a folded zero is that sum's other form.
inline uint16_t checksumAdjust(uint16_t field, uint32_t delta) {
    uint32_t s = checksumFold(uint64_t{static_cast<uint16_t>(~field)} + delta);
    if (s == 0) s = 0xFFFF;
    return static_cast<uint16_t>(~s);
}

}  // namespace quellmark
