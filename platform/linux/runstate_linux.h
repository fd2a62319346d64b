// Linux back-end of the run-state contract: one file per record in /run/quellmark/net-<inode of
// the network namespace>, since routes belong to a namespace and a record of another one names
// routes that are not there. The engine deletes routes a record names, so only what this user
// (or root) owns and nobody else may write is read: both directories are made with mode 0700,
// and a directory or record that is a symbolic link, belongs to another user, or may be written
// by its group or others is refused (ErrKind::permission); a record is written to a temporary
// file made anew (O_EXCL | O_NOFOLLOW, mode 0600) and renamed over it. A process is alive while
// /proc/<pid> exists and is no zombie; its start time is field 22 of /proc/<pid>/stat.
#pragma once

#include <string>

#include "platform/runstate.h"

namespace quellmark {

class LinuxRunState : public RunStateApi {
  public:
    // dir empty: the directory of this process's network namespace under /run/quellmark.
    explicit LinuxRunState(std::string dir = "");

    uint32_t selfPid() override;
    bool processAlive(uint32_t pid) override;
    uint64_t processStarted(uint32_t pid) override;
    Result<std::vector<std::string>> listRecords() override;
    Result<std::string> readRecord(const std::string& name) override;
    Error writeRecord(const std::string& name, const std::string& data) override;
    Error removeRecord(const std::string& name) override;

    const std::string& dir() const { return dir_; }

  private:
    std::string path(const std::string& name) const { return dir_ + "/" + name + ".run"; }
    std::string dir_;
};

}  // namespace quellmark
