#include "wireguard/replay.h"

#include <cstring>

namespace quellmark {

bool WgReplayFilter::accept(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t block = counter >> 6;
    if (counter > last_) {
        uint64_t current = last_ >> 6;
        uint64_t diff = block - current;
        if (diff > ringBlocks) diff = ringBlocks;
        for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % ringBlocks] = 0;
        last_ = counter;
    } else if (last_ - counter > windowSize) {
        return false;
    }
    uint64_t bit = uint64_t(1) << (counter & 63);
    uint64_t& word = ring_[block % ringBlocks];
    if (word & bit) return false;
    word |= bit;
    return true;
}

void WgReplayFilter::reset() {
    last_ = 0;
    std::memset(ring_, 0, sizeof ring_);
}

}  // namespace quellmark
