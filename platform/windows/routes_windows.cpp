#include "platform/windows/routes_windows.h"

#include "platform/windows/winapi_windows.h"
// After Winsock: the *2 IP Helper declarations need it.
#include <iphlpapi.h>

#include <array>
#include <cstring>

#include "platform/windows/dll_windows.h"

namespace quellmark {

namespace {

IPAddr fromSockaddrInet(const SOCKADDR_INET& a) {
    if (a.si_family == AF_INET) {
        return IPAddr::v4(reinterpret_cast<const uint8_t*>(&a.Ipv4.sin_addr));
    }
    if (a.si_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &a.Ipv6.sin6_addr, 16);
        return IPAddr::v6(b);
    }
    return IPAddr();
}

Error notAvailable(const char* what) {
    return Error(std::string(what) + ": not available in this build", ErrKind::generic,
                 ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

Result<std::vector<RouteRow>> WindowsRoutes::listRoutes() {
    static const auto getTable =
        systemProc<decltype(&GetIpForwardTable2)>(L"iphlpapi.dll", "GetIpForwardTable2");
    static const auto freeTable =
        systemProc<decltype(&FreeMibTable)>(L"iphlpapi.dll", "FreeMibTable");
    if (getTable == nullptr || freeTable == nullptr) {
        return winError("GetIpForwardTable2", ERROR_PROC_NOT_FOUND);
    }
    MIB_IPFORWARD_TABLE2* table = nullptr;
    DWORD rc = getTable(AF_INET, &table);
    if (rc != NO_ERROR) return winError("GetIpForwardTable2", rc);
    std::vector<RouteRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_IPFORWARD_ROW2& r = table->Table[i];
        RouteRow row;
        row.ifLUID = r.InterfaceLuid.Value;
        row.dest.addr = fromSockaddrInet(r.DestinationPrefix.Prefix);
        row.dest.bits = r.DestinationPrefix.PrefixLength;
        row.nextHop = fromSockaddrInet(r.NextHop);
        row.metric = r.Metric;
        rows.push_back(row);
    }
    freeTable(table);
    return rows;
}

Error WindowsRoutes::addRoute(uint64_t, const IPPrefix&, const IPAddr&, uint32_t) {
    return notAvailable("add route");
}

Error WindowsRoutes::deleteRoute(uint64_t, const IPPrefix&, const IPAddr&) {
    return notAvailable("delete route");
}

Error WindowsRoutes::setUnicastAddress(uint64_t, const IPPrefix&) {
    return notAvailable("set unicast address");
}

Result<InterfaceSettings> WindowsRoutes::getInterface(uint64_t) {
    return notAvailable("read interface settings");
}

Error WindowsRoutes::setInterface(uint64_t, const InterfaceSettings&) {
    return notAvailable("write interface settings");
}

Error WindowsRoutes::setDNS(uint64_t, const std::vector<IPAddr>&) {
    return notAvailable("set DNS servers");
}

}  // namespace quellmark
