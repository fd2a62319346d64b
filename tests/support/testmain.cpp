#include "testmain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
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

// The filter that selects the tests defined in tests/<name>.cpp; empty when there are none.
std::string filterForFile(const std::string& name) {
    std::string filter;
    forEachTest([&](const ::testing::TestSuite& suite, const ::testing::TestInfo& t) {
        if (std::filesystem::path(t.file()).stem() != name) return;
        if (!filter.empty()) filter += ':';
        filter += std::string(suite.name()) + "." + t.name();
    });
    return filter;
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
    // A filter of its own takes precedence: GoogleTest's re-run of this binary for a death test
    // passes the original arguments and the one test's filter.
    if (!file.empty() && GTEST_FLAG_GET(filter) == "*") {
        std::string filter = quellmark::testing::filterForFile(file);
        if (filter.empty()) {
            std::fprintf(stderr, "no tests from %s.cpp in this binary\n", file.c_str());
            return 2;
        }
        GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS();
}
