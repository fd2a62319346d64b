#include "wireguard/ratelimit.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "wireguard/crypto.h"

namespace quellmark {

WgRateLimiter::WgRateLimiter(uint32_t perSecond, uint32_t burst)
    : cost_(1000000000 / std::max<uint32_t>(perSecond, 1)),
      capacity_(cost_ * std::max<uint32_t>(burst, 1)),
      table_(slots) {
    static_assert(crypto_shorthash_KEYBYTES == sizeof key_);
    wgRandomBytes(key_, sizeof key_);
}

bool WgRateLimiter::allow(const IPAddr& addr, Duration now) {
    std::array<uint8_t, 16> a{};
    const IPAddr plain = addr.unmap();
    std::memcpy(a.data(), plain.data(), plain.is4() ? 4 : 16);
    uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, a.data(), a.size(), key_);
    uint64_t idx = 0;
    std::memcpy(&idx, h, sizeof idx);

    std::lock_guard<std::mutex> lk(mu_);
    Slot& s = table_[idx % slots];
    if (!s.used || s.addr != a) {
        s.addr = a;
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
