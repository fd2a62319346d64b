// The per-source budget under load: a token bucket per sender, where a sender is an IPv4 address
// (IPv4-mapped or not) or an IPv6 /64, the smallest block one line is given.
#include "wireguard/ratelimit.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using std::chrono::milliseconds;
using testing::ip;

// A fixed hash key, so that which addresses share a slot does not change from run to run.
constexpr std::array<uint8_t, 16> testKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Step {
    const char* addr;
    int atMs;
    bool want;
};

void play(WgRateLimiter& lim, std::initializer_list<Step> steps) {
    for (const Step& st : steps) {
        EXPECT_EQ(lim.allow(ip(st.addr), milliseconds(st.atMs)), st.want)
            << st.addr << " at " << st.atMs << " ms";
    }
}

TEST(WgRateLimiter, BurstThenRateEachAddressAlone) {
    WgRateLimiter lim(10, 3, testKey);  // one message per 100 ms
    play(lim, {
                  {"198.51.100.1", 0, true},
                  {"198.51.100.1", 0, true},
                  {"::ffff:198.51.100.1", 0, true},
                  {"198.51.100.1", 0, false},
                  {"2001:db8::1", 0, true},
                  {"198.51.100.1", 99, false},
                  {"198.51.100.1", 100, true},
                  {"198.51.100.1", 150, false},
                  {"198.51.100.1", 10000, true},
                  {"198.51.100.1", 10000, true},
                  {"198.51.100.1", 10000, true},
                  {"198.51.100.1", 10000, false},
              });
}

// An IPv6 sender that spent its budget shuts out neither other IPv6 senders nor the IPv4
// address whose bytes begin its own; the other addresses of its /64 share its budget.
TEST(WgRateLimiter, IPv6SendersHaveABudgetPerSlash64) {
    WgRateLimiter lim(10, 2, testKey);
    play(lim, {
                  {"2001:db8:1:1::66", 0, true},
                  {"2001:db8:1:1::66", 0, true},
                  {"2001:db8:1:1::66", 0, false},
                  // Same /64: no fresh budget from a new interface identifier.
                  {"2001:db8:1:1:ffff:ffff:ffff:ffff", 0, false},
                  {"2001:db8:1:1::67", 50, false},
                  // Other /64s, even the neighbouring one, have their own.
                  {"2001:db8:1:2::66", 0, true},
                  {"2001:db8:1:0::66", 0, true},
                  {"fe80::1", 0, true},
                  {"2001:db8:1:1::66", 100, true},
              });
}

// The family is part of the sender: the IPv6 address whose first bytes are an IPv4 address's
// does not share that address's bucket.
TEST(WgRateLimiter, FamiliesDoNotShareBuckets) {
    WgRateLimiter lim(10, 1, testKey);
    play(lim, {
                  {"10.0.0.1", 0, true},
                  {"10.0.0.1", 0, false},
                  {"a00:1::", 0, true},
                  {"a00:1::", 0, false},
                  {"::ffff:10.0.0.1", 0, false},
              });
}

}  // namespace
}  // namespace quellmark
