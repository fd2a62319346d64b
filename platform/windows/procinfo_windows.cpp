#include "platform/windows/procinfo_windows.h"

#include "platform/windows/winapi_windows.h"
// After Winsock: the IP Helper declarations need it.
#include <iphlpapi.h>

#include "platform/windows/dll_windows.h"

namespace quellmark {

uint32_t WindowsProcInfo::selfProcessId() {
    return ::GetCurrentProcessId();
}

std::string WindowsProcInfo::resolveProcessName(uint32_t pid) {
    OwnedHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!p.valid()) return std::string();
    std::wstring buf(1024, L'\0');
    for (;;) {
        DWORD n = static_cast<DWORD>(buf.size());
        if (::QueryFullProcessImageNameW(p.get(), 0, buf.data(), &n)) {
            buf.resize(n);
            return imageFileName(wideToUtf8(buf));
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) {
            return std::string();
        }
        buf.resize(buf.size() * 2);
    }
}

uint32_t WindowsProcInfo::extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                                        uint32_t& size) {
    static const auto tcp =
        systemProc<decltype(&GetExtendedTcpTable)>(L"iphlpapi.dll", "GetExtendedTcpTable");
    static const auto udp =
        systemProc<decltype(&GetExtendedUdpTable)>(L"iphlpapi.dll", "GetExtendedUdpTable");
    DWORD n = size;
    DWORD rc;
    const bool v6 = table == OwnerTable::tcp6 || table == OwnerTable::udp6;
    const ULONG family = v6 ? AF_INET6 : AF_INET;
    if (table == OwnerTable::tcp || table == OwnerTable::tcp6) {
        if (tcp == nullptr) return procNotSupported;
        rc = tcp(buf, &n, FALSE, family, static_cast<TCP_TABLE_CLASS>(tableClass), 0);
    } else {
        if (udp == nullptr) return procNotSupported;
        rc = udp(buf, &n, FALSE, family, static_cast<UDP_TABLE_CLASS>(tableClass), 0);
    }
    size = n;
    return rc;
}

}  // namespace quellmark
