// Byte order on the wire.
// test-labels: tsan
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quellmark {
namespace {

// Checks that the big- and little-endian readers see the same bytes as mirrored numbers, for
// example 01 02 as 0x0102 big-endian and 0x0201 little-endian, and that each writer lays down the
// bytes its reader takes back, so writing 0x01020304f5f6f7f8 big-endian and its byte reversal
// little-endian both give the same eight bytes.
TEST(Bytes, OrderOnTheWire) {
    const uint8_t wire[8] = {0x01, 0x02, 0x03, 0x04, 0xf5, 0xf6, 0xf7, 0xf8};
    EXPECT_EQ(getBE16(wire), 0x0102);
    EXPECT_EQ(getBE32(wire), 0x01020304u);
    EXPECT_EQ(getBE64(wire), 0x01020304f5f6f7f8ull);
    EXPECT_EQ(getLE16(wire), 0x0201);
    EXPECT_EQ(getLE32(wire), 0x04030201u);
    EXPECT_EQ(getLE64(wire), 0xf8f7f6f504030201ull);

    uint8_t out[8] = {};
    putBE64(out, 0x01020304f5f6f7f8ull);
    EXPECT_EQ(0, std::memcmp(out, wire, 8));
    putLE64(out, 0xf8f7f6f504030201ull);
    EXPECT_EQ(0, std::memcmp(out, wire, 8));
    putBE32(out, 0xa1b2c3d4u);
    putLE32(out + 4, 0xa1b2c3d4u);
    const uint8_t want32[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xd4, 0xc3, 0xb2, 0xa1};
    EXPECT_EQ(0, std::memcmp(out, want32, 8));
    putBE16(out, 0xfffe);
    putLE16(out + 2, 0xfffe);
    const uint8_t want16[4] = {0xff, 0xfe, 0xfe, 0xff};
    EXPECT_EQ(0, std::memcmp(out, want16, 4));
}

}  // namespace
}  // namespace quellmark
