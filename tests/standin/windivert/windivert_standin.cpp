// A stand-in for WinDivert.dll, for tests only (never shipped): the documented functions the
// engine's binding uses, served without a driver.
//
// Settings, read from the environment at each WinDivertOpen:
//   QM_WINDIVERT_VERSION     the driver version the handles report ("2.2" when unset)
//   QM_WINDIVERT_OPEN_ERROR  a system error code every open fails with
//   QM_WINDIVERT_RELAY       a loopback UDP port: every handle is served by the Linux helper
//                            listening there (tests/standin/windivert/relay.h)
// Without a relay, handles are in-process queues that a test fills and reads through the
// Standin* functions below: a receive hands out as many queued packets as fit, a send is
// recorded per call. Either way a sent packet first gets what the driver does to it: every
// checksum whose "valid" flag in its record is clear is computed afresh (WinDivert 2.2
// documentation, WINDIVERT_ADDRESS: IPChecksum, TCPChecksum, UDPChecksum); one whose flag is set
// goes out as it is, right or wrong.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/windivert_windows.h"
#include "tests/standin/windivert/relay.h"

using quellmark::WinDivertAddress;
namespace relay = quellmark::relay;

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    WinDivertAddress addr;
};

struct Handle {
    std::string filter;
    uint32_t layer = 0;
    uint64_t flags = 0;
    uint64_t major = 2, minor = 2;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Packet> queue;                // guarded by mu (in-process handles)
    std::vector<std::vector<Packet>> sends;  // guarded by mu; one entry per send call
    uint64_t params[3] = {0, 0, 0};          // guarded by mu
    bool shut = false;                       // guarded by mu
    bool closed = false;                     // guarded by mu

    SOCKET sock = INVALID_SOCKET;  // relayed handles
};

std::mutex registryMu;
std::vector<std::shared_ptr<Handle>> registry;  // guarded by registryMu; every open, in order

std::string env(const char* name) {
    char buf[256];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

Handle* fromHandle(HANDLE h) {
    return static_cast<Handle*>(h);
}

std::shared_ptr<Handle> newest(const char* filter) {
    std::lock_guard<std::mutex> lk(registryMu);
    for (auto it = registry.rbegin(); it != registry.rend(); ++it) {
        if ((*it)->filter == filter) return *it;
    }
    return nullptr;
}

bool relayRequest(Handle& h, const std::vector<uint8_t>& msg) {
    return send(h.sock, reinterpret_cast<const char*>(msg.data()), static_cast<int>(msg.size()),
                0) == static_cast<int>(msg.size());
}

// Waits for the helper's answer; gives up when the handle is shut down. Returns its length.
int relayAnswer(Handle& h, std::vector<uint8_t>& buf) {
    buf.resize(relay::maxDatagram);
    for (;;) {
        int n = recv(h.sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
        if (n > 0) return n;
        {
            std::lock_guard<std::mutex> lk(h.mu);
            if (h.shut || h.closed) return -1;
        }
        if (n < 0 && WSAGetLastError() != WSAETIMEDOUT) return -1;
    }
}

HANDLE openRelayed(std::shared_ptr<Handle> h, int port, int16_t priority) {
    static std::once_flag wsa;
    std::call_once(wsa, [] {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    });
    h->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (h->sock == INVALID_SOCKET) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    DWORD timeoutMs = 200;
    setsockopt(h->sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof timeoutMs);
    int bufBytes = 4 << 20;
    setsockopt(h->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufBytes),
               sizeof bufBytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(h->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        closesocket(h->sock);
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<uint8_t> msg(1 + 4 + 8 + 2);
    msg[0] = 'O';
    relay::put32(&msg[1], h->layer);
    relay::put64(&msg[5], h->flags);
    msg[13] = static_cast<uint8_t>(priority);
    msg[14] = static_cast<uint8_t>(static_cast<uint16_t>(priority) >> 8);
    msg.insert(msg.end(), h->filter.begin(), h->filter.end());
    std::vector<uint8_t> ans(64);
    // The helper may be slow to answer on a loaded machine; an open waits up to 10 s.
    int n = -1;
    if (relayRequest(*h, msg)) {
        for (int attempt = 0; attempt < 50 && n < 0; ++attempt) {
            n = recv(h->sock, reinterpret_cast<char*>(ans.data()), static_cast<int>(ans.size()), 0);
        }
    }
    if (n < 5 || ans[0] != 'o') {
        closesocket(h->sock);
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (uint32_t code = relay::get32(&ans[1]); code != 0) {
        closesocket(h->sock);
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lk(registryMu);
    registry.push_back(h);
    return h.get();
}

// The ones' complement sum of data added to sum, not folded.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2 != 0) sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

void putChecksum(uint8_t* at, uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    at[0] = static_cast<uint8_t>(c >> 8);
    at[1] = static_cast<uint8_t>(c);
}

// The driver's part of a send: the checksums the record does not vouch for, computed afresh.
// IPv4 (unfragmented for TCP and UDP) and IPv6 without extension headers.
void driverChecksums(Packet& p) {
    std::vector<uint8_t>& b = p.bytes;
    if (b.empty()) return;
    size_t ipLen = 0;
    uint8_t proto = 0;
    uint32_t pseudo = 0;
    if (b[0] >> 4 == 4 && b.size() >= 20) {
        ipLen = size_t(b[0] & 0x0f) * 4;
        if (ipLen < 20 || ipLen > b.size()) return;
        if (!p.addr.IPChecksum) {
            b[10] = b[11] = 0;
            putChecksum(&b[10], sum16(b.data(), ipLen));
        }
        if ((uint16_t(b[6] & 0x3f) << 8 | b[7]) != 0) return;  // a fragment
        proto = b[9];
        pseudo = sum16(&b[12], 8, proto + uint32_t(b.size() - ipLen));
    } else if (b[0] >> 4 == 6 && b.size() >= 40) {
        ipLen = 40;
        proto = b[6];
        pseudo = sum16(&b[8], 32, proto + uint32_t(b.size() - ipLen));
    } else {
        return;
    }
    const size_t at = proto == 6 ? 16 : proto == 17 ? 6 : 0;
    const bool valid = proto == 6 ? p.addr.TCPChecksum : p.addr.UDPChecksum;
    if (at == 0 || valid || b.size() < ipLen + at + 2) return;
    b[ipLen + at] = b[ipLen + at + 1] = 0;
    putChecksum(&b[ipLen + at], sum16(&b[ipLen], b.size() - ipLen, pseudo));
    // A UDP checksum that comes out as 0 is sent as its other form: 0 means "none".
    if (proto == 17 && b[ipLen + at] == 0 && b[ipLen + at + 1] == 0) {
        b[ipLen + at] = b[ipLen + at + 1] = 0xff;
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) HANDLE WINAPI
    WinDivertOpen(const char* filter, uint32_t layer, int16_t priority, uint64_t flags) {
    if (std::string code = env("QM_WINDIVERT_OPEN_ERROR"); !code.empty()) {
        SetLastError(static_cast<DWORD>(std::strtoul(code.c_str(), nullptr, 10)));
        return INVALID_HANDLE_VALUE;
    }
    auto h = std::make_shared<Handle>();
    h->filter = filter;
    h->layer = layer;
    h->flags = flags;
    if (std::string v = env("QM_WINDIVERT_VERSION"); !v.empty()) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(v.c_str(), "%u.%u", &major, &minor) == 2) {
            h->major = major;
            h->minor = minor;
        }
    }
    // The version probe (a capturing handle that captures nothing) never reaches the helper.
    const bool probe = h->filter == "false" && flags == 0;
    if (std::string port = env("QM_WINDIVERT_RELAY"); !port.empty() && !probe) {
        return openRelayed(std::move(h), std::atoi(port.c_str()), priority);
    }
    std::lock_guard<std::mutex> lk(registryMu);
    registry.push_back(h);
    return h.get();
}

__declspec(dllexport) BOOL WINAPI
    WinDivertRecvEx(HANDLE handle, void* packet, UINT packetLen, UINT* recvLen, uint64_t,
                    WinDivertAddress* addr, UINT* addrLen, OVERLAPPED*) {
    Handle& h = *fromHandle(handle);
    size_t maxAddrs = addrLen != nullptr ? *addrLen / sizeof(WinDivertAddress) : 1;
    if (maxAddrs == 0 || (h.flags & quellmark::winDivertFlagSendOnly)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* out = static_cast<uint8_t*>(packet);
    if (h.sock != INVALID_SOCKET) {
        std::vector<uint8_t> ans;
        int n = -1;
        if (relayRequest(h, {'R'})) n = relayAnswer(h, ans);
        if (n < 0) {
            SetLastError(ERROR_NO_DATA);
            return FALSE;
        }
        if (ans[0] == 'e' && n >= 5) {
            SetLastError(relay::get32(&ans[1]));
            return FALSE;
        }
        if (ans[0] != 'p' || n < 1 + static_cast<int>(relay::recordSize)) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        size_t len = static_cast<size_t>(n) - 1 - relay::recordSize;
        if (len > packetLen) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(addr, &ans[1], sizeof(WinDivertAddress));
        if (len > 0) std::memcpy(out, &ans[1 + relay::recordSize], len);
        if (recvLen != nullptr) *recvLen = static_cast<UINT>(len);
        if (addrLen != nullptr) *addrLen = sizeof(WinDivertAddress);
        return TRUE;
    }
    std::unique_lock<std::mutex> lk(h.mu);
    h.cv.wait(lk, [&] { return !h.queue.empty() || h.shut || h.closed; });
    if (h.queue.empty()) {
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    }
    size_t used = 0, count = 0;
    while (!h.queue.empty() && count < maxAddrs &&
           used + h.queue.front().bytes.size() <= packetLen) {
        Packet& p = h.queue.front();
        if (!p.bytes.empty()) std::memcpy(out + used, p.bytes.data(), p.bytes.size());
        used += p.bytes.size();
        addr[count++] = p.addr;
        h.queue.pop_front();
    }
    if (count == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (recvLen != nullptr) *recvLen = static_cast<UINT>(used);
    if (addrLen != nullptr) *addrLen = static_cast<UINT>(count * sizeof(WinDivertAddress));
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI
    WinDivertSendEx(HANDLE handle, const void* packet, UINT packetLen, UINT* sendLen, uint64_t,
                    const WinDivertAddress* addr, UINT addrLen, OVERLAPPED*) {
    Handle& h = *fromHandle(handle);
    size_t count = addrLen / sizeof(WinDivertAddress);
    const auto* in = static_cast<const uint8_t*>(packet);
    std::vector<Packet> batch;
    size_t off = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t len = i + 1 == count ? packetLen - off
                                    : quellmark::winDivertPacketLength(in + off, packetLen - off);
        if (len == 0 || off + len > packetLen) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        batch.push_back(Packet{std::vector<uint8_t>(in + off, in + off + len), addr[i]});
        driverChecksums(batch.back());
        off += len;
    }
    {
        std::lock_guard<std::mutex> lk(h.mu);
        if (h.shut || h.closed || (h.flags & quellmark::winDivertFlagRecvOnly)) {
            SetLastError(h.shut ? ERROR_NO_DATA : ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (h.sock == INVALID_SOCKET) h.sends.push_back(batch);
    }
    if (h.sock != INVALID_SOCKET) {
        for (const Packet& p : batch) {
            if (p.bytes.size() > relay::maxPacket) continue;
            std::vector<uint8_t> msg(1 + relay::recordSize);
            msg[0] = 'S';
            std::memcpy(&msg[1], &p.addr, relay::recordSize);
            msg.insert(msg.end(), p.bytes.begin(), p.bytes.end());
            relayRequest(h, msg);
        }
    }
    if (sendLen != nullptr) *sendLen = packetLen;
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinDivertShutdown(HANDLE handle, uint32_t) {
    Handle& h = *fromHandle(handle);
    {
        std::lock_guard<std::mutex> lk(h.mu);
        h.shut = true;
    }
    h.cv.notify_all();
    if (h.sock != INVALID_SOCKET) relayRequest(h, {'D'});
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinDivertClose(HANDLE handle) {
    Handle& h = *fromHandle(handle);
    {
        std::lock_guard<std::mutex> lk(h.mu);
        h.closed = true;
    }
    h.cv.notify_all();
    if (h.sock != INVALID_SOCKET) {
        relayRequest(h, {'C'});
        closesocket(h.sock);
        h.sock = INVALID_SOCKET;
    }
    // The record stays in the registry, so tests can read it after the close.
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinDivertSetParam(HANDLE handle, uint32_t param, uint64_t value) {
    Handle& h = *fromHandle(handle);
    if (param > quellmark::winDivertParamQueueSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (h.sock != INVALID_SOCKET) {
        std::vector<uint8_t> msg(1 + 4 + 8);
        msg[0] = 'P';
        relay::put32(&msg[1], param);
        relay::put64(&msg[5], value);
        relayRequest(h, msg);
    }
    std::lock_guard<std::mutex> lk(h.mu);
    h.params[param] = value;
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI
    WinDivertGetParam(HANDLE handle, uint32_t param, uint64_t* value) {
    Handle& h = *fromHandle(handle);
    std::lock_guard<std::mutex> lk(h.mu);
    switch (param) {
        case quellmark::winDivertParamVersionMajor:
            *value = h.major;
            return TRUE;
        case quellmark::winDivertParamVersionMinor:
            *value = h.minor;
            return TRUE;
        default:
            if (param > quellmark::winDivertParamQueueSize) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            *value = h.params[param];
            return TRUE;
    }
}

// Test side of in-process handles; each names a handle by its filter (the newest open of it).

// Queues one captured packet or event on the handle.
__declspec(dllexport) BOOL
    StandinCapture(const char* filter, const void* pkt, UINT len, const WinDivertAddress* addr) {
    auto h = newest(filter);
    if (!h) return FALSE;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        const auto* p = static_cast<const uint8_t*>(pkt);
        h->queue.push_back(Packet{std::vector<uint8_t>(p, p + len), *addr});
    }
    h->cv.notify_all();
    return TRUE;
}

// How many send calls the handle had, and how many packets they carried.
__declspec(dllexport) BOOL StandinSendCalls(const char* filter, UINT* calls, UINT* packets) {
    auto h = newest(filter);
    if (!h) return FALSE;
    std::lock_guard<std::mutex> lk(h->mu);
    *calls = static_cast<UINT>(h->sends.size());
    *packets = 0;
    for (const auto& b : h->sends) *packets += static_cast<UINT>(b.size());
    return TRUE;
}

// The index-th packet sent through the handle (over all calls): its length, or -1.
__declspec(dllexport) int StandinSent(const char* filter, UINT index, void* buf, UINT bufLen,
                                      WinDivertAddress* addr) {
    auto h = newest(filter);
    if (!h) return -1;
    std::lock_guard<std::mutex> lk(h->mu);
    for (const auto& b : h->sends) {
        if (index >= b.size()) {
            index -= static_cast<UINT>(b.size());
            continue;
        }
        const Packet& p = b[index];
        if (p.bytes.size() > bufLen) return -1;
        if (!p.bytes.empty()) std::memcpy(buf, p.bytes.data(), p.bytes.size());
        *addr = p.addr;
        return static_cast<int>(p.bytes.size());
    }
    return -1;
}

// Opens so far (the version probe included), and the state of a handle: 1 shut down, 2 closed.
__declspec(dllexport) UINT StandinOpens() {
    std::lock_guard<std::mutex> lk(registryMu);
    return static_cast<UINT>(registry.size());
}
__declspec(dllexport) int StandinState(const char* filter) {
    auto h = newest(filter);
    if (!h) return -1;
    std::lock_guard<std::mutex> lk(h->mu);
    return (h->shut ? 1 : 0) | (h->closed ? 2 : 0);
}

}  // extern "C"
