// Windows back-end of the route-table-and-interfaces contract, on the IP Helper API.
//
// Every IP Helper function is reached through a table of function pointers that is filled at
// run time from iphlpapi.dll in the system directory (functions a Windows release or Wine lacks
// stay null, and the operation that needs one answers with an error naming it, instead of a
// process that cannot start), so tests can fill the table with recording fakes. Interfaces are
// named by their LUID.
#pragma once

#include "platform/windows/winapi_windows.h"
// After Winsock: the *2 IP Helper declarations need it.
#include <iphlpapi.h>

#include <string>

#include "platform/routes.h"

namespace quellmark {

// The DNS settings record of SetInterfaceDnsSettings (version 1), declared from its
// documentation: the system headers here do not have it.
struct DnsInterfaceSettings {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
constexpr ULONG dnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 dnsSettingNameServer = 0x0002;
constexpr ULONG64 dnsSettingSearchList = 0x0004;

struct IpHelperApi {
    decltype(&::GetIpForwardTable2) GetIpForwardTable2;
    decltype(&::FreeMibTable) FreeMibTable;
    decltype(&::InitializeIpForwardEntry) InitializeIpForwardEntry;
    decltype(&::CreateIpForwardEntry2) CreateIpForwardEntry2;
    decltype(&::GetIpForwardEntry2) GetIpForwardEntry2;
    decltype(&::DeleteIpForwardEntry2) DeleteIpForwardEntry2;
    decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable;
    decltype(&::DeleteUnicastIpAddressEntry) DeleteUnicastIpAddressEntry;
    decltype(&::InitializeUnicastIpAddressEntry) InitializeUnicastIpAddressEntry;
    decltype(&::CreateUnicastIpAddressEntry) CreateUnicastIpAddressEntry;
    decltype(&::InitializeIpInterfaceEntry) InitializeIpInterfaceEntry;
    decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry;
    decltype(&::SetIpInterfaceEntry) SetIpInterfaceEntry;
    decltype(&::ConvertInterfaceLuidToGuid) ConvertInterfaceLuidToGuid;
    DWORD(WINAPI* SetInterfaceDnsSettings)(GUID iface, const DnsInterfaceSettings* settings);
    // Where SetInterfaceDnsSettings is absent: writes the interface's IPv4 "NameServer" value
    // (comma-separated) under the TCP/IP service's per-interface registry key.
    DWORD (*writeNameServers)(const GUID& iface, const std::wstring& servers);
    // The system's own route choice for an address, the interfaces' metrics and link states, and
    // the interfaces' names.
    decltype(&::GetBestRoute2) GetBestRoute2;
    decltype(&::GetIpInterfaceTable) GetIpInterfaceTable;
    decltype(&::ConvertInterfaceLuidToAlias) ConvertInterfaceLuidToAlias;
    // The adapters with their DNS servers.
    decltype(&::GetAdaptersAddresses) GetAdaptersAddresses;
};

// The system's IP Helper functions, resolved from iphlpapi.dll in the system directory.
const IpHelperApi& systemIpHelper();

// The registry writer of the table above.
DWORD writeNameServersToRegistry(const GUID& iface, const std::wstring& servers);

class WindowsRoutes : public RouteApi {
  public:
    explicit WindowsRoutes(const IpHelperApi& api = systemIpHelper()) : api_(api) {}

    // Each row carries its interface's IPv4 metric and whether that interface is connected
    // (from GetIpInterfaceTable, where the system has it).
    Result<std::vector<RouteRow>> listRoutes() override;
    // GetBestRoute2 for dest, with the interface's metric beside the route's.
    Result<RouteRow> bestRoute(const IPAddr& dest) override;
    // ConvertInterfaceLuidToAlias ("Ethernet", "Wi-Fi").
    std::string interfaceName(uint64_t ifLUID) override;
    // Routes are created with protocol MIB_IPPROTO_NETMGMT (static, managed by us);
    // ERROR_OBJECT_ALREADY_EXISTS becomes ErrKind::alreadyExists.
    Error addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                   uint32_t metric) override;
    // The row is looked up first; one of another metric stays.
    Error deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                      uint32_t metric) override;
    // Deletes every unicast address of the interface (both families), then creates addr as a
    // preferred address with infinite lifetimes.
    Error setUnicastAddress(uint64_t ifLUID, const IPPrefix& addr) override;
    // The interface's IPv4 row.
    Result<InterfaceSettings> getInterface(uint64_t ifLUID) override;
    Error setInterface(uint64_t ifLUID, const InterfaceSettings& s) override;
    // IPv4 name servers "a,b,c" with an empty search list.
    Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) override;
    // The IPv4 DNS servers of every adapter that is up (GetAdaptersAddresses), adapter by
    // adapter in the system's order; loopback adapters and addresses left out.
    Result<std::vector<IPAddr>> nameServers() override;

  private:
    const IpHelperApi api_;
};

}  // namespace quellmark
