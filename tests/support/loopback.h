// The loopback interface as the route contract names it (the interface index on Linux, the LUID
// on Windows), for tests that run a real device behind an in-memory route table.
#pragma once

#include <cstdint>

namespace quellmark::testing {

uint64_t loopbackInterfaceId();

}  // namespace quellmark::testing
