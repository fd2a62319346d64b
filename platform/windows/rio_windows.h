// Winsock Registered I/O (RIO) for the WireGuard device's UDP transport: the documented records
// and extension function table, declared here from Microsoft's documentation (the MinGW headers
// do not declare them), the probe that fetches the table from the system, and the Bind over it.
//
// RIO works on buffers registered once: every datagram is received into and sent from slots of
// one registered memory region, requests are posted to the socket's request queue and their
// results collected from completion queues, which signal an event when asked to (RIONotify).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "platform/bind.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

struct RioBufferObject;
struct RioCqObject;
struct RioRqObject;
using RioBufferId = RioBufferObject*;  // RIO_BUFFERID
using RioCq = RioCqObject*;            // RIO_CQ; null is RIO_INVALID_CQ
using RioRq = RioRqObject*;            // RIO_RQ; null is RIO_INVALID_RQ

// RIO_INVALID_BUFFERID.
inline RioBufferId rioInvalidBufferId() {
    return reinterpret_cast<RioBufferId>(uintptr_t(0xFFFFFFFF));
}
// What RIODequeueCompletion answers for a completion queue in an inconsistent state.
constexpr ULONG rioCorruptCq = 0xFFFFFFFF;

// Flags of RIOSendEx and RIOReceiveEx.
constexpr DWORD rioMsgDontNotify = 0x1;
constexpr DWORD rioMsgDefer = 0x2;  // queue the request; a later call without it commits
constexpr DWORD rioMsgWaitAll = 0x4;
constexpr DWORD rioMsgCommitOnly = 0x8;  // commit the deferred requests only

// RIO_NOTIFICATION_COMPLETION_TYPE.
constexpr int rioEventCompletion = 1;
constexpr int rioIocpCompletion = 2;

// RIO_BUF: a slice of a registered buffer.
struct RioBuf {
    RioBufferId BufferId;
    ULONG Offset;
    ULONG Length;
};

// RIORESULT: one completed request.
struct RioResult {
    LONG Status;  // 0 or a Winsock error code
    ULONG BytesTransferred;
    ULONGLONG SocketContext;
    ULONGLONG RequestContext;
};

// RIO_NOTIFICATION_COMPLETION: how a completion queue tells of new results.
struct RioNotificationCompletion {
    int Type;
    union {
        struct {
            HANDLE EventHandle;
            BOOL NotifyReset;  // RIONotify resets the event first
        } Event;
        struct {
            HANDLE IocpHandle;
            PVOID CompletionKey;
            PVOID Overlapped;
        } Iocp;
    };
};

// RIO_EXTENSION_FUNCTION_TABLE, in its documented layout, so the system fills it in one call.
// Production fills it from the system (probeRio); tests fill it with fakes.
struct RioApi {
    DWORD cbSize;
    BOOL(WINAPI* RIOReceive)(RioRq rq, RioBuf* data, ULONG dataCount, DWORD flags, PVOID context);
    int(WINAPI* RIOReceiveEx)(RioRq rq, RioBuf* data, ULONG dataCount, RioBuf* localAddress,
                              RioBuf* remoteAddress, RioBuf* controlContext, RioBuf* msgFlags,
                              DWORD flags, PVOID context);
    BOOL(WINAPI* RIOSend)(RioRq rq, RioBuf* data, ULONG dataCount, DWORD flags, PVOID context);
    BOOL(WINAPI* RIOSendEx)
    (RioRq rq, RioBuf* data, ULONG dataCount, RioBuf* localAddress, RioBuf* remoteAddress,
     RioBuf* controlContext, RioBuf* msgFlags, DWORD flags, PVOID context);
    void(WINAPI* RIOCloseCompletionQueue)(RioCq cq);
    RioCq(WINAPI* RIOCreateCompletionQueue)(DWORD queueSize,
                                            RioNotificationCompletion* notification);
    RioRq(WINAPI* RIOCreateRequestQueue)(SOCKET s, ULONG maxOutstandingReceive,
                                         ULONG maxReceiveDataBuffers, ULONG maxOutstandingSend,
                                         ULONG maxSendDataBuffers, RioCq receiveCq, RioCq sendCq,
                                         PVOID socketContext);
    ULONG(WINAPI* RIODequeueCompletion)(RioCq cq, RioResult* results, ULONG resultCount);
    void(WINAPI* RIODeregisterBuffer)(RioBufferId id);
    int(WINAPI* RIONotify)(RioCq cq);  // 0 or a Winsock error code
    RioBufferId(WINAPI* RIORegisterBuffer)(PCHAR buffer, DWORD length);
    BOOL(WINAPI* RIOResizeCompletionQueue)(RioCq cq, DWORD queueSize);
    BOOL(WINAPI* RIOResizeRequestQueue)
    (RioRq rq, DWORD maxOutstandingReceive, DWORD maxOutstandingSend);
};

// The system's table: WSAIoctl(SIO_GET_MULTIPLE_EXTENSION_FUNCTION_POINTER, WSAID_MULTIPLE_RIO)
// on a UDP socket created with WSA_FLAG_REGISTERED_IO. An error where the system (or Wine) has
// no Registered I/O.
Result<RioApi> probeRio();

// Sizes of the RIO transport: receives posted at once, sends in flight at once, the bytes of one
// slot, and the longest datagram carried. A receive that fills its slot may have been cut short,
// so datagrams longer than rioMaxDatagram are dropped on receive and refused on send
// (WSAEMSGSIZE); the device's messages are at most 2016 bytes.
constexpr size_t rioReceiveSlots = 128;
constexpr size_t rioSendSlots = 128;
constexpr size_t rioSlotBytes = 4096;
constexpr size_t rioMaxDatagram = rioSlotBytes - 1;

// The transport over RIO. open() fails when any RIO set-up step fails, after releasing what the
// earlier steps set up; newWindowsBind (bind_windows.h) then falls back to ordinary sockets.
std::unique_ptr<Bind> newRioBind(const RioApi& api);

}  // namespace quellmark
