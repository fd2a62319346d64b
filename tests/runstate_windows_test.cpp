// The Windows run-state back-end: records in a folder of its own, the folder's owner, and
// liveness of real processes.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/windows/runstate_windows.h"
#include "platform/windows/system_windows.h"
#include "tests/support/wintemp_windows.h"

namespace quellmark {
namespace {

using testing::WinTempDir;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(WindowsRunState, RecordsAreWrittenWholeListedAndRemoved) {
    WinTempDir base;
    const std::string dir = base.utf8("quellmark");
    WindowsRunState state(dir);

    Result<std::vector<std::string>> none = state.listRecords();
    ASSERT_TRUE(none.ok()) << none.error().message();  // no folder yet: nothing to list
    EXPECT_TRUE(none->empty());
    Result<std::string> missing = state.readRecord("fulltunnel-1");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrKind::notFound));

    for (auto [name, text] :
         {std::pair{"fulltunnel-1", "first"}, std::pair{"fulltunnel-1", "second, longer"},
          std::pair{"fulltunnel-2", "other"}}) {
        Error e = state.writeRecord(name, text);
        ASSERT_FALSE(e) << e.message();
    }
    // A temporary file a killed writer left and a stranger's file are no records.
    base.write("quellmark\\fulltunnel-3.run.tmp", "x");
    base.write("quellmark\\notes.txt", "x");

    Result<std::vector<std::string>> names = state.listRecords();
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_EQ(sorted(*names), (std::vector<std::string>{"fulltunnel-1", "fulltunnel-2"}));
    EXPECT_EQ(*state.readRecord("fulltunnel-1"), "second, longer");
    EXPECT_FALSE(std::filesystem::exists(base.path() / L"quellmark" / L"fulltunnel-1.run.tmp"));

    EXPECT_FALSE(state.removeRecord("fulltunnel-1"));
    EXPECT_FALSE(state.removeRecord("fulltunnel-1"));  // already gone: no error
    EXPECT_EQ(*state.listRecords(), std::vector<std::string>{"fulltunnel-2"});
}

TEST(WindowsRunState, TheDefaultFolderIsUnderProgramData) {
    std::optional<std::string> pd = WindowsSystem().getEnv("ProgramData");
    ASSERT_TRUE(pd.has_value());
    EXPECT_EQ(WindowsRunState().dir(), *pd + "\\quellmark");
}

// The SID of this process's user, as text.
std::wstring userSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    OwnedHandle owned(token);
    alignas(TOKEN_USER) unsigned char buf[256];
    DWORD n = 0;
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf, sizeof buf, &n));
    wchar_t* text = nullptr;
    EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text));
    std::wstring out = text != nullptr ? text : L"";
    ::LocalFree(text);
    return out;
}

TEST(WindowsRunState, AFolderOfAnotherOwnerIsNotTrusted) {
    WinTempDir base;
    const std::wstring dir = (base.path() / L"quellmark").wstring();
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring sddl = L"O:" + userSid() + L"D:(A;OICI;FA;;;WD)";
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), &sa));
    ::LocalFree(sd);
    base.write("quellmark\\fulltunnel-9.run", "planted");

    WindowsRunState state(wideToUtf8(dir));
    Result<std::vector<std::string>> names = state.listRecords();
    ASSERT_FALSE(names.ok());
    EXPECT_TRUE(names.error().is(ErrKind::permission)) << names.error().message();
    Error e = state.writeRecord("fulltunnel-1", "x");
    EXPECT_TRUE(e.is(ErrKind::permission)) << e.message();
}

// A symbolic link at link to target, as the system reports it; false where the system makes none
// (Wine keeps no reparse points: such a test cannot run there).
bool makeLink(const std::filesystem::path& link, const std::filesystem::path& target, bool dir) {
    const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    const DWORD attrs = ::GetFileAttributesW(link.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The folder is opened itself, never through a link: one that is a link is refused, and so is
// a planted temporary file that links elsewhere, which is replaced rather than written through.
TEST(WindowsRunState, LinksAreNotFollowed) {
    WinTempDir base;
    std::filesystem::create_directory(base.path() / L"elsewhere");
    if (!makeLink(base.path() / L"quellmark", base.path() / L"elsewhere", true)) {
        GTEST_SKIP() << "this system makes no symbolic links";
    }
    WindowsRunState linked(base.utf8("quellmark"));
    Result<std::vector<std::string>> names = linked.listRecords();
    ASSERT_FALSE(names.ok());
    EXPECT_TRUE(names.error().is(ErrKind::permission)) << names.error().message();
    Error e = linked.writeRecord("fulltunnel-1", "x");
    EXPECT_TRUE(e.is(ErrKind::permission)) << e.message();
    EXPECT_FALSE(std::filesystem::exists(base.path() / L"elsewhere" / L"fulltunnel-1.run"));

    WindowsRunState state(base.utf8("own"));
    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "first"));
    base.write("victim", "precious");
    ASSERT_TRUE(
        makeLink(base.path() / L"own" / L"fulltunnel-1.run.tmp", base.path() / L"victim", false));
    e = state.writeRecord("fulltunnel-1", "second");
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(*state.readRecord("fulltunnel-1"), "second");
    std::ifstream victim(base.path() / L"victim", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious");
}

// The DACL of a folder as text.
std::wstring daclText(const std::wstring& dir) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    wchar_t* text = nullptr;
    std::wstring out = L"(unconvertible)";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = text;
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}

// Gives the folder the DACL of sddl ("D:...").
DWORD setDacl(const std::wstring& dir, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                nullptr)) {
        return ::GetLastError();
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    if (sddl[2] == L'P') what |= PROTECTED_DACL_SECURITY_INFORMATION;
    DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT, what,
                                       nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
    return rc;
}

// The protected access list is set again at every use: an entry someone added since is gone.
TEST(WindowsRunState, TheProtectedAccessListIsSetAtEveryUse) {
    const wchar_t* protectedDacl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    WinTempDir base;
    const std::wstring probe = (base.path() / L"probe").wstring();
    ASSERT_TRUE(::CreateDirectoryW(probe.c_str(), nullptr));
    if (setDacl(probe, protectedDacl) != ERROR_SUCCESS || daclText(probe) != protectedDacl) {
        GTEST_SKIP() << "this system keeps no access list as set";
    }

    WindowsRunState state(base.utf8("quellmark"));
    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "x"));
    const std::wstring dir = (base.path() / L"quellmark").wstring();
    EXPECT_EQ(daclText(dir), protectedDacl);
    ASSERT_EQ(setDacl(dir, L"D:(A;OICI;FA;;;WD)"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(daclText(dir), protectedDacl);

    ASSERT_TRUE(state.listRecords().ok());
    EXPECT_EQ(daclText(dir), protectedDacl) << wideToUtf8(daclText(dir));
}

TEST(WindowsRunState, ProcessLiveness) {
    WindowsRunState state;
    EXPECT_EQ(state.selfPid(), ::GetCurrentProcessId());
    EXPECT_TRUE(state.processAlive(state.selfPid()));
    EXPECT_FALSE(state.processAlive(0));
    EXPECT_NE(state.processStarted(state.selfPid()), 0u);
    EXPECT_EQ(state.processStarted(0), 0u);

    // This test program once more, running no test: it ends at once.
    wchar_t exe[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=-*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &si, &pi));
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    // Ended, while a handle still keeps its id taken.
    EXPECT_FALSE(state.processAlive(pi.dwProcessId));
    // Started after this process, so a record of this process never matches it.
    EXPECT_GT(state.processStarted(pi.dwProcessId), state.processStarted(state.selfPid()));
    process.reset();
    thread.reset();
    EXPECT_FALSE(state.processAlive(pi.dwProcessId));
}

}  // namespace
}  // namespace quellmark
