// DNS messages in the wire format of RFC 1035: a bounded reader and a small builder.
//
// The reader never reads past the message: every field is checked against the message length,
// names may be at most 255 bytes on the wire, and compression pointers are followed at most
// dnsMaxPointers times, so a pointer loop ends in an error. Names are decoded into a fixed buffer
// (dnsName), so reading a message allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace quellmark {

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypeCNAME = 5;
inline constexpr uint16_t dnsTypeAAAA = 28;
inline constexpr uint16_t dnsTypeHTTPS = 65;
inline constexpr uint16_t dnsClassIN = 1;
inline constexpr size_t dnsMaxNameWire = 255;
inline constexpr int dnsMaxPointers = 10;

// A domain name in dotted text form, with its final dot ("." for the root); label bytes are
// copied as they are.
class dnsName {
  public:
    std::string_view view() const { return {buf_, len_}; }
    std::string str() const { return std::string(view()); }
    bool empty() const { return len_ == 0; }
    void clear() { len_ = 0; }
    // Appends bytes; false when the text would exceed the buffer.
    bool append(std::string_view s);

  private:
    char buf_[dnsMaxNameWire + 1];
    size_t len_ = 0;
};

struct dnsHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;
    bool response() const { return (flags & 0x8000) != 0; }
    uint8_t rcode() const { return static_cast<uint8_t>(flags & 0x000F); }
};

struct dnsQuestion {
    dnsName name;
    uint16_t type = 0;
    uint16_t cls = 0;
};

// The fixed part of a resource record; the record data starts at dataOff.
struct dnsRecordHeader {
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    uint16_t length = 0;
    size_t dataOff = 0;
};

// Reads one message front to back. Every method returns false on a malformed or truncated field;
// the reader then stays where it was.
class dnsReader {
  public:
    explicit dnsReader(std::span<const uint8_t> msg) : msg_(msg) {}

    bool header(dnsHeader& h);
    // The name at the current position; out may be null to skip it.
    bool name(dnsName* out);
    bool question(dnsQuestion* out);
    // The fixed part of the next record; the position moves to its data.
    bool recordHeader(dnsRecordHeader& rr);
    // The 4 address bytes of an A record whose header was just read (length must be 4).
    bool addressA(const dnsRecordHeader& rr, uint8_t out[4]);
    // The 16 address bytes of an AAAA record whose header was just read (length must be 16).
    bool addressAAAA(const dnsRecordHeader& rr, uint8_t out[16]);
    // Moves past the data of the record whose header was just read.
    bool skipData(const dnsRecordHeader& rr);

    size_t offset() const { return off_; }

  private:
    // Decodes the name starting at `at`; `end` is where the name ends in place.
    bool readName(size_t at, dnsName* out, size_t& end) const;

    std::span<const uint8_t> msg_;
    size_t off_ = 0;
};

// Builds a message; names are compressed against names written before.
class dnsBuilder {
  public:
    dnsBuilder(uint16_t id, uint16_t flags);
    // name is in dotted form and must end with a dot; fails when it is not a valid DNS name.
    Error question(std::string_view name, uint16_t type, uint16_t cls);
    Error record(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                 std::span<const uint8_t> data);
    // A record whose data is a name (CNAME), compressed like the others.
    Error nameRecord(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                     std::string_view target);
    // The message; counts reflect what was added.
    std::vector<uint8_t> finish() const { return msg_; }

  private:
    Error putName(std::string_view name);
    // One resource record: name, type, class, TTL, then the data putData writes, with its
    // length; nothing stays written when the name or the data fails.
    template <typename PutData>
    Error putRecord(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                    PutData putData);
    void bump(size_t countOff);
    // Forgets everything written from byte `size` on.
    void rollback(size_t size);

    std::vector<uint8_t> msg_;
    struct suffix {
        std::string text;
        uint16_t off;
    };
    std::vector<suffix> written_;
};

}  // namespace quellmark
