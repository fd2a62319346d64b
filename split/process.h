// Executable names of processes, cached for a short time.
//
// The application rule is stated in executable names; the engine meets processes as numeric ids
// (socket events, owner lookups). procCache turns an id into the lower-case executable file name
// through the process-information contract, and serves each answer, empty ones included, for
// procTTL.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "platform/procinfo.h"

namespace quellmark {

inline constexpr Duration procTTL = std::chrono::seconds(30);

struct procEntry {
    std::string name;  // lower-case executable file name, or empty
    Duration when{};   // when the lookup that produced name started (monotonic)
};

class procCache {
  public:
    procCache(Clock& clock, ProcInfo& sys);
    procCache(const procCache&) = delete;
    procCache& operator=(const procCache&) = delete;

    // The executable name of pid, or empty. Ids 0 (idle) and 4 (system) are never looked up.
    // The system is asked without the lock held; two threads that miss at once both ask and the
    // later store wins.
    std::string name(uint32_t pid);
    // Forgets the cached name of pid.
    void evict(uint32_t pid);
    // Forgets names older than procTTL.
    void sweep();
    size_t size() const;

  private:
    Clock& clock_;
    ProcInfo& sys_;
    mutable std::mutex mu_;
    std::unordered_map<uint32_t, procEntry> entries_;  // guarded by mu_
};

}  // namespace quellmark
