// The Windows console-and-commands back-end: command lines that the system parses back into the
// same arguments, system commands found only in the system directory, and the session-end
// window that turns logoff and shutdown into a shutdown request.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

// Stand-ins for user32's shutdown block reason, recording what the window did and when.
struct BlockReasons {
    std::vector<std::string> calls;
    const Signal* requested = nullptr;
    int resumes = 0;
};
BlockReasons* reasons = nullptr;
HWND const windowHandle = reinterpret_cast<HWND>(0x1234);

BOOL WINAPI fakeReasonCreate(HWND wnd, LPCWSTR text) {
    EXPECT_EQ(wnd, windowHandle);
    reasons->calls.push_back("create " + wideToUtf8(text) +
                             (reasons->requested->fired() ? " after the request" : ""));
    return TRUE;
}
BOOL WINAPI fakeReasonDestroy(HWND wnd) {
    EXPECT_EQ(wnd, windowHandle);
    reasons->calls.push_back("destroy");
    return TRUE;
}
void fakeResumed() {
    reasons->resumes++;
}

// The window procedure's decisions, message by message: the query is answered at once and
// changes nothing (the shutdown may still be cancelled); only the end fires the request, with
// the window's reason set while the end is held until the process has exited, but no longer than
// the hold allows; a resume from sleep reaches the network watchers.
TEST(SessionEndMessage, TearsDownOnlyAtTheEndAndHoldsItUntilExit) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        UINT msg;
        WPARAM wParam;
        int exitAfterMs;  // -1: the process never exits
        DWORD holdMs;
        bool handled, fires;
        LRESULT result;
        int minMs, maxMs;  // how long the call takes
        std::vector<std::string> reasonCalls;
        int resumes;
    };
    const std::vector<std::string> held = {"create Closing the VPN tunnel", "destroy"};
    constexpr UINT power = WM_POWERBROADCAST;
    const Case cases[] = {
        {"query", WM_QUERYENDSESSION, 0, -1, 5000, true, false, TRUE, 0, 1000, {}, 0},
        {"end, held until exit", WM_ENDSESSION, TRUE, 300, 5000, true, true, 0, 250, 3000, held, 0},
        {"end, held no longer than allowed", WM_ENDSESSION, TRUE, -1, 300, true, true, 0, 250, 3000,
         held, 0},
        {"end cancelled", WM_ENDSESSION, FALSE, -1, 5000, true, false, 0, 0, 1000, {}, 0},
        {"resume", power, PBT_APMRESUMEAUTOMATIC, -1, 5000, true, false, TRUE, 0, 1000, {}, 1},
        {"suspend", power, PBT_APMSUSPEND, -1, 5000, false, false, 0, 0, 1000, {}, 0},
        {"another message", WM_CLOSE, 0, -1, 5000, false, false, 0, 0, 1000, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signal requested;
        BlockReasons seen;
        seen.requested = &requested;
        reasons = &seen;
        OwnedHandle exited(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::jthread exiter;
        if (c.exitAfterMs >= 0) {
            exiter = std::jthread([&, ms = c.exitAfterMs] {
                std::this_thread::sleep_for(milliseconds(ms));
                ::SetEvent(exited.get());
            });
        }
        const SessionWindow w{windowHandle,     &requested,        exited.get(), c.holdMs,
                              fakeReasonCreate, fakeReasonDestroy, fakeResumed};
        LRESULT result = -7;
        const auto start = Clock::now();
        bool handled = sessionEndMessage(c.msg, c.wParam, w, result);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(requested.fired(), c.fires);
        if (c.handled) {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        EXPECT_EQ(seen.calls, c.reasonCalls);
        EXPECT_EQ(seen.resumes, c.resumes);
        reasons = nullptr;
    }
    EXPECT_LT(sessionEndHoldMs, 5000u) << "Windows lists the blocking programs after 5 s";
}

// The window itself: a top-level window of its own class (FindWindowW sees only top-level
// windows) whose procedure fires the request that registerShutdown returned when the session
// ends, and not when it is only asked whether it may.
// (Wine without a display makes no window at all unless its null graphics driver is chosen, as
// tests/wine/endsession_test.sh does in a prefix of its own; then there is nothing to look at.)
TEST(SessionEndWindow, ExistsAfterRegistrationAndFiresTheRequest) {
    HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) GTEST_SKIP() << "this system makes no windows (Wine without a display)";
    ::DestroyWindow(probe);
    const Signal& requested = WindowsCommands::instance().registerShutdown();
    HWND wnd = nullptr;
    for (int i = 0; i < 200 && wnd == nullptr; ++i) {
        wnd = ::FindWindowW(sessionWindowClass, nullptr);
        if (wnd == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(wnd, nullptr);
    EXPECT_FALSE(::IsWindowVisible(wnd));
    EXPECT_EQ(::GetParent(wnd), nullptr);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(wnd, &pid);
    EXPECT_EQ(pid, ::GetCurrentProcessId());
    EXPECT_FALSE(requested.fired());
    EXPECT_EQ(::SendMessageW(wnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_FALSE(requested.fired());
    // Held until the process exits (here: the hold's end), so sent without waiting for it.
    ASSERT_TRUE(::SendNotifyMessageW(wnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
    for (int i = 0; i < 200 && !requested.fired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(requested.fired());
}

}  // namespace
}  // namespace quellmark
