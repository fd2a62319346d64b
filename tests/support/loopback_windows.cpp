#include "platform/windows/winapi_windows.h"
// After Winsock.
#include <iphlpapi.h>

#include "tests/support/loopback.h"

namespace quellmark::testing {

uint64_t loopbackInterfaceId() {
    // The interface GetBestInterface names for 127.0.0.1, as its LUID.
    DWORD index = 0;
    if (::GetBestInterface(::htonl(INADDR_LOOPBACK), &index) != NO_ERROR) index = 1;
    NET_LUID luid{};
    if (::ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR) return 0;
    return luid.Value;
}

}  // namespace quellmark::testing
