/*
 * Caches the executable name of each process id for procTTL. On a miss or a stale entry, name asks
 * the system without the lock and stores the answer, empty or not, stamped with the time taken
 * before the lookup. evict and sweep drop entries, and one mutex guards the map.
 */
#include "split/process.h"

namespace quellmark {

procCache::procCache(Clock& clock, ProcInfo& sys) : clock_(clock), sys_(sys) {}

std::string procCache::name(uint32_t pid) {
    if (pid == 0 || pid == 4) return {};
    Duration now = clock_.now();
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(pid);
        // An entry stored at 10 s is served until just before 40 s.
        if (it != entries_.end() && now - it->second.when < procTTL) return it->second.name;
    }
    std::string n = sys_.resolveProcessName(pid);
    std::lock_guard lock(mu_);
    entries_[pid] = procEntry{n, now};
    return n;
}

void procCache::evict(uint32_t pid) {
    std::lock_guard lock(mu_);
    entries_.erase(pid);
}

void procCache::sweep() {
    Duration cut = clock_.now() - procTTL;
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.when < cut; });
}

size_t procCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace quellmark
