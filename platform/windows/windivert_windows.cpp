// The packet-diversion contract on WinDivert 2.x.
#include "platform/windows/windivert_windows.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace quellmark {

namespace {

struct CodeText {
    DWORD code;
    const char* text;
};

// The driver's own explanations of the codes its users meet.
constexpr CodeText codeTexts[] = {
    {2, "The driver files WinDivert32.sys or WinDivert64.sys were not found"},
    {5, "The calling application does not have Administrator privileges"},
    {6, "The handle is invalid"},
    {87, "This indicates an invalid packet filter string, layer, priority, or flags"},
    {122, "The captured packet is larger than the pPacket buffer"},
    {232, "The handle has been shutdown using WinDivertShutdown() and the packet queue is empty"},
    {577,
     "The WinDivert32.sys or WinDivert64.sys driver does not have a valid digital signature (see "
     "the driver signing requirements above)"},
    {654, "An incompatible version of the WinDivert driver is currently loaded"},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request"},
    {997,
     "The error code ERROR_IO_PENDING indicates that the overlapped operation has been "
     "successfully initiated and that completion will be indicated at a later time"},
    {1060,
     "The handle was opened with the WINDIVERT_FLAG_NO_INSTALL flag and the WinDivert driver is "
     "not already installed"},
    {1232,
     "This error occurs when an impostor packet (with pAddr->Impostor set to 1) is injected and "
     "the ip.TTL or ipv6.HopLimit field goes to zero. This is a defense of \"last resort\" "
     "against infinite loops caused by impostor packets"},
    {1275,
     "This error occurs for various reasons, including: the WinDivert driver is blocked by "
     "security software; or you are using a virtualization environment that does not support "
     "drivers"},
    {1753, "This error occurs when the Base Filtering Engine service has been disabled"},
};

bool isSocketEvent(DivertEvent e) {
    return e == DivertEvent::socketBind || e == DivertEvent::socketConnect ||
           e == DivertEvent::socketListen || e == DivertEvent::socketAccept ||
           e == DivertEvent::socketClose;
}

class WinDivertHandle : public DivertHandle {
  public:
    WinDivertHandle(std::shared_ptr<WinDivertLib> lib, HANDLE h, DivertLayer layer, uint64_t flags)
        : lib_(std::move(lib)),
          api_(lib_->api()),
          h_(h),
          sendOnly_(flags & divertFlagSendOnly),
          capturing_(layer == DivertLayer::network &&
                     !(flags & (divertFlagSniff | divertFlagRecvOnly | divertFlagSendOnly))) {
        if (!sendOnly_) {
            rxAddrs_.resize(winDivertBatch);
            // Events carry no packet; packets need room for a whole batch of the largest.
            rx_.resize(layer == DivertLayer::network ? winDivertBatch * 1600 + winDivertMtuMax
                                                     : 64);
        }
        if (capturing_) {
            txAddrs_.reserve(winDivertBatch);
            tx_.reserve(winDivertBatch * 1600 + winDivertMtuMax);
        }
    }
    ~WinDivertHandle() override { (void)close(); }

    Result<size_t> recv(std::span<uint8_t> buf, DivertAddress& addr) override {
        if (closed_) return winDivertError(ERROR_INVALID_HANDLE);
        if (sendOnly_) return winDivertError(ERROR_INVALID_PARAMETER);
        if (next_ >= count_) {
            flush();
            UINT got = 0;
            UINT addrLen = static_cast<UINT>(rxAddrs_.size() * sizeof(WinDivertAddress));
            if (!api_.RecvEx(h_, rx_.data(), static_cast<UINT>(rx_.size()), &got, 0,
                             rxAddrs_.data(), &addrLen, nullptr)) {
                return winDivertError(GetLastError());
            }
            count_ = addrLen / sizeof(WinDivertAddress);
            rxLen_ = got > rx_.size() ? rx_.size() : got;
            next_ = 0;
            off_ = 0;
            if (count_ == 0) return winDivertError(ERROR_NO_DATA);
        }
        const WinDivertAddress& wa = rxAddrs_[next_];
        size_t avail = rxLen_ - off_;
        size_t len = 0;
        if (wa.Layer == winDivertLayerNetwork || wa.Layer == winDivertLayerNetworkForward) {
            len = next_ + 1 == count_ ? avail : winDivertPacketLength(rx_.data() + off_, avail);
            // A length the header does not explain ends the batch with what is left.
            if (len == 0) {
                len = avail;
                count_ = next_ + 1;
            }
        }
        const uint8_t* p = rx_.data() + off_;
        ++next_;
        off_ += len;
        if (len > buf.size()) return winDivertError(ERROR_INSUFFICIENT_BUFFER);
        if (len > 0) std::memcpy(buf.data(), p, len);
        addr = toDivertAddress(wa);
        return len;
    }

    Error send(std::span<const uint8_t> pkt, const DivertAddress& addr) override {
        if (closed_) return winDivertError(ERROR_INVALID_HANDLE);
        if (pkt.size() > winDivertMtuMax) return winDivertError(ERROR_INVALID_PARAMETER);
        if (capturing_) {
            if (txAddrs_.size() == winDivertBatch || tx_.size() + pkt.size() > tx_.capacity()) {
                flush();
            }
            tx_.insert(tx_.end(), pkt.begin(), pkt.end());
            txAddrs_.push_back(fromDivertAddress(addr));
            return Error();
        }
        WinDivertAddress wa = fromDivertAddress(addr);
        if (!api_.SendEx(h_, pkt.data(), static_cast<UINT>(pkt.size()), nullptr, 0, &wa, sizeof wa,
                         nullptr)) {
            return winDivertError(GetLastError());
        }
        return Error();
    }

    Error setParam(DivertParam param, uint64_t value) override {
        if (closed_) return winDivertError(ERROR_INVALID_HANDLE);
        uint32_t p = winDivertParamQueueLength;
        switch (param) {
            case DivertParam::queueLength:
                p = winDivertParamQueueLength;
                break;
            case DivertParam::queueTime:
                p = winDivertParamQueueTime;
                break;
            case DivertParam::queueSize:
                p = winDivertParamQueueSize;
                break;
        }
        if (!api_.SetParam(h_, p, value)) return winDivertError(GetLastError());
        return Error();
    }

    Error shutdown() override {
        if (closed_) return winDivertError(ERROR_INVALID_HANDLE);
        if (!api_.Shutdown(h_, winDivertShutdownBoth)) return winDivertError(GetLastError());
        return Error();
    }

    Error close() override {
        if (closed_.exchange(true)) return winDivertError(ERROR_INVALID_HANDLE);
        if (!api_.Close(h_)) return winDivertError(GetLastError());
        return Error();
    }

  private:
    // Sends the collected packets in one call, in the order they were sent. The driver gives no
    // per-packet result; a failed batch is lost like a failed single send.
    void flush() {
        if (txAddrs_.empty()) return;
        (void)api_.SendEx(h_, tx_.data(), static_cast<UINT>(tx_.size()), nullptr, 0,
                          txAddrs_.data(),
                          static_cast<UINT>(txAddrs_.size() * sizeof(WinDivertAddress)), nullptr);
        tx_.clear();
        txAddrs_.clear();
    }

    const std::shared_ptr<WinDivertLib> lib_;  // keeps the function table alive
    const WinDivertApi& api_;
    const HANDLE h_;
    const bool sendOnly_;
    const bool capturing_;
    std::atomic<bool> closed_{false};
    // Receive side, used by the receiving task only: the batch last received and the next
    // packet of it to hand out.
    std::vector<uint8_t> rx_;
    std::vector<WinDivertAddress> rxAddrs_;
    size_t rxLen_ = 0, count_ = 0, next_ = 0, off_ = 0;
    // Packets sent on and not yet handed to the driver (capturing handles only).
    std::vector<uint8_t> tx_;
    std::vector<WinDivertAddress> txAddrs_;
};

}  // namespace

// The one-bit flags both records carry, as (contract field, driver field). The driver's are bit
// fields, which no member pointer can name, hence a list for the two copies below.
#define QM_SHARED_FLAGS(FLAG)      \
    FLAG(outbound, Outbound)       \
    FLAG(loopback, Loopback)       \
    FLAG(impostor, Impostor)       \
    FLAG(ipv6, IPv6)               \
    FLAG(ipChecksum, IPChecksum)   \
    FLAG(tcpChecksum, TCPChecksum) \
    FLAG(udpChecksum, UDPChecksum)

DivertAddress toDivertAddress(const WinDivertAddress& a) {
    DivertAddress d;
    d.event = static_cast<DivertEvent>(a.Event);
#define QM_FROM_DRIVER(ours, theirs) d.ours = a.theirs;
    QM_SHARED_FLAGS(QM_FROM_DRIVER)
#undef QM_FROM_DRIVER
    d.tag = static_cast<uint64_t>(a.Timestamp);
    switch (a.Layer) {
        case winDivertLayerNetwork:
        case winDivertLayerNetworkForward:
            d.ifIdx = a.Network.IfIdx;
            d.subIfIdx = a.Network.SubIfIdx;
            break;
        case winDivertLayerFlow:
        case winDivertLayerSocket:
            d.protocol = a.Socket.Protocol;
            d.localPort = a.Socket.LocalPort;
            d.processId = a.Socket.ProcessId;
            break;
        default:
            break;
    }
    return d;
}

WinDivertAddress fromDivertAddress(const DivertAddress& d) {
    WinDivertAddress a;
    std::memset(&a, 0, sizeof a);
    a.Timestamp = static_cast<int64_t>(d.tag);
    a.Event = static_cast<uint32_t>(d.event);
#define QM_TO_DRIVER(ours, theirs) a.theirs = d.ours;
    QM_SHARED_FLAGS(QM_TO_DRIVER)
#undef QM_TO_DRIVER
    if (d.event == DivertEvent::networkPacket) {
        a.Layer = winDivertLayerNetwork;
        a.Network.IfIdx = d.ifIdx;
        a.Network.SubIfIdx = d.subIfIdx;
    } else {
        a.Layer = isSocketEvent(d.event) ? winDivertLayerSocket : winDivertLayerFlow;
        a.Socket.Protocol = d.protocol;
        a.Socket.LocalPort = d.localPort;
        a.Socket.ProcessId = d.processId;
    }
    return a;
}

#undef QM_SHARED_FLAGS

uint32_t winDivertLayer(DivertLayer layer) {
    return layer == DivertLayer::socket ? winDivertLayerSocket : winDivertLayerNetwork;
}

uint64_t winDivertFlags(uint64_t f) {
    uint64_t out = 0;
    if (f & divertFlagSniff) out |= winDivertFlagSniff;
    if (f & divertFlagRecvOnly) out |= winDivertFlagRecvOnly;
    if (f & divertFlagSendOnly) out |= winDivertFlagSendOnly;
    return out;
}

std::string winDivertErrorText(DWORD code) {
    for (const CodeText& c : codeTexts) {
        if (c.code == code) return c.text;
    }
    return winErrorText(code);
}

Error winDivertError(DWORD code) {
    ErrKind kind = ErrKind::generic;
    if (code == ERROR_ACCESS_DENIED) kind = ErrKind::permission;
    if (code == ERROR_INVALID_HANDLE || code == ERROR_NO_DATA) kind = ErrKind::closed;
    return Error(winDivertErrorText(code), kind, static_cast<int>(code));
}

Result<std::shared_ptr<WinDivertLib>> WinDivertLib::bind(HMODULE module) {
    WinDivertApi api{};
    struct Entry {
        const char* name;
        FARPROC* slot;
    };
    const Entry entries[] = {
        {"WinDivertOpen", reinterpret_cast<FARPROC*>(&api.Open)},
        {"WinDivertRecvEx", reinterpret_cast<FARPROC*>(&api.RecvEx)},
        {"WinDivertSendEx", reinterpret_cast<FARPROC*>(&api.SendEx)},
        {"WinDivertShutdown", reinterpret_cast<FARPROC*>(&api.Shutdown)},
        {"WinDivertClose", reinterpret_cast<FARPROC*>(&api.Close)},
        {"WinDivertSetParam", reinterpret_cast<FARPROC*>(&api.SetParam)},
        {"WinDivertGetParam", reinterpret_cast<FARPROC*>(&api.GetParam)},
    };
    for (const Entry& e : entries) {
        *e.slot = GetProcAddress(module, e.name);
        if (*e.slot == nullptr) {
            return errorf("WinDivert.dll has no %s: %s", e.name,
                          winDivertErrorText(GetLastError()).c_str());
        }
    }
    return std::shared_ptr<WinDivertLib>(new WinDivertLib(api));
}

Error WinDivertLib::checkVersion() {
    std::lock_guard<std::mutex> lk(mu_);
    if (checked_) return verdict_;
    HANDLE probe = api_.Open("false", winDivertLayerNetwork, 0, 0);
    if (probe == INVALID_HANDLE_VALUE) return winDivertError(GetLastError());
    uint64_t major = 0, minor = 0;
    bool ok = api_.GetParam(probe, winDivertParamVersionMajor, &major) &&
              api_.GetParam(probe, winDivertParamVersionMinor, &minor);
    DWORD code = ok ? 0 : GetLastError();
    (void)api_.Close(probe);
    if (!ok) return winDivertError(code);
    checked_ = true;
    if (major != 2 || minor > 2) {
        verdict_ =
            errorf("unsupported windivert version: %llu.%llu",
                   static_cast<unsigned long long>(major), static_cast<unsigned long long>(minor));
    }
    return verdict_;
}

Result<std::unique_ptr<DivertHandle>> WinDivertLib::open(const std::string& filter,
                                                         DivertLayer layer, int16_t priority,
                                                         uint64_t flags) {
    if (Error e = checkVersion()) return e;
    HANDLE h = api_.Open(filter.c_str(), winDivertLayer(layer), priority, winDivertFlags(flags));
    if (h == INVALID_HANDLE_VALUE) return winDivertError(GetLastError());
    return std::unique_ptr<DivertHandle>(
        std::make_unique<WinDivertHandle>(shared_from_this(), h, layer, flags));
}

}  // namespace quellmark
