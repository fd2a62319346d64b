// How often one source address may cost the device work while it is under load: a token bucket
// per address in a fixed table, so a flood neither grows memory nor allocates.
//
// Under load a handshake message without a valid mac2 is answered with a cookie reply (each one
// a sealed cookie, a random nonce and a datagram sent), and one with a valid mac2 costs the
// Diffie-Hellman work of a handshake. Both are limited per source address: a flood from one
// address is then refused after its burst for little more than the mac1 check, while every other
// address keeps its own budget. A sender is an IPv4 address (IPv4-mapped or not) or an IPv6 /64,
// with its family: a line is given a /64 at least, so one line cannot take fresh budgets from the
// addresses of its own prefix. Senders share the table's slots by a keyed hash (the key is
// random per table, so a sender cannot choose colliding addresses); a new sender takes over a
// slot with a fresh bucket, so a flood from many spoofed addresses is not limited here (its
// replies go to the spoofed addresses) but still costs no memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/ipaddr.h"

namespace quellmark {

// The budget of one source address under load (as other WireGuard implementations allow).
constexpr uint32_t wgUnderLoadPerSecond = 20;
constexpr uint32_t wgUnderLoadBurst = 5;

class WgRateLimiter {
  public:
    // Up to `burst` messages at once, then `perSecond`; the hash key is random.
    WgRateLimiter(uint32_t perSecond, uint32_t burst);
    // The same with a given hash key, so that a test sees the same slots in every run.
    WgRateLimiter(uint32_t perSecond, uint32_t burst, const std::array<uint8_t, 16>& key);

    // True when addr may have one more message at `now` (and takes it from its bucket).
    bool allow(const IPAddr& addr, Duration now);

    static constexpr size_t slots = 4096;

  private:
    // The family (4 or 6) and the address's IPv4 bytes or IPv6 /64, the rest zero.
    using Sender = std::array<uint8_t, 9>;
    static Sender senderOf(const IPAddr& addr);

    struct Slot {
        Sender sender{};
        bool used = false;
        Duration last{};
        int64_t tokens = 0;  // in nanoseconds of refill: one message costs cost_
    };

    const int64_t cost_;      // nanoseconds of refill per message
    const int64_t capacity_;  // cost_ * burst
    std::array<uint8_t, 16> key_{};
    std::mutex mu_;
    std::vector<Slot> table_;  // guarded by mu_; allocated once
};

}  // namespace quellmark
