#include "tests/support/memprocinfo.h"

#include <cstring>
#include <stdexcept>

namespace quellmark::testing {

namespace {

void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void appendRow(std::vector<uint8_t>& t, size_t rowSize, size_t portOff, size_t pidOff,
               size_t addrOff, uint16_t port, uint32_t pid, bool v6 = false) {
    size_t at = t.size();
    t.resize(at + rowSize, 0);
    uint8_t* row = t.data() + at;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    if (v6) {
        row[addrOff + 15] = 1;  // ::1
    } else {
        std::memcpy(row + addrOff, loopback, 4);
    }
    row[portOff] = static_cast<uint8_t>(port >> 8);
    row[portOff + 1] = static_cast<uint8_t>(port);
    putLE32(row + pidOff, pid);
    putLE32(t.data(), getLE32(t.data()) + 1);
}

}  // namespace

std::string MemProcInfo::resolveProcessName(uint32_t pid) {
    std::lock_guard lock(mu_);
    ++resolveCalls_[pid];
    auto it = names_.find(pid);
    return it == names_.end() ? std::string() : it->second;
}

std::optional<uint32_t> MemProcInfo::echoOwner6(uint16_t id) {
    std::lock_guard lock(mu_);
    if (!echoOwnersKnown) return std::nullopt;
    auto it = echo6_.find(id);
    return it == echo6_.end() ? 0u : it->second;
}

void MemProcInfo::addEcho6(uint16_t id, uint32_t pid) {
    std::lock_guard lock(mu_);
    echo6_[id] = pid;
}

std::vector<uint8_t>& MemProcInfo::bytesOf(OwnerTable t) {
    switch (t) {
        case OwnerTable::tcp:
            return tcp_;
        case OwnerTable::udp:
            return udp_;
        case OwnerTable::tcp6:
            return tcp6_;
        case OwnerTable::udp6:
            break;
    }
    return udp6_;
}

uint32_t MemProcInfo::extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                                    uint32_t& size) {
    std::lock_guard lock(mu_);
    ++tableCalls_;
    if (throw_) throw std::runtime_error("procedure not available");
    const bool tcp = table == OwnerTable::tcp || table == OwnerTable::tcp6;
    if ((tcp && tableClass != 5) || (!tcp && tableClass != 1)) {
        return procInvalidParameter;
    }
    std::vector<uint8_t>& t = bytesOf(table);
    if (buf != nullptr && growFetches_ > 0) {
        --growFetches_;
        for (int i = 0; i < growRows_; ++i) {
            switch (table) {
                case OwnerTable::tcp:
                    appendRow(t, 24, 8, 20, 4, 1, 1);
                    break;
                case OwnerTable::udp:
                    appendRow(t, 12, 4, 8, 0, 1, 1);
                    break;
                case OwnerTable::tcp6:
                    appendRow(t, 56, 20, 52, 0, 1, 1, true);
                    break;
                case OwnerTable::udp6:
                    appendRow(t, 28, 20, 24, 0, 1, 1, true);
                    break;
            }
        }
    }
    if (buf == nullptr || size < t.size()) {
        size = static_cast<uint32_t>(t.size());
        return procInsufficientBuffer;
    }
    std::memcpy(buf, t.data(), t.size());
    size = static_cast<uint32_t>(t.size());
    return procOK;
}

void MemProcInfo::setName(uint32_t pid, std::string name) {
    std::lock_guard lock(mu_);
    names_[pid] = std::move(name);
}

void MemProcInfo::removeName(uint32_t pid) {
    std::lock_guard lock(mu_);
    names_.erase(pid);
}

int MemProcInfo::resolveCalls(uint32_t pid) const {
    std::lock_guard lock(mu_);
    auto it = resolveCalls_.find(pid);
    return it == resolveCalls_.end() ? 0 : it->second;
}

int MemProcInfo::totalResolveCalls() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& kv : resolveCalls_) n += kv.second;
    return n;
}

void MemProcInfo::addTCP(uint16_t port, uint32_t pid) {
    std::lock_guard lock(mu_);
    appendRow(tcp_, 24, 8, 20, 4, port, pid);
    tcp_[4 + (getLE32(tcp_.data()) - 1) * 24] = 2;  // state: listening
}

void MemProcInfo::addUDP(uint16_t port, uint32_t pid) {
    std::lock_guard lock(mu_);
    appendRow(udp_, 12, 4, 8, 0, port, pid);
}

void MemProcInfo::addTCP6(uint16_t port, uint32_t pid) {
    std::lock_guard lock(mu_);
    appendRow(tcp6_, 56, 20, 52, 0, port, pid, true);
    tcp6_[4 + (getLE32(tcp6_.data()) - 1) * 56 + 48] = 2;  // state: listening
}

void MemProcInfo::addUDP6(uint16_t port, uint32_t pid) {
    std::lock_guard lock(mu_);
    appendRow(udp6_, 28, 20, 24, 0, port, pid, true);
}

void MemProcInfo::setTableBytes(OwnerTable table, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    bytesOf(table) = std::move(bytes);
}

void MemProcInfo::clearTables() {
    std::lock_guard lock(mu_);
    tcp_.assign(4, 0);
    udp_.assign(4, 0);
    tcp6_.assign(4, 0);
    udp6_.assign(4, 0);
}

int MemProcInfo::tableCalls() const {
    std::lock_guard lock(mu_);
    return tableCalls_;
}

void MemProcInfo::growBetweenCalls(int fetches, int rows) {
    std::lock_guard lock(mu_);
    growFetches_ = fetches;
    growRows_ = rows;
}

void MemProcInfo::throwOnTable(bool on) {
    std::lock_guard lock(mu_);
    throw_ = on;
}

}  // namespace quellmark::testing
