// Go-style quoting and address lists.
// test-labels: tsan
#include "base/format.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(Format, GoQuote) {
    struct {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"tab\there \"q\" back\\slash", "\"tab\\there \\\"q\\\" back\\\\slash\""},
        {"\r\n\a\b\f\v", "\"\\r\\n\\a\\b\\f\\v\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
        {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // printable stays
        {"bad\xff\xc3", "\"bad\\xff\\xc3\""},                          // invalid UTF-8 bytes
        {"\xef\xbb\xbfx\xc2\xad", "\"\\ufeffx\\u00ad\""},              // BOM, soft hyphen
    };
    for (const auto& tc : cases) EXPECT_EQ(goQuote(tc.in), tc.want);
    EXPECT_EQ(bracketList({}), "[]");
    EXPECT_EQ(bracketList({"1.2.3.4", "5.6.7.8"}), "[1.2.3.4 5.6.7.8]");
}

}  // namespace
}  // namespace quellmark
