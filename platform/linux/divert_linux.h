// Linux packet diversion until the netfilter-queue back-end exists: every open is refused, so
// split mode reports that the driver is unavailable.
#pragma once

#include "platform/divert.h"

namespace quellmark {

class UnavailableDivert : public Divert {
  public:
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                               int16_t priority, uint64_t flags) override;
};

}  // namespace quellmark
