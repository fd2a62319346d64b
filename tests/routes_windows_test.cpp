// The IP Helper binding over recording fakes of the IP Helper functions: the rows it builds, the
// "already present" paths, the address replacement, the interface row, the DNS servers (and the
// registry fallback), functions the system lacks, and the full-tunnel engine on the binding.
#include "platform/windows/routes_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <vector>

#include "config/config.h"
#include "fulltunnel/fulltunnel.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::physIf;
constexpr uint64_t tunIf = 100;  // the first LUID FakeAdapters hands out
// The GUID fLuidToGuid always reports; the DNS tests compare the GUID given to
// SetInterfaceDnsSettings and to the registry writer against it.
constexpr GUID tunGuid = {0x1234abcd, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

using testing::ip;

// Builds a SOCKADDR_INET from an address literal by way of ip(): an IPv4 address fills Ipv4 with
// its 4 bytes, any other is copied as 16 bytes into Ipv6. The value-initialised union leaves port,
// flow info and scope at zero.
SOCKADDR_INET sockaddr(const char* s) {
    SOCKADDR_INET sa{};
    IPAddr a = ip(s);
    if (a.is4()) {
        sa.Ipv4.sin_family = AF_INET;
        std::memcpy(&sa.Ipv4.sin_addr, a.data(), 4);
    } else {
        sa.Ipv6.sin6_family = AF_INET6;
        std::memcpy(&sa.Ipv6.sin6_addr, a.data(), 16);
    }
    return sa;
}

// Prints the address of a SOCKADDR_INET with inet_ntop. A family other than AF_INET or AF_INET6,
// as in a zeroed row, gives an empty string. Port and scope are not in the text, so comparing two
// sockaddrs through it looks at family and address alone.
std::string text(const SOCKADDR_INET& sa) {
    char buf[64] = "";
    if (sa.si_family == AF_INET) inet_ntop(AF_INET, &sa.Ipv4.sin_addr, buf, sizeof buf);
    if (sa.si_family == AF_INET6) inet_ntop(AF_INET6, &sa.Ipv6.sin6_addr, buf, sizeof buf);
    return buf;
}

// Everything the fake functions hold and record.
struct FakeIpHelper {
    std::vector<MIB_IPFORWARD_ROW2> routes;     // the table, also what Get*Entry2 finds
    std::map<std::string, DWORD> createErrors;  // by "prefix/len"
    // Every row the binding asked to create or delete, in call order. created holds only
    // successful creates; deleted holds every delete call, even one that found nothing.
    std::vector<MIB_IPFORWARD_ROW2> created, deleted;
    // The table GetUnicastIpAddressTable hands out, changed in place by the address create and
    // delete fakes.
    std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
    // createdAddrs holds only successful creates; deletedAddrs holds every delete call, including
    // ones refused through deleteAddrError.
    std::vector<MIB_UNICASTIPADDRESS_ROW> createdAddrs, deletedAddrs;
    // When nonzero, every DeleteUnicastIpAddressEntry call fails with this code before the table
    // is searched.
    DWORD deleteAddrError = 0;
    MIB_IPINTERFACE_ROW iface{};   // the adapter's IPv4 row
    MIB_IPINTERFACE_ROW iface6{};  // its IPv6 row; none while its LUID is 0
    // When nonzero, GetIpInterfaceEntry fails with this code for any row, before the family is
    // checked.
    DWORD getIfError = 0;
    // Every row passed to SetIpInterfaceEntry, which always succeeds and never changes iface or
    // iface6.
    std::vector<MIB_IPINTERFACE_ROW> setIfRows;
    int tablesOut = 0;  // tables handed out and not freed
    // Each SetInterfaceDnsSettings call with its GUID and a copy of the settings; tests read the
    // strings from dnsNameServers and dnsSearchLists rather than through the pointers in the
    // stored copy.
    std::vector<std::pair<GUID, DnsInterfaceSettings>> dnsCalls;
    std::vector<std::wstring> dnsNameServers, dnsSearchLists;
    // Returned by every SetInterfaceDnsSettings call after the call is recorded.
    DWORD dnsError = 0;
    // Each registry write with the GUID and the comma-joined servers, index for index with
    // registryIPv6.
    std::vector<std::pair<GUID, std::wstring>> registryWrites;
    std::vector<bool> registryIPv6;            // the family of each write: true for Tcpip6
    std::vector<MIB_IPINTERFACE_ROW> ifTable;  // what GetIpInterfaceTable hands out
    MIB_IPFORWARD_ROW2 best{};                 // GetBestRoute2's answer
    // When nonzero, GetBestRoute2 fails with this code after recording the destination.
    DWORD bestError = 0;
    std::vector<std::string> bestAsked;  // destinations GetBestRoute2 was asked for
    // One adapter as GetAdaptersAddresses describes it: operational status, interface type and DNS
    // server literals, laid out in the caller's buffer by fGetAdapters.
    struct Adapter {
        IF_OPER_STATUS status;
        IFTYPE type;
        std::vector<const char*> dns;
    };
    std::vector<Adapter> adapters;  // what GetAdaptersAddresses describes
    ULONG adaptersMinSize = 0;      // a larger list than the records need (grown since asked)
    // When nonzero, GetAdaptersAddresses returns it before any size check.
    DWORD adaptersError = 0;
    std::vector<ULONG> adaptersSizes;  // the buffer sizes it was given
};
// The fake every free function below works on. A RouteRig points it at its own fake and clears it
// on destruction, so a newer rig takes it over from an older one; each WindowsRoutes built from
// fakeIpHelperApi() while it is set reaches the same fake.
FakeIpHelper* h = nullptr;

// Marks a row as initialised the way the system's Initialize functions leave it: infinite
// lifetimes. Create functions check the mark, so a row built without Initialize is caught.
constexpr ULONG initMark = 0xffffffff;

// Allocates a table shaped like the system's with calloc: the header up to the Table array, then
// room for the rows, at least one so an empty table still has a Table element. Three forward rows
// take offsetof(MIB_IPFORWARD_TABLE2, Table) + 3 * sizeof(MIB_IPFORWARD_ROW2) bytes. Each table
// raises tablesOut, which fFree lowers, so the rig's destructor can check the binding freed every
// table it was given.
template <typename Table, typename Row>
Table* newTable(const std::vector<Row>& rows) {
    size_t bytes = offsetof(Table, Table) + sizeof(Row) * (rows.empty() ? 1 : rows.size());
    auto* t = static_cast<Table*>(std::calloc(1, bytes));
    t->NumEntries = ULONG(rows.size());
    for (size_t i = 0; i < rows.size(); i++) t->Table[i] = rows[i];
    h->tablesOut++;
    return t;
}

std::string key(const IP_ADDRESS_PREFIX& p) {
    return text(p.Prefix) + "/" + std::to_string(p.PrefixLength);
}

// Route identity in the fakes: interface LUID, destination prefix and next hop. Metric and
// protocol are not compared, so fGetForward also finds a row of another metric and the binding
// itself must tell such a row apart.
bool sameRoute(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value &&
           key(a.DestinationPrefix) == key(b.DestinationPrefix) &&
           text(a.NextHop) == text(b.NextHop);
}

// GetIpForwardTable2 (Microsoft Learn, netioapi.h): the routes of the family asked for, AF_UNSPEC
// for both.
DWORD WINAPI fGetForwardTable(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
    std::vector<MIB_IPFORWARD_ROW2> rows;
    for (const auto& r : h->routes) {
        // Filters on the family of the destination prefix, not of the next hop.
        if (family == AF_UNSPEC || r.DestinationPrefix.Prefix.si_family == family) {
            rows.push_back(r);
        }
    }
    *table = newTable<MIB_IPFORWARD_TABLE2>(rows);
    return NO_ERROR;
}
// Stands for FreeMibTable: frees a table from newTable and lowers the outstanding count.
void WINAPI fFree(PVOID p) {
    h->tablesOut--;
    std::free(p);
}
// Zeroes the row and sets both lifetimes to initMark, which fCreateForward checks to catch a row
// built without this call.
void WINAPI fInitForward(PMIB_IPFORWARD_ROW2 row) {
    std::memset(row, 0, sizeof *row);
    row->ValidLifetime = row->PreferredLifetime = initMark;
}
// CreateIpForwardEntry2 (Microsoft Learn, netioapi.h): ERROR_OBJECT_ALREADY_EXISTS when the route
// exists.
DWORD WINAPI fCreateForward(const MIB_IPFORWARD_ROW2* row) {
    // A row that skipped the initialiser fails the test but is still processed.
    EXPECT_EQ(row->ValidLifetime, initMark) << "row not initialised";
    // A configured error for this "prefix/len" wins before the duplicate check and leaves routes
    // and created untouched.
    auto it = h->createErrors.find(key(row->DestinationPrefix));
    if (it != h->createErrors.end()) return it->second;
    // Presence is decided by sameRoute, so a row with the same key but another metric counts as
    // already there.
    for (const auto& r : h->routes)
        if (sameRoute(r, *row)) return ERROR_OBJECT_ALREADY_EXISTS;
    // Only a successful create is recorded, and the route joins the table so a later lookup or
    // delete finds it.
    h->created.push_back(*row);
    h->routes.push_back(*row);
    return NO_ERROR;
}
// Stands for GetIpForwardEntry2: finds the row by sameRoute's key and overwrites the caller's row
// with the stored one, so Metric and Protocol come from the table; DeleteLooksTheRowUpFirst checks
// the protocol this way.
DWORD WINAPI fGetForward(PMIB_IPFORWARD_ROW2 row) {
    for (const auto& r : h->routes) {
        if (sameRoute(r, *row)) {
            *row = r;
            return NO_ERROR;
        }
    }
    return ERROR_NOT_FOUND;
}
// DeleteIpForwardEntry2: ERROR_NOT_FOUND when the route does not exist.
DWORD WINAPI fDeleteForward(const MIB_IPFORWARD_ROW2* row) {
    // Recorded before the search, so deleted also lists deletes of routes that were not there.
    h->deleted.push_back(*row);
    for (auto it = h->routes.begin(); it != h->routes.end(); ++it) {
        if (sameRoute(*it, *row)) {
            // Only the first match goes; returning at once keeps the erased iterator from being
            // advanced.
            h->routes.erase(it);
            return NO_ERROR;
        }
    }
    return ERROR_NOT_FOUND;
}
DWORD WINAPI fGetAddrTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) {
    // The binding must ask for both families in one call; only that call is modelled, and the
    // table may hold addresses of either family.
    EXPECT_EQ(family, AF_UNSPEC);
    *table = newTable<MIB_UNICASTIPADDRESS_TABLE>(h->addresses);
    return NO_ERROR;
}
// Address identity: interface LUID and address text. Prefix length, DAD state and lifetimes are
// not compared.
bool sameAddress(const MIB_UNICASTIPADDRESS_ROW& a, const MIB_UNICASTIPADDRESS_ROW& b) {
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value && text(a.Address) == text(b.Address);
}
// DeleteUnicastIpAddressEntry: ERROR_NOT_FOUND when the address is not on the interface.
DWORD WINAPI fDeleteAddr(const MIB_UNICASTIPADDRESS_ROW* row) {
    // Recorded even when deleteAddrError then refuses the call.
    h->deletedAddrs.push_back(*row);
    if (h->deleteAddrError) return h->deleteAddrError;
    for (auto it = h->addresses.begin(); it != h->addresses.end(); ++it) {
        if (sameAddress(*it, *row)) {
            h->addresses.erase(it);
            return NO_ERROR;
        }
    }
    return ERROR_NOT_FOUND;
}
// Zeroes the row, marks both lifetimes infinite and sets DadState to IpDadStateInvalid; the
// address test expects the binding to change it to IpDadStatePreferred before creating.
void WINAPI fInitAddr(PMIB_UNICASTIPADDRESS_ROW row) {
    std::memset(row, 0, sizeof *row);
    row->ValidLifetime = row->PreferredLifetime = initMark;
    row->DadState = IpDadStateInvalid;
}
// CreateUnicastIpAddressEntry: ERROR_OBJECT_ALREADY_EXISTS when the interface has the address.
DWORD WINAPI fCreateAddr(const MIB_UNICASTIPADDRESS_ROW* row) {
    // A duplicate on the same interface is refused without recording, which is why a second
    // setUnicastAddresses with the same address must delete it first.
    for (const auto& a : h->addresses) {
        if (sameAddress(a, *row)) return ERROR_OBJECT_ALREADY_EXISTS;
    }
    h->createdAddrs.push_back(*row);
    h->addresses.push_back(*row);
    return NO_ERROR;
}
// Zeroes the row only; fGetIf then needs the binding to have set Family and InterfaceLuid.
void WINAPI fInitIf(PMIB_IPINTERFACE_ROW row) {
    std::memset(row, 0, sizeof *row);
}
// GetIpInterfaceEntry: the row of the Family asked for (AF_INET or AF_INET6, anything else
// ERROR_INVALID_PARAMETER); ERROR_NOT_FOUND for an interface the system does not have.
DWORD WINAPI fGetIf(PMIB_IPINTERFACE_ROW row) {
    if (h->getIfError) return h->getIfError;
    if (row->Family != AF_INET && row->Family != AF_INET6) return ERROR_INVALID_PARAMETER;
    // The stored row is chosen by the family asked for.
    const MIB_IPINTERFACE_ROW& have = row->Family == AF_INET6 ? h->iface6 : h->iface;
    // A stored row whose LUID is 0 stands for no row of that family; otherwise the caller's LUID
    // must match it.
    if (have.InterfaceLuid.Value == 0 || row->InterfaceLuid.Value != have.InterfaceLuid.Value) {
        return ERROR_NOT_FOUND;
    }
    *row = have;
    // A stored Family of 0 keeps the family asked for, so iface works with only its LUID set, as
    // RouteRig leaves it.
    row->Family = have.Family != 0 ? have.Family : row->Family;
    return NO_ERROR;
}
// Records the row as given and succeeds; a later read still sees the old stored row.
DWORD WINAPI fSetIf(PMIB_IPINTERFACE_ROW row) {
    h->setIfRows.push_back(*row);
    return NO_ERROR;
}
// Every LUID the binding converts must be tunIf, and the answer is always tunGuid.
DWORD WINAPI fLuidToGuid(const NET_LUID* luid, GUID* guid) {
    EXPECT_EQ(luid->Value, tunIf);
    *guid = tunGuid;
    return NO_ERROR;
}
// Records the GUID, a copy of the settings and both strings, a null pointer shown as "(null)" so a
// test can tell null from empty. dnsError is returned after recording, so a failing call still
// appears.
DWORD WINAPI fSetDns(GUID iface, const DnsInterfaceSettings* s) {
    h->dnsCalls.emplace_back(iface, *s);
    h->dnsNameServers.emplace_back(s->NameServer ? s->NameServer : L"(null)");
    h->dnsSearchLists.emplace_back(s->SearchList ? s->SearchList : L"(null)");
    return h->dnsError;
}
// Takes the place of writeNameServersToRegistry with the same signature: records GUID, servers and
// family, and always succeeds.
DWORD fWriteRegistry(const GUID& iface, bool ipv6, const std::wstring& servers) {
    h->registryWrites.emplace_back(iface, servers);
    h->registryIPv6.push_back(ipv6);
    return NO_ERROR;
}

DWORD WINAPI fGetBestRoute(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source,
                           const SOCKADDR_INET* dest, ULONG, PMIB_IPFORWARD_ROW2 best,
                           SOCKADDR_INET* bestSource) {
    EXPECT_EQ(luid, nullptr);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(source, nullptr);
    // Recorded before the error check, so bestAsked lists failed lookups too.
    h->bestAsked.push_back(text(*dest));
    if (h->bestError) return h->bestError;
    *best = h->best;
    *bestSource = sockaddr("192.168.1.2");
    return NO_ERROR;
}
// GetIpInterfaceTable: the rows of the family asked for, AF_UNSPEC for both.
DWORD WINAPI fGetIfTable(ADDRESS_FAMILY family, PMIB_IPINTERFACE_TABLE* table) {
    std::vector<MIB_IPINTERFACE_ROW> rows;
    for (const auto& r : h->ifTable) {
        if (family == AF_UNSPEC || r.Family == family) rows.push_back(r);
    }
    *table = newTable<MIB_IPINTERFACE_TABLE>(rows);
    return NO_ERROR;
}
// Only physIf has an alias, "Ethernet"; any other LUID gets an empty string and
// ERROR_FILE_NOT_FOUND, after which interfaceName shows the LUID in decimal, 12 giving "12". A
// buffer too short for the name and its terminator fails before anything is written.
DWORD WINAPI fLuidToAlias(const NET_LUID* luid, PWSTR alias, SIZE_T len) {
    std::wstring name = luid->Value == physIf ? L"Ethernet" : L"";
    if (name.size() + 1 > len) return ERROR_NOT_ENOUGH_MEMORY;
    std::wcscpy(alias, name.c_str());
    return luid->Value == physIf ? NO_ERROR : ERROR_FILE_NOT_FOUND;
}

// Lays the adapters out in the caller's buffer as the system does: records, then their DNS
// server entries and socket addresses, all linked by pointers into the buffer.
ULONG WINAPI fGetAdapters(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES out,
                          PULONG size) {
    // The binding must ask for IPv4 only and must not set the flag that skips DNS servers.
    EXPECT_EQ(family, ULONG(AF_INET));
    EXPECT_NE(flags & GAA_FLAG_SKIP_DNS_SERVER, ULONG(GAA_FLAG_SKIP_DNS_SERVER));
    EXPECT_EQ(reserved, nullptr);
    // Each size is recorded before any answer, so a retry shows up as a second entry.
    h->adaptersSizes.push_back(*size);
    if (h->adaptersError) return h->adaptersError;
    // ERROR_NO_DATA for an empty list; the "no adapters" case expects nameServers to take it as
    // success with no servers.
    if (h->adapters.empty()) return ERROR_NO_DATA;
    size_t servers = 0;
    for (const auto& a : h->adapters) servers += a.dns.size();
    // One record per adapter plus a DNS entry and a SOCKADDR_INET per server: one adapter with one
    // server needs sizeof(IP_ADAPTER_ADDRESSES) + sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS) +
    // sizeof(SOCKADDR_INET) bytes.
    size_t need = h->adapters.size() * sizeof(IP_ADAPTER_ADDRESSES) +
                  servers * (sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS) + sizeof(SOCKADDR_INET));
    // adaptersMinSize can raise the need above what the records take, so a first buffer falls
    // short and the binding must retry with the size written back.
    need = std::max<size_t>(need, h->adaptersMinSize);
    // Too small: the size needed is written back and ERROR_BUFFER_OVERFLOW returned, the buffer
    // untouched.
    if (*size < need) {
        *size = ULONG(need);
        return ERROR_BUFFER_OVERFLOW;
    }
    // The whole buffer given is zeroed, so unset fields and each last Next pointer are null.
    std::memset(out, 0, *size);
    auto* recs = out;
    // After the records come all DNS entries, then all socket addresses, each array in adapter
    // order.
    auto* dns = reinterpret_cast<IP_ADAPTER_DNS_SERVER_ADDRESS*>(recs + h->adapters.size());
    auto* addrs = reinterpret_cast<SOCKADDR_INET*>(dns + servers);
    for (size_t i = 0; i < h->adapters.size(); i++) {
        const auto& a = h->adapters[i];
        recs[i].OperStatus = a.status;
        recs[i].IfType = a.type;
        // Records are chained in order, the last with a null Next.
        recs[i].Next = i + 1 < h->adapters.size() ? &recs[i + 1] : nullptr;
        // link walks this adapter's chain of DNS entries, first FirstDnsServerAddress and then
        // each entry's Next, so the last entry's Next stays null from the memset.
        IP_ADAPTER_DNS_SERVER_ADDRESS** link = &recs[i].FirstDnsServerAddress;
        for (const char* server : a.dns) {
            *addrs = sockaddr(server);
            dns->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(addrs);
            // The length follows the family, as the system reports it.
            dns->Address.iSockaddrLength =
                addrs->si_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            *link = dns;
            link = &dns->Next;
            dns++;
            addrs++;
        }
    }
    return NO_ERROR;
}

// An IPv4 interface-table row with only what ranking needs: LUID, interface metric and whether it
// is connected.
MIB_IPINTERFACE_ROW ifRow(uint64_t luid, ULONG metric, bool connected) {
    MIB_IPINTERFACE_ROW r{};
    r.Family = AF_INET;
    r.InterfaceLuid.Value = luid;
    r.Metric = metric;
    r.Connected = connected;
    return r;
}

// The binding's function table, filled in IpHelperApi's member order by aggregate initialisation.
// GetBestRoute2, GetIpInterfaceTable, ConvertInterfaceLuidToAlias and GetAdaptersAddresses are not
// among these sixteen, so they stay null unless a test assigns them.
IpHelperApi fakeIpHelperApi() {
    return {fGetForwardTable, fFree,          fInitForward,  fCreateForward,
            fGetForward,      fDeleteForward, fGetAddrTable, fDeleteAddr,
            fInitAddr,        fCreateAddr,    fInitIf,       fGetIf,
            fSetIf,           fLuidToGuid,    fSetDns,       fWriteRegistry};
}

// A route as the system's table would list it, with the static protocol, so a test can tell a row
// looked up from the table from one the binding built with MIB_IPPROTO_NETMGMT.
MIB_IPFORWARD_ROW2 routeRow(uint64_t luid, const char* dest, int len, const char* hop,
                            ULONG metric) {
    MIB_IPFORWARD_ROW2 r{};
    r.InterfaceLuid.Value = luid;
    r.DestinationPrefix.Prefix = sockaddr(dest);
    r.DestinationPrefix.PrefixLength = UINT8(len);
    r.NextHop = sockaddr(hop);
    r.Metric = metric;
    r.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NT_STATIC);
    return r;
}

// An address row with only interface and address set, enough for sameAddress.
MIB_UNICASTIPADDRESS_ROW addrRow(uint64_t luid, const char* addr) {
    MIB_UNICASTIPADDRESS_ROW r{};
    r.InterfaceLuid.Value = luid;
    r.Address = sockaddr(addr);
    return r;
}

// Owns a fake and a binding over it. The constructor points h at the fake and gives iface the
// tunnel LUID, so reads of tunIf's IPv4 row succeed; the destructor checks every table handed out
// was freed and clears h.
struct RouteRig {
    FakeIpHelper fake;
    WindowsRoutes routes{fakeIpHelperApi()};
    RouteRig() {
        h = &fake;
        fake.iface.InterfaceLuid.Value = tunIf;
    }
    ~RouteRig() {
        EXPECT_EQ(fake.tablesOut, 0) << "a table was not freed";
        h = nullptr;
    }
};

TEST(WindowsRoutes, ListGivesEveryRowOfTheTable) {
    RouteRig rig;
    rig.fake.routes = {routeRow(physIf, "0.0.0.0", 0, "192.168.1.1", 25),
                       routeRow(physIf, "192.168.1.0", 24, "0.0.0.0", 256)};
    // listRoutes(4) converts each table row in order: LUID, prefix, next hop and route metric.
    Result<std::vector<RouteRow>> rows = rig.routes.listRoutes(4);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].ifLUID, physIf);
    EXPECT_EQ((*rows)[0].dest.str(), "0.0.0.0/0");
    EXPECT_EQ((*rows)[0].nextHop.str(), "192.168.1.1");
    EXPECT_EQ((*rows)[0].metric, 25u);
    EXPECT_EQ((*rows)[1].dest.str(), "192.168.1.0/24");
    EXPECT_EQ((*rows)[1].nextHop.str(), "0.0.0.0");
    EXPECT_EQ((*rows)[1].metric, 256u);
}

// GetIpForwardTable2's Metric is only an offset: the system ranks a route by it plus the
// interface metric, and skips interfaces that are not connected. Without GetBestRoute2 the
// engine ranks the binding's rows that way; rows where the smallest Metric alone is wrong.
TEST(WindowsRoutes, RowsCarryTheInterfaceMetricAndTheRankingUsesIt) {
    constexpr uint64_t wifi = 8, ethernet = 7, cable = 9;
    struct Case {
        const char* name;
        std::vector<MIB_IPFORWARD_ROW2> routes;
        std::vector<MIB_IPINTERFACE_ROW> ifs;
        uint64_t wantIf;
        const char* wantGw;
    };
    // Case one: Wi-Fi sums 0 + 50 = 50 and Ethernet 10 + 5 = 15, so Ethernet wins. Case two: the
    // cable sums 0 + 5 = 5 but is not connected, so Wi-Fi is chosen. Case three: with no interface
    // table the route metrics alone, 20 below 30, pick Ethernet.
    const Case cases[] = {
        {"Wi-Fi's route metric is smaller, Ethernet's sum is",
         {routeRow(wifi, "0.0.0.0", 0, "10.0.0.1", 0),
          routeRow(ethernet, "0.0.0.0", 0, "192.168.1.1", 10)},
         {ifRow(wifi, 50, true), ifRow(ethernet, 5, true)},
         ethernet,
         "192.168.1.1"},
        {"the smallest sum is on an interface that is not connected",
         {routeRow(cable, "0.0.0.0", 0, "172.16.0.1", 0),
          routeRow(wifi, "0.0.0.0", 0, "10.0.0.1", 0)},
         {ifRow(cable, 5, false), ifRow(wifi, 50, true)},
         wifi,
         "10.0.0.1"},
        {"no interface table: the route metric alone",
         {routeRow(wifi, "0.0.0.0", 0, "10.0.0.1", 30),
          routeRow(ethernet, "0.0.0.0", 0, "192.168.1.1", 20)},
         {},
         ethernet,
         "192.168.1.1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RouteRig rig;
        rig.fake.routes = tc.routes;
        rig.fake.ifTable = tc.ifs;
        IpHelperApi api = fakeIpHelperApi();
        // GetIpInterfaceTable is given only where the case has rows, so the third case runs
        // without the function at all.
        if (!tc.ifs.empty()) api.GetIpInterfaceTable = fGetIfTable;
        WindowsRoutes routes(api);
        // fakeIpHelperApi has no GetBestRoute2, so defaultGateway must rank the rows itself.
        Result<defaultRoute> got = defaultGateway(routes, ip("203.0.113.7"));
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->ifLUID, tc.wantIf);
        EXPECT_EQ(got->gateway.str(), tc.wantGw);
    }
}

TEST(WindowsRoutes, BestRouteIsGetBestRoute2ForTheAddress) {
    RouteRig rig;
    IpHelperApi api = fakeIpHelperApi();
    api.GetBestRoute2 = fGetBestRoute;
    api.GetIpInterfaceTable = fGetIfTable;
    api.ConvertInterfaceLuidToAlias = fLuidToAlias;
    WindowsRoutes routes(api);
    rig.fake.best = routeRow(physIf, "0.0.0.0", 0, "192.168.1.1", 25);
    rig.fake.ifTable = {ifRow(physIf, 35, true)};
    // An IPv4-mapped IPv6 address must reach GetBestRoute2 as plain IPv4, as bestAsked shows.
    Result<RouteRow> r = routes.bestRoute(ip("::ffff:203.0.113.7"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(rig.fake.bestAsked, std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(r->ifLUID, physIf);
    EXPECT_EQ(r->nextHop.str(), "192.168.1.1");
    EXPECT_EQ(r->metric, 25u);
    // ifMetric comes from physIf's interface-table row, 35, while metric stays the route's own 25.
    EXPECT_EQ(r->ifMetric, 35u);
    EXPECT_EQ(routes.interfaceName(physIf), "Ethernet");
    EXPECT_EQ(routes.interfaceName(12), "12");

    // A GetBestRoute2 failure becomes a notFound error.
    rig.fake.bestError = ERROR_NETWORK_UNREACHABLE;
    Result<RouteRow> none = routes.bestRoute(ip("203.0.113.7"));
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is(ErrKind::notFound));
    // A binding without GetBestRoute2 names it in the error.
    EXPECT_EQ(WindowsRoutes(fakeIpHelperApi()).bestRoute(ip("203.0.113.7")).error().message(),
              "GetBestRoute2 is not available on this system");
}

TEST(WindowsRoutes, AddBuildsAStaticIPv4RowAndReportsAnExistingOne) {
    struct Case {
        const char* name;
        uint64_t luid;
        const char* dest;
        int len;
        const char* hop;
        uint32_t metric;
        DWORD sysAnswer;
        ErrKind wantKind;  // generic with no error expected when sysAnswer is 0
    };
    const Case cases[] = {
        {"bypass host route", physIf, "203.0.113.7", 32, "192.168.1.1", 5, 0, ErrKind::generic},
        {"tunnel half route", tunIf, "128.0.0.0", 1, "0.0.0.0", 0, 0, ErrKind::generic},
        {"already there", physIf, "203.0.113.7", 32, "192.168.1.1", 5, ERROR_OBJECT_ALREADY_EXISTS,
         ErrKind::alreadyExists},
        {"refused", tunIf, "0.0.0.0", 1, "0.0.0.0", 0, ERROR_INVALID_PARAMETER, ErrKind::generic},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RouteRig rig;
        // The error is keyed by the same "prefix/len" text fCreateForward looks up.
        if (tc.sysAnswer)
            rig.fake.createErrors[std::string(tc.dest) + "/" + std::to_string(tc.len)] =
                tc.sysAnswer;
        Error e =
            rig.routes.addRoute(tc.luid, IPPrefix{ip(tc.dest), tc.len}, ip(tc.hop), tc.metric);
        if (tc.sysAnswer) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e.kind(), tc.wantKind);
            EXPECT_EQ(e.sysCode(), int(tc.sysAnswer));
            // rfind at position 0 tests that the message begins with the function's name and a
            // colon.
            EXPECT_EQ(e.message().rfind("CreateIpForwardEntry2: ", 0), 0u) << e.message();
            // The fake refuses before recording, so a failed create leaves nothing in created.
            EXPECT_TRUE(rig.fake.created.empty());
            continue;
        }
        ASSERT_FALSE(e) << e.message();
        ASSERT_EQ(rig.fake.created.size(), 1u);
        const MIB_IPFORWARD_ROW2& r = rig.fake.created[0];
        EXPECT_EQ(r.InterfaceLuid.Value, tc.luid);
        EXPECT_EQ(r.DestinationPrefix.Prefix.si_family, AF_INET);
        EXPECT_EQ(text(r.DestinationPrefix.Prefix), tc.dest);
        EXPECT_EQ(r.DestinationPrefix.PrefixLength, tc.len);
        EXPECT_EQ(r.NextHop.si_family, AF_INET);
        EXPECT_EQ(text(r.NextHop), tc.hop);
        EXPECT_EQ(r.Metric, tc.metric);
        // Rows the binding builds carry MIB_IPPROTO_NETMGMT.
        EXPECT_EQ(r.Protocol, MIB_IPPROTO_NETMGMT);
    }
}

TEST(WindowsRoutes, DeleteLooksTheRowUpFirst) {
    RouteRig rig;
    rig.fake.routes = {routeRow(physIf, "203.0.113.7", 32, "192.168.1.1", 5),
                       routeRow(physIf, "203.0.113.7", 32, "10.0.0.1", 5)};
    ASSERT_FALSE(
        rig.routes.deleteRoute(physIf, IPPrefix{ip("203.0.113.7"), 32}, ip("10.0.0.1"), 5));
    ASSERT_EQ(rig.fake.deleted.size(), 1u);
    EXPECT_EQ(text(rig.fake.deleted[0].NextHop), "10.0.0.1");
    EXPECT_EQ(rig.fake.deleted[0].Protocol, MIB_IPPROTO_NT_STATIC);  // the row as the system has it
    ASSERT_EQ(rig.fake.routes.size(), 1u);
    EXPECT_EQ(text(rig.fake.routes[0].NextHop), "192.168.1.1");

    // A route the table lacks fails at the lookup, before any delete is attempted, so deleted
    // stays at one.
    Error gone =
        rig.routes.deleteRoute(physIf, IPPrefix{ip("198.51.100.1"), 32}, ip("10.0.0.1"), 5);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone.kind(), ErrKind::notFound);
    EXPECT_EQ(gone.message().rfind("GetIpForwardEntry2: ", 0), 0u) << gone.message();
    EXPECT_EQ(rig.fake.deleted.size(), 1u);
}

// The metric is no part of a route's key: a row with that key but another metric is not one of
// ours, and stays.
TEST(WindowsRoutes, DeleteLeavesARowOfAnotherMetric) {
    RouteRig rig;
    rig.fake.routes = {routeRow(physIf, "203.0.113.7", 32, "10.0.0.1", 25)};
    // fGetForward finds the row since sameRoute ignores the metric; the binding compares the
    // metric itself and reports notFound without calling delete.
    Error e = rig.routes.deleteRoute(physIf, IPPrefix{ip("203.0.113.7"), 32}, ip("10.0.0.1"), 5);
    EXPECT_TRUE(e.is(ErrKind::notFound)) << e.message();
    EXPECT_TRUE(rig.fake.deleted.empty());
    EXPECT_EQ(rig.fake.routes.size(), 1u);
}

TEST(WindowsRoutes, AddressReplacesEveryAddressOfTheAdapterOnly) {
    RouteRig rig;
    rig.fake.addresses = {addrRow(tunIf, "169.254.10.20"), addrRow(physIf, "192.168.1.5"),
                          addrRow(tunIf, "fe80::1234")};
    // Both tunIf addresses go, IPv6 included, while physIf's stays.
    ASSERT_FALSE(rig.routes.setUnicastAddresses(tunIf, {IPPrefix{ip("10.8.0.2"), 32}}));
    ASSERT_EQ(rig.fake.deletedAddrs.size(), 2u);
    EXPECT_EQ(text(rig.fake.deletedAddrs[0].Address), "169.254.10.20");
    EXPECT_EQ(text(rig.fake.deletedAddrs[1].Address), "fe80::1234");
    ASSERT_EQ(rig.fake.createdAddrs.size(), 1u);
    const MIB_UNICASTIPADDRESS_ROW& r = rig.fake.createdAddrs[0];
    EXPECT_EQ(r.InterfaceLuid.Value, tunIf);
    EXPECT_EQ(r.Address.si_family, AF_INET);
    EXPECT_EQ(text(r.Address), "10.8.0.2");
    EXPECT_EQ(r.OnLinkPrefixLength, 32);
    // The new address is preferred at once, with infinite lifetimes.
    EXPECT_EQ(r.DadState, IpDadStatePreferred);
    EXPECT_EQ(r.ValidLifetime, 0xffffffffu);
    EXPECT_EQ(r.PreferredLifetime, 0xffffffffu);
    // Set again (a second configuration of the same adapter): the address it already has is
    // removed first, so the system does not refuse it as existing.
    ASSERT_FALSE(rig.routes.setUnicastAddresses(tunIf, {IPPrefix{ip("10.8.0.2"), 32}}));
    ASSERT_EQ(rig.fake.addresses.size(), 2u);
    EXPECT_EQ(text(rig.fake.addresses[0].Address), "192.168.1.5");
    EXPECT_EQ(text(rig.fake.addresses[1].Address), "10.8.0.2");

    // A second rig takes h over; rig is not used after this, and both destructors clear h.
    RouteRig failing;
    failing.fake.addresses = {addrRow(tunIf, "169.254.10.20")};
    failing.fake.deleteAddrError = ERROR_ACCESS_DENIED;
    // A refused delete stops the replacement before any address is created.
    Error e = failing.routes.setUnicastAddresses(tunIf, {IPPrefix{ip("10.8.0.2"), 32}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("DeleteUnicastIpAddressEntry: ", 0), 0u) << e.message();
    EXPECT_TRUE(failing.fake.createdAddrs.empty());
}

TEST(WindowsRoutes, InterfaceRowIsReadAndWrittenWhole) {
    RouteRig rig;
    MIB_IPINTERFACE_ROW& row = rig.fake.iface;
    row.Family = AF_INET;
    row.RouterDiscoveryBehavior = RouterDiscoveryEnabled;
    row.DadTransmits = 3;
    row.ManagedAddressConfigurationSupported = TRUE;
    row.OtherStatefulConfigurationSupported = TRUE;
    row.NlMtu = 1500;
    row.UseAutomaticMetric = TRUE;
    row.Metric = 25;
    row.SitePrefixLength = 64;
    row.ForwardingEnabled = TRUE;  // a field the settings do not name

    // Reads the AF_INET row, which fGetIf finds because the rig set iface's LUID to tunIf.
    Result<InterfaceSettings> s = rig.routes.getInterface(tunIf, 4);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->routerDiscoveryBehavior, int(RouterDiscoveryEnabled));
    EXPECT_EQ(s->dadTransmits, 3u);
    EXPECT_TRUE(s->managedAddressConfigurationSupported);
    EXPECT_TRUE(s->otherStatefulConfigurationSupported);
    EXPECT_EQ(s->nlMTU, 1500u);
    EXPECT_TRUE(s->useAutomaticMetric);
    EXPECT_EQ(s->metric, 25u);

    // In order: router discovery, DAD transmits, the managed and other-stateful flags, MTU 1280,
    // automatic metric off and metric 0, as the checks below show.
    InterfaceSettings want{0, 0, false, false, 1280, false, 0};
    ASSERT_FALSE(rig.routes.setInterface(tunIf, 4, want));
    ASSERT_EQ(rig.fake.setIfRows.size(), 1u);
    const MIB_IPINTERFACE_ROW& w = rig.fake.setIfRows[0];
    EXPECT_EQ(w.Family, AF_INET);
    EXPECT_EQ(w.InterfaceLuid.Value, tunIf);
    EXPECT_EQ(w.RouterDiscoveryBehavior, RouterDiscoveryDisabled);
    EXPECT_EQ(w.DadTransmits, 0u);
    EXPECT_FALSE(w.ManagedAddressConfigurationSupported);
    EXPECT_FALSE(w.OtherStatefulConfigurationSupported);
    EXPECT_EQ(w.NlMtu, 1280u);
    EXPECT_FALSE(w.UseAutomaticMetric);
    EXPECT_EQ(w.Metric, 0u);
    // The IPv4 row is written with SitePrefixLength 0, while the IPv6 test expects 64 kept.
    EXPECT_EQ(w.SitePrefixLength, 0u);
    // The write starts from the row read, so fields the settings do not name keep their values.
    EXPECT_TRUE(w.ForwardingEnabled);

    rig.fake.getIfError = ERROR_NOT_FOUND;
    EXPECT_EQ(rig.routes.getInterface(tunIf, 4).error().kind(), ErrKind::notFound);
    // With the read failing, setInterface fails too and never reaches SetIpInterfaceEntry, so it
    // reads the row before writing.
    EXPECT_TRUE(rig.routes.setInterface(tunIf, 4, want));
    EXPECT_EQ(rig.fake.setIfRows.size(), 1u);
}

TEST(WindowsRoutes, DNSServersCommaSeparatedWithEmptySearchList) {
    RouteRig rig;
    ASSERT_FALSE(rig.routes.setDNS(tunIf, {ip("1.1.1.1"), ip("9.9.9.9")}));
    ASSERT_EQ(rig.fake.dnsCalls.size(), 1u);
    const auto& [guid, s] = rig.fake.dnsCalls[0];
    EXPECT_TRUE(IsEqualGUID(guid, tunGuid));
    EXPECT_EQ(s.Version, 1u);
    // Both name servers and the search list are set; the search list is an empty string, not null.
    EXPECT_EQ(s.Flags, dnsSettingNameServer | dnsSettingSearchList);
    // Servers are joined by commas with no spaces.
    EXPECT_EQ(rig.fake.dnsNameServers[0], L"1.1.1.1,9.9.9.9");
    EXPECT_EQ(rig.fake.dnsSearchLists[0], L"");
    // The registry is written only when the function is absent.
    EXPECT_TRUE(rig.fake.registryWrites.empty());

    // A failing call's error is prefixed with the function's name.
    rig.fake.dnsError = ERROR_ACCESS_DENIED;
    Error e = rig.routes.setDNS(tunIf, {ip("1.1.1.1")});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("SetInterfaceDnsSettings: ", 0), 0u) << e.message();
}

TEST(WindowsRoutes, DNSFallsBackToTheRegistryWithoutSetInterfaceDnsSettings) {
    // No RouteRig here, so h is set and cleared by hand.
    FakeIpHelper fake;
    h = &fake;
    IpHelperApi api = fakeIpHelperApi();
    // Without SetInterfaceDnsSettings the binding writes the same joined string through the
    // registry writer.
    api.SetInterfaceDnsSettings = nullptr;
    WindowsRoutes routes(api);
    ASSERT_FALSE(routes.setDNS(tunIf, {ip("1.1.1.1"), ip("9.9.9.9")}));
    ASSERT_EQ(fake.registryWrites.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(fake.registryWrites[0].first, tunGuid));
    EXPECT_EQ(fake.registryWrites[0].second, L"1.1.1.1,9.9.9.9");
    h = nullptr;
}

// Works on the real registry under HKEY_LOCAL_MACHINE, so it needs write access there.
TEST(WindowsRoutes, RegistryFallbackWritesTheInterfacesNameServerValue) {
    const GUID g = {0x0badcafe, 0x5150, 0x4e1d, {0x8a, 0x2b, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    const wchar_t* path =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
        L"{0BADCAFE-5150-4E1D-8A2B-112233445566}";
    // Removes any key left from an earlier run so the first write meets no key.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    // No key for the interface: nothing is created.
    EXPECT_EQ(writeNameServersToRegistry(g, false, L"1.1.1.1"), DWORD(ERROR_FILE_NOT_FOUND));
    HKEY probe = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &probe), ERROR_SUCCESS);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(writeNameServersToRegistry(g, false, L"1.1.1.1,9.9.9.9"), DWORD(ERROR_SUCCESS));
    wchar_t value[64] = L"";
    DWORD size = sizeof value;
    DWORD type = 0;
    EXPECT_EQ(
        RegQueryValueExW(key, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
        ERROR_SUCCESS);
    // NameServer is a REG_SZ holding the comma-joined servers.
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(std::wstring(value), L"1.1.1.1,9.9.9.9");
    RegCloseKey(key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
}

// IPv6 through the same calls: a table of one family at a time, rows whose on-link next hop is
// the IPv6 unspecified address, addresses of both families (the IPv6 one with its on-link prefix
// length), the interface's IPv6 row (whose site prefix length is kept), and one DNS call per
// family, the IPv6 one flagged DNS_SETTING_IPV6 (or written under Tcpip6).
TEST(WindowsRoutes, IPv6ThroughTheSameCalls) {
    RouteRig rig;
    rig.fake.routes = {routeRow(physIf, "0.0.0.0", 0, "192.168.1.1", 25),
                       routeRow(physIf, "::", 0, "fe80::1", 256),
                       routeRow(physIf, "2001:db8:5::", 64, "::", 256)};
    // Only the two IPv6 rows of the three, in table order.
    Result<std::vector<RouteRow>> rows = rig.routes.listRoutes(6);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].dest.str(), "::/0");
    EXPECT_EQ((*rows)[0].nextHop.str(), "fe80::1");
    EXPECT_EQ((*rows)[1].nextHop.str(), "::");
    // An IPv6 destination picks the IPv6 default route's link-local gateway.
    Result<defaultRoute> way = defaultGateway(rig.routes, ip("2001:db8:1::1"));
    ASSERT_TRUE(way.ok()) << way.error().message();
    EXPECT_EQ(way->gateway.str(), "fe80::1");

    // An empty IPAddr next hop becomes the IPv6 unspecified address because the destination is
    // IPv6.
    ASSERT_FALSE(rig.routes.addRoute(tunIf, IPPrefix{ip("8000::"), 1}, IPAddr(), 0));
    ASSERT_FALSE(rig.routes.addRoute(physIf, IPPrefix{ip("2001:db8:1::1"), 128}, ip("fe80::1"), 5));
    ASSERT_EQ(rig.fake.created.size(), 2u);
    EXPECT_EQ(rig.fake.created[0].DestinationPrefix.Prefix.si_family, AF_INET6);
    EXPECT_EQ(rig.fake.created[0].NextHop.si_family, AF_INET6);
    EXPECT_EQ(text(rig.fake.created[0].NextHop), "::");
    EXPECT_EQ(key(rig.fake.created[1].DestinationPrefix), "2001:db8:1::1/128");
    EXPECT_EQ(text(rig.fake.created[1].NextHop), "fe80::1");
    ASSERT_FALSE(
        rig.routes.deleteRoute(physIf, IPPrefix{ip("2001:db8:1::1"), 128}, ip("fe80::1"), 5));
    EXPECT_EQ(rig.fake.deleted.size(), 1u);

    // Both families in one call; the IPv6 address keeps its prefix length of 64.
    ASSERT_FALSE(rig.routes.setUnicastAddresses(
        tunIf, {IPPrefix{ip("10.8.0.2"), 32}, IPPrefix{ip("fc00:bbbb::2"), 64}}));
    ASSERT_EQ(rig.fake.createdAddrs.size(), 2u);
    const MIB_UNICASTIPADDRESS_ROW& a6 = rig.fake.createdAddrs[1];
    EXPECT_EQ(a6.Address.si_family, AF_INET6);
    EXPECT_EQ(text(a6.Address), "fc00:bbbb::2");
    EXPECT_EQ(a6.OnLinkPrefixLength, 64);
    EXPECT_EQ(a6.DadState, IpDadStatePreferred);

    rig.fake.iface6.Family = AF_INET6;
    // Giving iface6 the tunnel LUID makes the IPv6 row exist for fGetIf.
    rig.fake.iface6.InterfaceLuid.Value = tunIf;
    rig.fake.iface6.NlMtu = 1500;
    rig.fake.iface6.SitePrefixLength = 64;
    rig.fake.iface6.DadTransmits = 1;
    Result<InterfaceSettings> s6 = rig.routes.getInterface(tunIf, 6);
    ASSERT_TRUE(s6.ok()) << s6.error().message();
    EXPECT_EQ(s6->nlMTU, 1500u);
    EXPECT_EQ(s6->dadTransmits, 1u);
    // Only the first five settings are given; the rest are value-initialised.
    ASSERT_FALSE(rig.routes.setInterface(tunIf, 6, InterfaceSettings{0, 0, false, false, 1280}));
    ASSERT_EQ(rig.fake.setIfRows.size(), 1u);
    EXPECT_EQ(rig.fake.setIfRows[0].Family, AF_INET6);
    EXPECT_EQ(rig.fake.setIfRows[0].NlMtu, 1280u);
    EXPECT_EQ(rig.fake.setIfRows[0].DadTransmits, 0u);
    // The IPv6 row keeps its SitePrefixLength of 64 through the write.
    EXPECT_EQ(rig.fake.setIfRows[0].SitePrefixLength, 64u);

    // Servers are split by family, keeping their order within each, with one call per family.
    ASSERT_FALSE(rig.routes.setDNS(
        tunIf, {ip("10.64.0.1"), ip("fc00:bbbb::1"), ip("9.9.9.9"), ip("2001:db8::53")}));
    ASSERT_EQ(rig.fake.dnsCalls.size(), 2u);
    EXPECT_EQ(rig.fake.dnsCalls[0].second.Flags, dnsSettingNameServer | dnsSettingSearchList);
    EXPECT_EQ(rig.fake.dnsNameServers[0], L"10.64.0.1,9.9.9.9");
    EXPECT_EQ(rig.fake.dnsCalls[1].second.Flags,
              dnsSettingNameServer | dnsSettingSearchList | dnsSettingIPv6);
    EXPECT_EQ(rig.fake.dnsNameServers[1], L"fc00:bbbb::1,2001:db8::53");
    // Only IPv6 servers: the IPv4 ones are not touched.
    ASSERT_FALSE(rig.routes.setDNS(tunIf, {ip("fc00:bbbb::1")}));
    // Only one more call: with no IPv4 servers the IPv4 settings are left alone.
    ASSERT_EQ(rig.fake.dnsCalls.size(), 3u);
    EXPECT_EQ(rig.fake.dnsCalls[2].second.Flags & dnsSettingIPv6, dnsSettingIPv6);

    IpHelperApi api = fakeIpHelperApi();
    api.SetInterfaceDnsSettings = nullptr;
    // This second binding shares rig's fake through h; each family gets its own registry write,
    // IPv4 first.
    ASSERT_FALSE(WindowsRoutes(api).setDNS(tunIf, {ip("1.1.1.1"), ip("fc00:bbbb::1")}));
    EXPECT_EQ(rig.fake.registryIPv6, (std::vector<bool>{false, true}));
    ASSERT_EQ(rig.fake.registryWrites.size(), 2u);
    EXPECT_EQ(rig.fake.registryWrites[1].second, L"fc00:bbbb::1");
}

TEST(WindowsRoutes, RegistryFallbackWritesTheIPv6ServersUnderTcpip6) {
    const GUID g = {0x0badcafe, 0x5150, 0x4e1d, {0x8a, 0x2b, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67}};
    const wchar_t* path =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\"
        L"{0BADCAFE-5150-4E1D-8A2B-112233445567}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // ipv6 true writes under the Tcpip6 interface key.
    EXPECT_EQ(writeNameServersToRegistry(g, true, L"fc00:bbbb::1"), DWORD(ERROR_SUCCESS));
    wchar_t value[64] = L"";
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"NameServer", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(value), L"fc00:bbbb::1");
    RegCloseKey(key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
}

TEST(WindowsRoutes, FunctionsTheSystemLacksAreNamedInTheError) {
    // Value-initialised, so every function pointer is null.
    IpHelperApi none{};
    WindowsRoutes routes(none);
    const IPPrefix p{ip("10.8.0.2"), 32};
    struct Case {
        const char* name;
        Error got;
        const char* want;
    };
    // Each operation names the first function it needs: add and delete initialise the row first,
    // the address change reads the table first, writing the row checks SetIpInterfaceEntry before
    // reading, and setDNS converts the LUID before anything else.
    const Case cases[] = {
        {"list", routes.listRoutes(4).error(), "GetIpForwardTable2"},
        {"add", routes.addRoute(tunIf, p, ip("0.0.0.0"), 0), "InitializeIpForwardEntry"},
        {"delete", routes.deleteRoute(tunIf, p, ip("0.0.0.0"), 0), "InitializeIpForwardEntry"},
        {"address", routes.setUnicastAddresses(tunIf, {p}), "GetUnicastIpAddressTable"},
        {"read row", routes.getInterface(tunIf, 4).error(), "InitializeIpInterfaceEntry"},
        {"write row", routes.setInterface(tunIf, 4, {}), "SetIpInterfaceEntry"},
        {"dns", routes.setDNS(tunIf, {ip("1.1.1.1")}), "ConvertInterfaceLuidToGuid"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.got.message(), std::string(tc.want) + " is not available on this system");
    }
    // Only the creation missing, as under Wine.
    FakeIpHelper fake;
    h = &fake;
    IpHelperApi partial = fakeIpHelperApi();
    // Every other function is there, so addRoute gets past the initialiser and names the create
    // function.
    partial.CreateIpForwardEntry2 = nullptr;
    WindowsRoutes wineLike(partial);
    EXPECT_EQ(wineLike.addRoute(tunIf, p, ip("0.0.0.0"), 0).message(),
              "CreateIpForwardEntry2 is not available on this system");
    h = nullptr;
}

TEST(WindowsRoutes, SystemTableResolvesWhatTheSystemExports) {
    // Runs on the real IP Helper: the listed functions must resolve, and each family's list holds
    // only routes of that family.
    const IpHelperApi& api = systemIpHelper();
    ASSERT_NE(api.GetIpForwardTable2, nullptr);
    ASSERT_NE(api.FreeMibTable, nullptr);
    ASSERT_NE(api.ConvertInterfaceLuidToGuid, nullptr);
    WindowsRoutes routes(api);
    Result<std::vector<RouteRow>> rows = routes.listRoutes(4);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    for (const RouteRow& r : *rows) EXPECT_TRUE(r.dest.addr.is4()) << r.dest.str();
    Result<std::vector<RouteRow>> rows6 = routes.listRoutes(6);
    ASSERT_TRUE(rows6.ok()) << rows6.error().message();
    for (const RouteRow& r : *rows6) EXPECT_TRUE(r.dest.addr.is6()) << r.dest.str();
}

// The full-tunnel engine on the binding (adapter and device in memory).
struct EngineRig {
    RouteRig rig;
    testing::FakeAdapters adapters;
    testing::FakeWgDevices devices;
    Platform p;
    Config cfg;
    EngineRig() {
        p.clock = &realClock();
        p.routes = &rig.routes;
        p.adapter = &adapters;
        p.wireguard = &devices;
        rig.fake.routes = {routeRow(physIf, "0.0.0.0", 0, "192.168.1.1", 25)};
        cfg.Address = ip("10.8.0.2");
        cfg.PrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
        cfg.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
        cfg.Endpoint = "203.0.113.7:51820";
        cfg.EndpointIP = ip("203.0.113.7");
        cfg.EndpointPort = 51820;
        cfg.MTU = 1280;
        cfg.DNS = {"1.1.1.1", "9.9.9.9"};
        cfg.DisallowedIPs = {ip("198.51.100.9")};
    }
};

// Each created row as "LUID prefix/len via hop metric N", in creation order.
std::vector<std::string> createdRoutes(const FakeIpHelper& f) {
    std::vector<std::string> out;
    for (const auto& r : f.created) {
        out.push_back(std::to_string(r.InterfaceLuid.Value) + " " + key(r.DestinationPrefix) +
                      " via " + text(r.NextHop) + " metric " + std::to_string(r.Metric));
    }
    return out;
}

TEST(FullTunnelOnIpHelper, ConfiguresTheAdapterThroughTheBinding) {
    testing::ConsoleCapture cap;
    EngineRig e;
    // The adapter's own addresses, both replaced by the tunnel address.
    e.rig.fake.addresses = {addrRow(tunIf, "169.254.3.4"), addrRow(tunIf, "fe80::3:4")};
    e.rig.fake.iface.NlMtu = 1500;
    e.rig.fake.iface.UseAutomaticMetric = TRUE;
    Result<fullTunnelStart> st = startFullTunnel(e.cfg, e.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Host routes for the endpoint and the disallowed IP through the physical gateway at metric 5
    // come before the two /1 halves on the tunnel adapter, which together cover all of IPv4.
    EXPECT_EQ(createdRoutes(e.rig.fake), (std::vector<std::string>{
                                             "7 203.0.113.7/32 via 192.168.1.1 metric 5",
                                             "7 198.51.100.9/32 via 192.168.1.1 metric 5",
                                             "100 0.0.0.0/1 via 0.0.0.0 metric 0",
                                             "100 128.0.0.0/1 via 0.0.0.0 metric 0",
                                         }));
    EXPECT_EQ(e.rig.fake.deletedAddrs.size(), 2u);
    ASSERT_EQ(e.rig.fake.createdAddrs.size(), 1u);
    EXPECT_EQ(text(e.rig.fake.createdAddrs[0].Address), "10.8.0.2");
    ASSERT_EQ(e.rig.fake.setIfRows.size(), 1u);
    EXPECT_EQ(e.rig.fake.setIfRows[0].NlMtu, 1280u);
    // MTU 1280 from the configuration, with automatic metric off, reaches the IPv4 row.
    EXPECT_FALSE(e.rig.fake.setIfRows[0].UseAutomaticMetric);
    ASSERT_EQ(e.rig.fake.dnsNameServers.size(), 1u);
    EXPECT_EQ(e.rig.fake.dnsNameServers[0], L"1.1.1.1,9.9.9.9");
    // Nothing printed on a start where no route was already present.
    EXPECT_EQ(cap.outText(), "");

    st->engine->Stop();
    // Only the two bypass routes are in deleted, in creation order.
    ASSERT_EQ(e.rig.fake.deleted.size(), 2u);
    EXPECT_EQ(key(e.rig.fake.deleted[0].DestinationPrefix), "203.0.113.7/32");
    EXPECT_EQ(key(e.rig.fake.deleted[1].DestinationPrefix), "198.51.100.9/32");
}

// A dual-stack configuration with an IPv6 endpoint on the binding: IPv6 host routes via the
// link-local gateway, the IPv6 halves on the adapter, the adapter's IPv6 row and IPv6 servers.
TEST(FullTunnelOnIpHelper, DualStackThroughTheBinding) {
    testing::ConsoleCapture cap;
    EngineRig e;
    // An IPv6 default route via a link-local gateway, used by the IPv6 host routes.
    e.rig.fake.routes.push_back(routeRow(physIf, "::", 0, "fe80::1", 256));
    e.rig.fake.iface.NlMtu = 1500;
    e.rig.fake.iface6.Family = AF_INET6;
    e.rig.fake.iface6.InterfaceLuid.Value = tunIf;
    e.rig.fake.iface6.NlMtu = 1500;
    e.cfg.Address6 = ip("fc00:bbbb::2");
    e.cfg.EndpointIP = ip("2001:db8:1::1");
    e.cfg.Endpoint = "[2001:db8:1::1]:51820";
    e.cfg.DisallowedIPs = {ip("198.51.100.9"), ip("2001:db8:77::9")};
    e.cfg.DNS = {"1.1.1.1", "fc00:bbbb::1"};
    Result<fullTunnelStart> st = startFullTunnel(e.cfg, e.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // The endpoint first, then each disallowed IP in order, each via its own family's gateway,
    // then the IPv4 halves and the IPv6 halves.
    EXPECT_EQ(createdRoutes(e.rig.fake), (std::vector<std::string>{
                                             "7 2001:db8:1::1/128 via fe80::1 metric 5",
                                             "7 198.51.100.9/32 via 192.168.1.1 metric 5",
                                             "7 2001:db8:77::9/128 via fe80::1 metric 5",
                                             "100 0.0.0.0/1 via 0.0.0.0 metric 0",
                                             "100 128.0.0.0/1 via 0.0.0.0 metric 0",
                                             "100 ::/1 via :: metric 0",
                                             "100 8000::/1 via :: metric 0",
                                         }));
    ASSERT_EQ(e.rig.fake.createdAddrs.size(), 2u);
    EXPECT_EQ(text(e.rig.fake.createdAddrs[1].Address), "fc00:bbbb::2");
    // The IPv6 tunnel address is created with prefix length 128.
    EXPECT_EQ(e.rig.fake.createdAddrs[1].OnLinkPrefixLength, 128);
    ASSERT_EQ(e.rig.fake.setIfRows.size(), 2u);
    EXPECT_EQ(e.rig.fake.setIfRows[1].Family, AF_INET6);
    EXPECT_EQ(e.rig.fake.setIfRows[1].NlMtu, 1280u);
    // One DNS call per family, each with its single server.
    EXPECT_EQ(e.rig.fake.dnsNameServers, (std::vector<std::wstring>{L"1.1.1.1", L"fc00:bbbb::1"}));
    EXPECT_EQ(cap.outText(), "");

    st->engine->Stop();
    // All three bypass routes are deleted, in creation order.
    ASSERT_EQ(e.rig.fake.deleted.size(), 3u);
    EXPECT_EQ(key(e.rig.fake.deleted[0].DestinationPrefix), "2001:db8:1::1/128");
    EXPECT_EQ(key(e.rig.fake.deleted[2].DestinationPrefix), "2001:db8:77::9/128");
}

TEST(FullTunnelOnIpHelper, ExistingBypassRoutesStayAndAreNotDeleted) {
    testing::ConsoleCapture cap;
    EngineRig e;
    // Both bypass routes already exist with the same key.
    e.rig.fake.routes.push_back(routeRow(physIf, "203.0.113.7", 32, "192.168.1.1", 5));
    e.rig.fake.routes.push_back(routeRow(physIf, "198.51.100.9", 32, "192.168.1.1", 5));
    Result<fullTunnelStart> st = startFullTunnel(e.cfg, e.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Each route found present is reported once.
    EXPECT_EQ(cap.outText(),
              "[core] endpoint bypass route already present\n"
              "[core] disallowed IP bypass route for 198.51.100.9 already present\n");
    st->engine->Stop();
    // Routes that were already there are not deleted on Stop.
    EXPECT_TRUE(e.rig.fake.deleted.empty());
    EXPECT_EQ(e.rig.fake.routes.size(), 3u + 2u);  // the default, both kept, both /1 routes
}

// The bypass routes go where GetBestRoute2 says the endpoint's datagrams go, not to the default
// route with the smallest Metric.
TEST(FullTunnelOnIpHelper, PinsTheEndpointWhereTheSystemSendsIt) {
    testing::ConsoleCapture cap;
    EngineRig e;
    constexpr uint64_t wifi = 8;
    // A default with route metric 0, which ranking by route metric alone would prefer over
    // physIf's 25.
    e.rig.fake.routes.push_back(routeRow(wifi, "0.0.0.0", 0, "10.0.0.1", 0));
    e.rig.fake.best = routeRow(physIf, "0.0.0.0", 0, "192.168.1.1", 25);
    IpHelperApi api = fakeIpHelperApi();
    api.GetBestRoute2 = fGetBestRoute;
    // A second binding over the same fake, this one with GetBestRoute2; the platform now uses it
    // instead of rig's.
    WindowsRoutes routes(api);
    e.p.routes = &routes;
    Result<fullTunnelStart> st = startFullTunnel(e.cfg, e.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Each bypass route's own destination is asked for: the endpoint, then the disallowed one.
    EXPECT_EQ(e.rig.fake.bestAsked, (std::vector<std::string>{"203.0.113.7", "198.51.100.9"}));
    std::vector<std::string> created = createdRoutes(e.rig.fake);
    ASSERT_GE(created.size(), 2u);
    EXPECT_EQ(created[0], "7 203.0.113.7/32 via 192.168.1.1 metric 5");
    EXPECT_EQ(created[1], "7 198.51.100.9/32 via 192.168.1.1 metric 5");
    st->engine->Stop();
}

TEST(FullTunnelOnIpHelper, SecondTunnelRouteFailureUndoesTheStart) {
    testing::ConsoleCapture cap;
    EngineRig e;
    // The second IPv4 half is refused.
    e.rig.fake.createErrors["128.0.0.0/1"] = ERROR_INVALID_PARAMETER;
    Result<fullTunnelStart> st = startFullTunnel(e.cfg, e.p);
    ASSERT_FALSE(st.ok());
    // The engine's error wraps the binding's, which names the function.
    EXPECT_EQ(st.error().message().rfind("add tunnel routes: CreateIpForwardEntry2: ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(createdRoutes(e.rig.fake), (std::vector<std::string>{
                                             "7 203.0.113.7/32 via 192.168.1.1 metric 5",
                                             "7 198.51.100.9/32 via 192.168.1.1 metric 5",
                                             "100 0.0.0.0/1 via 0.0.0.0 metric 0",
                                         }));
    // The bypass routes are deleted; 0.0.0.0/1 goes with the adapter the closed device removes.
    ASSERT_EQ(e.rig.fake.deleted.size(), 2u);
    EXPECT_EQ(key(e.rig.fake.deleted[0].DestinationPrefix), "203.0.113.7/32");
    EXPECT_EQ(key(e.rig.fake.deleted[1].DestinationPrefix), "198.51.100.9/32");
    // The device is closed exactly once, and the tunnel adapter is closed too.
    ASSERT_EQ(e.devices.devices.size(), 1u);
    EXPECT_EQ(e.devices.devices[0]->closes.load(), 1);
    EXPECT_TRUE(e.adapters.lastTun->closed());
}

// The DNS servers outside the tunnel: every adapter that is up, IPv4, no loopback.
TEST(WindowsRoutes, NameServersOfTheAdaptersThatAreUp) {
    using A = FakeIpHelper::Adapter;
    struct Case {
        const char* name;
        std::vector<A> adapters;
        ULONG minSize;
        const char* want;  // space-separated
    };
    const Case cases[] = {
        {"adapters in order, IPv6 and loopback left out, duplicates once",
         {A{IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, {"192.168.1.1", "2001:db8::53", "8.8.8.8"}},
          A{IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK, {"192.0.2.99"}},
          A{IfOperStatusUp, IF_TYPE_IEEE80211, {"127.0.0.1", "10.0.0.1", "8.8.8.8"}}},
         0,
         "192.168.1.1 8.8.8.8 10.0.0.1"},
        {"adapters that are not up left out",
         {A{IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD, {"192.168.1.1"}},
          A{IfOperStatusDormant, IF_TYPE_IEEE80211, {"10.0.0.1"}},
          A{IfOperStatusUp, IF_TYPE_PPP, {"172.16.0.53"}}},
         0,
         "172.16.0.53"},
        {"the list grew beyond the first buffer",
         {A{IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, {"192.168.1.1"}}},
         40000,
         "192.168.1.1"},
        {"no adapters", {}, 0, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RouteRig rig;
        rig.fake.adapters = tc.adapters;
        rig.fake.adaptersMinSize = tc.minSize;
        IpHelperApi api = fakeIpHelperApi();
        api.GetAdaptersAddresses = fGetAdapters;
        WindowsRoutes routes(api);
        Result<std::vector<IPAddr>> got = routes.nameServers();
        ASSERT_TRUE(got.ok()) << got.error().message();
        // This local string shadows the text() helper for the rest of the loop body.
        std::string text;
        for (const IPAddr& a : *got) {
            if (!text.empty()) text += ' ';
            text += a.str();
        }
        EXPECT_EQ(text, tc.want);
        // The size check applies only to the case that forces a retry.
        if (tc.minSize != 0) {
            ASSERT_EQ(rig.fake.adaptersSizes.size(), 2u);
            EXPECT_GE(rig.fake.adaptersSizes[1], tc.minSize);
        }
    }
}

TEST(WindowsRoutes, NameServersFailureAndAbsenceAreErrors) {
    RouteRig rig;
    // A real failure, unlike ERROR_NO_DATA, is an error naming the function.
    rig.fake.adaptersError = ERROR_NOT_ENOUGH_MEMORY;
    IpHelperApi api = fakeIpHelperApi();
    api.GetAdaptersAddresses = fGetAdapters;
    Result<std::vector<IPAddr>> failed = WindowsRoutes(api).nameServers();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("GetAdaptersAddresses"), std::string::npos);
    // Without GetAdaptersAddresses nameServers fails too, rather than returning no servers.
    Result<std::vector<IPAddr>> absent = WindowsRoutes(fakeIpHelperApi()).nameServers();
    ASSERT_FALSE(absent.ok());
    EXPECT_NE(absent.error().message().find("GetAdaptersAddresses"), std::string::npos);
}

}  // namespace
}  // namespace quellmark
