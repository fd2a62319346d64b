// Sliding-window replay filter for transport data counters (RFC 6479): a ring of 64-bit blocks;
// moving the window forward clears whole blocks, so each check is O(1) apart from big jumps.
// Not synchronised: the keypair that owns it guards it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quellmark {

class WgReplayFilter {
  public:
    static constexpr size_t ringBlocks = 128;  // 8192 bits
    // Counters this far behind the highest accepted one are still judged individually.
    static constexpr uint64_t windowSize = (ringBlocks - 1) * 64;

    // True exactly once for each counter below limit that is not too old; marks it seen.
    bool accept(uint64_t counter, uint64_t limit);
    void reset();

  private:
    uint64_t last_ = 0;
    uint64_t ring_[ringBlocks] = {};
};

}  // namespace quellmark
