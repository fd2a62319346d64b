#include "platform/windows/commands_windows.h"

#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "platform/windows/dll_windows.h"
#include "platform/windows/routewatch_windows.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

namespace {

void appendQuoted(std::wstring& out, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        out += arg;
        return;
    }
    out += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // Backslashes before a quote are escaped, and the quote too.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');  // they precede the closing quote
    out += L'"';
}

// The system directory, without a trailing separator.
Result<std::wstring> systemDirectory() {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return winError("GetSystemDirectoryW", ::GetLastError());
    return std::wstring(buf, n);
}

}  // namespace

WindowsCommands& WindowsCommands::instance() {
    // Never destroyed: the console handler and the session-end window use it until the end.
    static WindowsCommands* c = new WindowsCommands;
    return *c;
}

BOOL WINAPI WindowsCommands::onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            instance().requested_.fire();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            instance().requested_.fire();
            // Returning would end the process now; teardown runs until Windows ends it.
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

namespace {

// Signalled at process exit (after main's teardown): what a held WM_ENDSESSION waits for. Made
// once and never closed, so the window thread can wait on it until the very end.
HANDLE exitedEvent() {
    static const HANDLE h = [] {
        HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (e != nullptr) std::atexit([] { ::SetEvent(exitedEvent()); });
        return e;
    }();
    return h;
}

}  // namespace

LRESULT CALLBACK WindowsCommands::onWindowMessage(HWND wnd, UINT msg, WPARAM wParam,
                                                  LPARAM lParam) {
    // Resolved at run time: older releases (and Wine) may lack them.
    static const auto create = systemProc<decltype(&::ShutdownBlockReasonCreate)>(
        L"user32.dll", "ShutdownBlockReasonCreate");
    static const auto destroy = systemProc<decltype(&::ShutdownBlockReasonDestroy)>(
        L"user32.dll", "ShutdownBlockReasonDestroy");
    const SessionWindow w{wnd,     &instance().requested_, exitedEvent(), sessionEndHoldMs, create,
                          destroy, systemResumed};
    LRESULT result = 0;
    if (sessionEndMessage(msg, wParam, w, result)) return result;
    return ::DefWindowProcW(wnd, msg, wParam, lParam);
}

bool sessionEndMessage(UINT msg, WPARAM wParam, const SessionWindow& w, LRESULT& result) {
    switch (msg) {
        case WM_QUERYENDSESSION:
            result = TRUE;
            return true;
        case WM_ENDSESSION:
            if (wParam) {
                const bool reason =
                    w.blockReasonCreate != nullptr && w.blockReasonCreate(w.wnd, sessionEndReason);
                w.requested->fire();
                if (w.exited != nullptr) ::WaitForSingleObject(w.exited, w.holdMs);
                if (reason && w.blockReasonDestroy != nullptr) w.blockReasonDestroy(w.wnd);
            }
            result = 0;
            return true;
        case WM_POWERBROADCAST:
            if (wParam != PBT_APMRESUMEAUTOMATIC) return false;
            if (w.resumed != nullptr) w.resumed();
            result = TRUE;
            return true;
        default:
            return false;
    }
}

void WindowsCommands::sessionWindowLoop() {
    HINSTANCE self = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = onWindowMessage;
    wc.hInstance = self;
    wc.lpszClassName = sessionWindowClass;
    if (::RegisterClassExW(&wc) == 0) return;
    // Top-level (no parent, not message-only: those get no session messages) and never shown.
    HWND wnd = ::CreateWindowExW(0, sessionWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 self, nullptr);
    if (wnd == nullptr) return;
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
}

const Signal& WindowsCommands::registerShutdown() {
    if (!registered_.exchange(true)) {
        ::SetConsoleCtrlHandler(onControl, TRUE);
        (void)exitedEvent();
        // Lives as long as the process: its window answers until the process ends.
        std::thread([this] { sessionWindowLoop(); }).detach();
    }
    return requested_;
}

std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line;
    appendQuoted(line, program);
    for (const auto& a : args) {
        line += L' ';
        appendQuoted(line, utf8ToWide(a));
    }
    return line;
}

Error WindowsCommands::runHidden(const SystemCommand& cmd) {
    // A bare name only: anything with a separator or a drive would leave the system directory.
    if (cmd.program.empty() || cmd.program.find_first_of("/\\:") != std::string::npos ||
        cmd.program == "." || cmd.program == "..") {
        return errorf("exec %s: not a system command name", goQuote(cmd.program).c_str());
    }
    Result<std::wstring> dir = systemDirectory();
    if (!dir.ok()) return dir.error();
    std::wstring exe = *dir + L"\\" + utf8ToWide(cmd.program);
    if (exe.size() < 4 || _wcsicmp(exe.c_str() + exe.size() - 4, L".exe") != 0) exe += L".exe";
    DWORD attrs = ::GetFileAttributesW(exe.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Error(strprintf("exec: %s: executable file not found in the system directory",
                               goQuote(cmd.program).c_str()),
                     ErrKind::notFound);
    }
    std::wstring line = windowsCommandLine(exe, cmd.args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // No standard handles at all: the child's output never reaches ours.
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, dir->c_str(), &si, &pi)) {
        return winError("exec " + wideToUtf8(exe), ::GetLastError());
    }
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
        return winError("wait " + wideToUtf8(exe), ::GetLastError());
    }
    if (code != 0) return errorf("exit status %lu", static_cast<unsigned long>(code));
    return Error();
}

SystemCommand WindowsCommands::dnsFlushCommand() const {
    return SystemCommand{"ipconfig", {"/flushdns"}};
}

}  // namespace quellmark
