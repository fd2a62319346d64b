/*
 * Turns the system's route, interface and address change notifications into one onChange callback
 * per subscription, and passes a resume from sleep to every open subscription. watch first checks
 * that every needed function was resolved, then builds a Subscription and registers all three
 * notifications on it. Only after all three succeed does the subscription join a global list
 * guarded by a mutex. systemResumed runs each listed callback under that mutex, and a destructor
 * leaves the list before cancelling its handles.
 */
#include "platform/windows/routewatch_windows.h"

#include <mutex>
#include <vector>

#include "platform/windows/dll_windows.h"

namespace quellmark {

namespace {

NotifyApi loadSystemNotifyApi() {
    NotifyApi api{};
// The macro uses one token as both the table field and the exported name, so each field must match
// its export; a function the DLL lacks stays null.
#define QM_RESOLVE(fn) api.fn = systemProc<decltype(api.fn)>(L"iphlpapi.dll", #fn)
    QM_RESOLVE(NotifyRouteChange2);
    QM_RESOLVE(NotifyIpInterfaceChange);
    QM_RESOLVE(NotifyUnicastIpAddressChange);
    QM_RESOLVE(CancelMibChangeNotify2);
#undef QM_RESOLVE
    return api;
}

class Subscription;

// The subscriptions a resume reaches. Reports run under the lock, so a subscription that leaves
// the list waits for a report in progress, as CancelMibChangeNotify2 does.
std::mutex resumeMu;
// Raw pointers: each destructor erases its own entry before the object goes away.
std::vector<Subscription*> resumeListeners;  // guarded by resumeMu

class Subscription final : public RouteWatch {
  public:
    Subscription(const NotifyApi& api, std::function<void()> onChange)
        : api_(api), onChange_(std::move(onChange)) {}
    ~Subscription() override {
        {
            std::lock_guard<std::mutex> lk(resumeMu);
            // Leaving the list first means no resume can reach this object once the lock is
            // released, before the handles are cancelled.
            std::erase(resumeListeners, this);
        }
        // CancelMibChangeNotify2 returns once no callback of that registration runs.
        for (HANDLE h : handles_) (void)api_.CancelMibChangeNotify2(h);
    }

    void changed() { onChange_(); }

    // family: AF_INET, or AF_UNSPEC for IPv4 and IPv6 changes alike (the Notify* functions'
    // Family parameter, Microsoft Learn, netioapi.h).
    Error registerAll(ADDRESS_FAMILY family) {
        HANDLE h = nullptr;
        // FALSE asks for no initial notification; this is the callback context, so the object must
        // outlive the registration, which the destructor's cancellation ensures.
        DWORD rc = api_.NotifyRouteChange2(family, routeChanged, this, FALSE, &h);
        if (rc != NO_ERROR) return winError("NotifyRouteChange2", rc);
        // Only registrations that succeeded are stored, so the destructor cancels exactly those.
        handles_.push_back(h);
        h = nullptr;
        rc = api_.NotifyIpInterfaceChange(family, interfaceChanged, this, FALSE, &h);
        if (rc != NO_ERROR) return winError("NotifyIpInterfaceChange", rc);
        handles_.push_back(h);
        h = nullptr;
        rc = api_.NotifyUnicastIpAddressChange(family, addressChanged, this, FALSE, &h);
        if (rc != NO_ERROR) return winError("NotifyUnicastIpAddressChange", rc);
        handles_.push_back(h);
        // Joins the resume list only after all three registrations succeed, so a failed watch
        // never receives a resume report.
        std::lock_guard<std::mutex> lk(resumeMu);
        resumeListeners.push_back(this);
        return Error();
    }

  private:
    static VOID WINAPI routeChanged(PVOID ctx, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
        static_cast<Subscription*>(ctx)->onChange_();
    }
    static VOID WINAPI interfaceChanged(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<Subscription*>(ctx)->onChange_();
    }
    static VOID WINAPI addressChanged(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<Subscription*>(ctx)->onChange_();
    }

    const NotifyApi api_;
    std::function<void()> onChange_;
    std::vector<HANDLE> handles_;
};

// Checks in the table's order; watch refuses before registering anything when one is null.
const char* firstMissing(const NotifyApi& api) {
    if (!api.NotifyRouteChange2) return "NotifyRouteChange2";
    if (!api.NotifyIpInterfaceChange) return "NotifyIpInterfaceChange";
    if (!api.NotifyUnicastIpAddressChange) return "NotifyUnicastIpAddressChange";
    if (!api.CancelMibChangeNotify2) return "CancelMibChangeNotify2";
    return nullptr;
}

}  // namespace

void systemResumed() {
    std::lock_guard<std::mutex> lk(resumeMu);
    for (Subscription* s : resumeListeners) s->changed();
}

const NotifyApi& systemNotifyApi() {
    // Resolved once, on the first call; static initialisation is thread-safe in C++11.
    static const NotifyApi api = loadSystemNotifyApi();
    return api;
}

Result<std::unique_ptr<RouteWatch>> WindowsRouteWatch::watch(std::function<void()> onChange,
                                                             bool ipv6) {
    if (const char* fn = firstMissing(api_)) {
        return errorf("%s is not available on this system", fn);
    }
    auto s = std::make_unique<Subscription>(api_, std::move(onChange));
    // On failure the subscription's destructor cancels what was registered.
    if (Error e = s->registerAll(ipv6 ? AF_UNSPEC : AF_INET)) return e;
    return std::unique_ptr<RouteWatch>(std::move(s));
}

}  // namespace quellmark
