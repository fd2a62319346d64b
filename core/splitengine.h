// The split engine assembled from its configuration: the engine's own tasks (split/), and with
// listed sites the IPv6 DNS guard and the site upkeep (sites/), whose router is the engine's
// destination policy.
#pragma once

#include <memory>

#include "config/config.h"
#include "platform/platform.h"
#include "split/splittunnel.h"
#include "split/vtun.h"

namespace quellmark {

// cfg and platform must outlive the engine. Opens nothing.
std::unique_ptr<splitTunnel> newSplitTunnel(const Config& cfg, std::shared_ptr<virtualTun> vtun,
                                            Platform& platform);

}  // namespace quellmark
