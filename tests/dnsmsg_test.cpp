#include "wire/dnsmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sites/sites.h"

namespace quellmark {
namespace {

std::vector<uint8_t> octets(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// A 12-byte header followed by `body`.
std::vector<uint8_t> withHeader(std::vector<uint8_t> body) {
    body.insert(body.begin(), 12, 0);
    return body;
}

TEST(DNSReader, Header) {
    auto m = octets({0x12, 0x34, 0x81, 0x83, 0, 1, 0, 2, 0, 3, 0, 4});
    dnsReader r(m);
    dnsHeader h;
    ASSERT_TRUE(r.header(h));
    EXPECT_EQ(h.id, 0x1234);
    EXPECT_TRUE(h.response());
    EXPECT_EQ(h.rcode(), 3);
    EXPECT_EQ(h.qdcount, 1);
    EXPECT_EQ(h.ancount, 2);
    EXPECT_EQ(h.nscount, 3);
    EXPECT_EQ(h.arcount, 4);
    EXPECT_EQ(r.offset(), 12u);
    m.pop_back();
    dnsReader shortR(m);
    EXPECT_FALSE(shortR.header(h));
}

TEST(DNSReader, Names) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;  // after the header; the name is read at offset 12
        bool ok;
        std::string text;
        size_t end;  // offset after the name in place
    };
    // A name of 63-byte labels that reaches 255 wire bytes exactly: three labels of 63, one of
    // 61, the zero byte. One more byte is too long.
    auto longName = [](int lastLabel) {
        std::vector<uint8_t> b;
        for (int i = 0; i < 3; ++i) {
            b.push_back(63);
            b.insert(b.end(), 63, 'a');
        }
        b.push_back(static_cast<uint8_t>(lastLabel));
        b.insert(b.end(), static_cast<size_t>(lastLabel), 'b');
        b.push_back(0);
        return b;
    };
    std::string text255 = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                          std::string(63, 'a') + "." + std::string(61, 'b') + ".";
    std::vector<Case> cases = {
        {"plain", octets({3, 'w', 'w', 'w', 2, 'E', 'x', 0}), true, "www.Ex.", 20},
        {"root", octets({0}), true, ".", 13},
        {"pointer to a later name", octets({1, 'a', 0xC0, 16, 2, 'b', 'c', 0}), true, "a.bc.", 16},
        {"pointer to itself", octets({0xC0, 12}), false, "", 0},
        {"two pointers in a loop", octets({0xC0, 14, 0xC0, 12}), false, "", 0},
        {"pointer past the end", octets({1, 'a', 0xC0, 200}), false, "", 0},
        {"pointer cut in half", octets({1, 'a', 0xC0}), false, "", 0},
        {"label past the end", octets({5, 'a', 'b'}), false, "", 0},
        {"no terminating zero", octets({1, 'a'}), false, "", 0},
        {"reserved label type 0x40", octets({0x41, 'a', 0}), false, "", 0},
        {"reserved label type 0x80", octets({0x81, 'a', 0}), false, "", 0},
        {"255 wire bytes", longName(61), true, text255, 12 + 255},
        {"256 wire bytes", longName(62), false, "", 0},
    };
    for (auto& c : cases) {
        auto m = withHeader(c.body);
        dnsReader r(m);
        dnsHeader h;
        ASSERT_TRUE(r.header(h));
        dnsName n;
        EXPECT_EQ(r.name(&n), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(n.view(), c.text) << c.what;
            EXPECT_EQ(r.offset(), c.end) << c.what;
        } else {
            EXPECT_EQ(r.offset(), 12u) << c.what;  // a failed read does not move
        }
    }
}

TEST(DNSReader, PointerChainsAreBounded) {
    // Name at offset 12 is a chain of pointers, each to the next pair of bytes, ending at a
    // label: `hops` pointers in all.
    auto chain = [](int hops) {
        std::vector<uint8_t> body;
        for (int i = 0; i < hops; ++i) {
            int next = 12 + 2 * (i + 1);
            body.push_back(0xC0);
            body.push_back(static_cast<uint8_t>(next));
        }
        body.insert(body.end(), {1, 'x', 0});
        return withHeader(body);
    };
    for (int hops : {1, dnsMaxPointers}) {
        auto m = chain(hops);
        dnsReader r(m);
        dnsHeader h;
        r.header(h);
        dnsName n;
        EXPECT_TRUE(r.name(&n)) << hops;
        EXPECT_EQ(n.view(), "x.");
        EXPECT_EQ(r.offset(), 14u);  // in place the name is the first pointer
    }
    auto m = chain(dnsMaxPointers + 1);
    dnsReader r(m);
    dnsHeader h;
    r.header(h);
    EXPECT_FALSE(r.name(nullptr));
}

TEST(DNSReader, RecordsStayInsideTheMessage) {
    // One A record, then a record with a compressed owner name whose length runs past the end.
    auto m = withHeader(octets({1,  'a',  0,  0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 93, 184, 216,
                                34, 0xC0, 12, 0, 5, 0, 1, 0, 0, 0,    0,    0, 9, 1,  2,   3}));
    dnsReader r(m);
    dnsHeader h;
    r.header(h);
    dnsRecordHeader rr;
    ASSERT_TRUE(r.recordHeader(rr));
    EXPECT_EQ(rr.type, dnsTypeA);
    EXPECT_EQ(rr.cls, dnsClassIN);
    EXPECT_EQ(rr.ttl, 3600u);
    uint8_t a[4];
    ASSERT_TRUE(r.addressA(rr, a));
    EXPECT_EQ(IPAddr::v4(a), IPAddr::v4(93, 184, 216, 34));
    size_t at = r.offset();
    EXPECT_FALSE(r.recordHeader(rr));
    EXPECT_EQ(r.offset(), at);

    // An A record whose data is not 4 bytes is not an address.
    auto odd = withHeader(octets({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}));
    dnsReader ro(odd);
    ro.header(h);
    ASSERT_TRUE(ro.recordHeader(rr));
    EXPECT_FALSE(ro.addressA(rr, a));
    EXPECT_TRUE(ro.skipData(rr));
    EXPECT_EQ(ro.offset(), odd.size());
}

TEST(DNSBuilder, QueryBytes) {
    auto q = buildDNSQuery(0xBEEF, "example.com");
    ASSERT_TRUE(q.ok());
    auto want = octets({0xBE, 0xEF, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                        'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1});
    EXPECT_EQ(*q, want);
}

TEST(DNSBuilder, InvalidNames) {
    struct Case {
        std::string name;
        bool ok;
    };
    std::string label63(63, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    std::vector<Case> cases = {
        {"a.b", true},
        {label63 + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"a..b", false},
        {".a", false},
        {"a.b.", false},  // a final dot of its own makes an empty label
        {name253, true},  // 255 bytes on the wire
        {name253 + "b", false},
    };
    for (auto& c : cases) {
        auto q = buildDNSQuery(1, c.name);
        EXPECT_EQ(q.ok(), c.ok) << c.name;
    }
}

TEST(DNSBuilder, CompressionRoundTrip) {
    dnsBuilder b(7, 0x8180);
    ASSERT_FALSE(b.question("shop.example.com.", dnsTypeA, dnsClassIN));
    ASSERT_FALSE(
        b.nameRecord("shop.example.com.", dnsTypeCNAME, dnsClassIN, 60, "edge.example.com."));
    const uint8_t addr[4] = {203, 0, 113, 9};
    ASSERT_FALSE(b.record("edge.example.com.", dnsTypeA, dnsClassIN, 60, addr));
    auto m = b.finish();
    // Written in full, each name would need 18 bytes; compressed they are much shorter.
    EXPECT_LT(m.size(), 12u + 18 + 4 + 3 * (18 + 10) + 4);

    dnsReader r(m);
    dnsHeader h;
    ASSERT_TRUE(r.header(h));
    EXPECT_EQ(h.qdcount, 1);
    EXPECT_EQ(h.ancount, 2);
    dnsQuestion q;
    ASSERT_TRUE(r.question(&q));
    EXPECT_EQ(q.name.view(), "shop.example.com.");
    dnsRecordHeader rr;
    ASSERT_TRUE(r.recordHeader(rr));
    EXPECT_EQ(rr.type, dnsTypeCNAME);
    dnsName target;
    ASSERT_TRUE(r.name(&target));  // the CNAME's data points back into the question
    EXPECT_EQ(target.view(), "edge.example.com.");
    ASSERT_TRUE(r.recordHeader(rr));
    uint8_t a[4];
    ASSERT_TRUE(r.addressA(rr, a));
    EXPECT_EQ(IPAddr::v4(a), IPAddr::v4(203, 0, 113, 9));
    EXPECT_EQ(r.offset(), m.size());

    // A failed record leaves the message as it was.
    size_t before = b.finish().size();
    EXPECT_TRUE(b.nameRecord("x.example.com.", dnsTypeCNAME, dnsClassIN, 1, "bad..name."));
    EXPECT_EQ(b.finish().size(), before);
}

}  // namespace
}  // namespace quellmark
