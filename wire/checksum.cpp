#include "wire/checksum.h"

#include <bit>
#include <cstring>

namespace quellmark {

uint64_t checksumAdd(std::span<const uint8_t> data, uint64_t sum) {
    // One's complement sums do not depend on byte order (RFC 1071): add native 64-bit words
    // with end-around carry, fold, and swap the result into network order.
    const uint8_t* p = data.data();
    size_t n = data.size();
    uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        acc += w;
        acc += acc < w;
    }
    uint64_t tail = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (n > 0) std::memcpy(&tail, p, n);
    } else {
        for (size_t i = 0; i < n; i++) tail |= uint64_t{p[i]} << (56 - 8 * i);
    }
    acc += tail;
    acc += acc < tail;
    uint16_t folded = checksumFold(acc);
    if constexpr (std::endian::native == std::endian::little) {
        folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
    }
    return sum + folded;
}

}  // namespace quellmark
