// The split engine's capture tasks and what they share.
//
// The engine is a list of capture tasks. Each opens its own packet-diversion handle, runs its loop
// on a task of its own, is shut down and closed by the engine, adds its line to the debug legend
// and its counters to the statistics. The engine walks the list: Start opens the handles in list
// order (a failed open closes those opened before it, the last first) and then starts the loops;
// Stop raises the stop signal, shuts every task down, joins every loop and only then closes the
// handles, so no loop ever calls a closed handle.
//
// What every task may use is in captureContext: the clock, the counters, the stop signal, the
// receive back-off and the inject handle; a task gets anything else it needs (the port rules,
// the NAT table, the settings) at construction. A task that sends outbound packets through the
// tunnel beyond the programs' own rules (the site router's upkeep) implements destinationPolicy,
// which the outbound path and the inbound DNS path consult.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/ipaddr.h"
#include "base/sync.h"
#include "platform/divert.h"
#include "wire/packet.h"

namespace quellmark {

// The engine's counters; each only grows. Those of the tunnel path (out, outUDP, bypass, siteOut,
// killed) have one writer, the outbound task, and v6Refused has one, the IPv6 task: they add with
// bump, a load and a store, no read-modify-write. The others take atomic adds.
struct splitStats {
    static void bump(std::atomic<uint64_t>& c) {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> out{0};        // packets handed towards the tunnel
    std::atomic<uint64_t> outUDP{0};     // of those, UDP
    std::atomic<uint64_t> bypass{0};     // tunnelled flows' packets kept direct (local/disallowed)
    std::atomic<uint64_t> in{0};         // packets written by the WireGuard device
    std::atomic<uint64_t> inUDP{0};      // of those, parsed as UDP
    std::atomic<uint64_t> natMiss{0};    // packets out of the tunnel without a flow, or refused by
                                         // their DNS flow (dropped)
    std::atomic<uint64_t> direct{0};     // packets of flows that are not tunnelled
    std::atomic<uint64_t> directUDP{0};  // of those, UDP
    std::atomic<uint64_t> siteOut{0};    // site flows' packets handed towards the tunnel
    std::atomic<uint64_t> siteReset{0};  // resets injected for direct connections to sites
    std::atomic<uint64_t> v6Held{0};     // IPv6 DNS queries for listed names held back
    std::atomic<uint64_t> killed{0};     // with KillSwitch: tunnel-path packets the tunnel queue
                                         // refused, dropped instead of sent directly
    std::atomic<uint64_t> v6Refused{0};  // with BlockIPv6: tunnelled programs' IPv6 packets
                                         // refused
    std::atomic<uint64_t> v6Direct{0};   // with BlockIPv6: captured IPv6 packets sent on
};

// A counter as the statistics lines print it.
inline unsigned long long statValue(const std::atomic<uint64_t>& c) {
    return static_cast<unsigned long long>(c.load());
}

// Key of the debug de-duplication sets: an address (dedupKey) and a port.
struct flowDst {
    uint32_t ip = 0;
    uint16_t port = 0;
    friend bool operator==(const flowDst&, const flowDst&) = default;
};
struct flowDstHash {
    size_t operator()(const flowDst& k) const {
        return std::hash<uint64_t>()((uint64_t{k.ip} << 16) | k.port);
    }
};
using flowDstSet = std::unordered_set<flowDst, flowDstHash>;

// An address as the debug sets key it: an IPv4 address as a number, an IPv6 address folded to 32
// bits (two addresses that fold alike share their debug line).
inline uint32_t dedupKey(const IPAddr& a) {
    if (a.is4()) return a.u32();
    uint32_t k = 0;
    for (size_t i = 0; i < a.size(); i += 4) k ^= getBE32(a.data() + i);
    return k;
}

// Debug sets are emptied when they hold more than this many keys before an insertion.
inline constexpr size_t debugSetLimit = 20000;

// Adds k to a debug set and reports whether it was new; the set is emptied first when it holds
// more than debugSetLimit keys.
template <typename Set, typename Key>
bool firstTime(Set& seen, const Key& k) {
    if (seen.count(k) != 0) return false;
    if (seen.size() > debugSetLimit) seen.clear();
    seen.insert(k);
    return true;
}

// Receive errors that repeat while the engine runs are retried after this back-off, doubling up
// to receiveBackoffMax.
inline constexpr Duration receiveBackoff = std::chrono::milliseconds(10);
inline constexpr Duration receiveBackoffMax = std::chrono::milliseconds(320);

// The periodic tasks' next deadline after the tick at `tick`: one period later, skipping ticks
// that have already passed at `now`.
Duration nextTick(Duration tick, Duration period, Duration now);

// What the engine shares with its tasks. The stop signal is raised once, by the engine's Stop;
// the inject handle is opened by the engine's start and closed by its stop.
class captureContext {
  public:
    explicit captureContext(Clock& clock) : clock(clock) {}
    captureContext(const captureContext&) = delete;
    captureContext& operator=(const captureContext&) = delete;

    Clock& clock;
    splitStats stat;
    Signal stopped;  // raised by Stop; loops wait on it with their timers
    // Test seam: runs inside the guarded DNS answer inspection, before the answer is read. Set
    // before the engine starts.
    std::function<void(std::span<const uint8_t>)> inspectHook;

    // The per-packet check of the loops: the engine is stopping.
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    void raiseStop();
    // After a failed receive: false when the task must end (the engine is stopping); otherwise
    // waits the back-off for a repeated failure and returns true.
    bool afterReceiveError(int& failures);

    // Sends a packet inbound, towards the local applications, on the inject handle; nothing once
    // that is closed. One send at a time (injectMu), so the inbound path, which runs on the
    // WireGuard device's task, never sends on a closed handle.
    void inject(std::span<const uint8_t> pkt, const DivertAddress& addr);
    // The inject handle: send-only, captures nothing. Errors: "open inject handle: %w".
    Error openInject(Divert& divert);
    void closeInject();

  private:
    std::atomic<bool> stopping_{false};  // set just before stopped
    std::mutex injectMu;
    std::unique_ptr<DivertHandle> injectHandle;  // guarded by injectMu
};

// One task of the engine: a packet-diversion handle and the loop that reads it. The engine calls
// open, then (when runs() says so) run on a task of its own; at its stop shutdown, and close after
// every loop has ended. The other hooks run on the engine's tasks as their comments say; each has
// nothing to do by default.
class captureTask {
  public:
    virtual ~captureTask() = default;

    // Opens the task's handle; an error, which names the handle, fails the engine's start.
    virtual Error open(Divert& divert) = 0;
    // False when there is no loop to run (no handle could be had, or the task has no loop).
    virtual bool runs() const { return true; }
    // The loop; returns once the engine stops.
    virtual void run() {}
    // Wakes the loop where it waits (the stop signal has been raised): shuts the handle down.
    virtual void shutdown();
    // Closes the handle; a second call closes nothing.
    virtual void close();

    // Housekeeping, every 60 s on the engine's housekeeping task.
    virtual void sweep(Duration now) { (void)now; }
    // The tunnel's health changed (setTunnelUp, on the caller's task).
    virtual void tunnelChanged(bool up) { (void)up; }

    // With debug output, on the statistics task: the task's line of the legend (empty for none),
    // what it appends to the "STATS" line, and a statistics line of its own (empty for none).
    virtual std::string legend() const { return {}; }
    virtual std::string statsFields() const { return {}; }
    virtual std::string statsLine() const { return {}; }

  protected:
    // Opens `handle` with the filter at priority 0; an error reads "<what>: <the driver's text>".
    Error openHandle(Divert& divert, const char* what, const std::string& filter, DivertLayer layer,
                     uint64_t flags);
    // The loop of a task with a handle: receives into a buffer of bufSize bytes, allocated once,
    // and hands each packet (or event record) to each(bytes, record), until the engine stops; a
    // failed receive goes through the context's back-off.
    template <typename F>
    void receiveEach(captureContext& ctx, size_t bufSize, F&& each) {
        std::vector<uint8_t> buf(bufSize);
        DivertAddress addr;
        int failures = 0;
        while (!ctx.stopping()) {
            auto r = handle->recv(std::span<uint8_t>(buf), addr);
            if (!r.ok()) {
                if (!ctx.afterReceiveError(failures)) return;
                continue;
            }
            failures = 0;
            each(std::span<uint8_t>(buf.data(), *r), addr);
        }
    }

    std::unique_ptr<DivertHandle> handle;  // set by open, read by run; none when not open
};

// Where an outbound packet goes that its program's own rule leaves direct.
enum class destination {
    program,   // the program's rule stands
    tunnel,    // through the tunnel; lost rather than sent directly when the tunnel refuses it
    answered,  // the policy has answered it itself; the captured packet is dropped
};

// The destinations that go through the tunnel for every program, learned from the answers of the
// tunnel's resolver. Each operation comes in both families (the IPv6 ones are called only when the
// tunnel carries IPv6).
class destinationPolicy {
  public:
    virtual ~destinationPolicy() = default;

    // On the outbound task, for each parsed packet its program's rule leaves direct.
    virtual destination decide(const ipv4Header& h, const DivertAddress& captured,
                               Duration now) = 0;
    virtual destination decide(const ipv6Header& h, const DivertAddress& captured,
                               Duration now) = 0;
    // True when a packet decide() left to its program's rule belongs to a connection whose later
    // packets get the same answer, whatever is learned meanwhile.
    virtual bool settled(const ipv4Header& h) const = 0;
    virtual bool settled(const ipv6Header& h) const = 0;
    // On the inbound path, for a DNS answer of the tunnel's resolver before it is delivered: may
    // rewrite it in place, and returns the bytes to deliver.
    virtual std::span<uint8_t> readAnswer(std::span<uint8_t> pkt, const ipv4Header& h) = 0;
    virtual std::span<uint8_t> readAnswer(std::span<uint8_t> pkt, const ipv6Header& h) = 0;
};

}  // namespace quellmark
