// Windows back-end of the run-state contract: one file per record in %ProgramData%\quellmark
// (C:\ProgramData when the variable is not set). The engine runs elevated and acts on what the
// records name, while ProgramData lets every user create folders and files. So every call opens
// the folder itself (never through a junction or link, and refusing one), refuses it unless it
// is the folder this process created (known by its file identity: it was protected from its
// first moment) or its owner is SYSTEM or the Administrators, sets the protected access list
// (SYSTEM and the Administrators only) on it, and keeps it open, so it cannot be moved or
// removed, until it is done. A record is read only when it is a plain file, owned by SYSTEM or
// the Administrators unless it lies in the folder this process created; it is written to a
// temporary file made anew (CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT) that is renamed over it. A
// process is alive while a handle to it does not signal its end; its start time is its creation
// time (GetProcessTimes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/runstate.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

class WindowsRunState : public RunStateApi {
  public:
    // dir empty: %ProgramData%\quellmark.
    explicit WindowsRunState(std::string dir = "");

    uint32_t selfPid() override;
    bool processAlive(uint32_t pid) override;
    uint64_t processStarted(uint32_t pid) override;
    Result<std::vector<std::string>> listRecords() override;
    Result<std::string> readRecord(const std::string& name) override;
    Error writeRecord(const std::string& name, const std::string& data) override;
    Error removeRecord(const std::string& name) override;

    const std::string& dir() const { return dir_; }

    // A file's identity on its volume: volume serial number and file index.
    using FileId = std::pair<DWORD, uint64_t>;

  private:
    std::string path(const std::string& name) const { return dir_ + "\\" + name + ".run"; }
    struct Folder {
        OwnedHandle handle;
        bool ours;  // made by this process, so nobody else can have written in it
    };
    // The folder, checked and protected as above; created first when create is set.
    Result<Folder> openDir(bool create);
    std::string dir_;
    std::optional<FileId> made_;  // the folder this process made, if it did
};

}  // namespace quellmark
