#include "platform/windows/wintun_windows.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/console.h"

namespace quellmark {

namespace {

constexpr int kWintunBatch = 32;

Error lastError(const char* what) {
    return winError(what, GetLastError());
}

template <typename F>
bool resolveOne(HMODULE lib, const char* name, F& slot) {
    FARPROC p = GetProcAddress(lib, name);
    if (p == nullptr) return false;
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(p));
    return true;
}

}  // namespace

Result<WintunApi> resolveWintun(HMODULE lib) {
    WintunApi api{};
    struct Entry {
        const char* name;
        bool ok;
    };
    const Entry entries[] = {
        {"WintunCreateAdapter", resolveOne(lib, "WintunCreateAdapter", api.CreateAdapter)},
        {"WintunCloseAdapter", resolveOne(lib, "WintunCloseAdapter", api.CloseAdapter)},
        {"WintunGetAdapterLUID", resolveOne(lib, "WintunGetAdapterLUID", api.GetAdapterLUID)},
        {"WintunStartSession", resolveOne(lib, "WintunStartSession", api.StartSession)},
        {"WintunEndSession", resolveOne(lib, "WintunEndSession", api.EndSession)},
        {"WintunGetReadWaitEvent", resolveOne(lib, "WintunGetReadWaitEvent", api.GetReadWaitEvent)},
        {"WintunReceivePacket", resolveOne(lib, "WintunReceivePacket", api.ReceivePacket)},
        {"WintunReleaseReceivePacket",
         resolveOne(lib, "WintunReleaseReceivePacket", api.ReleaseReceivePacket)},
        {"WintunAllocateSendPacket",
         resolveOne(lib, "WintunAllocateSendPacket", api.AllocateSendPacket)},
        {"WintunSendPacket", resolveOne(lib, "WintunSendPacket", api.SendPacket)},
    };
    for (const Entry& e : entries) {
        if (!e.ok) return errorf("wintun.dll has no function %s", e.name);
    }
    return api;
}

GUID adapterGUID(const std::string& name) {
    // A name-based GUID (RFC 9562 version 8): the first 16 bytes of a keyed BLAKE2b of the name.
    static constexpr char kNamespace[] = "quellmark-core wintun adapter";
    uint8_t h[16];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(name.data()),
                       name.size(), reinterpret_cast<const unsigned char*>(kNamespace),
                       sizeof kNamespace - 1);
    h[6] = static_cast<uint8_t>((h[6] & 0x0f) | 0x80);  // version 8
    h[8] = static_cast<uint8_t>((h[8] & 0x3f) | 0x80);  // variant 10
    GUID g;
    g.Data1 = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    g.Data2 = static_cast<uint16_t>((h[4] << 8) | h[5]);
    g.Data3 = static_cast<uint16_t>((h[6] << 8) | h[7]);
    std::memcpy(g.Data4, h + 8, 8);
    return g;
}

Result<Adapter> createWintunAdapter(const WintunApi& api, const std::string& name, int mtu) {
    if (mtu <= 0) mtu = wintunDefaultMTU;
    std::wstring wname = utf8ToWide(name);
    const GUID guid = adapterGUID(name);
    WintunAdapterHandle adapter = api.CreateAdapter(wname.c_str(), L"WireGuard", &guid);
    if (adapter == nullptr) {
        // The requested GUID rests on an API Windows does not document; rather than fail the
        // run, let Windows choose one (a new network profile, as without a request).
        Error first = lastError("WintunCreateAdapter");
        adapter = api.CreateAdapter(wname.c_str(), L"WireGuard", nullptr);
        if (adapter != nullptr) {
            logf("warning: adapter created without its own GUID (%s)", first.message().c_str());
        }
    }
    if (adapter == nullptr) {
        return Error::wrap("Error creating interface", lastError("WintunCreateAdapter"));
    }
    ScopeGuard closeAdapter([&] { api.CloseAdapter(adapter); });
    uint64_t luid = 0;
    api.GetAdapterLUID(adapter, &luid);
    WintunSessionHandle session = api.StartSession(adapter, wintunRingCapacity);
    if (session == nullptr) {
        return Error::wrap("Error starting session", lastError("WintunStartSession"));
    }
    ScopeGuard endSession([&] { api.EndSession(session); });
    OwnedHandle quit(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!quit.valid()) return Error::wrap("Error starting session", lastError("CreateEvent"));
    auto tun = std::make_shared<WintunTun>(api, adapter, session, std::move(quit), name, mtu);
    // The device owns the session and the adapter now.
    endSession.dismiss();
    closeAdapter.dismiss();
    return Adapter{luid, std::move(tun)};
}

WintunTun::WintunTun(const WintunApi& api, WintunAdapterHandle adapter, WintunSessionHandle session,
                     OwnedHandle quit, std::string name, int mtu)
    : api_(api),
      adapter_(adapter),
      session_(session),
      readEvent_(api.GetReadWaitEvent(session)),
      quit_(std::move(quit)),
      name_(std::move(name)),
      mtu_(mtu) {
    gate_.opened();
    events_.tryPush(tunEventUp);
}

WintunTun::~WintunTun() {
    (void)Close();  // closing cannot fail, and a second Close is a no-op
}

Result<int> WintunTun::MTU() {
    return mtu_;
}

int WintunTun::BatchSize() {
    return kWintunBatch;
}

BoundedQueue<int>& WintunTun::Events() {
    return events_;
}

Result<size_t> WintunTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) {
    CallGate::Pass pass = gate_.enter();
    if (!pass) return errFileClosed();
    size_t want = std::min(bufs.size(), sizes.size());
    size_t n = 0;
    Error err;
    while (n < want) {
        DWORD size = 0;
        BYTE* p = api_.ReceivePacket(session_, &size);
        if (p != nullptr) {
            const std::span<uint8_t>& b = bufs[n];
            // A packet larger than the buffer (not possible within the MTU) is dropped.
            if (b.size() > offset && size <= b.size() - offset) {
                std::memcpy(b.data() + offset, p, size);
                sizes[n++] = size;
            }
            api_.ReleaseReceivePacket(session_, p);
            continue;
        }
        DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_ITEMS) {
            if (n > 0) break;  // hand over what is there; the next Read waits
            HANDLE waits[2] = {quit_.get(), readEvent_};
            DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0) {
                err = errFileClosed();
                break;
            }
            if (w != WAIT_OBJECT_0 + 1) {
                err = lastError("wait for Wintun packets");
                break;
            }
            continue;
        }
        if (code == ERROR_HANDLE_EOF) {
            err = errFileClosed();
        } else {
            err = winError("WintunReceivePacket", code);
        }
        break;
    }
    if (n > 0) return n;
    if (!err) return size_t(0);
    return err;
}

Result<size_t> WintunTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    CallGate::Pass pass = gate_.enter();
    if (!pass) return errFileClosed();
    size_t n = 0;
    Error err;
    for (const auto& b : bufs) {
        if (b.size() <= offset) continue;
        DWORD size = DWORD(b.size() - offset);
        BYTE* p = api_.AllocateSendPacket(session_, size);
        if (p == nullptr) {
            DWORD code = GetLastError();
            if (code == ERROR_BUFFER_OVERFLOW) continue;  // ring full: lost like on a wire
            if (code == ERROR_HANDLE_EOF) {
                err = errFileClosed();
            } else {
                err = winError("WintunAllocateSendPacket", code);
            }
            break;
        }
        std::memcpy(p, b.data() + offset, size);
        api_.SendPacket(session_, p);
        n++;
    }
    if (err && n == 0) return err;
    return n;
}

Error WintunTun::Close() {
    gate_.close([&] { SetEvent(quit_.get()); },
                [&] {
                    api_.EndSession(session_);
                    api_.CloseAdapter(adapter_);
                    quit_.reset();
                });
    events_.close();
    return Error();
}

Result<std::string> WintunTun::Name() {
    return name_;
}

int WintunTun::File() {
    return -1;
}

}  // namespace quellmark
