// The messages between the test stand-in of WinDivert.dll (a Windows DLL) and the Linux helper
// that serves it from a netfilter queue (tests/tools/divert_relay.cpp), over loopback UDP. Each
// handle of the stand-in has a socket of its own; every message is one datagram that begins with
// its type byte.
//
//   stand-in → helper                              helper → stand-in
//   'O' layer u32, flags u64, priority i16, filter  'o' code u32 (0: opened)
//   'R' (receive one packet or event)               'p' record[80] packet  |  'e' code u32
//   'S' record[80] packet (send)                    —
//   'P' param u32, value u64                        —
//   'D' (shut down)   'C' (close)                   —
//
// Records travel in WINDIVERT_ADDRESS's documented layout; numbers are little-endian. The
// helper puts its packet id into the record's timestamp, which the stand-in hands back with
// every send of that packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/divert.h"

namespace quellmark::relay {

constexpr size_t recordSize = 80;
constexpr size_t maxDatagram = 65507;
constexpr size_t maxPacket = maxDatagram - 1 - recordSize;

// Codes the helper answers with; the stand-in sets them as the thread's last error.
constexpr uint32_t codeInvalidParameter = 87;
constexpr uint32_t codeNoData = 232;
constexpr uint32_t codeAccessDenied = 5;

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The driver's record for a contract record (the helper's side of the driver). Offsets: 0
// timestamp; 8 layer, 9 event, 10-11 flag bits from sniffed (bit 16 of the word at 8) on; 16 the
// network data (interface, sub-interface) or the socket data (process id at 32, local port at
// 68, protocol at 72).
inline void encodeRecord(const DivertAddress& d, uint8_t* out) {
    std::memset(out, 0, recordSize);
    put64(out, d.tag);
    const bool net = d.event == DivertEvent::networkPacket;
    out[8] = net ? 0 : 3;  // network or socket layer
    out[9] = static_cast<uint8_t>(d.event);
    uint32_t bits = (d.outbound ? 1u << 1 : 0) | (d.loopback ? 1u << 2 : 0) |
                    (d.impostor ? 1u << 3 : 0) | (d.ipv6 ? 1u << 4 : 0) |
                    (d.ipChecksum ? 1u << 5 : 0) | (d.tcpChecksum ? 1u << 6 : 0) |
                    (d.udpChecksum ? 1u << 7 : 0);
    out[10] = static_cast<uint8_t>(bits);
    if (net) {
        put32(out + 16, d.ifIdx);
        put32(out + 20, d.subIfIdx);
    } else {
        put32(out + 32, d.processId);
        out[68] = static_cast<uint8_t>(d.localPort);
        out[69] = static_cast<uint8_t>(d.localPort >> 8);
        out[72] = d.protocol;
    }
}

inline DivertAddress decodeRecord(const uint8_t* in) {
    DivertAddress d;
    d.tag = get64(in);
    d.event = static_cast<DivertEvent>(in[9]);
    uint8_t bits = in[10];
    d.outbound = bits & (1u << 1);
    d.loopback = bits & (1u << 2);
    d.impostor = bits & (1u << 3);
    d.ipv6 = bits & (1u << 4);
    d.ipChecksum = bits & (1u << 5);
    d.tcpChecksum = bits & (1u << 6);
    d.udpChecksum = bits & (1u << 7);
    if (in[8] == 0) {
        d.ifIdx = get32(in + 16);
        d.subIfIdx = get32(in + 20);
    } else {
        d.processId = get32(in + 32);
        d.localPort = static_cast<uint16_t>(in[68] | (in[69] << 8));
        d.protocol = in[72];
    }
    return d;
}

}  // namespace quellmark::relay
