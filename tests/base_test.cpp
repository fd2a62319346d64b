// test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>

#include "base/bytes.h"
#include "base/callgate.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/ipaddr.h"
#include "base/owner.h"
#include "base/sync.h"
#include "base/text.h"

namespace quellmark {
namespace {

// wrapf prepends "context: " to the message and keeps the wrapped error as cause(), so each
// cause() peels one layer. is() finds closed through the chain even though only root carries it.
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
// An explicit conversion lets an Error stand in an if, but not be assigned to a bool. A Result
// cannot be tested as a bool at all and must use ok().
static_assert(!std::is_convertible_v<Error, bool>, "an Error converts to bool only explicitly");

TEST(Errors, OkMeansNoErrorOnBoth) {
    Error none, some("boom");
    EXPECT_TRUE(none.ok());
    EXPECT_FALSE(none);
    EXPECT_FALSE(some.ok());
    EXPECT_TRUE(some);
    // A Result built from an Error carries that error, and a good Result's error() is an empty, ok
    // Error.
    Result<int> good(7), bad(some);
    EXPECT_TRUE(good.ok());
    EXPECT_TRUE(good.error().ok());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "boom");
}

TEST(Errors, AttachingACodeKeepsTheCause) {
    // An OS error under a protocol code: text and kind as before, both codes reachable.
    Error os("listen on UDP port 51820: address already in use", ErrKind::alreadyExists, 98);
    // withCode keeps the message and kind and puts 48 on a new outer layer, while the original,
    // with code 98, stays reachable as cause().
    Error coded = os.withCode(48);
    EXPECT_EQ(coded.message(), os.message());
    EXPECT_EQ(coded.kind(), ErrKind::alreadyExists);
    EXPECT_EQ(coded.sysCode(), 48);
    EXPECT_EQ(coded.cause().sysCode(), 98);
    EXPECT_EQ(coded.cause().message(), os.message());
    // Attaching a code to no error still gives no error.
    EXPECT_TRUE(Error().withCode(5).ok());

    Error root("invalid key", ErrKind::permission, 13);
    // wrap joins its text and the cause as "text: cause", sets its own code 22, and still reports
    // the cause's kind through is().
    Error wrapped = Error::wrap("failed to create new peer", root, 22);
    EXPECT_EQ(wrapped.message(), "failed to create new peer: invalid key");
    EXPECT_EQ(wrapped.sysCode(), 22);
    EXPECT_TRUE(wrapped.is(ErrKind::permission));
    EXPECT_EQ(wrapped.cause().message(), "invalid key");
    EXPECT_EQ(wrapped.cause().sysCode(), 13);

    // With an empty cause, wrap gives just the text, with no trailing ": ", and its cause() is ok.
    Error bare = Error::wrap("no cause", Error(), 3);
    EXPECT_EQ(bare.message(), "no cause");
    EXPECT_EQ(bare.sysCode(), 3);
    EXPECT_TRUE(bare.cause().ok());
}

TEST(Bytes, OrderOnTheWire) {
    // The same eight bytes are read both ways: big-endian 01 02 is 0x0102, little-endian is
    // 0x0201, and likewise for 32 and 64 bits.
    const uint8_t wire[8] = {0x01, 0x02, 0x03, 0x04, 0xf5, 0xf6, 0xf7, 0xf8};
    EXPECT_EQ(getBE16(wire), 0x0102);
    EXPECT_EQ(getBE32(wire), 0x01020304u);
    EXPECT_EQ(getBE64(wire), 0x01020304f5f6f7f8ull);
    EXPECT_EQ(getLE16(wire), 0x0201);
    EXPECT_EQ(getLE32(wire), 0x04030201u);
    EXPECT_EQ(getLE64(wire), 0xf8f7f6f504030201ull);

    uint8_t out[8] = {};
    // Each put inverts the matching get: BE64 of 0x01020304f5f6f7f8 and LE64 of the byte-reversed
    // value both rebuild wire.
    putBE64(out, 0x01020304f5f6f7f8ull);
    EXPECT_EQ(0, std::memcmp(out, wire, 8));
    putLE64(out, 0xf8f7f6f504030201ull);
    EXPECT_EQ(0, std::memcmp(out, wire, 8));
    // The 32-bit writes fill bytes 0-3 and 4-7 separately. The 16-bit writes below overwrite only
    // the first four bytes, which is all that is compared.
    putBE32(out, 0xa1b2c3d4u);
    putLE32(out + 4, 0xa1b2c3d4u);
    const uint8_t want32[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xd4, 0xc3, 0xb2, 0xa1};
    EXPECT_EQ(0, std::memcmp(out, want32, 8));
    putBE16(out, 0xfffe);
    putLE16(out + 2, 0xfffe);
    const uint8_t want16[4] = {0xff, 0xfe, 0xfe, 0xff};
    EXPECT_EQ(0, std::memcmp(out, want16, 4));
}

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
    // An empty list still prints its brackets.
    EXPECT_EQ(bracketList({}), "[]");
    EXPECT_EQ(bracketList({"1.2.3.4", "5.6.7.8"}), "[1.2.3.4 5.6.7.8]");
}

// lowerCase works on UTF-8 text across scripts, may shorten a character (two bytes become one
// "i"), and replaces an invalid byte with the three-byte replacement character.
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
    // trimSpace strips ASCII white space and the non-ASCII spaces given here in UTF-8 from both
    // ends, keeps inner spaces, and turns an all-space string into an empty one.
    EXPECT_EQ(trimSpace(" \t\r\n\v\f x y \xc2\xa0\xe3\x80\x80"), "x y");
    EXPECT_EQ(trimSpace("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // a BOM is no white space
    EXPECT_EQ(trimSpace("   "), "");
}

// The documented parsing rules of the Microsoft C runtime, with its own examples first.
TEST(Text, SplitCommandLineLikeTheCRuntime) {
    using V = std::vector<std::string>;
    // Backslashes are literal except before a quote: 2n of them give n backslashes and the quote
    // toggles quoting, and 2n+1 give n backslashes and a literal quote. For example, a\\\"b has
    // three (2*1+1), giving a\"b. A doubled quote inside quotes is one literal quote. An empty
    // line still yields one empty argument.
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
    // On failure the input line is printed, to show which row broke.
    for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.want) << c.line;
}

// A rejected row must give an empty result; an accepted one must print in canonical form (lower
// case, zone dropped, longest zero run as ::).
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
            // Stops the test before a->str() dereferences a failed parse.
            ASSERT_TRUE(a) << tc.in;
            EXPECT_EQ(a->str(), tc.want);
        }
    }
    auto mapped = *parseAddr("::ffff:10.1.2.3");
    EXPECT_TRUE(mapped.is6());
    // A mapped address stays IPv6 until unmap() turns it into the plain four-byte address.
    EXPECT_EQ(mapped.unmap(), IPAddr::v4(10, 1, 2, 3));
    EXPECT_FALSE(parseAddr("2001:db8::1")->hasV4());
    EXPECT_EQ(addrList({IPAddr::v4(1, 2, 3, 4), IPAddr::v4(5, 6, 7, 8)}), "[1.2.3.4 5.6.7.8]");
}

TEST(IPPrefix, ParseMaskContain) {
    EXPECT_FALSE(parsePrefix("10.0.0.0/33"));
    EXPECT_FALSE(parsePrefix("10.0.0.0/"));
    // A leading zero in the length is refused just like a missing length or one above 32.
    EXPECT_FALSE(parsePrefix("10.0.0.0/08"));
    EXPECT_TRUE(parsePrefix("2001:db8::/128"));
    auto p = *parsePrefix("203.0.113.9/24");
    EXPECT_EQ(p.str(), "203.0.113.9/24");
    // masked() clears the host bits that str() keeps.
    EXPECT_EQ(p.masked().str(), "203.0.113.0/24");
    EXPECT_TRUE(p.contains(IPAddr::v4(203, 0, 113, 255)));
    EXPECT_FALSE(p.contains(IPAddr::v4(203, 0, 114, 0)));
    EXPECT_TRUE(parsePrefix("0.0.0.0/0")->contains(IPAddr::v4(255, 255, 255, 255)));
}

TEST(Sync, QueueNeverWaitsOnPushAndCloseEndsWaiters) {
    // The queue holds two items: pushes fail instead of waiting when it is full, and pops keep
    // push order.
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.tryPush(1));
    EXPECT_TRUE(q.tryPush(2));
    EXPECT_FALSE(q.tryPush(3));
    EXPECT_EQ(q.pop(), 1);
    EXPECT_TRUE(q.tryPush(3));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 3);
    // Starts filled, so an empty value afterwards can only come from pop after close.
    std::optional<int> got = 42;
    std::thread t([&] { got = q.pop(); });
    q.close();
    t.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(q.tryPush(4));
}

TEST(Sync, SignalWakesEveryWaiter) {
    Signal s;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        ts.emplace_back([&] { s.wait(); });
    }
    // The second fire reports false; all three waiters must return for the joins to finish.
    EXPECT_TRUE(s.fire());
    EXPECT_FALSE(s.fire());
    for (auto& t : ts) t.join();
    EXPECT_TRUE(s.fired());
}

// A resource whose closes are recorded: values 0 and up are live, -1 is empty.
struct RecordedTraits {
    using Value = int;
    static constexpr int invalid = -1;
    // Negative values count as empty, so -1 and a default owner close nothing.
    static bool valid(int v) { return v >= 0; }
    static void close(int v) { closed().push_back(v); }
    static std::vector<int>& closed() {
        static std::vector<int> log;
        return log;
    }
};
using Recorded = Owned<RecordedTraits>;

TEST(Owner, EachValueIsClosedExactlyOnceByItsLastOwner) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"goes out of scope", [] { Recorded a(3); }, {3}},
        {"empty owner closes nothing", [] { Recorded a, b(-1); }, {}},
        {"moved: only the new owner closes",
         [] {
             Recorded a(4);
             Recorded b(std::move(a));
             EXPECT_FALSE(a.valid());
             EXPECT_EQ(b.get(), 4);
         },
         {4}},
        {"move-assigned: the target's old value first",
         [] {
             Recorded a(5), b(6);
             // Closes b's old value 6 first; 5 follows when b leaves scope.
             b = std::move(a);
             EXPECT_EQ(RecordedTraits::closed(), std::vector<int>{6});
         },
         {6, 5}},
        {"reset closes the old value and keeps the new one",
         [] {
             Recorded a(7);
             a.reset(8);
             EXPECT_EQ(a.get(), 8);
         },
         {7, 8}},
        {"released: nobody closes", [] { EXPECT_EQ(Recorded(9).release(), 9); }, {}},
        {"guards run in reverse order unless dismissed",
         [] {
             // Reverse order of destruction: 3, then 1; the dismissed guard never runs.
             ScopeGuard first([] { RecordedTraits::close(1); });
             ScopeGuard dismissed([] { RecordedTraits::close(2); });
             ScopeGuard last([] { RecordedTraits::close(3); });
             dismissed.dismiss();
         },
         {3, 1}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The shared static log is cleared before each case.
        RecordedTraits::closed().clear();
        tc.run();
        EXPECT_EQ(RecordedTraits::closed(), tc.want);
    }
}

TEST(CallGate, CloseReleasesOnlyAfterTheLastCallLeft) {
    CallGate gate;
    // A new gate refuses every call until opened() is called.
    EXPECT_FALSE(gate.enter()) << "a gate is closed until opened";
    gate.opened();
    std::atomic<bool> released{false};
    std::atomic<int> releases{0};
    Signal entered, woken;
    // Each flag starts at the opposite of its expected value, so a thread that never set it fails
    // the checks at the end.
    bool releasedWhileInside = true, closingSeen = false, secondSawRelease = false;
    std::thread call([&] {
        // The pass keeps this call counted inside the gate until the pass is destroyed.
        CallGate::Pass pass = gate.enter();
        EXPECT_TRUE(pass);
        entered.fire();
        woken.wait();  // close has begun and waits for this call
        closingSeen = gate.closing();
        EXPECT_FALSE(gate.enter()) << "no call enters while the gate closes";
        std::thread second([&] {
            // A second close while the first is under way runs neither of its callbacks, and it
            // returns only after the first close has released.
            gate.close([] { ADD_FAILURE() << "second close woke"; },
                       [] { ADD_FAILURE() << "second close released"; });
            secondSawRelease = released.load();
        });
        // The release callback must not have run while this call still holds its pass.
        releasedWhileInside = released.load();
        {
            CallGate::Pass moved(std::move(pass));  // leaves once, when the moved pass goes
        }
        second.join();
    });
    entered.wait();
    // close runs the first callback while a call is still inside (firing woken, which lets the
    // call thread go on), then waits for the last pass to go before running the release callback
    // exactly once.
    gate.close([&] { woken.fire(); },
               [&] {
                   released = true;
                   releases++;
               });
    call.join();
    EXPECT_FALSE(releasedWhileInside);
    EXPECT_TRUE(closingSeen);
    EXPECT_TRUE(secondSawRelease) << "a second close returns only once the first released";
    EXPECT_EQ(releases.load(), 1);
    // Once closed, the gate refuses calls and no longer reports closing.
    EXPECT_FALSE(gate.enter());
    EXPECT_FALSE(gate.closing());
    // Opened again (a transport moving to another port), calls enter again.
    gate.opened();
    // The pass returned here is a temporary, so the call leaves the gate at once.
    EXPECT_TRUE(gate.enter());
}

TEST(ManualClock, SleepersWakeOnAdvanceOrStop) {
    ManualClock clock;
    Signal stop;
    // Manual time moves only through advance().
    Duration start = clock.now();
    std::atomic<int> woke{0};
    bool stoppedResult = false;
    std::thread a([&] {
        // A sleep with no stop signal can end only when time reaches its deadline.
        clock.sleepUntil(start + 5s, nullptr);
        woke = 1;
    });
    // sleepFor reports true when the stop signal, not the clock, ended the sleep.
    std::thread b([&] { stoppedResult = clock.sleepFor(1h, &stop); });
    // Waits until both threads sleep on the clock, and ASSERTs because the advances below assume
    // they do.
    ASSERT_TRUE(clock.waitForSleepers(2));
    // 4999ms leaves the 5s deadline 1ms away, so a must still be asleep; the next 1ms reaches it
    // exactly and wakes a.
    clock.advance(4999ms);
    EXPECT_EQ(woke.load(), 0);
    clock.advance(1ms);
    a.join();
    EXPECT_EQ(woke.load(), 1);
    // b's one-hour sleep ends by the signal; the clock's total stays at the 5s advanced.
    stop.fire();
    b.join();
    EXPECT_TRUE(stoppedResult);
    EXPECT_EQ(clock.now() - start, 5s);
    // A stop that has already fired ends a sleep at once.
    EXPECT_TRUE(clock.sleepFor(1s, &stop));
}

TEST(RealClock, StopSignalEndsSleep) {
    Signal stop;
    stop.fire();
    // A stop that already fired ends even an hour's sleep at once with true; without a stop, the
    // 1ms sleep runs out and returns false.
    EXPECT_TRUE(realClock().sleepFor(std::chrono::hours(1), &stop));
    EXPECT_FALSE(realClock().sleepFor(1ms, nullptr));
}

}  // namespace
}  // namespace quellmark
