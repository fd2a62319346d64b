// IP addresses and prefixes: parsing, printing, masks and containment.
// test-labels: tsan
#include "base/ipaddr.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

// Each row must either fail to parse (null want) or print back in canonical form: lower-case hex,
// a zone suffix such as %eth0 dropped, and the longest run of zero groups written as ::. For
// example, in 2001:0:0:1:0:0:0:1 the run of three zeros wins over the run of two, giving
// 2001:0:0:1::1.
TEST(IPAddr, ParseAndFormat) {
    struct {
        const char* in;
        const char* want;  // null: does not parse
    } cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"01.2.3.4", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.4 ", nullptr},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"fe80::1%eth0", "fe80::1"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {":1::2", nullptr},
        {"12345::", nullptr},
    };
    for (const auto& tc : cases) {
        auto a = parseAddr(tc.in);
        if (tc.want == nullptr) {
            EXPECT_FALSE(a) << tc.in;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences a; a failed parse must
            // end the test before that.
            ASSERT_TRUE(a) << tc.in;
            EXPECT_EQ(a->str(), tc.want);
        }
    }
    auto mapped = *parseAddr("::ffff:10.1.2.3");
    EXPECT_TRUE(mapped.is6());
    EXPECT_EQ(mapped.unmap(), IPAddr::v4(10, 1, 2, 3));
    EXPECT_FALSE(parseAddr("2001:db8::1")->hasV4());
    // addrList prints addresses like bracketList: in brackets, separated by single spaces.
    EXPECT_EQ(addrList({IPAddr::v4(1, 2, 3, 4), IPAddr::v4(5, 6, 7, 8)}), "[1.2.3.4 5.6.7.8]");
}

// The family form and the unspecified test, which route rows and configuration entries rely on.
TEST(IPAddr, PlainFormAndUnspecified) {
    // plain is the expected text of plain(); unspecified is the expected isUnspecified() result.
    struct {
        const char* in;
        const char* plain;
        bool unspecified;
    } cases[] = {
        {"203.0.113.7", "203.0.113.7", false},
        {"::ffff:203.0.113.7", "203.0.113.7", false},
        {"2001:db8::1", "2001:db8::1", false},
        {"0.0.0.0", "0.0.0.0", true},
        {"::", "::", true},
        {"::ffff:0.0.0.0", "0.0.0.0", false},  // a mapped address is not ::
    };
    for (const auto& tc : cases) {
        auto a = parseAddr(tc.in);
        ASSERT_TRUE(a) << tc.in;
        EXPECT_EQ(a->plain().str(), tc.plain) << tc.in;
        // plain() gives an IPv4 value exactly when the address has an IPv4 form, so native and
        // mapped IPv4 both end up is4.
        EXPECT_EQ(a->plain().is4(), a->hasV4()) << tc.in;
        EXPECT_EQ(a->isUnspecified(), tc.unspecified) << tc.in;
    }
    EXPECT_FALSE(IPAddr().isUnspecified());
    // withPort prints IPv4 and mapped addresses through their plain form as host:port, and
    // brackets IPv6 hosts.
    EXPECT_EQ(parseAddr("203.0.113.7")->withPort(80), "203.0.113.7:80");
    EXPECT_EQ(parseAddr("::ffff:203.0.113.7")->withPort(53), "203.0.113.7:53");
    EXPECT_EQ(parseAddr("2001:db8::1")->withPort(8086), "[2001:db8::1]:8086");
    // A mapped prefix loses the 96 bits of its ::ffff: part: /112 becomes 112 - 96 = /16. Prefixes
    // that are already plain are returned equal to themselves.
    EXPECT_EQ(parsePrefix("::ffff:10.1.0.0/112")->plain(), *parsePrefix("10.1.0.0/16"));
    EXPECT_EQ(parsePrefix("10.1.0.0/16")->plain(), *parsePrefix("10.1.0.0/16"));
    EXPECT_EQ(parsePrefix("2001:db8::/32")->plain(), *parsePrefix("2001:db8::/32"));
}

// A prefix length is rejected when it exceeds the family's width (33 for IPv4), is empty, or has a
// leading zero; 128 is accepted for IPv6.
TEST(IPPrefix, ParseMaskContain) {
    EXPECT_FALSE(parsePrefix("10.0.0.0/33"));
    EXPECT_FALSE(parsePrefix("10.0.0.0/"));
    EXPECT_FALSE(parsePrefix("10.0.0.0/08"));
    EXPECT_TRUE(parsePrefix("2001:db8::/128"));
    auto p = *parsePrefix("203.0.113.9/24");
    EXPECT_EQ(p.str(), "203.0.113.9/24");
    EXPECT_EQ(p.masked().str(), "203.0.113.0/24");
    EXPECT_TRUE(p.contains(IPAddr::v4(203, 0, 113, 255)));
    EXPECT_FALSE(p.contains(IPAddr::v4(203, 0, 114, 0)));
    EXPECT_TRUE(parsePrefix("0.0.0.0/0")->contains(IPAddr::v4(255, 255, 255, 255)));
}

}  // namespace
}  // namespace quellmark
