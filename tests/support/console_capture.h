// Test seam for the console: captures every line written while it lives, and sets the debug
// switch for its lifetime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"

namespace quellmark::testing {

class ConsoleCapture : public ConsoleSink {
  public:
    explicit ConsoleCapture(bool debug = false);
    ~ConsoleCapture() override;
    void write(Stream s, std::string_view line) override;

    // Lines written to standard output (each with its line feed), in order.
    std::vector<std::string> out() const;
    std::string outText() const;
    std::string errText() const;
    // Lines of standard output that begin with prefix.
    std::vector<std::string> linesWith(const std::string& prefix) const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> out_;  // guarded by mu_
    std::string err_;               // guarded by mu_
    ConsoleSink* prev_;
    bool prevDebug_;
};

}  // namespace quellmark::testing
