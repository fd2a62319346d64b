// The endpoint look-up's reading of a DNS answer: firstIPv4Answer on arbitrary messages. Input:
// the transaction ID sought (2 bytes), the length of the name sought (1) and the name, then the
// message.
//
// Invariants: an address or a "not found" comes only from a response with that ID and exactly
// one question; an address is four bytes of the message past its header and the shortest
// question; the ID and the response bit decide acceptance (any other ID, or the query bit, gives
// the generic error); the name matches without regard to case or a final dot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzzcheck.h"
#include "session/hostlookup.h"

using namespace quellmark;

namespace {

bool sameResult(const Result<IPAddr>& a, const Result<IPAddr>& b) {
    if (a.ok() != b.ok()) return false;
    if (a.ok()) return *a == *b;
    return a.error().kind() == b.error().kind();
}

std::string otherCase(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size < 3u + data[2]) return 0;
    const uint16_t id = getBE16(data);
    const std::string name(reinterpret_cast<const char*>(data + 3), data[2]);
    std::vector<uint8_t> msg(data + 3 + data[2], data + size);

    const Result<IPAddr> got = firstIPv4Answer(msg, id, name);
    const bool answered = got.ok() || got.error().kind() == ErrKind::notFound;
    if (answered) {
        FUZZ_CHECK(msg.size() >= 12 && getBE16(msg.data()) == id && (msg[2] & 0x80) != 0);
        FUZZ_CHECK(getBE16(msg.data() + 4) == 1);
    }
    if (got.ok()) {
        // Past the header and a question of at least a root name, type and class.
        FUZZ_CHECK(got->is4() && msg.size() >= 12 + 5 + 4);
        const auto a = got->data();
        FUZZ_CHECK(std::search(msg.begin() + 17, msg.end(), a, a + 4) != msg.end());
    }

    FUZZ_CHECK(sameResult(firstIPv4Answer(msg, id, otherCase(name)), got));
    if (name.empty() || name.back() != '.') {
        FUZZ_CHECK(sameResult(firstIPv4Answer(msg, id, name + "."), got));
    }

    // Any other ID than the message's own is not the answer (the input may carry the other one).
    const uint16_t other = static_cast<uint16_t>(id ^ 0x5a5a);
    if (msg.size() < 2 || getBE16(msg.data()) != other) {
        const Result<IPAddr> otherID = firstIPv4Answer(msg, other, name);
        FUZZ_CHECK(!otherID.ok() && otherID.error().kind() != ErrKind::notFound);
    }
    if (msg.size() >= 3) {
        msg[2] &= 0x7F;
        const Result<IPAddr> query = firstIPv4Answer(msg, id, name);
        FUZZ_CHECK(!query.ok() && query.error().kind() != ErrKind::notFound);
    }
    return 0;
}
