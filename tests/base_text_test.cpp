// Lower-casing, trimming and command-line splitting.
// test-labels: tsan
#include "base/text.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(Text, LowerCaseAndTrim) {
    struct {
        std::string in, want;
    } cases[] = {
        {"CHROME.EXE", "chrome.exe"},
        {"\xc3\x89"
         "DITEUR",
         "\xc3\xa9"
         "diteur"},                                                // É
        {"\xd0\x9f\xd0\xa0\xd0\x9e", "\xd0\xbf\xd1\x80\xd0\xbe"},  // ПРО
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                  // ΣΑ
        {"\xc4\xb0", "i"},                                         // İ
        {"\xef\xbc\xa1", "\xef\xbd\x81"},                          // full-width A
        {"\xc5\xbd\xc5\xbe", "\xc5\xbe\xc5\xbe"},                  // Žž
        {"x\xffy", "x\xef\xbf\xbdy"},                              // invalid byte
    };
    for (const auto& tc : cases) EXPECT_EQ(lowerCase(tc.in), tc.want) << tc.in;
    EXPECT_EQ(trimSpace(" \t\r\n\v\f x y \xc2\xa0\xe3\x80\x80"), "x y");
    EXPECT_EQ(trimSpace("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // a BOM is no white space
    EXPECT_EQ(trimSpace("   "), "");
}

// The documented parsing rules of the Microsoft C runtime, with its own examples first.
TEST(Text, SplitCommandLineLikeTheCRuntime) {
    using V = std::vector<std::string>;
    const struct {
        const char* line;
        V want;
    } cases[] = {
        {R"(p "abc" d e)", {"p", "abc", "d", "e"}},
        {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
        {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
        {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
        {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
        // The program name: quotes group and go, backslashes stay, even before a quote.
        {R"("C:\Program Files\q\quellmark-core.exe" run)",
         {R"(C:\Program Files\q\quellmark-core.exe)", "run"}},
        {R"(C:\dir\"x y"\a.exe b)", {R"(C:\dir\x y\a.exe)", "b"}},
        {"q.exe", {"q.exe"}},
        {"", {""}},
        // Blanks and tabs separate, runs of them count once, trailing ones add nothing.
        {"q \t run\t-config  c.conf \t", {"q", "run", "-config", "c.conf"}},
        // Empty arguments, and quotes around part of an argument.
        {R"(q "" x "")", {"q", "", "x", ""}},
        {R"(q -config="C:\My Files\a.conf")", {"q", R"(-config=C:\My Files\a.conf)"}},
        // A trailing backslash inside quotes needs doubling; alone it is literal.
        {R"(q "C:\dir\\" next)", {"q", R"(C:\dir\)", "next"}},
        {R"(q C:\dir\ next)", {"q", R"(C:\dir\)", "next"}},
        {R"(q \\server\share)", {"q", R"(\\server\share)"}},
        // An unclosed quote runs to the end.
        {R"(q "open end  )", {"q", "open end  "}},
        // UTF-8 passes through untouched.
        {"q \"\xc3\xa9t\xc3\xa9 \xe2\x86\x92\" x", {"q", "\xc3\xa9t\xc3\xa9 \xe2\x86\x92", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace quellmark
