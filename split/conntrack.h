// Connection owners: the process that owns the TCP or UDP socket bound to a local port, read from
// the system's owner tables of the socket's family (platform/procinfo.h).
//
// Expensive by design (each lookup fetches a whole table twice and allocates a buffer of its
// size); the engine only asks for ports whose decision it has not recorded yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/procinfo.h"

namespace quellmark {

// Table classes and address family of the IP Helper owner tables.
inline constexpr uint32_t tcpTableOwnerPidAll = 5;
inline constexpr uint32_t udpTableOwnerPid = 1;
inline constexpr uint32_t afINet = 2;

// The process owning the socket of proto (6 TCP, 17 UDP) bound to localPort, an IPv4 socket or,
// with ipv6, an IPv6 one; 0 when none is found, when proto is anything else, or when the tables
// cannot be read (faults included).
uint32_t ownerPID(ProcInfo& sys, uint8_t proto, uint16_t localPort, bool ipv6 = false);

// The process of the first row of one table whose local port is `want`, or 0.
uint32_t lookupOwner(ProcInfo& sys, OwnerTable proc, uint32_t tableClass, size_t rowSize,
                     size_t portOff, size_t pidOff, uint16_t want);

// A snapshot of one table, or nothing (size 0, a failure other than a short buffer, or a table
// still outgrowing the buffer after a few tries). Each fetch offers the size last reported plus
// some slack, so a table that grows between the size query and the fetch is still read.
std::optional<std::vector<uint8_t>> getTable(ProcInfo& sys, OwnerTable proc, uint32_t tableClass);

// The walk behind lookupOwner over a table's bytes: rows of rowSize bytes from byte 4, as many as
// the row count says and the buffer holds; the big-endian port at portOff, the little-endian pid
// at pidOff. The first row with the port wins, whatever its pid (0 included).
uint32_t ownerInTable(std::span<const uint8_t> table, size_t rowSize, size_t portOff, size_t pidOff,
                      uint16_t want);

}  // namespace quellmark
