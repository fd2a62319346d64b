// The run-state contract: small records a run keeps about system changes that outlive the
// process (routes), so that a later run can undo what a killed run left behind. Records live in
// the system's usual place for such state (Linux: /run/quellmark, scoped to the network
// namespace, since routes belong to one; Windows: %ProgramData%\quellmark) and are named by the
// engine. A record is replaced as a whole: a reader sees the old or the new contents, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace quellmark {

class RunStateApi {
  public:
    virtual ~RunStateApi() = default;

    // This process's id.
    virtual uint32_t selfPid() = 0;
    // False only when no process with that id runs; in doubt (no right to ask) true.
    virtual bool processAlive(uint32_t pid) = 0;
    // When the process with that id started, in the system's own units: two processes that had
    // the same id in turn differ here. 0 when no such process runs or the time cannot be read.
    virtual uint64_t processStarted(uint32_t pid) = 0;

    // The names of the records present; none when the directory does not exist.
    virtual Result<std::vector<std::string>> listRecords() = 0;
    virtual Result<std::string> readRecord(const std::string& name) = 0;
    // Writes a temporary file next to the record and renames it over the record; creates the
    // directory when needed.
    virtual Error writeRecord(const std::string& name, const std::string& data) = 0;
    // Removes the record; an absent record is no error.
    virtual Error removeRecord(const std::string& name) = 0;
};

}  // namespace quellmark
