// The Windows system back-end: UTF-8 paths and names at the boundary, file errors in the texts
// the configuration loader shows, the resolver, and console lines written as their exact bytes.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include "platform/procinfo.h"
#include "platform/windows/system_windows.h"
#include "tests/support/wintemp_windows.h"

namespace quellmark {
namespace {

using testing::WinTempDir;

// Needs a console (under Wine: a terminal, e.g. through script(1)); without one nothing changes.
TEST(ConsoleOutputCodePage, SwitchesAndPutsTheOldOneBack) {
    const UINT before = ::GetConsoleOutputCP();
    if (before == 0) {
        { ConsoleOutputCodePage none(CP_UTF8); }
        EXPECT_EQ(::GetConsoleOutputCP(), 0u);
        GTEST_SKIP() << "no console";
    }
    ASSERT_TRUE(::SetConsoleOutputCP(437));
    {
        ConsoleOutputCodePage utf8(CP_UTF8);
        EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
        {
            ConsoleOutputCodePage same(CP_UTF8);  // already UTF-8: keeps nothing to restore
        }
        EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    }
    EXPECT_EQ(::GetConsoleOutputCP(), 437u);
    ::SetConsoleOutputCP(before);
}

TEST(WindowsSystem, ReadsFilesByUtf8Path) {
    WindowsSystem sys;
    WinTempDir dir;
    const std::string name = "konfig-\xc3\xa9\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.conf";  // é ü 日本
    const std::string body = std::string("line one\r\nline two\n\0tail", 23);
    dir.write(name, body);

    Result<std::string> got = sys.readFile(dir.utf8(name));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, body);  // binary: no translation of line ends, NUL kept
    EXPECT_TRUE(sys.pathExists(dir.utf8(name)));

    struct Case {
        std::string path;
        std::string want;
        ErrKind kind;
    } cases[] = {
        {dir.utf8("missing.conf"),
         "open " + dir.utf8("missing.conf") + ": no such file or directory", ErrKind::notFound},
        {dir.utf8("no-dir\\x.conf"),
         "open " + dir.utf8("no-dir\\x.conf") + ": no such file or directory", ErrKind::notFound},
        {"missing.conf", "open missing.conf: no such file or directory", ErrKind::notFound},
    };
    for (const auto& tc : cases) {
        Result<std::string> r = sys.readFile(tc.path);
        ASSERT_FALSE(r.ok()) << tc.path;
        EXPECT_EQ(r.error().message(), tc.want);
        EXPECT_EQ(r.error().kind(), tc.kind) << tc.path;
        EXPECT_FALSE(sys.pathExists(tc.path)) << tc.path;
    }
    // A directory is not a file: an error, whatever its text.
    EXPECT_FALSE(sys.readFile(dir.utf8()).ok());
    EXPECT_TRUE(sys.pathExists(dir.utf8()));
}

TEST(WindowsSystem, ExecutablePathAndWorkingDirectory) {
    WindowsSystem sys;
    Result<std::string> exe = sys.executablePath();
    ASSERT_TRUE(exe.ok()) << exe.error().message();
    EXPECT_EQ(imageFileName(*exe), "qm_tests.exe") << *exe;
    EXPECT_EQ(exe->substr(1, 2), ":\\") << *exe;  // absolute, with a drive
    EXPECT_TRUE(sys.pathExists(*exe));

    WinTempDir dir;
    const std::string sub = "dir-\xc3\xa5\xc3\xa4\xc3\xb6";  // å ä ö
    std::filesystem::create_directory(dir.path() / utf8ToWide(sub));
    dir.write(sub + "\\here.txt", "x");
    wchar_t before[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_FALSE(sys.changeDir(dir.utf8(sub)));
    Result<std::string> rel = sys.readFile("here.txt");  // relative to the new directory
    ::SetCurrentDirectoryW(before);
    ASSERT_TRUE(rel.ok()) << rel.error().message();
    EXPECT_EQ(*rel, "x");
    EXPECT_TRUE(sys.changeDir(dir.utf8("absent")));
}

TEST(WindowsSystem, EnvironmentKeepsUnsetApartFromEmpty) {
    WindowsSystem sys;
    ::SetEnvironmentVariableW(L"QM_TEST_UNSET", nullptr);
    ::SetEnvironmentVariableW(L"QM_TEST_EMPTY", L"");
    ::SetEnvironmentVariableW(L"QM_TEST_TEXT", L"gr\u00fc\u00df \u2192 x");
    EXPECT_EQ(sys.getEnv("QM_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(sys.getEnv("QM_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(sys.getEnv("QM_TEST_TEXT"),
              std::optional<std::string>("gr\xc3\xbc\xc3\x9f \xe2\x86\x92 x"));
}

TEST(WindowsSystem, ResolvesLiteralsAndLocalhost) {
    WindowsSystem sys;
    Result<std::vector<IPAddr>> lit = sys.resolveHost("192.0.2.9");
    ASSERT_TRUE(lit.ok()) << lit.error().message();
    EXPECT_EQ(*lit, std::vector<IPAddr>{IPAddr::v4(192, 0, 2, 9)});
    // From the hosts file: no query leaves the machine.
    Result<std::vector<IPAddr>> local = sys.resolveHost("localhost");
    ASSERT_TRUE(local.ok()) << local.error().message();
    bool loopback = false;
    for (const auto& a : *local) loopback = loopback || a == IPAddr::v4(127, 0, 0, 1);
    EXPECT_TRUE(loopback) << addrList(*local);
}

// Console lines reach the stream as their exact bytes: "\n" stays "\n", UTF-8 stays UTF-8.
TEST(WindowsSystem, ConsoleWritesExactBytes) {
    WindowsSystem sys;
    WinTempDir dir;
    OwnedHandle file(::CreateFileW((dir.path() / L"out.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    const std::string lines[] = {"[core] one\n", "[dbg] APP    x \xe2\x86\x92 VPN\n",
                                 "[STATUS] TUNNEL_DOWN\n"};
    HANDLE prev = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, file.get());
    for (const auto& l : lines) sys.consoleWrite(Stream::out, l);
    ::SetStdHandle(STD_OUTPUT_HANDLE, prev);
    file.reset();
    Result<std::string> got = sys.readFile(dir.utf8("out.txt"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, lines[0] + lines[1] + lines[2]);
}

}  // namespace
}  // namespace quellmark
