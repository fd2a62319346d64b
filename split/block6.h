// The IPv6 refusal (BlockIPv6): the capture task of the IPv6 handle, which takes outbound IPv6
// TCP and UDP and ICMPv6 echo requests beyond the local ranges (DNS left to the IPv6 DNS guard).
// A tunnelled program's packet is refused at once with an answer made here (a TCP reset, or an
// ICMPv6 "administratively prohibited", injected inbound), so the program falls back to IPv4
// through the tunnel; every other program's packet, and one to an IPv6 address of DisallowedIPs,
// goes on. A TCP or UDP packet whose owner cannot be told (its transport header cannot be read) is
// refused too, without an answer.
//
// ICMP has no port: an echo request's program is the owner of the echo socket whose identifier it
// carries (portRules::classifyEcho6). Where that cannot be told (a raw socket's request, or a
// back-end that cannot tie echo requests to their senders, Windows among them) the request goes
// on, so the pings of programs that are not tunnelled keep working. Every other ICMPv6 message
// goes on untouched.
//
// Runs on its own task, which owns the handle (receive and send), its buffer and its debug set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "platform/divert.h"
#include "split/capture.h"
#include "split/ports.h"
#include "split/settings.h"
#include "wire/packet.h"

namespace quellmark {

class ipv6Refusal : public captureTask {
  public:
    // Everything given must outlive the task.
    ipv6Refusal(const splitSettings& settings, captureContext& ctx, portRules& rules)
        : s(settings), ctx(ctx), rules(rules) {}

    // Errors: "open IPv6 handle: %w". The switch is a promise to the user: a handle that cannot
    // be had fails the start.
    Error open(Divert& divert) override;
    void run() override;
    std::string legend() const override;
    std::string statsFields() const override;

  private:
    void onPacket(std::span<uint8_t> pkt, const DivertAddress& addr);
    void onICMPv6(std::span<uint8_t> pkt, const ipv6Packet& p, const DivertAddress& addr);
    // Sends a captured packet on unchanged (settled: its connection's later packets may pass
    // without being captured).
    void sendOn(std::span<uint8_t> pkt, const DivertAddress& captured, bool settled);
    // Answers a tunnelled program's packet with the refusal buildIPv6Refusal makes, injected to
    // its sender; the packet itself goes nowhere.
    void refuse(const ipv6Packet& p, const DivertAddress& captured);

    const splitSettings& s;
    captureContext& ctx;
    portRules& rules;
    // Protocol and local port (an echo request's identifier), for the debug lines.
    std::unordered_set<uint32_t> seenRefused;
};

}  // namespace quellmark
