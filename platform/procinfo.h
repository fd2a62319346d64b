// The process-information contract: executable names of processes, the system's connection-owner
// tables (IPv4 and IPv6) and the owners of ICMPv6 echo sockets.
//
// The owner tables come in the byte layout of the IP Helper API (GetExtendedTcpTable with class
// TCP_TABLE_OWNER_PID_ALL, GetExtendedUdpTable with class UDP_TABLE_OWNER_PID): a 32-bit
// little-endian row count, then fixed-size rows; every field little-endian except the local port,
// whose first two bytes hold the port most significant byte first. The engine walks that layout
// itself (split/conntrack), so a back-end only produces the bytes:
//
//   TCP row, 24 bytes: state, local address, local port, remote address, remote port, owner pid
//   UDP row, 12 bytes: local address, local port, owner pid
//   TCP6 row, 56 bytes: local address (16), local scope id, local port, remote address (16),
//     remote scope id, remote port, state, owner pid
//   UDP6 row, 28 bytes: local address (16), local scope id, local port, owner pid
//
// The IPv6 tables hold the IPv6 sockets (dual-stack ones included). The IPv4 tables hold the IPv4
// sockets and, where a back-end has no other way to learn them (Linux, which reports no bind or
// connect events), after them the dual-stack IPv6 sockets that carry IPv4, with the unspecified
// address as 0.0.0.0 and a mapped one as its IPv4 form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellmark {

// Which of the owner tables.
enum class OwnerTable : uint8_t { tcp, udp, tcp6, udp6 };

// Status codes of extendedTable (the system's own codes).
inline constexpr uint32_t procOK = 0;
inline constexpr uint32_t procInsufficientBuffer = 122;
inline constexpr uint32_t procInvalidParameter = 87;
inline constexpr uint32_t procNotSupported = 50;

class ProcInfo {
  public:
    virtual ~ProcInfo() = default;

    // The lower-case file name of the executable of process pid (the last element of its image
    // path), or empty when the process cannot be opened or its path cannot be read.
    virtual std::string resolveProcessName(uint32_t pid) = 0;
    // The process id of this process (the engine itself).
    virtual uint32_t selfProcessId() = 0;

    // One owner table of class tableClass, the way the system procedure hands it out. When
    // buf is null or size is smaller than the table, size is set to the bytes the table needs and
    // procInsufficientBuffer is returned; otherwise the table is written to buf, size is set to its
    // length and procOK is returned. Any other code is a failure.
    virtual uint32_t extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                                   uint32_t& size) = 0;
    // The owner of the socket on one local port (the first row of that port in the table; 0 when
    // none or unknown), where the back-end can tell it faster than a walk of the whole table;
    // nothing where it cannot, and the table is walked.
    virtual std::optional<uint32_t> portOwner(OwnerTable, uint16_t) { return std::nullopt; }
    // The owner of the ICMPv6 echo socket whose echo identifier is id: a datagram socket of
    // protocol ICMPv6 (a "ping socket") is given its identifier the way a UDP socket is given its
    // port, and every echo request it sends carries it. 0 when no such socket is open (the request
    // came from a raw socket, which writes any identifier it likes, or its socket closed since);
    // nothing where the back-end cannot tie an echo request to its sender at all.
    virtual std::optional<uint32_t> echoOwner6(uint16_t) { return std::nullopt; }
};

// The lower-cased last element of an executable's path (after the last slash or backslash):
// C:\Program Files\Tool\Foo.EXE gives foo.exe. Shared by the back-ends.
std::string imageFileName(std::string_view path);

}  // namespace quellmark
