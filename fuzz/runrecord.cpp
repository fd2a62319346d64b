// The run record of a full-tunnel run: the text parser on arbitrary bytes, and formatRecord on
// records built from the bytes.
//
// Invariants: a record built from the input (any pid, routes of either family with any prefix
// length, interface and next hop) formats to text that parses back to the same pid and routes in
// the same order; text that parses formats to a record that parses back to the same value, and
// formatting that again gives the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fulltunnel/runrecord.h"
#include "fuzz/fuzzcheck.h"

using namespace quellmark;

namespace {

bool sameRecord(const parsedRecord& a, const parsedRecord& b) {
    return a.pid == b.pid && a.routes == b.routes;
}

// Takes n bytes off the input; false when fewer are left.
bool take(const uint8_t*& p, const uint8_t* end, size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
}

// An address of the family the low bit of tag picks, from the bytes at p.
IPAddr addrAt(uint8_t tag, const uint8_t*& p, const uint8_t* end, bool& ok) {
    const bool v6 = (tag & 1) != 0;
    const uint8_t* at = p;
    ok = take(p, end, v6 ? 16 : 4);
    if (!ok) return IPAddr();
    if (!v6) return IPAddr::v4(at);
    std::array<uint8_t, 16> b;
    std::copy(at, at + 16, b.begin());
    return IPAddr::v6(b);
}

// pid (4 bytes), then routes: tag (family of the destination in bit 0, of the next hop in bit 1,
// prefix length in the rest), interface (8), destination (4 or 16), next hop (4 or 16).
parsedRecord recordFrom(const uint8_t* p, const uint8_t* end) {
    parsedRecord rec;
    if (!take(p, end, 4)) return rec;
    rec.pid = getBE32(p - 4);
    for (;;) {
        const uint8_t* tagAt = p;
        if (!take(p, end, 9)) break;
        const uint8_t tag = tagAt[0];
        recordedRoute r;
        r.ifLUID = getBE64(tagAt + 1);
        bool ok = false;
        IPAddr dest = addrAt(tag, p, end, ok);
        if (!ok) break;
        r.nextHop = addrAt(static_cast<uint8_t>(tag >> 1), p, end, ok);
        if (!ok) break;
        r.dest = IPPrefix{dest, (tag >> 2) % static_cast<int>(dest.size() * 8 + 1)};
        rec.routes.push_back(r);
    }
    return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (Result<parsedRecord> parsed = parseRecord(text); parsed.ok()) {
        const std::string again = formatRecord(parsed->pid, parsed->routes);
        Result<parsedRecord> back = parseRecord(again);
        FUZZ_CHECK(back.ok() && sameRecord(*back, *parsed));
        FUZZ_CHECK(formatRecord(back->pid, back->routes) == again);
    }

    const parsedRecord built = recordFrom(data, data + size);
    const std::string written = formatRecord(built.pid, built.routes);
    Result<parsedRecord> read = parseRecord(written);
    FUZZ_CHECK(read.ok() && sameRecord(*read, built));
    return 0;
}
