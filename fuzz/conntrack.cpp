// The owner-table walk over arbitrary bytes and arbitrary layouts. Input: row size, port offset
// and pid offset (8 bytes each, little-endian, any value), the wanted port (2), a cut (2), then
// the table bytes.
//
// Invariants: the walk reads only the buffer (ASan), and cutting the table short can only lose
// the row that answered, never find another: the result on the cut table is the full table's
// result or 0.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzzcheck.h"
#include "split/conntrack.h"

using namespace quellmark;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 28) return 0;
    const size_t rowSize = getLE64(data);
    const size_t portOff = getLE64(data + 8);
    const size_t pidOff = getLE64(data + 16);
    const uint16_t want = static_cast<uint16_t>((data[24] << 8) | data[25]);
    const size_t cutBy = static_cast<size_t>((data[26] << 8) | data[27]);
    // Exactly-sized heap copies, so that a read past the end is caught.
    std::vector<uint8_t> table(data + 28, data + size);
    uint32_t full = ownerInTable(table, rowSize, portOff, pidOff, want);
    if (cutBy == 0 || cutBy > table.size()) return 0;
    std::vector<uint8_t> cut(table.begin(), table.end() - static_cast<long>(cutBy));
    uint32_t part = ownerInTable(cut, rowSize, portOff, pidOff, want);
    FUZZ_CHECK(part == full || part == 0);
    return 0;
}
