// In-memory process information for engine tests: a scripted set of process names and owner
// tables, with call counters so a test can tell whether the system was asked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/procinfo.h"

namespace quellmark::testing {

class MemProcInfo : public ProcInfo {
  public:
    std::string resolveProcessName(uint32_t pid) override;
    uint32_t selfProcessId() override { return selfPid; }
    uint32_t extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                           uint32_t& size) override;
    std::optional<uint32_t> echoOwner6(uint16_t id) override;

    // The engine's own process id (it has no name unless a test gives it one).
    uint32_t selfPid = 4100;
    // Names: a pid without a name resolves to empty (a process that has ended).
    void setName(uint32_t pid, std::string name);
    void removeName(uint32_t pid);
    int resolveCalls(uint32_t pid) const;
    int totalResolveCalls() const;

    // Rows in the IP Helper layout, appended in table order (address 127.0.0.1, TCP state 2).
    void addTCP(uint16_t port, uint32_t pid);
    void addUDP(uint16_t port, uint32_t pid);
    // Rows of the IPv6 tables (address ::1, TCP state 2).
    void addTCP6(uint16_t port, uint32_t pid);
    void addUDP6(uint16_t port, uint32_t pid);
    // Replaces a table's bytes as they are (for malformed tables).
    void setTableBytes(OwnerTable table, std::vector<uint8_t> bytes);
    void clearTables();
    // Table calls made so far (size queries included).
    int tableCalls() const;
    // Each of the next `fetches` fetches finds the table grown by `rows` rows (port 1, pid 1) since
    // the call before it, the way a busy machine's table grows between a size query and a fetch.
    void growBetweenCalls(int fetches, int rows = 1);
    // Every table call throws (a library that cannot be loaded).
    void throwOnTable(bool on);
    // An ICMPv6 echo socket of pid with identifier id. Without echoOwnersKnown the back-end
    // cannot tie echo requests to their senders at all (as on Windows).
    void addEcho6(uint16_t id, uint32_t pid);
    bool echoOwnersKnown = true;

  private:
    std::vector<uint8_t>& bytesOf(OwnerTable t);

    mutable std::mutex mu_;
    std::map<uint32_t, std::string> names_;
    std::map<uint32_t, int> resolveCalls_;
    std::map<uint16_t, uint32_t> echo6_;  // echo identifier → owner
    std::vector<uint8_t> tcp_{0, 0, 0, 0};
    std::vector<uint8_t> udp_{0, 0, 0, 0};
    std::vector<uint8_t> tcp6_{0, 0, 0, 0};
    std::vector<uint8_t> udp6_{0, 0, 0, 0};
    int tableCalls_ = 0;
    int growFetches_ = 0;
    int growRows_ = 0;
    bool throw_ = false;
};

}  // namespace quellmark::testing
