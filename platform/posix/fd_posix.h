// An owned POSIX file descriptor (base/owner.h): closed when its owner goes.
#pragma once

#include "base/owner.h"

namespace quellmark {

struct FdTraits {
    using Value = int;
    static constexpr int invalid = -1;
    static bool valid(int fd) { return fd >= 0; }
    static void close(int fd);
};

using UniqueFd = Owned<FdTraits>;

}  // namespace quellmark
