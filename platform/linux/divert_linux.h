// Linux packet diversion on netfilter.
//
// Network layer, capturing: the filter is compiled into iptables/ip6tables chains in the mangle
// table's OUTPUT (outbound) and INPUT (inbound) hooks that send the selected packets to a
// netfilter queue of the handle's own (see nfrules.h); packets the filter excludes never leave
// the kernel. A received packet waits in the queue: sending it back gives it an accept verdict
// (with the bytes as sent, when they changed); a packet that is not sent back is dropped when
// the next one is received or the handle shuts down. A packet sent back unchanged with a settled
// record settles its connection: it and the connection's later packets pass without being queued
// (nfconnmark.h); a settled record with changed bytes is an ordinary send.
//
// Network layer, send-only: packets with an inbound record are delivered to local applications
// through the engine's TUN device (nfinject.h).
//
// Socket layer: close events from the kernel's socket-destroy notifications (sockdiag.h); bind
// and connect are not observable.
//
// Every open needs CAP_NET_ADMIN; without it the open fails with a permission error. The first
// open of a process removes the chains of earlier runs whose process is gone.
#pragma once

#include "platform/divert.h"

namespace quellmark {

// The first queue number tried; a handle takes the first free one from there.
constexpr uint16_t nfQueueBase = 28928;

class NetfilterDivert : public Divert {
  public:
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                               int16_t priority, uint64_t flags) override;
};

}  // namespace quellmark
