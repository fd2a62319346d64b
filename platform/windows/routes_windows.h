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
// The record configures the IPv6 stack: its name servers must be IPv6 (DNS_SETTING_IPV6; learn.
// microsoft.com/en-us/windows/win32/api/netioapi/ns-netioapi-dns_interface_settings).
constexpr ULONG64 dnsSettingIPv6 = 0x0001;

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
    // Where SetInterfaceDnsSettings is absent: writes the interface's "NameServer" value
    // (comma-separated) under the per-interface registry key of the TCP/IP service of that
    // family (Tcpip, or Tcpip6 for IPv6).
    DWORD (*writeNameServers)(const GUID& iface, bool ipv6, const std::wstring& servers);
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
DWORD writeNameServersToRegistry(const GUID& iface, bool ipv6, const std::wstring& servers);

class WindowsRoutes : public RouteApi {
  public:
    explicit WindowsRoutes(const IpHelperApi& api = systemIpHelper()) : api_(api) {}

    // GetIpForwardTable2 of the family; each row carries its interface's metric of that family
    // and whether that interface is connected (from GetIpInterfaceTable, where the system has it).
    Result<std::vector<RouteRow>> listRoutes(int family) override;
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
    // Deletes every unicast address of the interface (both families), then creates each of
    // addrs as a preferred address with infinite lifetimes.
    Error setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) override;
    // The interface's row of the family (MIB_IPINTERFACE_ROW of AF_INET or AF_INET6).
    Result<InterfaceSettings> getInterface(uint64_t ifLUID, int family) override;
    Error setInterface(uint64_t ifLUID, int family, const InterfaceSettings& s) override;
    // Name servers "a,b,c" with an empty search list: one call for the IPv4 servers, one with
    // DNS_SETTING_IPV6 for the IPv6 ones; a family without servers is not touched.
    Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) override;
    // The IPv4 DNS servers of every adapter that is up (GetAdaptersAddresses), adapter by
    // adapter in the system's order; loopback adapters and addresses left out.
    Result<std::vector<IPAddr>> nameServers() override;

  private:
    const IpHelperApi api_;
};

}  // namespace quellmark
