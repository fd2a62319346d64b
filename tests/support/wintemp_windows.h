// A temporary directory of the test's own on Windows (removed with everything in it), with
// helpers to write files into it by UTF-8 name.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/winapi_windows.h"

namespace quellmark::testing {

class WinTempDir {
  public:
    WinTempDir() {
        wchar_t base[MAX_PATH + 1];
        DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
        static int counter = 0;
        path_ = std::filesystem::path(std::wstring(base, n)) /
                (L"qm-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter));
        std::filesystem::create_directories(path_);
    }
    ~WinTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // The directory's path, or a file's in it, as UTF-8 with Windows separators.
    std::string utf8(const std::string& name = "") const {
        std::filesystem::path p = name.empty() ? path_ : path_ / utf8ToWide(name);
        return wideToUtf8(p.wstring());
    }
    void write(const std::string& name, const std::string& contents) const {
        std::ofstream f(path_ / utf8ToWide(name), std::ios::binary);
        f << contents;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace quellmark::testing
