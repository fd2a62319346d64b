// Windows back-end of the run-state contract: one file per record in %ProgramData%\quellmark
// (C:\ProgramData when the variable is not set). The engine runs elevated and acts on what the
// records name, while ProgramData lets every user create folders, so the directory is created
// for SYSTEM and the Administrators only, and a directory another owner made is not trusted.
// A process is alive while a handle to it does not signal its end.
#pragma once

#include <string>

#include "platform/runstate.h"

namespace quellmark {

class WindowsRunState : public RunStateApi {
  public:
    // dir empty: %ProgramData%\quellmark.
    explicit WindowsRunState(std::string dir = "");

    uint32_t selfPid() override;
    bool processAlive(uint32_t pid) override;
    Result<std::vector<std::string>> listRecords() override;
    Result<std::string> readRecord(const std::string& name) override;
    Error writeRecord(const std::string& name, const std::string& data) override;
    Error removeRecord(const std::string& name) override;

    const std::string& dir() const { return dir_; }

  private:
    std::string path(const std::string& name) const { return dir_ + "\\" + name + ".run"; }
    // Creates the directory, protected, when it is missing; an error when it exists but is not
    // owned by SYSTEM or the Administrators (checked once per process).
    Error trustedDir();
    std::string dir_;
    bool ownerChecked_ = false;
};

}  // namespace quellmark
