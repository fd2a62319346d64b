#include "split/conntrack.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/memprocinfo.h"
#include "wire/packet.h"

namespace quellmark {
namespace {

using testing::MemProcInfo;

void le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A table in the IP Helper layout with the given (port, pid) rows, built byte by byte here.
std::vector<uint8_t> table(size_t rowSize, size_t portOff, size_t pidOff,
                           std::vector<std::pair<uint16_t, uint32_t>> rows) {
    std::vector<uint8_t> b(4 + rows.size() * rowSize, 0xCC);
    le32(b, 0, static_cast<uint32_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        size_t at = 4 + i * rowSize;
        b[at + portOff] = static_cast<uint8_t>(rows[i].first >> 8);
        b[at + portOff + 1] = static_cast<uint8_t>(rows[i].first);
        b[at + portOff + 2] = 0;  // the upper half of the 4-byte port field is unused
        b[at + portOff + 3] = 0;
        le32(b, at + pidOff, rows[i].second);
    }
    return b;
}

TEST(OwnerTableWalk, Rows) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t rowSize, portOff, pidOff;
        uint16_t want;
        uint32_t pid;
    };
    auto tcp = [](auto rows) { return table(24, 8, 20, rows); };
    auto udp = [](auto rows) { return table(12, 4, 8, rows); };
    using R = std::vector<std::pair<uint16_t, uint32_t>>;
    constexpr size_t maxSize = std::numeric_limits<size_t>::max();
    auto truncated = tcp(R{{80, 11}, {443, 22}});
    truncated.resize(truncated.size() - 1);
    auto countTooBig = udp(R{{53, 5}});
    le32(countTooBig, 0, 1000);
    auto countSmall = udp(R{{53, 5}, {54, 6}});
    le32(countSmall, 0, 1);
    std::vector<Case> cases = {
        {"tcp found", tcp(R{{80, 11}, {443, 22}}), 24, 8, 20, 443, 22},
        {"tcp port is big-endian", tcp(R{{0x0102, 7}}), 24, 8, 20, 0x0201, 0},
        {"pid is little-endian", udp(R{{5353, 0x01020304}}), 12, 4, 8, 5353, 0x01020304},
        {"first of two rows with the port", udp(R{{53, 100}, {53, 200}}), 12, 4, 8, 53, 100},
        {"first row's pid 0 wins", tcp(R{{443, 0}, {443, 99}}), 24, 8, 20, 443, 0},
        {"not there", udp(R{{53, 1}}), 12, 4, 8, 54, 0},
        {"last row cut short", truncated, 24, 8, 20, 443, 0},
        {"row count past the buffer", countTooBig, 12, 4, 8, 53, 5},
        {"rows past the count are not read", countSmall, 12, 4, 8, 54, 0},
        {"three bytes", {1, 0, 0}, 12, 4, 8, 0, 0},
        {"empty table", {0, 0, 0, 0}, 12, 4, 8, 0, 0},
        // Layouts whose sums wrap around: none may pass a bound check and read out of the table.
        {"port offset near 2^64", udp(R{{53, 5}}), 12, maxSize - 1, 8, 0, 0},
        {"pid offset near 2^64", udp(R{{53, 5}}), 12, 4, maxSize - 3, 53, 0},
        {"row size near 2^64", udp(R{{53, 5}, {54, 6}}), maxSize - 1, 4, 8, 53, 0},
        {"row size larger than the table", udp(R{{53, 5}}), 17, 4, 8, 53, 0},
        {"row too small for a pid", udp(R{{53, 5}}), 3, 0, 0, 53, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ownerInTable(c.bytes, c.rowSize, c.portOff, c.pidOff, c.want), c.pid) << c.what;
    }
}

TEST(OwnerPID, ThroughTheContract) {
    MemProcInfo sys;
    sys.addTCP(8080, 1234);
    sys.addUDP(8080, 5678);
    sys.addUDP(5353, 42);
    EXPECT_EQ(ownerPID(sys, protoTCP, 8080), 1234u);
    EXPECT_EQ(ownerPID(sys, protoUDP, 8080), 5678u);
    EXPECT_EQ(ownerPID(sys, protoUDP, 5353), 42u);
    EXPECT_EQ(ownerPID(sys, protoTCP, 5353), 0u);
    int calls = sys.tableCalls();
    EXPECT_EQ(calls, 8);                    // a size query and a fetch per lookup
    EXPECT_EQ(ownerPID(sys, 1, 8080), 0u);  // ICMP: no table is read
    EXPECT_EQ(sys.tableCalls(), calls);

    // The IPv6 tables: their own rows, read with their own layout.
    sys.addTCP6(8080, 9001);
    sys.addUDP6(9999, 9002);
    EXPECT_EQ(ownerPID(sys, protoTCP, 8080, true), 9001u);
    EXPECT_EQ(ownerPID(sys, protoUDP, 9999, true), 9002u);
    EXPECT_EQ(ownerPID(sys, protoUDP, 8080, true), 0u);
    EXPECT_EQ(ownerPID(sys, protoTCP, 8080), 1234u);
    EXPECT_EQ(ownerPID(sys, protoUDP, 9999), 0u);
}

TEST(OwnerPID, TableThatCannotBeRead) {
    MemProcInfo sys;
    sys.addTCP(443, 77);

    // A table that outgrows every buffer offered, try after try: no owner, and the tries end.
    sys.growBetweenCalls(1000, 1000);
    const int before = sys.tableCalls();
    EXPECT_EQ(ownerPID(sys, protoTCP, 443), 0u);
    EXPECT_LE(sys.tableCalls() - before, 6);
    sys.growBetweenCalls(0);

    sys.throwOnTable(true);  // the procedure is not available
    EXPECT_EQ(ownerPID(sys, protoTCP, 443), 0u);
    EXPECT_EQ(ownerPID(sys, protoUDP, 443), 0u);
    sys.throwOnTable(false);

    sys.clearTables();
    sys.setTableBytes(OwnerTable::udp, {});  // size 0: nothing to fetch
    EXPECT_FALSE(getTable(sys, OwnerTable::udp, udpTableOwnerPid));
    EXPECT_EQ(ownerPID(sys, protoUDP, 443), 0u);
}

// On a busy machine the table grows between the size query and the fetch, and again between
// fetches; the owner of a socket that was there all along is still found.
TEST(OwnerPID, TableThatGrowsBetweenCalls) {
    struct Case {
        const char* what;
        int fetches, rows;
        int calls;  // size query plus fetches
    };
    const Case cases[] = {
        {"one row more: within the slack", 1, 1, 2},
        {"a thousand rows more, once", 1, 1000, 3},
        {"a thousand rows more on two fetches", 2, 1000, 4},
    };
    for (const auto& c : cases) {
        for (auto [proto, table] :
             {std::pair{protoTCP, OwnerTable::tcp}, std::pair{protoUDP, OwnerTable::udp}}) {
            MemProcInfo sys;
            if (table == OwnerTable::tcp) {
                sys.addTCP(443, 77);
            } else {
                sys.addUDP(443, 77);
            }
            sys.growBetweenCalls(c.fetches, c.rows);
            EXPECT_EQ(ownerPID(sys, proto, 443), 77u) << c.what;
            EXPECT_EQ(sys.tableCalls(), c.calls) << c.what;
            // The snapshot holds every row the table had when the fetch succeeded.
            auto t = getTable(sys, table, table == OwnerTable::tcp ? 5 : 1);
            ASSERT_TRUE(t) << c.what;
            const size_t rowSize = table == OwnerTable::tcp ? 24 : 12;
            const uint32_t rows = uint32_t{(*t)[0]} | (uint32_t{(*t)[1]} << 8);
            EXPECT_EQ(rows, 1u + uint32_t(c.fetches * c.rows)) << c.what;
            EXPECT_GE(t->size(), 4 + rows * rowSize) << c.what;
        }
    }
}

TEST(GetTable, SnapshotAtTheReportedSize) {
    MemProcInfo sys;
    sys.addUDP(1, 2);
    sys.addUDP(3, 4);
    auto t = getTable(sys, OwnerTable::udp, udpTableOwnerPid);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 4u + 2 * 12);
    EXPECT_EQ((*t)[0], 2);
    // A class the procedure refuses.
    EXPECT_FALSE(getTable(sys, OwnerTable::udp, 99));
}

}  // namespace
}  // namespace quellmark
