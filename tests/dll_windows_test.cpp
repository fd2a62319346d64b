// Library loading: a driver library planted in the working directory or on PATH is never
// loaded, neither through the driver loader nor through the process's default search once the
// platform is set up.
// Winsock first: gtest includes <windows.h>.
#include "platform/windows/winapi_windows.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/windows/dll_windows.h"
#include "tests/support/wintemp_windows.h"

namespace quellmark {
namespace {

using testing::WinTempDir;

class PlantedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        hostPlatform();  // restricts the default search, as at process start
        // The stand-ins are built into standin/ of the build tree, beside this test's tests/.
        wchar_t self[MAX_PATH];
        ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
        std::filesystem::path planted =
            std::filesystem::path(self).parent_path().parent_path() / L"standin" / L"planted.dll";
        std::filesystem::copy_file(planted, dir.path() / L"wintun.dll");
        std::filesystem::copy_file(planted, dir.path() / L"WinDivert.dll");
        ::GetCurrentDirectoryW(MAX_PATH, before);
        path.resize(32768);
        path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), 32768));
        ::SetCurrentDirectoryW(dir.path().c_str());
        ::SetEnvironmentVariableW(L"PATH", (dir.path().wstring() + L";" + path).c_str());
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"PATH", path.c_str());
        ::SetCurrentDirectoryW(before);
    }
    WinTempDir dir;
    wchar_t before[MAX_PATH];
    std::wstring path;
};

TEST_F(PlantedLibrary, IsNeverLoaded) {
    for (const char* name : {"wintun.dll", "WinDivert.dll"}) {
        Result<HMODULE> lib = loadDriverLibrary(name);
        ASSERT_FALSE(lib.ok()) << name << " was loaded from the working directory or PATH";
        EXPECT_EQ(lib.error().sysCode(), ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(lib.error().message(),
                  std::string("Failed to load ") + name + ": " + winErrorText(ERROR_MOD_NOT_FOUND));
        // The default search of this process does not look there either.
        EXPECT_EQ(::LoadLibraryW(utf8ToWide(name).c_str()), nullptr) << name;
        EXPECT_EQ(::GetModuleHandleW(utf8ToWide(name).c_str()), nullptr) << name;
    }
    // The library itself loads when asked for by its full path: the refusals above come from
    // where the loaders look, not from a broken library.
    HMODULE h = ::LoadLibraryExW((dir.path() / L"wintun.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(h, nullptr);
    using Fn = int (*)();
    EXPECT_EQ(
        reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(h, "quellmarkPlanted")))(),
        42);
    ::FreeLibrary(h);
}

TEST(SystemProcedures, ResolveFromTheSystemDirectoryOnly) {
    EXPECT_NE(systemProcedure(L"iphlpapi.dll", "GetIpForwardTable2"), nullptr);
    EXPECT_EQ(systemProcedure(L"iphlpapi.dll", "NoSuchProcedureHere"), nullptr);
    EXPECT_EQ(systemProcedure(L"no-such-library.dll", "GetIpForwardTable2"), nullptr);
}

}  // namespace
}  // namespace quellmark
