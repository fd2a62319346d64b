/*
 * Checks that the error logger writes nothing for verbose calls, even with debug capture on. Each
 * error call becomes exactly one line: the "ERROR: [wg] " prefix, a date and time stamp, and the
 * message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/console_capture.h"
#include "wireguard/device.h"

namespace quellmark {
namespace {

TEST(WgLogger, ErrorsOnlyOneStampedLineEach) {
    testing::ConsoleCapture cap(/*debug=*/true);
    WgLogger l = newWgErrorLogger();
    l.verbose("peer(abc) - sending handshake initiation");
    l.error("Failed to read packet from TUN device: boom");
    auto lines = cap.out();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(ERROR: \[wg\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                              R"(Failed to read packet from TUN device: boom\n)")))
        << lines[0];
}

}  // namespace
}  // namespace quellmark
