// The text form of peer endpoints (the UAPI "endpoint=" key), and the device's UDP transport, a
// platform contract (platform/bind.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/endpoint.h"
#include "platform/bind.h"

namespace quellmark {

// "1.2.3.4:51820" or "[2001:db8::1]:51820". IPv4-mapped IPv6 addresses print as IPv4.
std::string endpointString(const WgEndpoint& e);

// Parses "host:port" with a literal IPv4 address or a bracketed IPv6 address and a decimal port.
std::optional<WgEndpoint> parseEndpoint(std::string_view s);

}  // namespace quellmark
