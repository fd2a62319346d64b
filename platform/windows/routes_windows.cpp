/*
 * Reads and changes the system's routes, interface addresses, interface settings and DNS servers
 * through an IpHelperApi table of function pointers; systemIpHelper fills that table once from
 * iphlpapi.dll. Each WindowsRoutes method first checks that the pointers it needs are set and
 * otherwise returns missingProcedure, so a system without a procedure gets an error rather than a
 * crash. Addresses cross between IPAddr and SOCKADDR_INET through fromSockaddr and toSockaddr.
 * Windows codes pass through netioError so that duplicates and absent objects keep their own error
 * kinds. setDNS prefers SetInterfaceDnsSettings and otherwise writes the NameServer registry value
 * itself.
 */
#include "platform/windows/routes_windows.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/format.h"
#include "platform/windows/dll_windows.h"

namespace quellmark {

namespace {

constexpr DWORD kAlreadyExists = 5010;  // ERROR_OBJECT_ALREADY_EXISTS

// Gives two codes their own kinds so callers can tell them apart from other failures: adding a
// route that already exists gives alreadyExists, and a lookup or delete of an absent entry gives
// notFound.
Error netioError(const char* fn, DWORD code) {
    ErrKind kind = code == kAlreadyExists    ? ErrKind::alreadyExists
                   : code == ERROR_NOT_FOUND ? ErrKind::notFound
                                             : ErrKind::generic;
    return winError(fn, code, kind);
}

// Any family other than AF_INET or AF_INET6 gives the invalid IPAddr; bestRoute relies on this
// when it checks the next hop.
IPAddr fromSockaddr(const SOCKADDR_INET& sa) {
    if (sa.si_family == AF_INET) {
        return IPAddr::v4(reinterpret_cast<const uint8_t*>(&sa.Ipv4.sin_addr));
    }
    if (sa.si_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &sa.Ipv6.sin6_addr, 16);
        return IPAddr::v6(b);
    }
    return IPAddr();
}

// a as a SOCKADDR_INET of its own family (IPv4-mapped as IPv4); the invalid address as the
// unspecified address of like's family.
void toSockaddr(const IPAddr& a, SOCKADDR_INET& sa, const IPAddr& like = IPAddr::v4(0, 0, 0, 0)) {
    // Zeroing first leaves the port, flow info and scope id at zero, so a row's key holds only the
    // address.
    std::memset(&sa, 0, sizeof sa);
    const bool four = a.valid() ? a.hasV4() : like.hasV4();
    if (four) {
        IPAddr v4 = a.valid() ? a.unmap() : IPAddr::v4(0, 0, 0, 0);
        sa.Ipv4.sin_family = AF_INET;
        std::memcpy(&sa.Ipv4.sin_addr, v4.data(), 4);
    } else {
        sa.Ipv6.sin6_family = AF_INET6;
        if (a.valid()) std::memcpy(&sa.Ipv6.sin6_addr, a.data(), 16);
    }
}

// Only 6 selects IPv6; any other value, 4 included, selects AF_INET.
ADDRESS_FAMILY familyCode(int family) {
    return family == 6 ? AF_INET6 : AF_INET;
}

// The key fields of a route row: interface, destination prefix, next hop.
void fillRouteKey(MIB_IPFORWARD_ROW2& row, uint64_t ifLUID, const IPPrefix& dest,
                  const IPAddr& nextHop) {
    row.InterfaceLuid.Value = ifLUID;
    toSockaddr(dest.addr, row.DestinationPrefix.Prefix);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(dest.plain().bits);
    // An on-link route's next hop is the unspecified address of the destination's family.
    toSockaddr(nextHop, row.NextHop, dest.addr);
}

// Upper-case hex in braces; the result names the interface's registry key in
// writeNameServersToRegistry and appears in error text.
std::string guidText(const GUID& g) {
    return strprintf("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                     static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                     g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

IpHelperApi loadSystemIpHelper() {
    IpHelperApi api{};
// Each field gets the procedure of its own name; the methods test every pointer before they call
// it, so an unresolved procedure only disables what needs it.
#define QM_RESOLVE(fn) api.fn = systemProc<decltype(api.fn)>(L"iphlpapi.dll", #fn)
    QM_RESOLVE(GetIpForwardTable2);
    QM_RESOLVE(FreeMibTable);
    QM_RESOLVE(InitializeIpForwardEntry);
    QM_RESOLVE(CreateIpForwardEntry2);
    QM_RESOLVE(GetIpForwardEntry2);
    QM_RESOLVE(DeleteIpForwardEntry2);
    QM_RESOLVE(GetUnicastIpAddressTable);
    QM_RESOLVE(DeleteUnicastIpAddressEntry);
    QM_RESOLVE(InitializeUnicastIpAddressEntry);
    QM_RESOLVE(CreateUnicastIpAddressEntry);
    QM_RESOLVE(InitializeIpInterfaceEntry);
    QM_RESOLVE(GetIpInterfaceEntry);
    QM_RESOLVE(SetIpInterfaceEntry);
    QM_RESOLVE(ConvertInterfaceLuidToGuid);
    QM_RESOLVE(SetInterfaceDnsSettings);
    QM_RESOLVE(GetBestRoute2);
    QM_RESOLVE(GetIpInterfaceTable);
    QM_RESOLVE(ConvertInterfaceLuidToAlias);
    QM_RESOLVE(GetAdaptersAddresses);
#undef QM_RESOLVE
    // Not taken from the DLL: this is the registry fallback that setDNS uses when
    // SetInterfaceDnsSettings is absent.
    api.writeNameServers = writeNameServersToRegistry;
    return api;
}

}  // namespace

const IpHelperApi& systemIpHelper() {
    // The function-local static loads the table on the first call only, and C++ makes that first
    // initialisation thread-safe.
    static const IpHelperApi api = loadSystemIpHelper();
    return api;
}

// Returns the Win32 code of the step that stopped, ERROR_SUCCESS when the value was written. Its
// size counts the terminating null: 7 characters give (7 + 1) * 2 = 16 bytes.
DWORD writeNameServersToRegistry(const GUID& iface, bool ipv6, const std::wstring& servers) {
    std::wstring wpath =
        utf8ToWide(std::string("SYSTEM\\CurrentControlSet\\Services\\") +
                   (ipv6 ? "Tcpip6" : "Tcpip") + "\\Parameters\\Interfaces\\" + guidText(iface));
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_SET_VALUE, &key);
    // A missing key or a lack of rights returns here before anything is written.
    if (rc != ERROR_SUCCESS) return DWORD(rc);
    rc = RegSetValueExW(key, L"NameServer", 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(servers.c_str()),
                        DWORD((servers.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return DWORD(rc);
}

namespace {

struct InterfaceState {
    uint32_t metric = 0;
    bool connected = true;
};

// The interfaces' metrics and link states of one family by LUID (each family has its own interface
// rows and metrics); empty where the table cannot be read (the rows then rank by their route
// metric alone).
std::map<uint64_t, InterfaceState> interfaceStates(const IpHelperApi& api, ADDRESS_FAMILY family) {
    std::map<uint64_t, InterfaceState> out;
    // Missing procedures or a failed read give an empty map, never an error; listRoutes and
    // bestRoute carry on without interface data.
    if (!api.GetIpInterfaceTable || !api.FreeMibTable) return out;
    MIB_IPINTERFACE_TABLE* table = nullptr;
    if (api.GetIpInterfaceTable(family, &table) != NO_ERROR) return out;
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_IPINTERFACE_ROW& r = table->Table[i];
        // A later row with the same LUID overwrites an earlier one.
        out[r.InterfaceLuid.Value] = InterfaceState{r.Metric, r.Connected != 0};
    }
    api.FreeMibTable(table);
    return out;
}

}  // namespace

Result<std::vector<RouteRow>> WindowsRoutes::listRoutes(int family) {
    if (!api_.GetIpForwardTable2 || !api_.FreeMibTable)
        return missingProcedure("GetIpForwardTable2");
    // Read before the route table so every row can be matched by LUID in the loop below.
    std::map<uint64_t, InterfaceState> ifs = interfaceStates(api_, familyCode(family));
    MIB_IPFORWARD_TABLE2* table = nullptr;
    DWORD rc = api_.GetIpForwardTable2(familyCode(family), &table);
    if (rc != NO_ERROR) return netioError("GetIpForwardTable2", rc);
    std::vector<RouteRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_IPFORWARD_ROW2& r = table->Table[i];
        RouteRow row;
        row.ifLUID = r.InterfaceLuid.Value;
        row.dest =
            IPPrefix{fromSockaddr(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength};
        row.nextHop = fromSockaddr(r.NextHop);
        row.loopback = r.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        row.metric = r.Metric;
        // A row whose interface is not in the map keeps RouteRow's default ifMetric and usable.
        auto it = ifs.find(row.ifLUID);
        if (it != ifs.end()) {
            row.ifMetric = it->second.metric;
            row.usable = it->second.connected;
        }
        rows.push_back(row);
    }
    // Every field was copied into rows above, so freeing the system's table here leaves nothing
    // pointing into it.
    api_.FreeMibTable(table);
    return rows;
}

Result<RouteRow> WindowsRoutes::bestRoute(const IPAddr& dest) {
    if (!api_.GetBestRoute2) return missingProcedure("GetBestRoute2");
    SOCKADDR_INET to;
    toSockaddr(dest, to);
    MIB_IPFORWARD_ROW2 best;
    std::memset(&best, 0, sizeof best);
    SOCKADDR_INET source;
    std::memset(&source, 0, sizeof source);
    // No interface is given (null LUID, index 0) and no source address, so the system picks among
    // all interfaces.
    DWORD rc = api_.GetBestRoute2(nullptr, 0, nullptr, &to, 0, &best, &source);
    // Both unreachable codes mean there is no route, so callers see notFound just as a failed
    // lookup would report it.
    if (rc == ERROR_NETWORK_UNREACHABLE || rc == ERROR_HOST_UNREACHABLE) {
        return winError("GetBestRoute2", rc, ErrKind::notFound);
    }
    if (rc != NO_ERROR) return netioError("GetBestRoute2", rc);
    RouteRow row;
    row.ifLUID = best.InterfaceLuid.Value;
    row.dest =
        IPPrefix{fromSockaddr(best.DestinationPrefix.Prefix), best.DestinationPrefix.PrefixLength};
    row.nextHop = fromSockaddr(best.NextHop);
    const bool four = dest.hasV4();
    // A next hop of neither family becomes the unspecified address of dest's family, so the
    // returned row always has a valid next hop.
    if (!row.nextHop.valid()) row.nextHop = four ? IPAddr::v4(0, 0, 0, 0) : IPAddr::v6({});
    row.metric = best.Metric;
    row.loopback = best.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Only the chosen interface's metric is copied from the interface table of dest's family;
    // usable is not set here.
    std::map<uint64_t, InterfaceState> ifs = interfaceStates(api_, four ? AF_INET : AF_INET6);
    auto it = ifs.find(row.ifLUID);
    if (it != ifs.end()) row.ifMetric = it->second.metric;
    return row;
}

std::string WindowsRoutes::interfaceName(uint64_t ifLUID) {
    if (api_.ConvertInterfaceLuidToAlias) {
        NET_LUID luid;
        luid.Value = ifLUID;
        // One wider than the longest alias, so the text is null-terminated even at full length.
        wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
        if (api_.ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) ==
                NO_ERROR &&
            alias[0] != L'\0') {
            return wideToUtf8(alias);
        }
    }
    // When the alias cannot be read or is empty, the name is the LUID in decimal.
    return std::to_string(ifLUID);
}

Error WindowsRoutes::addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                              uint32_t metric) {
    if (!api_.InitializeIpForwardEntry) return missingProcedure("InitializeIpForwardEntry");
    if (!api_.CreateIpForwardEntry2) return missingProcedure("CreateIpForwardEntry2");
    MIB_IPFORWARD_ROW2 row;
    // Initialize sets the row's defaults before the key fields are filled; the metric and protocol
    // are set after it.
    api_.InitializeIpForwardEntry(&row);
    fillRouteKey(row, ifLUID, dest, nextHop);
    row.Metric = metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    DWORD rc = api_.CreateIpForwardEntry2(&row);
    if (rc != NO_ERROR) return netioError("CreateIpForwardEntry2", rc);
    return Error();
}

Error WindowsRoutes::deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                                 uint32_t metric) {
    if (!api_.InitializeIpForwardEntry) return missingProcedure("InitializeIpForwardEntry");
    if (!api_.GetIpForwardEntry2) return missingProcedure("GetIpForwardEntry2");
    if (!api_.DeleteIpForwardEntry2) return missingProcedure("DeleteIpForwardEntry2");
    MIB_IPFORWARD_ROW2 row;
    api_.InitializeIpForwardEntry(&row);
    fillRouteKey(row, ifLUID, dest, nextHop);
    // Looks the route up by its key and fills in the other fields, the metric among them, which
    // the check below compares.
    DWORD rc = api_.GetIpForwardEntry2(&row);
    if (rc != NO_ERROR) return netioError("GetIpForwardEntry2", rc);
    // The metric is no part of a route's key here: another route with that key is not ours.
    if (row.Metric != metric) {
        return Error(strprintf("GetIpForwardEntry2: the route has metric %lu, not %u",
                               static_cast<unsigned long>(row.Metric), metric),
                     ErrKind::notFound);
    }
    rc = api_.DeleteIpForwardEntry2(&row);
    if (rc != NO_ERROR) return netioError("DeleteIpForwardEntry2", rc);
    return Error();
}

Error WindowsRoutes::setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) {
    if (!api_.GetUnicastIpAddressTable || !api_.FreeMibTable)
        return missingProcedure("GetUnicastIpAddressTable");
    if (!api_.DeleteUnicastIpAddressEntry) return missingProcedure("DeleteUnicastIpAddressEntry");
    if (!api_.InitializeUnicastIpAddressEntry)
        return missingProcedure("InitializeUnicastIpAddressEntry");
    if (!api_.CreateUnicastIpAddressEntry) return missingProcedure("CreateUnicastIpAddressEntry");
    MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
    // AF_UNSPEC lists both families. Every address on the interface is deleted before addrs are
    // created in order, so a failure part way leaves only the addresses created so far.
    DWORD rc = api_.GetUnicastIpAddressTable(AF_UNSPEC, &table);
    if (rc != NO_ERROR) return netioError("GetUnicastIpAddressTable", rc);
    Error err;
    // The loop stops at the first failed delete, yet the table is still freed below before that
    // error returns.
    for (ULONG i = 0; i < table->NumEntries && !err; i++) {
        const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
        if (r.InterfaceLuid.Value != ifLUID) continue;
        rc = api_.DeleteUnicastIpAddressEntry(&r);
        // An address that went away meanwhile is what we wanted.
        if (rc != NO_ERROR && rc != ERROR_NOT_FOUND)
            err = netioError("DeleteUnicastIpAddressEntry", rc);
    }
    api_.FreeMibTable(table);
    if (err) return err;
    for (const IPPrefix& addr : addrs) {
        MIB_UNICASTIPADDRESS_ROW row;
        api_.InitializeUnicastIpAddressEntry(&row);
        row.InterfaceLuid.Value = ifLUID;
        toSockaddr(addr.addr, row.Address);
        row.OnLinkPrefixLength = static_cast<UINT8>(addr.plain().bits);
        // Preferred at once, with valid and preferred lifetimes at 0xffffffff (infinite), so the
        // address is usable immediately and does not expire.
        row.DadState = IpDadStatePreferred;
        row.ValidLifetime = 0xffffffff;
        row.PreferredLifetime = 0xffffffff;
        rc = api_.CreateUnicastIpAddressEntry(&row);
        if (rc != NO_ERROR) return netioError("CreateUnicastIpAddressEntry", rc);
    }
    return Error();
}

namespace {

Error readInterfaceRow(const IpHelperApi& api, uint64_t ifLUID, int family,
                       MIB_IPINTERFACE_ROW& row) {
    if (!api.InitializeIpInterfaceEntry) return missingProcedure("InitializeIpInterfaceEntry");
    if (!api.GetIpInterfaceEntry) return missingProcedure("GetIpInterfaceEntry");
    api.InitializeIpInterfaceEntry(&row);
    // Family and LUID are the row's key; GetIpInterfaceEntry fills in the rest.
    row.Family = familyCode(family);
    row.InterfaceLuid.Value = ifLUID;
    DWORD rc = api.GetIpInterfaceEntry(&row);
    if (rc != NO_ERROR) return netioError("GetIpInterfaceEntry", rc);
    return Error();
}

}  // namespace

Result<InterfaceSettings> WindowsRoutes::getInterface(uint64_t ifLUID, int family) {
    MIB_IPINTERFACE_ROW row;
    if (Error e = readInterfaceRow(api_, ifLUID, family, row)) return e;
    InterfaceSettings s;
    s.routerDiscoveryBehavior = int(row.RouterDiscoveryBehavior);
    s.dadTransmits = row.DadTransmits;
    s.managedAddressConfigurationSupported = row.ManagedAddressConfigurationSupported != 0;
    s.otherStatefulConfigurationSupported = row.OtherStatefulConfigurationSupported != 0;
    s.nlMTU = row.NlMtu;
    s.useAutomaticMetric = row.UseAutomaticMetric != 0;
    s.metric = row.Metric;
    return s;
}

Error WindowsRoutes::setInterface(uint64_t ifLUID, int family, const InterfaceSettings& s) {
    if (!api_.SetIpInterfaceEntry) return missingProcedure("SetIpInterfaceEntry");
    // The row is read again so every field the settings do not name keeps its value.
    MIB_IPINTERFACE_ROW row;
    if (Error e = readInterfaceRow(api_, ifLUID, family, row)) return e;
    row.RouterDiscoveryBehavior =
        static_cast<NL_ROUTER_DISCOVERY_BEHAVIOR>(s.routerDiscoveryBehavior);
    row.DadTransmits = s.dadTransmits;
    row.ManagedAddressConfigurationSupported = s.managedAddressConfigurationSupported;
    row.OtherStatefulConfigurationSupported = s.otherStatefulConfigurationSupported;
    row.NlMtu = s.nlMTU;
    row.UseAutomaticMetric = s.useAutomaticMetric;
    row.Metric = s.metric;
    // SetIpInterfaceEntry refuses an IPv4 row whose site prefix length is not 0 (an IPv6 row
    // keeps the one it was read with).
    if (row.Family == AF_INET) row.SitePrefixLength = 0;
    DWORD rc = api_.SetIpInterfaceEntry(&row);
    if (rc != NO_ERROR) return netioError("SetIpInterfaceEntry", rc);
    return Error();
}

Error WindowsRoutes::setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) {
    if (!api_.ConvertInterfaceLuidToGuid) return missingProcedure("ConvertInterfaceLuidToGuid");
    // One list per family: a call sets the IPv4 servers, or with DNS_SETTING_IPV6 the IPv6 ones.
    std::string lists[2];
    for (const IPAddr& a : servers) {
        std::string& list = lists[a.hasV4() ? 0 : 1];
        if (!list.empty()) list += ',';
        list += a.hasV4() ? a.unmap().str() : a.str();
    }
    NET_LUID luid;
    luid.Value = ifLUID;
    GUID guid;
    DWORD rc = api_.ConvertInterfaceLuidToGuid(&luid, &guid);
    if (rc != NO_ERROR) return netioError("ConvertInterfaceLuidToGuid", rc);
    for (int six = 0; six < 2; six++) {
        // A family with no servers is left alone, so whatever servers it had before stay.
        if (lists[six].empty()) continue;
        std::wstring wlist = utf8ToWide(lists[six]);
        if (api_.SetInterfaceDnsSettings) {
            wchar_t empty[1] = {L'\0'};
            DnsInterfaceSettings settings{};
            settings.Version = dnsInterfaceSettingsVersion1;
            // The search-list flag together with an empty list also clears the interface's search
            // list.
            settings.Flags = dnsSettingNameServer | dnsSettingSearchList;
            if (six) settings.Flags |= dnsSettingIPv6;
            settings.NameServer = wlist.data();
            settings.SearchList = empty;
            rc = api_.SetInterfaceDnsSettings(guid, &settings);
            if (rc != NO_ERROR) return netioError("SetInterfaceDnsSettings", rc);
            continue;
        }
        // Only the registry path is left; without it the call fails as if SetInterfaceDnsSettings
        // alone were needed.
        if (!api_.writeNameServers) return missingProcedure("SetInterfaceDnsSettings");
        rc = api_.writeNameServers(guid, six != 0, wlist);
        if (rc != NO_ERROR) {
            return winError("set NameServer of interface " + guidText(guid), rc);
        }
    }
    return Error();
}

Result<std::vector<IPAddr>> WindowsRoutes::nameServers() {
    if (!api_.GetAdaptersAddresses) return missingProcedure("GetAdaptersAddresses");
    const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                        GAA_FLAG_SKIP_FRIENDLY_NAME;
    // The documented way: start with 15 KB and retry with the size asked for while the list
    // grows between calls. 8-byte units keep the records aligned.
    ULONG size = 15000;
    std::vector<uint64_t> buf;
    DWORD rc = ERROR_BUFFER_OVERFLOW;
    // At most four tries, each one sized as the previous call asked. 15000 bytes become 15000 / 8
    // + 1 = 1876 units, 15008 bytes. After four overflows rc is still the overflow code and is
    // returned as an error.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.assign(size / sizeof(uint64_t) + 1, 0);
        size = static_cast<ULONG>(buf.size() * sizeof(uint64_t));
        rc = api_.GetAdaptersAddresses(AF_INET, flags, nullptr,
                                       reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    std::vector<IPAddr> out;
    // No adapters at all is an empty list, not an error.
    if (rc == ERROR_NO_DATA) return out;
    if (rc != NO_ERROR) return winError("GetAdaptersAddresses", rc);
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
         a = a->Next) {
        // Only adapters that are up and are not loopback count; of their servers only IPv4 ones
        // with a whole sockaddr_in are read.
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
            const SOCKADDR* sa = d->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET ||
                d->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in))) {
                continue;
            }
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            IPAddr addr = IPAddr::v4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
            // A server whose first octet is 127 is skipped, and duplicates keep only their first
            // place in the order found.
            if ((addr.u32() >> 24) == 127) continue;
            if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
        }
    }
    return out;
}

}  // namespace quellmark
