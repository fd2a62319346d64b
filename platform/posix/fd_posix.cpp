#include "platform/posix/fd_posix.h"

#include <unistd.h>

namespace quellmark {

void FdTraits::close(int fd) {
    // The descriptor is gone after close on Linux even when it reports EINTR; never retried.
    ::close(fd);
}

}  // namespace quellmark
