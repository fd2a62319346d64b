// Looking a host name up by asking DNS servers ourselves, over the platform's UDP sockets. The
// endpoint's look-up uses it so that its queries reach the network's own servers from the
// engine's own process: never through the tunnel, and never handed to a resolver service that
// would send them into the tunnel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

class UdpNet;

// How long one server has to answer.
inline constexpr Duration dnsServerTimeout = 2s;
inline constexpr uint16_t dnsServerPort = 53;

// The first IPv4 address of the answer to an A query for name (dotted, with or without its final
// dot) with transaction ID id: the message must be a response to exactly that question; the
// address is the first A record of the name or of the end of its CNAME chain within the answer.
// A message that is not that response gives a generic error; a response with an error code or
// without such an address gives one of kind ErrKind::notFound.
Result<IPAddr> firstIPv4Answer(std::span<const uint8_t> msg, uint16_t id, std::string_view name);

// Asks the servers in order, each from a new socket (a port the system picks) with a random
// transaction ID, for host's A records, and returns the first IPv4 address of the first server
// whose answer has one. Only datagrams from the server asked are read (the socket is connected to
// it), and of those only the response to the question asked counts; each server has timeout to
// answer. The error names the last server's failure.
Result<IPAddr> lookUpIPv4(UdpNet& net, Clock& clock, const std::vector<IPAddr>& servers,
                          std::string_view host, uint16_t port = dnsServerPort,
                          Duration timeout = dnsServerTimeout);

}  // namespace quellmark
