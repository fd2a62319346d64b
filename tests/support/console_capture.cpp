#include "tests/support/console_capture.h"

namespace quellmark::testing {

ConsoleCapture::ConsoleCapture(bool debug) : prevDebug_(debugEnabled) {
    debugEnabled = debug;
    prev_ = setConsoleSink(this);
}

ConsoleCapture::~ConsoleCapture() {
    setConsoleSink(prev_);
    debugEnabled = prevDebug_;
}

void ConsoleCapture::write(Stream s, std::string_view line) {
    std::lock_guard<std::mutex> lk(mu_);
    if (s == Stream::out) {
        out_.emplace_back(line);
    } else {
        err_.append(line);
    }
}

std::vector<std::string> ConsoleCapture::out() const {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
}

std::string ConsoleCapture::outText() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (const auto& l : out_) s += l;
    return s;
}

std::string ConsoleCapture::errText() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
}

std::vector<std::string> ConsoleCapture::linesWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> r;
    for (const auto& l : out_) {
        if (l.compare(0, prefix.size(), prefix) == 0) r.push_back(l);
    }
    return r;
}

}  // namespace quellmark::testing
