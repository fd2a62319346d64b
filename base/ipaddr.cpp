#include "base/ipaddr.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace quellmark {

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IPAddr r;
    r.b_[0] = a, r.b_[1] = b, r.b_[2] = c, r.b_[3] = d;
    r.len_ = 4;
    return r;
}

IPAddr IPAddr::v4(uint32_t h) {
    return v4(static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
              static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h));
}

IPAddr IPAddr::v4(const uint8_t bytes[4]) {
    return v4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& bytes) {
    IPAddr r;
    r.b_ = bytes;
    r.len_ = 16;
    return r;
}

bool IPAddr::is4in6() const {
    if (len_ != 16) return false;
    for (int i = 0; i < 10; ++i) {
        if (b_[i] != 0) return false;
    }
    return b_[10] == 0xff && b_[11] == 0xff;
}

std::string IPAddr::withPort(int port) const {
    const IPAddr a = plain();
    std::string out;
    if (a.is6()) out.push_back('[');
    out.append(a.str());
    if (a.is6()) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

bool IPAddr::isUnspecified() const {
    return valid() && std::all_of(b_.begin(), b_.begin() + len_, [](uint8_t b) { return b == 0; });
}

IPAddr IPAddr::unmap() const {
    if (len_ == 4) return *this;
    if (is4in6()) return v4(&b_[12]);
    return IPAddr();
}

uint32_t IPAddr::u32() const {
    return (uint32_t{b_[0]} << 24) | (uint32_t{b_[1]} << 16) | (uint32_t{b_[2]} << 8) | b_[3];
}

std::string IPAddr::str() const {
    if (len_ == 0) return "invalid IP";
    if (len_ == 4) return strprintf("%u.%u.%u.%u", b_[0], b_[1], b_[2], b_[3]);
    uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
    // Longest run of two or more zero words, the first one on a tie (RFC 5952).
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
        i = j;
    }
    std::string out;
    if (is4in6()) {
        return strprintf("::ffff:%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += strprintf("%x", w[i]);
    }
    return out;
}

bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.len_ == b.len_ && std::memcmp(a.b_.data(), b.b_.data(), a.len_) == 0;
}

bool operator<(const IPAddr& a, const IPAddr& b) {
    if (a.len_ != b.len_) return a.len_ < b.len_;
    return std::memcmp(a.b_.data(), b.b_.data(), a.len_) < 0;
}

namespace {

bool parse4(std::string_view s, uint8_t out[4]) {
    int part = 0;
    size_t i = 0;
    while (part < 4) {
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
            if (v > 255) return false;
            ++i;
        }
        size_t n = i - start;
        if (n == 0 || n > 3 || (n > 1 && s[start] == '0')) return false;
        out[part++] = static_cast<uint8_t>(v);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return i == s.size();
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse6(std::string_view s, std::array<uint8_t, 16>& out) {
    out.fill(0);
    int ellipsis = -1;  // byte index where "::" stands
    size_t i = 0;
    int n = 0;  // bytes written
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        i = 2;
        if (i == s.size()) return true;
    }
    while (i < s.size()) {
        size_t start = i;
        unsigned v = 0;
        int digits = 0;
        while (i < s.size() && hexVal(s[i]) >= 0) {
            v = (v << 4) | static_cast<unsigned>(hexVal(s[i]));
            ++i;
            if (++digits > 4) return false;
        }
        if (digits == 0) return false;
        if (i < s.size() && s[i] == '.') {
            // Embedded IPv4 tail: needs room for 4 bytes and must end the text.
            if (n > 12) return false;
            uint8_t v4[4];
            if (!parse4(s.substr(start), v4)) return false;
            std::memcpy(&out[static_cast<size_t>(n)], v4, 4);
            n += 4;
            i = s.size();
            break;
        }
        if (n >= 16) return false;
        out[static_cast<size_t>(n)] = static_cast<uint8_t>(v >> 8);
        out[static_cast<size_t>(n) + 1] = static_cast<uint8_t>(v);
        n += 2;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            if (ellipsis >= 0) return false;
            ellipsis = n;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false;  // trailing single colon
        }
    }
    if (ellipsis >= 0) {
        if (n == 16) return false;  // "::" must stand for at least one zero group
        int shift = 16 - n;
        for (int k = n - 1; k >= ellipsis; --k) {
            out[static_cast<size_t>(k + shift)] = out[static_cast<size_t>(k)];
        }
        for (int k = ellipsis; k < ellipsis + shift; ++k) out[static_cast<size_t>(k)] = 0;
    } else if (n != 16) {
        return false;
    }
    return true;
}

}  // namespace

std::optional<IPAddr> parseAddr(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s.find(':') == std::string_view::npos) {
        uint8_t b[4];
        if (!parse4(s, b)) return std::nullopt;
        return IPAddr::v4(b);
    }
    size_t pct = s.find('%');
    if (pct != std::string_view::npos) {
        if (pct + 1 == s.size()) return std::nullopt;
        s = s.substr(0, pct);
    }
    std::array<uint8_t, 16> b;
    if (!parse6(s, b)) return std::nullopt;
    return IPAddr::v6(b);
}

IPPrefix IPPrefix::masked() const {
    IPPrefix p = *this;
    if (!addr.valid()) return p;
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), addr.data(), addr.size());
    for (size_t i = 0; i < addr.size(); ++i) {
        int keep = bits - static_cast<int>(i) * 8;
        if (keep >= 8) continue;
        b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
    }
    p.addr = addr.is4() ? IPAddr::v4(b.data()) : IPAddr::v6(b);
    return p;
}

bool IPPrefix::contains(const IPAddr& a) const {
    if (!a.valid() || a.size() != addr.size()) return false;
    return IPPrefix{a, bits}.masked().addr == masked().addr;
}

std::string IPPrefix::str() const {
    return addr.str() + "/" + std::to_string(bits);
}

std::optional<IPPrefix> parsePrefix(std::string_view s) {
    size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view a = s.substr(0, slash), l = s.substr(slash + 1);
    if (a.find('%') != std::string_view::npos) return std::nullopt;
    auto addr = parseAddr(a);
    if (!addr) return std::nullopt;
    if (l.empty() || l.size() > 3 || (l.size() > 1 && l[0] == '0')) return std::nullopt;
    int bits = 0;
    for (char c : l) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits > static_cast<int>(addr->size()) * 8) return std::nullopt;
    return IPPrefix{*addr, bits};
}

std::string addrList(const std::vector<IPAddr>& addrs) {
    std::vector<std::string> items;
    items.reserve(addrs.size());
    for (const auto& a : addrs) items.push_back(a.str());
    return bracketList(items);
}

}  // namespace quellmark
