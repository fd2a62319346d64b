// IP addresses and prefixes in their standard text forms.
//
// IPAddr holds either a 4-byte IPv4 address or a 16-byte IPv6 address (an IPv4-mapped IPv6
// address stays IPv6 until unmap() is asked for). Parsing accepts dotted decimal with exactly four
// parts and no leading zeros, and the IPv6 forms of RFC 4291 (with "::" and an embedded IPv4
// tail); formatting follows RFC 5952.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

class IPAddr {
  public:
    IPAddr() = default;  // the invalid (absent) address
    static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static IPAddr v4(uint32_t hostOrder);
    static IPAddr v4(const uint8_t bytes[4]);
    static IPAddr v6(const std::array<uint8_t, 16>& bytes);

    bool valid() const { return len_ != 0; }
    bool is4() const { return len_ == 4; }
    bool is6() const { return len_ == 16; }
    bool is4in6() const;  // ::ffff:a.b.c.d
    // The IPv4 form: the address itself when 4-byte, the embedded IPv4 address when IPv4-mapped,
    // otherwise the invalid address.
    IPAddr unmap() const;
    // True when unmap() gives an IPv4 address.
    bool hasV4() const { return unmap().is4(); }
    // The address in its own family's form: IPv4 as 4 bytes (also when written IPv4-mapped),
    // IPv6 as it is.
    IPAddr plain() const { return hasV4() ? unmap() : *this; }
    // 0.0.0.0 or :: (every byte zero).
    bool isUnspecified() const;

    const uint8_t* data() const { return b_.data(); }
    size_t size() const { return len_; }
    // First octet most significant; only for 4-byte addresses.
    uint32_t u32() const;

    std::string str() const;  // "invalid IP" for the invalid address
    // "a.b.c.d:port", or "[v6]:port" for an IPv6 address (a mapped one in its IPv4 form).
    std::string withPort(int port) const;

    friend bool operator==(const IPAddr& a, const IPAddr& b);
    friend bool operator!=(const IPAddr& a, const IPAddr& b) { return !(a == b); }
    friend bool operator<(const IPAddr& a, const IPAddr& b);

  private:
    std::array<uint8_t, 16> b_{};
    uint8_t len_ = 0;
};

// Parses an IPv4 or IPv6 address; an IPv6 zone ("%eth0") is accepted and dropped.
std::optional<IPAddr> parseAddr(std::string_view s);

struct IPPrefix {
    IPAddr addr;
    int bits = 0;

    // The prefix with its host bits cleared.
    IPPrefix masked() const;
    // The prefix in its own family's form: an IPv4-mapped one as IPv4, its length less 96.
    IPPrefix plain() const { return addr.is4in6() ? IPPrefix{addr.unmap(), bits - 96} : *this; }
    bool contains(const IPAddr& a) const;
    std::string str() const;
    friend bool operator==(const IPPrefix& a, const IPPrefix& b) {
        return a.addr == b.addr && a.bits == b.bits;
    }
};

// Parses "address/length" with a decimal length within the family's range; host bits are kept.
std::optional<IPPrefix> parsePrefix(std::string_view s);

// "[a b c]" from the dotted texts of the addresses.
std::string addrList(const std::vector<IPAddr>& addrs);

}  // namespace quellmark
