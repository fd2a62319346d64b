// The programs' rules by local port, and the task that keeps them current.
//
//   portRules     whether the traffic of a local port goes through the tunnel: the decision
//                 recorded for the port (from a socket event, or from its owner found in the owner
//                 tables); each family's socket has its own, as an IPv4 and an IPv6 socket on one
//                 port may belong to two programs. The
//                 engine's own process is never tunnelled, in either list mode, so its datagrams
//                 (the WireGuard device's among them) cannot loop into the tunnel.
//   socketEvents  the capture task of socket events: a bind or connect records the port's
//                 decision from its program's name, a close forgets it; when the back-end lost
//                 events, every decision but the engine's own is forgotten
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "config/config.h"
#include "platform/divert.h"
#include "platform/procinfo.h"
#include "split/capture.h"
#include "split/nat.h"
#include "split/process.h"

namespace quellmark {

class portRules {
  public:
    // cfg must outlive the rules.
    portRules(const Config& cfg, Clock& clock, ProcInfo& owners);
    portRules(const portRules&) = delete;
    portRules& operator=(const portRules&) = delete;

    // The decision for the port of the packet's family (IPv6 with ipv6); `owned` tells whether it
    // was taken on a known owner, `self` (when given) whether that owner is the engine's own
    // process. Without a recorded decision the owner is looked up in the family's tables and the
    // decision recorded.
    bool classify(uint8_t proto, uint16_t port, bool& owned, bool ipv6 = false,
                  bool* self = nullptr);
    // A socket of pid was bound or connected at the port: records the decision for its program.
    // Returns whether it is tunnelled; `name` gets the program's name (empty when unknown).
    bool bound(family f, uint8_t proto, uint16_t port, uint32_t pid, std::string& name);
    // A socket of pid at the port was closed: the port's decisions of both families are
    // forgotten, since a dual-stack socket's close tells one family only (a decision still good
    // is taken again from the owner tables).
    void closed(uint8_t proto, uint16_t port, uint32_t pid);
    // Socket events were lost, closes among them: every decision but the engine's own is
    // forgotten, so each port is classified again from the owner tables at its next packet.
    // Returns how many were forgotten.
    size_t eventsLost() { return ports.removeAllButSelf(); }
    // Whether an ICMPv6 echo request with identifier id is a tunnelled program's: the rule of the
    // program that owns the echo socket with that identifier (ProcInfo::echoOwner6). Nothing when
    // that program cannot be told: no echo socket has the identifier (a raw socket's request), its
    // name cannot be read, or the back-end cannot tie echo requests to their senders. Echo
    // identifiers have no close events, so nothing is recorded: each request is looked up.
    std::optional<bool> classifyEcho6(uint16_t id);
    // The name of the program that owns the socket at the port now (an IPv6 one with ipv6),
    // whatever was decided for the port; empty when unknown.
    std::string ownerName(uint8_t proto, uint16_t port, bool ipv6 = false);
    // Forgets program names older than their lifetime.
    void sweep() { procs.sweep(); }

    portSet& decisions() { return ports; }
    const portSet& decisions() const { return ports; }

  private:
    const Config& cfg;
    ProcInfo& owners;
    const uint32_t selfPid;
    procCache procs;
    portSet ports;
};

class socketEvents : public captureTask {
  public:
    socketEvents(captureContext& ctx, portRules& rules) : ctx(ctx), rules(rules) {}

    // Errors: "open socket handle: %w".
    Error open(Divert& divert) override;
    void run() override;

  private:
    // One socket event: a bind or connect records the port's decision, a close forgets it, and
    // lost events forget every decision but the engine's own.
    void onEvent(const DivertAddress& addr);

    captureContext& ctx;
    portRules& rules;
    std::unordered_set<std::string> announced;  // run's: programs named by an "APP" line
};

}  // namespace quellmark
