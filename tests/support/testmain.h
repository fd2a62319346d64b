// The test binary's own entry point: every test file of a tree is linked into one binary, and
// `--file=<name>` (or `<name>.cpp`) runs only the tests of tests/<name>.cpp; with --gtest_filter,
// only those of them that the filter selects.
#pragma once

namespace quellmark::testing {

// True when this run includes a test defined in `file` (the __FILE__ of that test file). Valid
// from a global test environment's SetUp on: GoogleTest has applied its filter by then. Work that
// changes the whole process (entering a namespace, blocking signals) is done only for a run of
// the file's own tests.
bool runsTestsOf(const char* file);

}  // namespace quellmark::testing
