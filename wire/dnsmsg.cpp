/*
 * Reads and writes DNS wire-format messages. dnsReader walks a message with the cursor off_:
 * header first, then names, questions and record headers, each advancing off_ only on success and
 * leaving it untouched when it returns false. readName follows compression pointers while capping
 * both the name's uncompressed length and the number of pointers. dnsBuilder starts from a 12-byte
 * header with zero counts and appends questions and records, raising the question count at byte 4
 * and the answer count at byte 6. It remembers name suffixes written within pointer range to
 * compress later names, and rollback removes a failed append together with its remembered
 * suffixes.
 */
#include "wire/dnsmsg.h"

#include <cstring>

#include "base/bytes.h"

namespace quellmark {

namespace {

// Writes v big-endian, high byte first.
void put16(std::vector<uint8_t>& m, uint16_t v) {
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool dnsName::append(std::string_view s) {
    // Refuses rather than truncates: when s would overflow buf_, the name keeps its old contents
    // and false is returned.
    if (len_ + s.size() > sizeof buf_) return false;
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return true;
}

bool dnsReader::header(dnsHeader& h) {
    if (off_ + 12 > msg_.size()) return false;
    h.id = getBE16(msg_.data() + off_);
    h.flags = getBE16(msg_.data() + off_ + 2);
    h.qdcount = getBE16(msg_.data() + off_ + 4);
    h.ancount = getBE16(msg_.data() + off_ + 6);
    h.nscount = getBE16(msg_.data() + off_ + 8);
    h.arcount = getBE16(msg_.data() + off_ + 10);
    off_ += 12;
    return true;
}

// end is set to the offset just past the name where it sits at at: past its zero byte if no
// pointer was followed, else past the first pointer, since the rest of the name lies elsewhere.
// wire counts the uncompressed length, each label's length byte plus its bytes plus the final zero
// byte, so a compressed name is still held to dnsMaxNameWire.
bool dnsReader::readName(size_t at, dnsName* out, size_t& end) const {
    if (out != nullptr) out->clear();
    size_t pos = at;
    size_t wire = 0;
    // Capping pointers ends chains that would otherwise cycle, such as a pointer to itself.
    int pointers = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= msg_.size()) return false;
        uint8_t c = msg_[pos];
        if (c == 0) {
            if (!jumped) end = pos + 1;
            if (++wire > dnsMaxNameWire) return false;
            // The root name has no labels, so it is rendered as a single dot; every other name
            // already ends with the dot appended after its last label.
            if (out != nullptr && out->empty()) out->append(".");
            return true;
        }
        switch (c & 0xC0) {
            case 0x00: {  // a label of c bytes
                if (pos + 1 + c > msg_.size()) return false;
                // For example, the label "www" adds 4: one length byte and three bytes of text.
                wire += 1 + size_t{c};
                if (wire > dnsMaxNameWire) return false;
                if (out != nullptr) {
                    out->append(std::string_view(reinterpret_cast<const char*>(&msg_[pos + 1]), c));
                    out->append(".");
                }
                pos += 1 + size_t{c};
                break;
            }
            case 0xC0: {  // a pointer to the rest of the name
                if (pos + 2 > msg_.size()) return false;
                if (++pointers > dnsMaxPointers) return false;
                if (!jumped) end = pos + 2;
                jumped = true;
                // The low 6 bits of c and the next byte form a 14-bit offset from the message
                // start; C0 0C, for example, jumps to offset 12, just past the header.
                pos = (size_t{c & 0x3Fu} << 8) | msg_[pos + 1];
                break;
            }
            default:  // 0x40 and 0x80: reserved label types
                return false;
        }
    }
}

bool dnsReader::name(dnsName* out) {
    size_t end = 0;
    if (!readName(off_, out, end)) return false;
    off_ = end;
    return true;
}

bool dnsReader::question(dnsQuestion* out) {
    size_t end = 0;
    // Type and class need 4 more bytes after the name, checked before either is read.
    if (!readName(off_, out != nullptr ? &out->name : nullptr, end)) return false;
    if (end + 4 > msg_.size()) return false;
    if (out != nullptr) {
        out->type = getBE16(msg_.data() + end);
        out->cls = getBE16(msg_.data() + end + 2);
    }
    off_ = end + 4;
    return true;
}

// Leaves off_ at the start of the record data, so a caller must follow with addressA, addressAAAA
// or skipData to move past it; rr is written only once the data is known to lie inside the
// message.
bool dnsReader::recordHeader(dnsRecordHeader& rr) {
    size_t end = 0;
    if (!readName(off_, nullptr, end)) return false;
    if (end + 10 > msg_.size()) return false;
    dnsRecordHeader h;
    h.type = getBE16(msg_.data() + end);
    h.cls = getBE16(msg_.data() + end + 2);
    h.ttl = getBE32(msg_.data() + end + 4);
    h.length = getBE16(msg_.data() + end + 8);
    h.dataOff = end + 10;
    if (h.dataOff + h.length > msg_.size()) return false;
    rr = h;
    off_ = h.dataOff;
    return true;
}

bool dnsReader::addressA(const dnsRecordHeader& rr, uint8_t out[4]) {
    if (rr.length != 4 || rr.dataOff + 4 > msg_.size()) return false;
    std::memcpy(out, &msg_[rr.dataOff], 4);
    off_ = rr.dataOff + 4;
    return true;
}

bool dnsReader::addressAAAA(const dnsRecordHeader& rr, uint8_t out[16]) {
    if (rr.length != 16 || rr.dataOff + 16 > msg_.size()) return false;
    std::memcpy(out, &msg_[rr.dataOff], 16);
    off_ = rr.dataOff + 16;
    return true;
}

bool dnsReader::skipData(const dnsRecordHeader& rr) {
    if (rr.dataOff + rr.length > msg_.size()) return false;
    off_ = rr.dataOff + rr.length;
    return true;
}

dnsBuilder::dnsBuilder(uint16_t id, uint16_t flags) {
    msg_.reserve(512);
    put16(msg_, id);
    put16(msg_, flags);
    for (int i = 0; i < 4; ++i) put16(msg_, 0);
}

// Forgetting suffixes at or past size keeps later names from pointing into bytes that were
// removed.
void dnsBuilder::rollback(size_t size) {
    msg_.resize(size);
    std::erase_if(written_, [&](const suffix& s) { return s.off >= size; });
}

void dnsBuilder::bump(size_t countOff) {
    // Increments the big-endian count at countOff in place; the cast wraps 65535 to 0.
    uint16_t n = static_cast<uint16_t>(((msg_[countOff] << 8) | msg_[countOff + 1]) + 1);
    msg_[countOff] = static_cast<uint8_t>(n >> 8);
    msg_[countOff + 1] = static_cast<uint8_t>(n);
}

Error dnsBuilder::putName(std::string_view name) {
    // Only fully qualified names are accepted; "." alone is the root and is written as a single
    // zero byte.
    if (name.empty() || name.back() != '.') return Error("DNS name must end with a dot");
    if (name == ".") {
        msg_.push_back(0);
        return {};
    }
    // The wire form is one byte longer than the dotted text: "a.b." is 4 characters and becomes 1
    // a 1 b 0, 5 bytes.
    if (name.size() + 1 > dnsMaxNameWire) return Error("DNS name too long");
    // Check every label before writing anything.
    for (size_t start = 0; start < name.size();) {
        size_t dot = name.find('.', start);
        size_t len = dot - start;
        if (len == 0) return Error("DNS name has an empty label");
        if (len > 63) return Error("DNS label too long");
        start = dot + 1;
    }
    // At each label the remaining suffix is looked up among the written ones; a match ends the
    // name with a pointer, so "mail.example.com." written after "example.com." becomes the label
    // "mail" and a pointer.
    for (size_t start = 0; start < name.size();) {
        std::string_view rest = name.substr(start);
        for (const auto& s : written_) {
            if (s.text == rest) {
                msg_.push_back(static_cast<uint8_t>(0xC0 | (s.off >> 8)));
                msg_.push_back(static_cast<uint8_t>(s.off));
                return {};
            }
        }
        // Pointers hold 14-bit offsets, so only suffixes starting below 0x3FFF are remembered for
        // reuse.
        if (msg_.size() < 0x3FFF) {
            written_.push_back({std::string(rest), static_cast<uint16_t>(msg_.size())});
        }
        size_t dot = name.find('.', start);
        msg_.push_back(static_cast<uint8_t>(dot - start));
        msg_.insert(msg_.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                    name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    msg_.push_back(0);
    return {};
}

Error dnsBuilder::question(std::string_view name, uint16_t type, uint16_t cls) {
    size_t before = msg_.size();
    if (Error e = putName(name)) {
        rollback(before);
        return e;
    }
    put16(msg_, type);
    put16(msg_, cls);
    // Byte 4 of the header holds the question count.
    bump(4);
    return {};
}

template <typename PutData>
Error dnsBuilder::putRecord(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                            PutData putData) {
    size_t before = msg_.size();
    if (Error e = putName(name)) {
        rollback(before);
        return e;
    }
    put16(msg_, type);
    put16(msg_, cls);
    put16(msg_, static_cast<uint16_t>(ttl >> 16));
    put16(msg_, static_cast<uint16_t>(ttl));
    // The length field is written as zero and patched after putData, so data appended by the
    // callback, including a compressed target name, is counted at its written size.
    size_t lenAt = msg_.size();
    put16(msg_, 0);
    // A failing putData rolls back to before, removing the name and fixed fields already written.
    if (Error e = putData()) {
        rollback(before);
        return e;
    }
    size_t len = msg_.size() - lenAt - 2;
    msg_[lenAt] = static_cast<uint8_t>(len >> 8);
    msg_[lenAt + 1] = static_cast<uint8_t>(len);
    // Byte 6 of the header holds the answer count.
    bump(6);
    return {};
}

Error dnsBuilder::record(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                         std::span<const uint8_t> data) {
    // The record length field is 16 bits, so longer data is refused before anything is written.
    if (data.size() > 0xFFFF) return Error("DNS record data too long");
    return putRecord(name, type, cls, ttl, [&] {
        msg_.insert(msg_.end(), data.begin(), data.end());
        return Error();
    });
}

Error dnsBuilder::nameRecord(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                             std::string_view target) {
    return putRecord(name, type, cls, ttl, [&] { return putName(target); });
}

}  // namespace quellmark
