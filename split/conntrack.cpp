#include "split/conntrack.h"

#include <algorithm>

#include "base/bytes.h"
#include "wire/packet.h"

namespace quellmark {

namespace {

// How often a fetch is tried, and the room added to the size the system reports: the tables can
// grow between the size query and the fetch on a busy machine, and each failed fetch reports the
// size the table has grown to.
constexpr int ownerTableTries = 4;

uint32_t withSlack(uint32_t size) {
    const uint64_t padded = uint64_t{size} + size / 8 + 2048;
    return static_cast<uint32_t>(std::min<uint64_t>(padded, UINT32_MAX));
}

}  // namespace

std::optional<std::vector<uint8_t>> getTable(ProcInfo& sys, OwnerTable proc, uint32_t tableClass) {
    uint32_t size = 0;
    (void)sys.extendedTable(proc, tableClass, nullptr, size);  // only the size matters
    std::vector<uint8_t> buf;
    for (int attempt = 0; attempt < ownerTableTries && size != 0; ++attempt) {
        buf.resize(withSlack(size));
        uint32_t got = static_cast<uint32_t>(buf.size());
        const uint32_t rc = sys.extendedTable(proc, tableClass, buf.data(), got);
        if (rc == procOK) {
            buf.resize(std::min<size_t>(got, buf.size()));
            return buf;
        }
        if (rc != procInsufficientBuffer) return std::nullopt;
        size = got;  // the size the table has grown to
    }
    return std::nullopt;
}

uint32_t ownerInTable(std::span<const uint8_t> table, size_t rowSize, size_t portOff, size_t pidOff,
                      uint16_t want) {
    // Every bound is checked by subtraction from a size already known to be larger, so no layout
    // (offsets or sizes near the top of size_t included) can wrap a sum around and pass a check.
    if (table.size() < 4 || rowSize < 4 || portOff > rowSize - 2 || pidOff > rowSize - 4) {
        return 0;
    }
    const size_t rows = std::min<size_t>(getLE32(table.data()), (table.size() - 4) / rowSize);
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* row = table.data() + 4 + i * rowSize;  // i * rowSize <= table.size() - 4
        uint16_t port = static_cast<uint16_t>((row[portOff] << 8) | row[portOff + 1]);
        if (port == want) return getLE32(row + pidOff);
    }
    return 0;
}

uint32_t lookupOwner(ProcInfo& sys, OwnerTable proc, uint32_t tableClass, size_t rowSize,
                     size_t portOff, size_t pidOff, uint16_t want) {
    auto table = getTable(sys, proc, tableClass);
    if (!table) return 0;
    return ownerInTable(*table, rowSize, portOff, pidOff, want);
}

uint32_t ownerPID(ProcInfo& sys, uint8_t proto, uint16_t localPort, bool ipv6) {
    // A fault while reading the system's tables (a missing library, no memory) means "no owner",
    // never the end of the process.
    try {
        const OwnerTable table = proto == protoTCP ? (ipv6 ? OwnerTable::tcp6 : OwnerTable::tcp)
                                                   : (ipv6 ? OwnerTable::udp6 : OwnerTable::udp);
        if (proto == protoTCP || proto == protoUDP) {
            if (auto pid = sys.portOwner(table, localPort)) return *pid;
        }
        // Row sizes and the offsets of the local port and the owner pid (platform/procinfo.h).
        switch (proto) {
            case protoTCP:
                if (ipv6) {
                    return lookupOwner(sys, OwnerTable::tcp6, tcpTableOwnerPidAll, 56, 20, 52,
                                       localPort);
                }
                return lookupOwner(sys, OwnerTable::tcp, tcpTableOwnerPidAll, 24, 8, 20, localPort);
            case protoUDP:
                if (ipv6) {
                    return lookupOwner(sys, OwnerTable::udp6, udpTableOwnerPid, 28, 20, 24,
                                       localPort);
                }
                return lookupOwner(sys, OwnerTable::udp, udpTableOwnerPid, 12, 4, 8, localPort);
            default:
                return 0;
        }
    } catch (...) {
        return 0;
    }
}

}  // namespace quellmark
