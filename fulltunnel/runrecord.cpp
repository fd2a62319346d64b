#include "fulltunnel/runrecord.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/console.h"
#include "base/format.h"

namespace quellmark {

namespace {

constexpr const char* header = "quellmark-routes 1";
constexpr const char* namePrefix = "fulltunnel-";

std::string recordName(uint32_t pid) {
    return namePrefix + std::to_string(pid);
}

template <typename T>
bool parseNumber(const std::string& s, T& out) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end && !s.empty();
}

// A route of the kind a run adds: the only kind a record may have a later run delete.
bool bypassKind(const recordedRoute& r) {
    return (r.dest.addr.is4() && r.dest.bits == 32) ||
           (r.dest.addr.is6() && !r.dest.addr.is4in6() && r.dest.bits == 128);
}

// The record's writer still runs: a process has its id and, where both times are known, started
// when the writer did.
bool writerRuns(RunStateApi& state, const parsedRecord& rec) {
    if (!state.processAlive(rec.pid)) return false;
    if (rec.started == 0) return true;
    const uint64_t now = state.processStarted(rec.pid);
    return now == 0 || now == rec.started;
}

}  // namespace

std::string formatRecord(uint32_t pid, const std::vector<recordedRoute>& routes, uint64_t started) {
    std::string out = strprintf("%s\npid %u\n", header, pid);
    if (started != 0) {
        out += strprintf("started %llu\n", static_cast<unsigned long long>(started));
    }
    for (const recordedRoute& r : routes) {
        out += strprintf("route %s %llu %s\n", r.dest.str().c_str(),
                         static_cast<unsigned long long>(r.ifLUID), r.nextHop.str().c_str());
    }
    return out;
}

Result<parsedRecord> parseRecord(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != header) return errorf("unknown format");
    parsedRecord rec;
    std::string word, value;
    if (!std::getline(in, line)) return errorf("no pid");
    std::istringstream pl(line);
    if (!(pl >> word >> value) || word != "pid" || !parseNumber(value, rec.pid) || (pl >> word)) {
        return errorf("bad pid line %s", goQuote(line).c_str());
    }
    bool more = static_cast<bool>(std::getline(in, line));
    if (more && line.rfind("started ", 0) == 0) {
        if (!parseNumber(line.substr(8), rec.started) || rec.started == 0) {
            return errorf("bad started line %s", goQuote(line).c_str());
        }
        more = static_cast<bool>(std::getline(in, line));
    }
    for (; more; more = static_cast<bool>(std::getline(in, line))) {
        std::istringstream rl(line);
        std::string dest, luid, hop, extra;
        recordedRoute r;
        std::optional<IPPrefix> p;
        std::optional<IPAddr> h;
        if (!(rl >> word >> dest >> luid >> hop) || word != "route" || (rl >> extra) ||
            !(p = parsePrefix(dest)) || !parseNumber(luid, r.ifLUID) || !(h = parseAddr(hop))) {
            return errorf("bad route line %s", goQuote(line).c_str());
        }
        r.dest = *p;
        r.nextHop = *h;
        rec.routes.push_back(r);
    }
    if (!in.eof()) return errorf("unreadable");
    return rec;
}

void runRecord::attach(RunStateApi* state) {
    state_ = state;
    started_ = state != nullptr ? state->processStarted(state->selfPid()) : 0;
}

void runRecord::save() {
    if (state_ == nullptr) return;
    const std::string name = recordName(state_->selfPid());
    Error e = routes_.empty()
                  ? state_->removeRecord(name)
                  : state_->writeRecord(name, formatRecord(state_->selfPid(), routes_, started_));
    if (e && !warned_) {
        warned_ = true;
        logf("warning: could not keep the record of added routes: %s", e.message().c_str());
    }
}

void runRecord::add(const recordedRoute& r) {
    if (std::find(routes_.begin(), routes_.end(), r) != routes_.end()) return;
    routes_.push_back(r);
    save();
}

void runRecord::remove(const recordedRoute& r) {
    auto it = std::find(routes_.begin(), routes_.end(), r);
    if (it == routes_.end()) return;
    routes_.erase(it);
    save();
}

void runRecord::clear() {
    routes_.clear();
    save();
}

void cleanLeftovers(RouteApi& routes, RunStateApi& state) {
    Result<std::vector<std::string>> names = state.listRecords();
    if (!names.ok()) {
        logf("warning: could not read the records of earlier runs: %s",
             names.error().message().c_str());
        return;
    }
    const uint32_t self = state.selfPid();
    for (const std::string& name : *names) {
        if (name.rfind(namePrefix, 0) != 0) continue;
        Result<std::string> text = state.readRecord(name);
        // A record removed in between (its run stopped) is no fault.
        if (!text.ok() && text.error().is(ErrKind::notFound)) continue;
        Result<parsedRecord> rec =
            text.ok() ? parseRecord(*text) : Result<parsedRecord>(text.error());
        if (!rec.ok()) {
            logf("warning: removed unreadable record of an earlier run %s: %s", name.c_str(),
                 rec.error().message().c_str());
            (void)state.removeRecord(name);
            continue;
        }
        if (rec->pid != self && writerRuns(state, *rec)) continue;
        for (const recordedRoute& r : rec->routes) {
            if (!bypassKind(r)) continue;
            (void)routes.deleteRoute(r.ifLUID, r.dest, r.nextHop, fullTunnelBypassMetric);
        }
        (void)state.removeRecord(name);
    }
}

}  // namespace quellmark
