// The Windows console-and-commands back-end: command lines that the system parses back into the
// same arguments, and system commands found only in the system directory.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include "platform/windows/commands_windows.h"
#include "platform/windows/dll_windows.h"
#include "tests/support/wintemp_windows.h"

namespace quellmark {
namespace {

using testing::WinTempDir;

// The system's own parser of command lines.
std::vector<std::string> parseCommandLine(const std::wstring& line) {
    using Fn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    static const auto split = systemProc<Fn>(L"shell32.dll", "CommandLineToArgvW");
    int n = 0;
    LPWSTR* argv = split(line.c_str(), &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(wideToUtf8(argv[i]));
    ::LocalFree(argv);
    return out;
}

TEST(WindowsCommandLine, ParsesBackIntoTheSameArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"/flushdns"},
        {"two words", "tab\there"},
        {""},
        {"say \"hi\"", "\""},
        {"C:\\dir\\", "C:\\dir with space\\"},
        {"a\\\\\"b", "\\\\server\\share", "trailing\\\\"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x86\x92 x"},
    };
    const std::wstring program = L"C:\\Windows\\system32\\prog.exe";
    for (const auto& args : cases) {
        std::vector<std::string> want = {wideToUtf8(program)};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(parseCommandLine(windowsCommandLine(program, args)), want)
            << wideToUtf8(windowsCommandLine(program, args));
    }
}

TEST(WindowsCommands, RunsSystemCommandsHiddenWithTheirExitStatus) {
    WindowsCommands& c = WindowsCommands::instance();
    EXPECT_FALSE(c.runHidden({"cmd", {"/c", "exit 0"}}));
    Error e = c.runHidden({"cmd", {"/c", "exit 3"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "exit status 3");
    EXPECT_EQ(c.dnsFlushCommand().program, "ipconfig");
    EXPECT_EQ(c.dnsFlushCommand().args, std::vector<std::string>{"/flushdns"});
}

// A program planted in the working directory or on PATH is never run, whatever its name; only
// bare names are accepted.
TEST(WindowsCommands, NeverRunsProgramsOutsideTheSystemDirectory) {
    WinTempDir dir;
    wchar_t sys[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    std::filesystem::copy_file(std::filesystem::path(std::wstring(sys, n)) / L"cmd.exe",
                               dir.path() / L"qmplanted.exe");
    wchar_t before[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, before);
    std::wstring path(32768, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), 32768));
    ::SetCurrentDirectoryW(dir.path().c_str());
    ::SetEnvironmentVariableW(L"PATH", (dir.path().wstring() + L";" + path).c_str());

    WindowsCommands& c = WindowsCommands::instance();
    Error planted = c.runHidden({"qmplanted", {"/c", "exit 0"}});
    Error withPath = c.runHidden({".\\qmplanted.exe", {"/c", "exit 0"}});
    Error absolute = c.runHidden({dir.utf8("qmplanted.exe"), {"/c", "exit 0"}});

    ::SetEnvironmentVariableW(L"PATH", path.c_str());
    ::SetCurrentDirectoryW(before);
    ASSERT_TRUE(planted);
    EXPECT_EQ(planted.kind(), ErrKind::notFound) << planted.message();
    EXPECT_TRUE(withPath) << "a relative path ran";
    EXPECT_TRUE(absolute) << "an absolute path outside the system directory ran";
}

}  // namespace
}  // namespace quellmark
