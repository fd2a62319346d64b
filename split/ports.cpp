/*
 * Decides, for each local port and IP family, whether a program's traffic goes through the tunnel,
 * and keeps those decisions current. portRules answers from the recorded decisions in its portSet.
 * On a miss it finds the port's owner process in the owner tables, turns the process id into a
 * name through procCache and asks the configuration. The engine's own process is recorded with the
 * self mark and never tunnelled. socketEvents reads a sniffing socket-layer handle: bind and
 * connect events feed bound, closes feed closed, and lost events feed eventsLost.
 */
#include "split/ports.h"

#include "base/console.h"
#include "split/conntrack.h"

namespace quellmark {

namespace {

// Pads s with blanks on the right to width characters (code points, not bytes).
std::string padRight(const std::string& s, size_t width) {
    // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a code point, so "café"
    // counts 4 though it is 5 bytes, and padding it to 6 adds 2 blanks.
    size_t chars = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++chars;
    }
    // A string already as wide as width, or wider, comes back unchanged and is never cut.
    return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

portRules::portRules(const Config& c, Clock& clock, ProcInfo& o)
    : cfg(c), owners(o), selfPid(o.selfProcessId()), procs(clock, o) {}

bool portRules::classify(uint8_t proto, uint16_t port, bool& owned, bool ipv6, bool* self) {
    const family f = ipv6 ? family::v6 : family::v4;
    // A recorded decision answers at once, with the owned and self marks stored alongside it.
    portSet::answer a = ports.get(f, proto, port, &owned);
    if (self != nullptr) *self = a.self;
    if (a.known) return a.tunnel;
    // A pid of 0 means the owner tables hold no socket at this port.
    uint32_t pid = ownerPID(owners, proto, port, ipv6);
    // The self test comes before any name lookup, so the engine's process is kept direct whatever
    // the list mode would say of its name.
    if (pid != 0 && pid == selfPid) {
        owned = true;
        if (self != nullptr) *self = true;
        ports.set(f, proto, port, false, owned, true);
        return false;
    }
    // Without an owner the configuration decides on an empty name, and the decision is stored as
    // not owned.
    std::string name = pid != 0 ? procs.name(pid) : std::string();
    bool tunnel = cfg.shouldTunnel(name);
    owned = !name.empty();
    // Even an unowned decision is recorded, so later packets are not looked up again until a close
    // or an events-lost event forgets it.
    ports.set(f, proto, port, tunnel, owned);
    return tunnel;
}

bool portRules::bound(family f, uint8_t proto, uint16_t port, uint32_t pid, std::string& name) {
    // The pid here comes from the event record, not from the owner tables.
    if (pid != 0 && pid == selfPid) {
        ports.set(f, proto, port, false, true, true);
        name.clear();
        return false;
    }
    name = procs.name(pid);
    bool tunnel = cfg.shouldTunnel(name);
    ports.set(f, proto, port, tunnel, !name.empty());
    return tunnel;
}

void portRules::closed(uint8_t proto, uint16_t port, uint32_t pid) {
    ports.remove(family::v4, proto, port);
    ports.remove(family::v6, proto, port);
    // Dropping the cached name makes a later process that reuses the id be resolved afresh.
    procs.evict(pid);
}

std::optional<bool> portRules::classifyEcho6(uint16_t id) {
    std::optional<uint32_t> pid = owners.echoOwner6(id);
    // Nothing is recorded here, so each request costs an owner lookup.
    if (!pid || *pid == 0) return std::nullopt;
    if (*pid == selfPid) return false;
    std::string name = procs.name(*pid);
    // Unlike classify, an unknown name gives no answer rather than a decision on an empty name.
    if (name.empty()) return std::nullopt;
    return cfg.shouldTunnel(name);
}

std::string portRules::ownerName(uint8_t proto, uint16_t port, bool ipv6) {
    uint32_t pid = ownerPID(owners, proto, port, ipv6);
    return pid != 0 ? procs.name(pid) : std::string();
}

Error socketEvents::open(Divert& divert) {
    // Events are observed; nothing of the machine waits for them.
    return openHandle(divert, "open socket handle", "tcp or udp", DivertLayer::socket,
                      divertFlagSniff | divertFlagRecvOnly);
}

void socketEvents::run() {
    // Socket events carry no packet: the record is all.
    receiveEach(ctx, 1, [this](std::span<uint8_t>, const DivertAddress& addr) { onEvent(addr); });
}

void socketEvents::onEvent(const DivertAddress& addr) {
    if (addr.event == DivertEvent::socketEventsLost) {
        size_t forgotten = rules.eventsLost();
        dbgf("EVENTS socket events were lost: %zu port decisions forgotten, owners looked up again",
             forgotten);
        return;
    }
    const uint8_t proto = addr.protocol;
    if (proto != protoTCP && proto != protoUDP) return;
    const family f = addr.ipv6 ? family::v6 : family::v4;
    switch (addr.event) {
        case DivertEvent::socketBind:
        case DivertEvent::socketConnect: {
            // A bind or connect with no local port has nothing to record.
            if (addr.localPort == 0) break;
            std::string name;
            bool tunnel = rules.bound(f, proto, addr.localPort, addr.processId, name);
            // Because of short-circuiting, announced only grows while debugging is on, and each
            // program's line is printed once.
            if (debugEnabled && tunnel && !name.empty() && announced.insert(name).second) {
                dbgf("APP    %s → traffic will go through the VPN", padRight(name, 20).c_str());
            }
            break;
        }
        case DivertEvent::socketClose:
            rules.closed(proto, addr.localPort, addr.processId);
            break;
        default:
            break;
    }
}

}  // namespace quellmark
