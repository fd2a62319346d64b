// WinDivert 2.x, declared here from its documented user-mode API (no vendor header is used), and
// the packet-diversion contract (platform/divert.h) on top of it.
//
// The library is bound at run time: WinDivertLib takes a module that is already loaded and
// resolves the functions it needs by name. The first open through a WinDivertLib checks the
// driver's version with a probe handle (filter "false", network layer); drivers 2.0, 2.1 and 2.2
// pass, any other version fails every open with "unsupported windivert version: <major>.<minor>".
// Failures of the driver read as the texts of winDivertErrorText.
//
// Batching: a receiving handle asks the driver for up to winDivertBatch packets per call and
// hands them out one per recv; the packets a capturing handle sends on are collected and leave
// together, in order, before the handle waits for the next batch (or when the collection is
// full). What the engine decides about each packet does not change; a send on a capturing handle
// therefore reports no driver error, which the engine never looks at anyway; what is collected
// when the handle shuts down is dropped, as the driver drops the packets it still holds. A
// send-only handle sends each packet at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/divert.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

// Values of the documented enumerations and flags.
enum : uint32_t {
    winDivertLayerNetwork = 0,
    winDivertLayerNetworkForward = 1,
    winDivertLayerFlow = 2,
    winDivertLayerSocket = 3,
    winDivertLayerReflect = 4,
};
enum : uint32_t {
    winDivertEventNetworkPacket = 0,
    winDivertEventFlowEstablished = 1,
    winDivertEventFlowDeleted = 2,
    winDivertEventSocketBind = 3,
    winDivertEventSocketConnect = 4,
    winDivertEventSocketListen = 5,
    winDivertEventSocketAccept = 6,
    winDivertEventSocketClose = 7,
};
enum : uint64_t {
    winDivertFlagSniff = 0x0001,
    winDivertFlagDrop = 0x0002,
    winDivertFlagRecvOnly = 0x0004,
    winDivertFlagSendOnly = 0x0008,
    winDivertFlagNoInstall = 0x0010,
    winDivertFlagFragments = 0x0020,
};
enum : uint32_t {
    winDivertParamQueueLength = 0,
    winDivertParamQueueTime = 1,
    winDivertParamQueueSize = 2,
    winDivertParamVersionMajor = 3,
    winDivertParamVersionMinor = 4,
};
enum : uint32_t {
    winDivertShutdownRecv = 1,
    winDivertShutdownSend = 2,
    winDivertShutdownBoth = 3,
};
constexpr size_t winDivertMtuMax = 40 + 0xFFFF;  // the largest packet the driver hands out
constexpr size_t winDivertBatchMax = 0xFF;       // the most packets one call may carry
constexpr size_t winDivertBatch = 64;            // packets asked for per receive here

struct WinDivertDataNetwork {
    uint32_t IfIdx;
    uint32_t SubIfIdx;
};

// Flow events (flow layer) and socket events (socket layer) share this layout.
struct WinDivertDataSocket {
    uint64_t EndpointId;
    uint64_t ParentEndpointId;
    uint32_t ProcessId;
    uint32_t LocalAddr[4];  // IPv4 addresses in their IPv4-mapped IPv6 form
    uint32_t RemoteAddr[4];
    uint16_t LocalPort;
    uint16_t RemotePort;
    uint8_t Protocol;
};

struct WinDivertDataReflect {
    int64_t Timestamp;
    uint32_t ProcessId;
    uint32_t Layer;
    uint64_t Flags;
    int16_t Priority;
};

// WINDIVERT_ADDRESS.
struct WinDivertAddress {
    int64_t Timestamp;
    uint32_t Layer : 8;
    uint32_t Event : 8;
    uint32_t Sniffed : 1;
    uint32_t Outbound : 1;
    uint32_t Loopback : 1;
    uint32_t Impostor : 1;
    uint32_t IPv6 : 1;
    uint32_t IPChecksum : 1;
    uint32_t TCPChecksum : 1;
    uint32_t UDPChecksum : 1;
    uint32_t Reserved1 : 8;
    uint32_t Reserved2;
    union {
        WinDivertDataNetwork Network;
        WinDivertDataSocket Flow;
        WinDivertDataSocket Socket;
        WinDivertDataReflect Reflect;
        uint8_t Reserved3[64];
    };
};

static_assert(sizeof(WinDivertDataSocket) == 64);
static_assert(offsetof(WinDivertDataSocket, ProcessId) == 16);
static_assert(offsetof(WinDivertDataSocket, LocalAddr) == 20);
static_assert(offsetof(WinDivertDataSocket, RemoteAddr) == 36);
static_assert(offsetof(WinDivertDataSocket, LocalPort) == 52);
static_assert(offsetof(WinDivertDataSocket, RemotePort) == 54);
static_assert(offsetof(WinDivertDataSocket, Protocol) == 56);
static_assert(sizeof(WinDivertAddress) == 80);
static_assert(offsetof(WinDivertAddress, Reserved2) == 12);
static_assert(offsetof(WinDivertAddress, Network) == 16);
static_assert(offsetof(WinDivertAddress, Socket) == 16);
static_assert(offsetof(WinDivertAddress, Network.SubIfIdx) == 20);
static_assert(offsetof(WinDivertAddress, Socket.ProcessId) == 32);
static_assert(offsetof(WinDivertAddress, Socket.LocalPort) == 68);
static_assert(offsetof(WinDivertAddress, Socket.Protocol) == 72);

// The functions used, as the library exports them.
struct WinDivertApi {
    HANDLE(WINAPI* Open)(const char* filter, uint32_t layer, int16_t priority, uint64_t flags);
    BOOL(WINAPI* RecvEx)
    (HANDLE handle, void* packet, UINT packetLen, UINT* recvLen, uint64_t flags,
     WinDivertAddress* addr, UINT* addrLen, OVERLAPPED* overlapped);
    BOOL(WINAPI* SendEx)
    (HANDLE handle, const void* packet, UINT packetLen, UINT* sendLen, uint64_t flags,
     const WinDivertAddress* addr, UINT addrLen, OVERLAPPED* overlapped);
    BOOL(WINAPI* Shutdown)(HANDLE handle, uint32_t how);
    BOOL(WINAPI* Close)(HANDLE handle);
    BOOL(WINAPI* SetParam)(HANDLE handle, uint32_t param, uint64_t value);
    BOOL(WINAPI* GetParam)(HANDLE handle, uint32_t param, uint64_t* value);
};

// The record as the engine reads it, and the record sent for the engine's one. Timestamp travels
// in `tag`, so a captured packet sent on carries the record it was captured with.
DivertAddress toDivertAddress(const WinDivertAddress& a);
WinDivertAddress fromDivertAddress(const DivertAddress& d);

// Contract values in the driver's terms.
uint32_t winDivertLayer(DivertLayer layer);
uint64_t winDivertFlags(uint64_t divertFlags);

// The text for a driver error code: the table of known codes, else the system's message.
std::string winDivertErrorText(DWORD code);
Error winDivertError(DWORD code);

// The length of the first IPv4 or IPv6 packet in bytes, or 0 when its header does not give a
// length that fits (packets of a batch lie back to back).
inline size_t winDivertPacketLength(const uint8_t* p, size_t avail) {
    if (avail < 1) return 0;
    size_t len = 0;
    switch (p[0] >> 4) {
        case 4:
            if (avail < 20) return 0;
            len = (size_t{p[2]} << 8) | p[3];
            if (len < 20) return 0;
            break;
        case 6:
            if (avail < 40) return 0;
            len = 40 + ((size_t{p[4]} << 8) | p[5]);
            break;
        default:
            return 0;
    }
    return len <= avail ? len : 0;
}

class WinDivertLib : public std::enable_shared_from_this<WinDivertLib> {
  public:
    // Resolves the functions of a loaded WinDivert.dll; the module must stay loaded as long as
    // the returned object and its handles exist.
    static Result<std::shared_ptr<WinDivertLib>> bind(HMODULE module);

    // WinDivertOpen, after the version check of the first call.
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                               int16_t priority, uint64_t flags);

    const WinDivertApi& api() const { return api_; }

  private:
    explicit WinDivertLib(const WinDivertApi& api) : api_(api) {}
    Error checkVersion();

    const WinDivertApi api_;
    std::mutex mu_;
    bool checked_ = false;  // guarded by mu_; the driver's version was read
    Error verdict_;         // guarded by mu_; the result of that check
};

}  // namespace quellmark
