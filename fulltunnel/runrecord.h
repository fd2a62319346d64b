// The record of the routes a full-tunnel run added, kept through the platform's run state
// (platform/runstate.h) so that the routes of a run that was killed, crashed or lost its power
// are removed by the next start instead of staying behind (pointing at a gateway that may be
// gone). The record names each route before it is added and drops it once it is deleted; an
// orderly stop leaves no record. A later start deletes exactly the routes named by records of
// processes that no longer run, never a route a record does not name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "platform/routes.h"
#include "platform/runstate.h"

namespace quellmark {

struct RecordedRoute {
    uint64_t ifLUID = 0;
    IPPrefix dest;
    IPAddr nextHop;
    friend bool operator==(const RecordedRoute& a, const RecordedRoute& b) {
        return a.ifLUID == b.ifLUID && a.dest == b.dest && a.nextHop == b.nextHop;
    }
};

// The record of this run. With no run state (null) every call does nothing. A record that
// cannot be written is reported once with a warning; the routes are changed all the same.
// Not thread-safe: one thread at a time changes the routes of a run.
class RunRecord {
  public:
    void attach(RunStateApi* state) { state_ = state; }

    // Before adding r. If the route then cannot be added (or was present already, so it is not
    // this run's), call remove(r).
    void add(const RecordedRoute& r);
    // After deleting r, or after failing to add it. With no route left the record is deleted.
    void remove(const RecordedRoute& r);
    // Orderly stop: the record is deleted.
    void clear();

    const std::vector<RecordedRoute>& routes() const { return routes_; }

  private:
    void save();

    RunStateApi* state_ = nullptr;
    std::vector<RecordedRoute> routes_;
    bool warned_ = false;
};

// The record's text, and back; parsing fails on anything but what formatRecord writes.
std::string formatRecord(uint32_t pid, const std::vector<RecordedRoute>& routes);
struct ParsedRecord {
    uint32_t pid = 0;
    std::vector<RecordedRoute> routes;
};
Result<ParsedRecord> parseRecord(const std::string& text);

// At start: for each record of a process that no longer runs (or of an earlier process with this
// process's id), deletes the routes it names and then the record. A live run's record stays. A
// record that cannot be read or parsed is reported with one warning line and removed.
void cleanLeftovers(RouteApi& routes, RunStateApi& state);

}  // namespace quellmark
