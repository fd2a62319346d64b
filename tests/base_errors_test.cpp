// Error values: wrapping keeps the cause, one truthiness rule, attached system codes.
// test-labels: tsan
#include "base/errors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quellmark {
namespace {

TEST(Errors, WrapKeepsCause) {
    Error root("file already closed", ErrKind::closed);
    Error e = wrapf(wrapf(root, "read tun"), "split tunnel");
    EXPECT_EQ(e.message(), "split tunnel: read tun: file already closed");
    EXPECT_TRUE(e.is(ErrKind::closed));
    EXPECT_EQ(e.cause().message(), "read tun: file already closed");
    EXPECT_EQ(e.cause().cause().message(), "file already closed");
    EXPECT_FALSE(Error());
    EXPECT_FALSE(e.is(ErrKind::timeout));
}

// ok() means "no error" on both types; only an Error tests true, and only when it is one.
static_assert(!std::is_constructible_v<bool, Result<int>>, "a Result has no bool conversion");
static_assert(!std::is_convertible_v<Error, bool>, "an Error converts to bool only explicitly");

TEST(Errors, OkMeansNoErrorOnBoth) {
    Error none, some("boom");
    EXPECT_TRUE(none.ok());
    EXPECT_FALSE(none);
    EXPECT_FALSE(some.ok());
    EXPECT_TRUE(some);
    Result<int> good(7), bad(some);
    EXPECT_TRUE(good.ok());
    EXPECT_TRUE(good.error().ok());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "boom");
}

TEST(Errors, AttachingACodeKeepsTheCause) {
    // An OS error under a protocol code: text and kind as before, both codes reachable.
    Error os("listen on UDP port 51820: address already in use", ErrKind::alreadyExists, 98);
    Error coded = os.withCode(48);
    EXPECT_EQ(coded.message(), os.message());
    EXPECT_EQ(coded.kind(), ErrKind::alreadyExists);
    EXPECT_EQ(coded.sysCode(), 48);
    EXPECT_EQ(coded.cause().sysCode(), 98);
    EXPECT_EQ(coded.cause().message(), os.message());
    EXPECT_TRUE(Error().withCode(5).ok());

    Error root("invalid key", ErrKind::permission, 13);
    Error wrapped = Error::wrap("failed to create new peer", root, 22);
    EXPECT_EQ(wrapped.message(), "failed to create new peer: invalid key");
    EXPECT_EQ(wrapped.sysCode(), 22);
    EXPECT_TRUE(wrapped.is(ErrKind::permission));
    EXPECT_EQ(wrapped.cause().message(), "invalid key");
    EXPECT_EQ(wrapped.cause().sysCode(), 13);

    Error bare = Error::wrap("no cause", Error(), 3);
    EXPECT_EQ(bare.message(), "no cause");
    EXPECT_EQ(bare.sysCode(), 3);
    EXPECT_TRUE(bare.cause().ok());
}

}  // namespace
}  // namespace quellmark
