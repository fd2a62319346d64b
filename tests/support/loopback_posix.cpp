/*
 * Returns the index of the interface named "lo", or 0 when there is none.
 */
#include <net/if.h>

#include "tests/support/loopback.h"

namespace quellmark::testing {

uint64_t loopbackInterfaceId() {
    return ::if_nametoindex("lo");
}

}  // namespace quellmark::testing
