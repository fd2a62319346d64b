// UAPI "set" texts through parseUapiSet. Input: the text.
//
// Invariants: an error carries one of the interface's errno values and does not depend on the
// digits of a private or preshared key; a text that
// parses yields masked allowed IPs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzzcheck.h"
#include "wireguard/uapi.h"

using namespace quellmark;

namespace {

constexpr const char* hexDigits = "0123456789abcdefABCDEF";

// Another hex digit of the same case; '0' stays '0'.
char nextDigit(char c) {
    const char* lower = "123456789abcdef1";
    const char* upper = "123456789ABCDEF1";
    if (c == '0') return c;
    if (c >= '1' && c <= '9') return lower[c - '1' + 1];
    if (c >= 'a' && c <= 'f') return lower[c - 'a' + 10];
    return upper[c - 'A' + 10];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<UapiSet> r = parseUapiSet(text);
    if (!r.ok()) {
        int code = r.error().sysCode();
        FUZZ_CHECK(code == kUapiEIO || code == kUapiEINVAL || code == kUapiEPROTO);
        // The error must not depend on the digits of a private or preshared key: the same text
        // with one such key's digits changed (zero stays zero) fails with the same message.
        const std::string& msg = r.error().message();
        size_t i = 0;
        while (i < text.size()) {
            size_t j = text.find('\n', i);
            if (j == std::string_view::npos) j = text.size();
            std::string_view line = text.substr(i, j - i);
            for (std::string_view key : {"private_key=", "preshared_key="}) {
                if (line.substr(0, key.size()) != key) continue;
                std::string_view value = line.substr(key.size());
                if (value.size() != 64 || value.find_first_not_of(hexDigits) != value.npos)
                    continue;
                std::string other(text);
                for (size_t k = i + key.size(); k < j; ++k) other[k] = nextDigit(other[k]);
                Result<UapiSet> r2 = parseUapiSet(other);
                FUZZ_CHECK(!r2.ok() && r2.error().message() == msg);
            }
            i = j + 1;
        }
        return 0;
    }
    for (const UapiPeerSet& p : r->peers) {
        for (const IPPrefix& a : p.allowedIPs) FUZZ_CHECK(a == a.masked());
    }
    return 0;
}
