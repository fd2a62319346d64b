// Runs a program as a separate process and collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quellmark::testing {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the arguments in cwd, with the environment of this process plus env
// (an empty value in env removes the variable).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env = {});

// A fresh directory under the system's temporary directory, removed with its contents on
// destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& contents) const;

  private:
    std::string path_;
};

}  // namespace quellmark::testing
