// Windows back-end of the network watcher: NotifyRouteChange2, NotifyIpInterfaceChange and
// NotifyUnicastIpAddressChange (IPv4, or both families: AF_UNSPEC), resolved from iphlpapi.dll at
// run time like the other IP
// Helper functions, so tests can fill the table with fakes. A resume from sleep is reported like
// a change: the network the system wakes on may not be the one it slept on, and the endpoint's
// route, the socket's binding and the keys all want checking at once.
#pragma once

#include "platform/windows/winapi_windows.h"
// After Winsock: the *2 IP Helper declarations need it.
#include <iphlpapi.h>

#include "platform/routewatch.h"

namespace quellmark {

struct NotifyApi {
    decltype(&::NotifyRouteChange2) NotifyRouteChange2;
    decltype(&::NotifyIpInterfaceChange) NotifyIpInterfaceChange;
    decltype(&::NotifyUnicastIpAddressChange) NotifyUnicastIpAddressChange;
    decltype(&::CancelMibChangeNotify2) CancelMibChangeNotify2;
};

// The system's notification functions, resolved from iphlpapi.dll in the system directory.
const NotifyApi& systemNotifyApi();

class WindowsRouteWatch : public RouteWatchApi {
  public:
    explicit WindowsRouteWatch(const NotifyApi& api = systemNotifyApi()) : api_(api) {}
    // All three registrations, or none: one that fails cancels those made before it. The
    // callbacks run on the system's threads (and on the session window's, for a resume); ending
    // the subscription cancels every registration, which waits for callbacks in progress.
    Result<std::unique_ptr<RouteWatch>> watch(std::function<void()> onChange, bool ipv6) override;

  private:
    const NotifyApi api_;
};

// The system resumed from sleep: every subscription open now reports a change. Called by the
// session window on WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC.
void systemResumed();

}  // namespace quellmark
