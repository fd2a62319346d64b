// A stand-in for wintun.dll, for tests only (never shipped): the documented functions the
// adapter binding uses, with an adapter that is a loopback UDP relay instead of a network
// interface. Each datagram is one IP packet. The relay (tests/tools/wintun_relay on Linux, which
// owns a TUN device) listens on the address in the environment variable QM_WINTUN_RELAY
// ("127.0.0.1:<port>"); a session sends it an empty datagram when it starts so the relay learns
// where to send packets for the host.
//
// Behaviour follows the documented API: CreateAdapter returns null with the last error set on
// failure; ReceivePacket answers ERROR_NO_MORE_ITEMS when nothing is waiting and the read-wait
// event is then signalled once a packet arrives; AllocateSendPacket answers ERROR_BUFFER_OVERFLOW
// when too many packets are waiting; packets from ReceivePacket stay valid until released.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxPacket = 0xFFFF;
constexpr size_t kMaxQueued = 4096;
constexpr size_t kHeader = 16;  // in front of every packet handed out: its size

struct StandinAdapter {
    std::wstring name;
    uint64_t luid;
    sockaddr_in relay;
};

struct StandinSession {
    SOCKET sock = INVALID_SOCKET;
    sockaddr_in relay{};
    HANDLE readEvent = nullptr;
    std::atomic<bool> ending{false};
    std::atomic<int> sendsPending{0};
    std::mutex mu;
    std::deque<BYTE*> rx;  // packets with their header; guarded by mu
    std::thread receiver;
};

BYTE* newPacket(size_t size) {
    BYTE* block = static_cast<BYTE*>(std::malloc(kHeader + size));
    if (block == nullptr) return nullptr;
    DWORD s = DWORD(size);
    std::memcpy(block, &s, sizeof s);
    return block + kHeader;
}

DWORD packetSize(const BYTE* packet) {
    DWORD s;
    std::memcpy(&s, packet - kHeader, sizeof s);
    return s;
}

void freePacket(const BYTE* packet) {
    std::free(const_cast<BYTE*>(packet - kHeader));
}

bool parseRelay(sockaddr_in& out) {
    const char* env = std::getenv("QM_WINTUN_RELAY");
    if (env == nullptr) return false;
    std::string s(env);
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<u_short>(std::atoi(s.c_str() + colon + 1)));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1 && out.sin_port != 0;
}

void receiveLoop(StandinSession* s) {
    std::vector<BYTE> buf(kMaxPacket);
    while (!s->ending.load()) {
        int n = recv(s->sock, reinterpret_cast<char*>(buf.data()), int(buf.size()), 0);
        if (n <= 0) continue;  // timeout (checked against ending) or an empty datagram
        BYTE* p = newPacket(size_t(n));
        if (p == nullptr) continue;
        std::memcpy(p, buf.data(), size_t(n));
        std::lock_guard<std::mutex> lk(s->mu);
        if (s->rx.size() >= kMaxQueued) {
            freePacket(p);
            continue;
        }
        s->rx.push_back(p);
        SetEvent(s->readEvent);
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) StandinAdapter* WINAPI
    WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType, const GUID* requestedGUID) {
    (void)tunnelType;
    (void)requestedGUID;
    sockaddr_in relay;
    if (name == nullptr || !parseRelay(relay)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    static std::atomic<uint64_t> next{1};
    // IF_TYPE_PROP_VIRTUAL (53) in the LUID's type bits, a running number as its index.
    return new StandinAdapter{name, (uint64_t(53) << 48) | (next++ << 24), relay};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(StandinAdapter* adapter) {
    delete adapter;
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(StandinAdapter* adapter, uint64_t* luid) {
    *luid = adapter->luid;
}

__declspec(dllexport) StandinSession* WINAPI
    WintunStartSession(StandinAdapter* adapter, DWORD capacity) {
    // The documented bounds: a power of two from 128 KiB to 64 MiB.
    if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        SetLastError(ERROR_NOT_READY);
        return nullptr;
    }
    auto* s = new StandinSession;
    s->relay = adapter->relay;
    s->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD timeoutMs = 200;
    if (s->sock == INVALID_SOCKET || s->readEvent == nullptr ||
        setsockopt(s->sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                   sizeof timeoutMs) != 0 ||
        connect(s->sock, reinterpret_cast<const sockaddr*>(&s->relay), sizeof s->relay) != 0 ||
        send(s->sock, "", 0, 0) != 0) {
        DWORD err = WSAGetLastError();
        if (s->sock != INVALID_SOCKET) closesocket(s->sock);
        if (s->readEvent != nullptr) CloseHandle(s->readEvent);
        delete s;
        WSACleanup();
        SetLastError(err ? err : ERROR_GEN_FAILURE);
        return nullptr;
    }
    s->receiver = std::thread(receiveLoop, s);
    return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(StandinSession* s) {
    s->ending = true;
    s->receiver.join();
    closesocket(s->sock);
    for (BYTE* p : s->rx) freePacket(p);
    CloseHandle(s->readEvent);
    delete s;
    WSACleanup();
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(StandinSession* s) {
    return s->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(StandinSession* s, DWORD* packetSize_) {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->rx.empty()) {
        ResetEvent(s->readEvent);
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    BYTE* p = s->rx.front();
    s->rx.pop_front();
    *packetSize_ = packetSize(p);
    return p;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(StandinSession*, const BYTE* p) {
    freePacket(p);
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(StandinSession* s, DWORD size) {
    if (size > kMaxPacket) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (s->sendsPending.load() >= int(kMaxQueued)) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return nullptr;
    }
    BYTE* p = newPacket(size);
    if (p == nullptr) {
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    s->sendsPending++;
    return p;
}

__declspec(dllexport) void WINAPI WintunSendPacket(StandinSession* s, const BYTE* p) {
    send(s->sock, reinterpret_cast<const char*>(p), int(packetSize(p)), 0);
    freePacket(p);
    s->sendsPending--;
}

}  // extern "C"
