#include "wireguard/ratelimit.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "wireguard/crypto.h"

namespace quellmark {

WgRateLimiter::WgRateLimiter(uint32_t perSecond, uint32_t burst, const std::array<uint8_t, 16>& key)
    : cost_(1000000000 / std::max<uint32_t>(perSecond, 1)),
      capacity_(cost_ * std::max<uint32_t>(burst, 1)),
      key_(key),
      table_(slots) {
    static_assert(crypto_shorthash_KEYBYTES == sizeof key_);
}

WgRateLimiter::WgRateLimiter(uint32_t perSecond, uint32_t burst)
    : WgRateLimiter(perSecond, burst, {}) {
    wgRandomBytes(key_.data(), key_.size());
}

WgRateLimiter::Sender WgRateLimiter::senderOf(const IPAddr& addr) {
    Sender a{};
    const IPAddr plain = addr.unmap();
    if (plain.is4()) {
        a[0] = 4;
        std::memcpy(&a[1], plain.data(), 4);
    } else if (addr.is6()) {
        a[0] = 6;
        std::memcpy(&a[1], addr.data(), 8);
    }
    return a;
}

bool WgRateLimiter::allow(const IPAddr& addr, Duration now) {
    const Sender a = senderOf(addr);
    uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, a.data(), a.size(), key_.data());
    uint64_t idx = 0;
    std::memcpy(&idx, h, sizeof idx);

    std::lock_guard<std::mutex> lk(mu_);
    Slot& s = table_[idx % slots];
    if (!s.used || s.sender != a) {
        s.sender = a;
        s.used = true;
        s.last = now;
        s.tokens = capacity_ - cost_;
        return true;
    }
    const int64_t elapsed = std::max<int64_t>(0, (now - s.last).count());
    s.last = now;
    s.tokens = std::min(capacity_, s.tokens + elapsed);
    if (s.tokens < cost_) return false;
    s.tokens -= cost_;
    return true;
}

}  // namespace quellmark
