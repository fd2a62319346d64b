#include "tests/support/loopback.h"

namespace quellmark::testing {

uint64_t loopbackInterfaceId() {
    // No interface (0: the socket is not kept on one). Wine refuses IP_UNICAST_IF with its
    // loopback interface's index (WSAEINVAL, seen with Wine 8), so a device kept on loopback
    // would warn there; the option itself is tested on a real socket by
    // tests/unicastif_windows_test.
    return 0;
}

}  // namespace quellmark::testing
