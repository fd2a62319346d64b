#include "testmain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quellmark::testing {
namespace {

// Calls f(suite, test) for every test registered in the binary.
template <typename F>
void forEachTest(F f) {
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) f(suite, *suite.GetTestInfo(j));
    }
}

// GoogleTest's pattern: '*' stands for any run of characters, '?' for any one.
bool globMatches(const char* pattern, const char* name) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*')
        return globMatches(pattern + 1, name) || (*name && globMatches(pattern, name + 1));
    return *name && (*pattern == '?' || *pattern == *name) && globMatches(pattern + 1, name + 1);
}

// Whether a ':'-separated list of patterns has one that matches name.
bool anyMatches(const std::string& patterns, const std::string& name) {
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type to = patterns.find(':', from);
        if (globMatches(patterns.substr(from, to - from).c_str(), name.c_str())) return true;
        if (to == std::string::npos) return false;
        from = to + 1;
    }
}

// The tests defined in tests/<name>.cpp that `filter` (GoogleTest's "positive[-negative]")
// selects, as a filter; nullopt when the file has no tests at all.
std::optional<std::string> narrowToFile(const std::string& filter, const std::string& name) {
    const std::string::size_type dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    std::optional<std::string> narrowed;
    forEachTest([&](const ::testing::TestSuite& suite, const ::testing::TestInfo& t) {
        if (std::filesystem::path(t.file()).stem() != name) return;
        if (!narrowed) narrowed.emplace();
        const std::string full = std::string(suite.name()) + "." + t.name();
        if (!anyMatches(positive, full) || anyMatches(negative, full)) return;
        if (!narrowed->empty()) *narrowed += ':';
        *narrowed += full;
    });
    if (narrowed && narrowed->empty()) *narrowed = "-*";  // the filter leaves none of them
    return narrowed;
}

}  // namespace

bool runsTestsOf(const char* file) {
    bool runs = false;
    forEachTest([&](const ::testing::TestSuite&, const ::testing::TestInfo& t) {
        runs = runs || (t.should_run() && std::strcmp(t.file(), file) == 0);
    });
    return runs;
}

}  // namespace quellmark::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string flag = "--file=";
    std::string file;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) {
            file = argv[i] + flag.size();
        } else {
            std::fprintf(stderr, "usage: %s [--file=<test file name>] [GoogleTest flags]\n",
                         argv[0]);
            return 2;
        }
    }
    if (file.size() > 4 && file.ends_with(".cpp")) file.resize(file.size() - 4);
    // The run is the file's tests that the filter selects. GoogleTest's re-run of this binary for
    // a death test passes the original arguments and a filter naming that one test: the same
    // narrowing leaves it alone.
    if (!file.empty()) {
        const std::optional<std::string> filter =
            quellmark::testing::narrowToFile(GTEST_FLAG_GET(filter), file);
        if (!filter) {
            std::fprintf(stderr, "no tests from %s.cpp in this binary\n", file.c_str());
            return 2;
        }
        GTEST_FLAG_SET(filter, *filter);
    }
    return RUN_ALL_TESTS();
}
