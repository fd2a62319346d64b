// The Wintun binding: the documented functions of wintun.dll, reached through a table of
// function pointers (filled from the loaded library, or by a test with fakes), and the TUN
// device over one Wintun session that the full-tunnel adapter hands to the WireGuard device.
//
// Wintun reports failures through GetLastError. A session's receive ring answers
// ERROR_NO_MORE_ITEMS when it is empty (then the session's read-wait event is signalled once a
// packet arrives) and ERROR_HANDLE_EOF when the adapter is going away; the send ring answers
// ERROR_BUFFER_OVERFLOW when it is full.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/callgate.h"
#include "platform/adapter.h"
#include "platform/tun.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

struct WintunAdapterObject;
struct WintunSessionObject;
using WintunAdapterHandle = WintunAdapterObject*;
using WintunSessionHandle = WintunSessionObject*;

struct WintunApi {
    WintunAdapterHandle(WINAPI* CreateAdapter)(const wchar_t* name, const wchar_t* tunnelType,
                                               const GUID* requestedGUID);
    void(WINAPI* CloseAdapter)(WintunAdapterHandle adapter);
    void(WINAPI* GetAdapterLUID)(WintunAdapterHandle adapter, uint64_t* luid);
    WintunSessionHandle(WINAPI* StartSession)(WintunAdapterHandle adapter, DWORD capacity);
    void(WINAPI* EndSession)(WintunSessionHandle session);
    HANDLE(WINAPI* GetReadWaitEvent)(WintunSessionHandle session);
    BYTE*(WINAPI* ReceivePacket)(WintunSessionHandle session, DWORD* packetSize);
    void(WINAPI* ReleaseReceivePacket)(WintunSessionHandle session, const BYTE* packet);
    BYTE*(WINAPI* AllocateSendPacket)(WintunSessionHandle session, DWORD packetSize);
    void(WINAPI* SendPacket)(WintunSessionHandle session, const BYTE* packet);
};

// Fills the table from a loaded wintun.dll; an export that is missing is named in the error.
Result<WintunApi> resolveWintun(HMODULE lib);

constexpr DWORD wintunRingCapacity = 0x800000;
constexpr int wintunDefaultMTU = 1420;

// The GUID requested for the adapter of this name: derived from the name alone, so every run
// gets the same one and Windows keeps one network profile for the adapter instead of creating
// "Network 2", "Network 3", ... for each new random GUID.
GUID adapterGUID(const std::string& name);

// Creates the adapter (tunnel type "WireGuard", GUID adapterGUID(name); when Wintun refuses that,
// once more with a GUID Windows chooses and a "warning: adapter created without its own GUID
// (<cause>)" line), reads its LUID and starts a session with a ring of wintunRingCapacity bytes.
// Errors: "Error creating interface: <cause>", "Error starting session: <cause>" (the adapter is
// closed again). mtu 0 or less means 1420.
Result<Adapter> createWintunAdapter(const WintunApi& api, const std::string& name, int mtu);

// The TUN contract over one Wintun session. Up is posted once at creation; Read copies packets
// out of the receive ring (as many as are there, up to the batch) and waits on the session's
// read-wait event together with a quit event that Close sets; Write allocates and sends one
// ring packet per buffer, dropping a packet when the ring is full as a wire would. Close ends
// the session and closes the adapter once no Read or Write is running.
class WintunTun final : public Tun {
  public:
    WintunTun(const WintunApi& api, WintunAdapterHandle adapter, WintunSessionHandle session,
              OwnedHandle quit, std::string name, int mtu);
    ~WintunTun() override;
    WintunTun(const WintunTun&) = delete;
    WintunTun& operator=(const WintunTun&) = delete;

    Result<int> MTU() override;
    int BatchSize() override;
    BoundedQueue<int>& Events() override;
    Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override;
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
    Error Close() override;
    Result<std::string> Name() override;
    int File() override;

  private:
    const WintunApi api_;
    const WintunAdapterHandle adapter_;
    const WintunSessionHandle session_;
    const HANDLE readEvent_;  // owned by the session
    OwnedHandle quit_;        // manual-reset event that Close sets; closed once idle
    const std::string name_;
    const int mtu_;
    BoundedQueue<int> events_{16};
    CallGate gate_;  // Read and Write calls using the session; Close ends it once none is inside
};

}  // namespace quellmark
