// The record of the routes a full-tunnel run added, kept through the platform's run state
// (platform/runstate.h) so that the routes of a run that was killed, crashed or lost its power
// are removed by the next start instead of staying behind (pointing at a gateway that may be
// gone). The record names each route before it is added and drops it once it is deleted; an
// orderly stop leaves no record. A later start deletes the routes named by records of processes
// that no longer run, never a route a record does not name, and of what a record names only
// routes of the kind a run adds (IPv4 /32 and IPv6 /128 host routes with the bypass metric, which
// the platform matches to its own routes), whoever wrote the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "platform/routes.h"
#include "platform/runstate.h"

namespace quellmark {

// The metric of the bypass host routes, the only routes a record names.
inline constexpr uint32_t fullTunnelBypassMetric = 5;

struct recordedRoute {
    uint64_t ifLUID = 0;
    IPPrefix dest;
    IPAddr nextHop;
    friend bool operator==(const recordedRoute& a, const recordedRoute& b) {
        return a.ifLUID == b.ifLUID && a.dest == b.dest && a.nextHop == b.nextHop;
    }
};

// The record of this run. With no run state (null) every call does nothing. A record that
// cannot be written is reported once with a warning; the routes are changed all the same.
// Not thread-safe: one thread at a time changes the routes of a run.
class runRecord {
  public:
    void attach(RunStateApi* state);

    // Before adding r. If the route then cannot be added (or was present already, so it is not
    // this run's), call remove(r).
    void add(const recordedRoute& r);
    // After deleting r, or after failing to add it. With no route left the record is deleted.
    void remove(const recordedRoute& r);
    // Orderly stop: the record is deleted.
    void clear();

    const std::vector<recordedRoute>& routes() const { return routes_; }

  private:
    void save();

    RunStateApi* state_ = nullptr;
    uint64_t started_ = 0;  // when this process started, as the run state tells it
    std::vector<recordedRoute> routes_;
    bool warned_ = false;
};

// The record's text, and back; parsing fails on anything but what formatRecord writes. started
// (RunStateApi::processStarted of pid) tells a later process with the same id from the writer;
// 0 leaves it out.
std::string formatRecord(uint32_t pid, const std::vector<recordedRoute>& routes,
                         uint64_t started = 0);
struct parsedRecord {
    uint32_t pid = 0;
    uint64_t started = 0;  // 0: not recorded
    std::vector<recordedRoute> routes;
};
Result<parsedRecord> parseRecord(const std::string& text);

// At start: for each record of a process that no longer runs (or of an earlier process with this
// process's id, or whose id another process has taken since), deletes the bypass routes it names
// and then the record. A live run's record stays. A record that cannot be read or parsed is
// reported with one warning line and removed.
void cleanLeftovers(RouteApi& routes, RunStateApi& state);

}  // namespace quellmark
