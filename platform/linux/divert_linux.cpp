#include "platform/linux/divert_linux.h"

namespace quellmark {

Result<std::unique_ptr<DivertHandle>> UnavailableDivert::open(const std::string&, DivertLayer,
                                                              int16_t, uint64_t) {
    return Error("packet diversion is not available on this system", ErrKind::notFound);
}

}  // namespace quellmark
