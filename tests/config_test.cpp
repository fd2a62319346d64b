/*
 * Checks the configuration parser and the helpers beside it by feeding text to ParseConfig and
 * inspecting the Config it returns or the error message it gives. Each ParseConfig call takes a
 * resolver callback, so tests decide which endpoint host names resolve and to which addresses, and
 * noResolve fails any test that triggers a lookup. ConsoleCapture collects what the parser prints,
 * so warnings can be compared exactly and silence can be asserted. The list helpers, app rules and
 * UAPI text generation are tested directly on their inputs or on a hand-filled Config, without
 * parsing.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "tests/support/console_capture.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

// Well-formed base64 key texts shared by the fixtures; tests compare error messages against them
// but never decode them.
const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char* kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Resolver that must not be asked.
Result<std::vector<IPAddr>> noResolve(const std::string& host) {
    // Marks the test failed and still returns an error, so a lookup that should not happen is
    // reported even when the parse result is not checked.
    ADD_FAILURE() << "unexpected resolution of " << host;
    return errorf("no");
}

std::string minimal(const std::string& extraInterface = "", const std::string& extraPeer = "") {
    return std::string("[Interface]\nPrivateKey = ") + kPriv + "\nAddress = 10.8.0.2/24\n" +
           extraInterface + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 203.0.113.7:51820\n" +
           extraPeer;
}

using testing::ip;

// With no optional keys, the parser fills MTU 1420 and keepalive 25, and with no app lists the
// mode is ModeAll.
TEST(ParseConfig, MinimalFileAndDefaults) {
    auto c = ParseConfig(minimal(), noResolve);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Address, ip("10.8.0.2"));
    EXPECT_EQ(c->MTU, 1420);
    EXPECT_EQ(c->PersistentKeepalive, 25);
    EXPECT_EQ(c->Endpoint, "203.0.113.7:51820");
    EXPECT_EQ(c->EndpointIP, ip("203.0.113.7"));
    EXPECT_EQ(c->EndpointPort, 51820);
    EXPECT_EQ(c->Mode(), ModeAll);
    EXPECT_FALSE(c->hasSites());
}

// The two leak-protection switches: every accepted spelling; the last line wins.
TEST(ParseConfig, LeakSwitches) {
    struct Case {
        std::string lines;  // Interface lines
        bool block, kill;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {"BlockIPv6 = true\nKillSwitch = yes", true, true},
        {"blockipv6 = ON\nKILLSWITCH = 1", true, true},
        {"BlockIPv6 = TRUE\nKillSwitch = On", true, true},
        {"BlockIPv6 = false\nKillSwitch = no", false, false},
        {"BlockIPv6 = 0\nKillSwitch = OFF", false, false},
        {"BlockIPv6 = true\nBlockIPv6 = off", false, false},
        {"KillSwitch = off\nKillSwitch = on", false, true},
    };
    for (const Case& tc : cases) {
        // A fresh capture each round, so one case's printed output cannot leak into the next
        // comparison.
        testing::ConsoleCapture con;
        auto c = ParseConfig(minimal(tc.lines), noResolve);
        ASSERT_TRUE(c.ok()) << c.error().message();
        EXPECT_EQ(c->BlockIPv6, tc.block) << tc.lines;
        EXPECT_EQ(c->KillSwitch, tc.kill) << tc.lines;
        EXPECT_EQ(con.outText(), "") << tc.lines;
    }
}

// A switch the file asks for but the parser cannot honour ends the start, naming the line: a
// value that is no switch value, a key one or two edits away from a switch's name, and a
// switch outside the Interface section. Nothing is printed besides the error.
TEST(ParseConfig, SwitchMistakesEndTheStart) {
    const std::string head = std::string("[Interface]\nPrivateKey = ") + kPriv +
                             "\nAddress = 10.8.0.2/24\n";  // lines 1 to 3
    const std::string peer =
        std::string("[Peer]\nPublicKey = ") + kPub + "\nEndpoint = 203.0.113.7:51820\n";
    struct Case {
        std::string text;
        std::string want;
    };
    // A suggestion is given for a key within two edits of a switch's name with case ignored; for
    // example, "Block-IPv4" becomes BlockIPv6 by dropping '-' and changing '4' to '6'. The
    // "[Interface ]" case shows that a header with a blank is another section, so the switch under
    // it is outside [Interface].
    const std::vector<Case> cases = {
        {head + "KillSwitch = ture\n" + peer,
         "config line 4: KillSwitch: expected true or false, got \"ture\""},
        {head + "BlockIPv6 =\n" + peer,
         "config line 4: BlockIPv6: expected true or false, got \"\""},
        // A comment behind the value is part of it, as for every key.
        {head + "\n# leak protection\nBlockIPv6 = true # leaks\n" + peer,
         "config line 6: BlockIPv6: expected true or false, got \"true # leaks\""},
        // A later bad line does not quietly undo an earlier good one.
        {head + "KillSwitch = on\nKillSwitch = 2\n" + peer,
         "config line 5: KillSwitch: expected true or false, got \"2\""},
        {head + "KilSwitch = true\n" + peer,
         "config line 4: unknown key \"KilSwitch\" (did you mean KillSwitch?)"},
        {head + "Kill_Switch = true\n" + peer,
         "config line 4: unknown key \"Kill_Switch\" (did you mean KillSwitch?)"},
        {head + "KillSwtich = true\n" + peer,
         "config line 4: unknown key \"KillSwtich\" (did you mean KillSwitch?)"},
        {head + "KillSwitches = true\n" + peer,
         "config line 4: unknown key \"KillSwitches\" (did you mean KillSwitch?)"},
        {head + "blockip6 = true\n" + peer,
         "config line 4: unknown key \"blockip6\" (did you mean BlockIPv6?)"},
        {head + "Block-IPv4 = true\n" + peer,
         "config line 4: unknown key \"Block-IPv4\" (did you mean BlockIPv6?)"},
        {head + peer + "BlockIPv6 = true\n",
         "config line 7: BlockIPv6 belongs in the [Interface] section"},
        {head + peer + "KillSwitch = false\n",
         "config line 7: KillSwitch belongs in the [Interface] section"},
        {"KillSwitch = true\n" + head + peer,
         "config line 1: KillSwitch belongs in the [Interface] section"},
        {head + "[Interface ]\nKillSwitch = true\n" + peer,
         "config line 5: KillSwitch belongs in the [Interface] section"},
        {head + peer + "KilSwitch = on\n",
         "config line 7: unknown key \"KilSwitch\" (did you mean KillSwitch?)"},
    };
    for (const Case& tc : cases) {
        testing::ConsoleCapture con;
        auto c = ParseConfig(tc.text, noResolve);
        ASSERT_FALSE(c.ok()) << tc.text;
        EXPECT_EQ(c.error().message(), tc.want) << tc.text;
        EXPECT_EQ(con.outText(), "") << tc.text;
    }
    // Keys three edits away, and the other keys of both sections, are no switch.
    testing::ConsoleCapture con;
    // KillSwitchOff is three insertions away from KillSwitch, so it gets no suggestion and is
    // accepted as an unknown key in silence, as are ListenPort, NoBlock, AllowedIPs and
    // PersistentKeepalive.
    auto c = ParseConfig(minimal("KillSwitchOff = true\nListenPort = 51820\nNoBlock = 1",
                                 "AllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 5"),
                         noResolve);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_FALSE(c->KillSwitch);
    EXPECT_FALSE(c->BlockIPv6);
    EXPECT_EQ(con.outText(), "");
}

// The tunnel MTU is kept between the smallest IPv4 datagram every link must carry and the largest
// an IP header can state; a value outside is ignored, as one that does not parse, with a warning.
TEST(ParseConfig, MTURange) {
    struct Case {
        std::string lines;
        int mtu;
        std::string out;
    };
    // A rejected value leaves the earlier one in place: with "MTU = 1300" then "MTU = 70000" the
    // result is 1300, and with only a rejected line the default 1420 remains. Both ends, 576 and
    // 65535, are accepted.
    const std::vector<Case> cases = {
        {"MTU = 576", 576, ""},
        {"MTU = 65535", 65535, ""},
        {"MTU = 1280", 1280, ""},
        {"MTU = 30", 1420, "[core] warning: MTU: 30 is outside 576 to 65535, ignored\n"},
        {"MTU = 575", 1420, "[core] warning: MTU: 575 is outside 576 to 65535, ignored\n"},
        {"MTU = 65536", 1420, "[core] warning: MTU: 65536 is outside 576 to 65535, ignored\n"},
        {"MTU = 1300\nMTU = 70000", 1300,
         "[core] warning: MTU: 70000 is outside 576 to 65535, ignored\n"},
        {"MTU = 0", 1420, "[core] warning: MTU: 0 is outside 576 to 65535, ignored\n"},
    };
    for (const Case& tc : cases) {
        testing::ConsoleCapture con;
        auto c = ParseConfig(minimal(tc.lines), noResolve);
        ASSERT_TRUE(c.ok()) << c.error().message();
        EXPECT_EQ(c->MTU, tc.mtu) << tc.lines;
        EXPECT_EQ(con.outText(), tc.out) << tc.lines;
    }
}

// One parse scenario with a name for the trace and a callback that asserts on the parsed Config.
struct LineCase {
    const char* name;
    std::string text;
    std::function<void(const Config&)> check;
};

TEST(ParseConfig, LineHandling) {
    // In these cases a value that does not parse is dropped without failing the parse. A trailing
    // "# small" makes the MTU text invalid, so the default stays. A negative MTU and a non-address
    // DisallowedIPs entry are skipped. Every case must still produce a valid Config.
    std::vector<LineCase> cases = {
        {"crlf line ends",
         "[Interface]\r\nPrivateKey = " + std::string(kPriv) +
             "\r\nAddress = 10.8.0.2\r\nMTU = 1380\r\n[Peer]\r\nPublicKey = " + kPub +
             "\r\nEndpoint = 203.0.113.7:51820\r\n",
         [](const Config& c) { EXPECT_EQ(c.MTU, 1380); }},
        {"mtu with a trailing comment stays default", minimal("MTU = 1380 # small"),
         [](const Config& c) { EXPECT_EQ(c.MTU, 1420); }},
        {"mtu zero and negative ignored", minimal("MTU = 1300\nMTU = 0\nMTU = -5"),
         [](const Config& c) { EXPECT_EQ(c.MTU, 1300); }},
        {"keepalive zero turns it off", minimal("", "PersistentKeepalive = 0"),
         [](const Config& c) { EXPECT_EQ(c.PersistentKeepalive, 0); }},
        {"keepalive with sign", minimal("", "PersistentKeepalive = +7"),
         [](const Config& c) { EXPECT_EQ(c.PersistentKeepalive, 7); }},
        {"address: ipv6 first, then ipv4", minimal("Address = fd00::2/64, 10.9.0.3/24"),
         [](const Config& c) { EXPECT_EQ(c.Address, ip("10.9.0.3")); }},
        {"address line without ipv4 keeps the earlier one", minimal("Address = fd00::2/64"),
         [](const Config& c) { EXPECT_EQ(c.Address, ip("10.8.0.2")); }},
        {"keys and sections ignore case; doubled brackets",
         "[INTERFACE]\nprivatekey=" + std::string(kPriv) + "\nADDRESS=10.8.0.2\n[[Peer]]\n" +
             "PUBLICKEY=" + kPub + "\nendpoint=203.0.113.7:1\nAllowedApps=Chrome.exe\n",
         [](const Config& c) { EXPECT_EQ(c.AllowedApps, std::vector<std::string>{"chrome.exe"}); }},
        {"blanks inside brackets make an unknown section",
         minimal("", "[ Peer ]\nAllowedApps = x.exe"),
         [](const Config& c) { EXPECT_TRUE(c.AllowedApps.empty()); }},
        {"header with a comment is no header; keys stay in the previous section",
         minimal("", "[Interface] # not a header\nAllowedApps = y.exe"),
         [](const Config& c) { EXPECT_EQ(c.AllowedApps, std::vector<std::string>{"y.exe"}); }},
        {"key in the wrong section is ignored", minimal("AllowedApps = z.exe"),
         [](const Config& c) { EXPECT_TRUE(c.AllowedApps.empty()); }},
        {"comments and lines without '=' are skipped",
         minimal("# MTU = 1000\n; MTU = 1001\nMTU 1002"),
         [](const Config& c) { EXPECT_EQ(c.MTU, 1420); }},
        {"disallowed ips accumulate, app lists replace",
         minimal("",
                 "DisallowedIPs = 198.51.100.0/24, bogus\nDisallowedIPs = 2001:db8::1\n"
                 "AllowedApps = a.exe\nAllowedApps = b.exe, c.exe"),
         [](const Config& c) {
             EXPECT_EQ(c.DisallowedIPs,
                       (std::vector<IPAddr>{ip("198.51.100.0"), ip("2001:db8::1")}));
             EXPECT_EQ(c.AllowedApps, (std::vector<std::string>{"b.exe", "c.exe"}));
         }},
        {"value keeps everything after the first '='", minimal("DNS = 1.1.1.1=x"),
         [](const Config& c) { EXPECT_EQ(c.DNS, std::vector<std::string>{"1.1.1.1=x"}); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Every text here has a literal endpoint, so reaching the resolver fails the case.
        auto c = ParseConfig(tc.text, noResolve);
        ASSERT_TRUE(c.ok()) << c.error().message();
        tc.check(*c);
    }
}

// The messages show the checks run in order: Address first, then PrivateKey, Peer PublicKey and
// Endpoint, so each text lacks only the next item. A bare '\r' does not end a line, so the second
// text is one line; after a byte-order mark the header is not recognised, so the Address that
// follows is outside [Interface].
TEST(ParseConfig, ValidationErrors) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"", "config missing Interface Address"},
        {"[Interface]\rAddress = 10.0.0.2\r", "config missing Interface Address"},
        {"\xEF\xBB\xBF[Interface]\nPrivateKey = a\nAddress = 10.0.0.2\n",
         "config missing Interface Address"},
        {"[Interface]\nAddress = 10.0.0.2\n[Peer]\nPublicKey = x\nEndpoint = 1.2.3.4:5\n",
         "config missing Interface PrivateKey"},
        {"[Interface]\nAddress = 10.0.0.2\nPrivateKey = x\n", "config missing Peer PublicKey"},
        {"[Interface]\nAddress = 10.0.0.2\nPrivateKey = x\n[Peer]\nPublicKey = y\n",
         "config missing Peer Endpoint"},
        {"[Interface]\nAddress = 10.0.0.2\nPrivateKey = x\n[Peer]\nPublicKey = y\n"
         "Endpoint = 203.0.113.7\n",
         "invalid Endpoint \"203.0.113.7\": address 203.0.113.7: missing port in address"},
        {"[Interface]\nAddress = 10.0.0.2\nPrivateKey = x\n[Peer]\nPublicKey = y\n"
         "Endpoint = fd00::1:51820\n",
         "invalid Endpoint \"fd00::1:51820\": address fd00::1:51820: too many colons in address"},
    };
    for (const auto& tc : cases) {
        auto c = ParseConfig(tc.text, noResolve);
        ASSERT_FALSE(c.ok()) << tc.text;
        EXPECT_EQ(c.error().message(), tc.want);
    }
}

// An IPv6 entry of Address makes the tunnel carry IPv6: the peer takes ::/0 too and an
// IPv6-only endpoint name serves. Without one (or below the IPv6 MTU) nothing changes.
TEST(ParseConfig, DualStackAddress) {
    // want6 is the expected Address6; nullopt means the tunnel must not carry IPv6.
    struct Case {
        std::string address;
        std::string mtu;
        std::optional<IPAddr> want6;
    };
    const std::vector<Case> cases = {
        {"10.64.1.2/32, fc00:bbbb:bbbb:bb01::1:2/128", "", ip("fc00:bbbb:bbbb:bb01::1:2")},
        {"fc00::2, 10.64.1.2", "", ip("fc00::2")},
        {"10.64.1.2/32, ::ffff:10.64.1.3", "", std::nullopt},  // a mapped IPv4 address
        {"10.64.1.2/32, fc00::2/128", "1280", ip("fc00::2")},
        {"10.64.1.2/32, fc00::2/128", "1279", std::nullopt},  // IPv6 needs 1280
        {"10.64.1.2/32", "", std::nullopt},
    };
    // Resolves only to IPv6 addresses, so a name endpoint can succeed only when the tunnel carries
    // IPv6.
    auto v6only = [](const std::string& host) -> Result<std::vector<IPAddr>> {
        EXPECT_EQ(host, "v6only.example.net");
        return std::vector<IPAddr>{ip("2001:db8::6"), ip("2001:db8::7")};
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.address + " mtu " + tc.mtu);
        const std::string iface = "[Interface]\nPrivateKey = " + std::string(kPriv) +
                                  "\nAddress = " + tc.address + "\n" +
                                  (tc.mtu.empty() ? "" : "MTU = " + tc.mtu + "\n");
        const std::string peer = "[Peer]\nPublicKey = " + std::string(kPub) + "\n";
        // Each case is parsed twice: by name, to test IPv6-only resolution, and by literal, to
        // test the addresses and UAPI text with no resolver.
        auto byName = ParseConfig(iface + peer + "Endpoint = v6only.example.net:51820\n", v6only);
        auto byLiteral = ParseConfig(iface + peer + "Endpoint = 203.0.113.7:51820\n", noResolve);
        ASSERT_TRUE(byLiteral.ok()) << byLiteral.error().message();
        EXPECT_EQ(byLiteral->Address, ip("10.64.1.2"));
        EXPECT_EQ(byLiteral->Address6, tc.want6);
        EXPECT_EQ(byLiteral->carriesIPv6(), tc.want6.has_value());
        auto uapi = byLiteral->uapiConfig();
        ASSERT_TRUE(uapi.ok());
        EXPECT_NE(uapi->find("allowed_ip=0.0.0.0/0\n"), std::string::npos);
        EXPECT_EQ(uapi->find("allowed_ip=::/0\n") != std::string::npos, tc.want6.has_value());
        // Without IPv6 in the tunnel, including at MTU 1279, the name resolving only to IPv6 is
        // rejected even though the literal form parses.
        if (!tc.want6) {
            ASSERT_FALSE(byName.ok());
            EXPECT_EQ(byName.error().message(),
                      "endpoint host \"v6only.example.net\" has no IPv4 address");
            continue;
        }
        // With IPv6 carried, the first resolved address is taken and the endpoint text is
        // rewritten in brackets with the port, while the original name is kept in EndpointHost.
        ASSERT_TRUE(byName.ok()) << byName.error().message();
        EXPECT_EQ(byName->EndpointIP, ip("2001:db8::6"));
        EXPECT_EQ(byName->Endpoint, "[2001:db8::6]:51820");
        EXPECT_EQ(byName->EndpointHost, "v6only.example.net");
    }
}

// The adapter takes the IPv6 address with the prefix length written beside it: 128 when none.
TEST(ParseConfig, Address6KeepsItsPrefixLength) {
    // The second element is the expected Address6Bits; only the first IPv6 entry in the list
    // counts, so in the last case /64 wins over /48.
    const std::pair<const char*, int> cases[] = {
        {"10.64.1.2/32, fc00:bbbb::2/128", 128},
        {"10.64.1.2/24, fc00:bbbb::2/64", 64},
        {"fc00:bbbb::2, 10.64.1.2", 128},
        {"10.64.1.2, fc00:bbbb::2/64, fc00:cccc::2/48", 64},  // the first IPv6 entry's
    };
    for (const auto& [address, bits] : cases) {
        SCOPED_TRACE(address);
        auto c = ParseConfig(minimal(std::string("Address = ") + address), noResolve);
        ASSERT_TRUE(c.ok()) << c.error().message();
        EXPECT_EQ(c->Address6, ip("fc00:bbbb::2"));
        EXPECT_EQ(c->Address6Bits, bits);
    }
}

TEST(ParseConfig, DnsServersByFamily) {
    auto c = ParseConfig(minimal("DNS = 10.64.0.1, fc00:bbbb::1, corp.example, ::ffff:1.2.3.4"),
                         noResolve);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->dnsServers(4), (std::vector<IPAddr>{ip("10.64.0.1"), ip("1.2.3.4")}));
    EXPECT_EQ(c->dnsServers(6), (std::vector<IPAddr>{ip("fc00:bbbb::1")}));
}

TEST(ParseConfig, EndpointResolution) {
    // A minimal valid file with only the Endpoint line varied.
    auto withEndpoint = [](const std::string& ep) {
        return std::string(
                   "[Interface]\nAddress=10.0.0.2\nPrivateKey=x\n[Peer]\nPublicKey=y\n"
                   "Endpoint=") +
               ep + "\n";
    };
    std::vector<std::string> asked;
    // Records every host asked for; vpn.example.net returns an IPv6 address before two IPv4 ones,
    // to show the first IPv4 is chosen over list order.
    auto resolver = [&](const std::string& host) -> Result<std::vector<IPAddr>> {
        asked.push_back(host);
        if (host == "vpn.example.net")
            return std::vector<IPAddr>{ip("2001:db8::5"), ip("198.51.100.9"), ip("198.51.100.10")};
        if (host == "v6only.example.net") return std::vector<IPAddr>{ip("2001:db8::6")};
        return errorf("lookup %s: no such host", host.c_str());
    };

    // The leading zero shows that the port text is copied into Endpoint as written, while
    // EndpointPort holds the numeric value 51820.
    auto c = ParseConfig(withEndpoint("vpn.example.net:051820"), resolver);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Endpoint, "198.51.100.9:051820");  // the port text as written
    EXPECT_EQ(c->EndpointIP, ip("198.51.100.9"));
    EXPECT_EQ(c->EndpointPort, 51820);

    c = ParseConfig(withEndpoint("v6only.example.net:1"), resolver);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "endpoint host \"v6only.example.net\" has no IPv4 address");

    c = ParseConfig(withEndpoint("nowhere.invalid:1"), resolver);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "cannot resolve endpoint host \"nowhere.invalid\": lookup nowhere.invalid: no such "
              "host");

    // Literals are never resolved; a mapped IPv4 literal counts as IPv4.
    asked.clear();
    c = ParseConfig(withEndpoint("[2001:db8::1]:51820"), resolver);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->EndpointIP->size(), 16u);
    EXPECT_EQ(c->Endpoint, "[2001:db8::1]:51820");
    c = ParseConfig(withEndpoint("[::ffff:203.0.113.8]:7"), resolver);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->EndpointIP, ip("203.0.113.8"));
    // A port that is not numeric still parses and leaves EndpointPort at 0, and no literal in this
    // block reaches the resolver.
    c = ParseConfig(withEndpoint("203.0.113.7:port"), resolver);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->EndpointPort, 0);
    EXPECT_TRUE(asked.empty());
}

// Each entry is cut to the text after its last backslash or slash and lowercased.
TEST(Lists, NormalizeApps) {
    EXPECT_EQ(normalizeApps("C:\\Program Files\\App\\App.exe, chrome.exe"),
              (std::vector<std::string>{"app.exe", "chrome.exe"}));
    // Five entries give four names: the blank entry between commas is dropped, "C:\Tools\" becomes
    // an empty name, and the duplicate "curl" is kept.
    EXPECT_EQ(normalizeApps("C:\\Tools\\, ,/usr/bin/Curl,My App.exe,curl"),
              (std::vector<std::string>{"", "curl", "my app.exe", "curl"}));
    // Lowercasing also covers the non-ASCII capital, so É becomes é.
    EXPECT_EQ(normalizeApps("ÉDITEUR.EXE"), std::vector<std::string>{"éditeur.exe"});
}

TEST(Lists, NormalizeDomains) {
    // Of five words only example.com survives, once: the "*." prefix and the trailing dot are
    // removed, and an address, a name with '_' and a single label are dropped.
    EXPECT_EQ(normalizeDomains("*.Example.COM example.com. 1.2.3.4 bad_name.com localhost"),
              std::vector<std::string>{"example.com"});
    // Commas separate entries as spaces do; leading and trailing dots are removed, labels that
    // begin or end with '-' are rejected, and a final label of only digits is rejected while "1a"
    // is kept.
    EXPECT_EQ(normalizeDomains("..a-b.co.uk.., -bad.com, bad-.com, x.123, x.1a"),
              (std::vector<std::string>{"a-b.co.uk", "x.1a"}));
    // 600 valid names go in, and only the first 512 are kept, d0 to d511, in input order.
    std::string many;
    for (int i = 0; i < 600; ++i) many += strprintf("d%d.example.org ", i);
    auto d = normalizeDomains(many);
    ASSERT_EQ(d.size(), 512u);
    EXPECT_EQ(d.front(), "d0.example.org");
    EXPECT_EQ(d.back(), "d511.example.org");
}

// validDomain expects a lowercase name with at least two labels; 63 characters is the longest
// label allowed, so 64 fails.
TEST(Lists, ValidDomain) {
    std::string label63(63, 'a'), label64(64, 'a');
    struct {
        std::string d;
        bool ok;
    } cases[] = {
        {"example.com", true},    {"a.b", true},
        {"com", false},           {"Example.com", false},
        {"a..b", false},          {"xn--bcher-kva.de", true},
        {label63 + ".com", true}, {label64 + ".com", false},
        {"a.b-", false},          {"a_b.com", false},
        {"x.42", false},          {std::string(254, 'a'), false},
    };
    for (const auto& tc : cases) EXPECT_EQ(validDomain(tc.d), tc.ok) << tc.d;
}

TEST(Lists, SiteCIDRs) {
    auto got = parseSiteCIDRs(
        "10.1.0.0/16, 8.8.8.8, 1.0.0.0/7, 203.0.113.9/24, 203.0.113.0/24, ::1, ::ffff:8.8.4.4");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].str(), "8.8.8.8/32");
    EXPECT_EQ(got[1].str(), "203.0.113.0/24");

    std::string many;
    for (int i = 0; i < 2000; ++i) {
        many += "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24 ";
    }
    auto m = parseSiteCIDRs(many);
    ASSERT_EQ(m.size(), 1024u);
    EXPECT_EQ(m.back().str(), "11.3.255.0/24");
}

// overlapsBypass is compared against each prefix one at a time; lastAddr4 returns the top of the
// IPv4 range.
TEST(Lists, OverlapsBypassAndLastAddr) {
    struct {
        const char* p;
        bool overlaps;
    } cases[] = {{"10.1.0.0/16", true}, {"96.0.0.0/4", true},  {"0.0.0.0/0", true},
                 {"8.0.0.0/7", false},  {"8.8.8.0/24", false}, {"223.255.255.255/32", false},
                 {"224.0.0.1/32", true}};
    for (const auto& tc : cases) EXPECT_EQ(overlapsBypass(*parsePrefix(tc.p)), tc.overlaps) << tc.p;
    EXPECT_EQ(lastAddr4(*parsePrefix("203.0.113.0/24")), ip("203.0.113.255"));
    EXPECT_EQ(lastAddr4(*parsePrefix("8.8.8.8/32")), ip("8.8.8.8"));
    // A /2 keeps the top two bits: 64 is 01000000, so the range runs to 01111111 = 127, giving
    // 127.255.255.255.
    EXPECT_EQ(lastAddr4(*parsePrefix("64.0.0.0/2")), ip("127.255.255.255"));
}

TEST(Lists, ParseIPorCIDRAndFirstIPv4) {
    // Blanks around the text are allowed and a prefix length is dropped, leaving the address only.
    EXPECT_EQ(parseIPorCIDR(" 198.51.100.7/24 "), ip("198.51.100.7"));
    EXPECT_FALSE(parseIPorCIDR(""));
    EXPECT_FALSE(parseIPorCIDR("1.2.3"));
    // A leading zero in an octet is rejected, as a three-part address is.
    EXPECT_FALSE(parseIPorCIDR("01.2.3.4"));
    // firstIPv4 skips native IPv6 entries and returns the first mapped IPv4 address as plain IPv4.
    EXPECT_EQ(firstIPv4("fd00::2/64 ::ffff:10.1.2.3/120"), ip("10.1.2.3"));
    EXPECT_FALSE(firstIPv4("fd00::2/64"));
}

// Filled by hand, with no parsing: the mode comes only from which app lists are non-empty.
TEST(AppRule, ModesAndNames) {
    Config c;
    c.AllowedApps = {"chrome.exe"};
    c.DisallowedApps = {"curl"};
    EXPECT_EQ(c.Mode(), ModeAllowlist);
    EXPECT_TRUE(c.ShouldTunnelApp("CHROME.EXE"));
    // In allowlist mode only listed names are tunnelled, case ignored, and DisallowedApps has no
    // effect.
    EXPECT_FALSE(c.ShouldTunnelApp("curl"));  // block list ignored next to an allow list
    // An empty name is not tunnelled in allowlist mode but is tunnelled in blocklist mode below.
    EXPECT_FALSE(c.shouldTunnel(""));

    c.AllowedApps.clear();
    EXPECT_EQ(c.Mode(), ModeBlocklist);
    EXPECT_FALSE(c.ShouldTunnelApp("Curl"));
    EXPECT_TRUE(c.ShouldTunnelApp("firefox"));
    EXPECT_TRUE(c.shouldTunnel(""));

    c.DisallowedApps.clear();
    EXPECT_EQ(c.Mode(), ModeAll);
    EXPECT_TRUE(c.ShouldTunnelApp("anything"));
}

// The UAPI text holds the keys in hex and lists its fields in a fixed order, ending with the IPv4
// default route as allowed_ip.
TEST(Uapi, TextAndKeyErrors) {
    Config c;
    c.PrivateKey = kPriv;
    c.PublicKey = kPub;
    c.Endpoint = "203.0.113.7:51820";
    c.PersistentKeepalive = 25;
    auto t = c.uapiConfig();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t,
              "private_key=c800d278b41952f33aadeef502d66a84597f67d4eb09902aaf9132a44ab1b667\n"
              "listen_port=0\n"
              "replace_peers=true\n"
              "public_key=c53201039adba14be71f886da1d8dbe9eebded08cb111b75340078999aa9f038\n"
              "endpoint=203.0.113.7:51820\n"
              "persistent_keepalive_interval=25\n"
              "allowed_ip=0.0.0.0/0\n");

    // A keepalive of 0 removes the interval line, and a preshared key adds a preshared_key line.
    c.PersistentKeepalive = 0;
    c.PresharedKey = kPub;
    t = c.uapiConfig();
    ASSERT_TRUE(t.ok());
    EXPECT_NE(t->find("preshared_key=c532"), std::string::npos);
    EXPECT_EQ(t->find("persistent_keepalive_interval"), std::string::npos);

    // Each case names the first bad key and gives either the byte position where base64 decoding
    // fails or the decoded length. For example, 86 'A' plus "==" is 88 characters, 22 groups of 4,
    // so 66 bytes minus 2 for padding gives 64; 1000 'A' gives 750.
    struct {
        std::string priv, pub, psk, want;
    } cases[] = {
        {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk", kPub, "",
         "bad PrivateKey: illegal base64 data at input byte 40"},
        {"AAAAAAAAAAAAAAAAAAAAAA==", kPub, "",
         "bad PrivateKey: expected 32-byte key, got 16 bytes"},
        {kPriv, "xTIB!5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "",
         "bad PublicKey: illegal base64 data at input byte 4"},
        {kPriv, kPub, "short", "bad PresharedKey: illegal base64 data at input byte 4"},
        // Valid base64 longer than any key: reported by its decoded length.
        {std::string(86, 'A') + "==", kPub, "",
         "bad PrivateKey: expected 32-byte key, got 64 bytes"},
        {std::string(87, 'A') + "=", kPub, "",
         "bad PrivateKey: expected 32-byte key, got 65 bytes"},
        {kPriv, kPub, std::string(1000, 'A'),
         "bad PresharedKey: expected 32-byte key, got 750 bytes"},
    };
    // The Config is reused, so all three keys are set each round so that no earlier case's bad key
    // is still in place.
    for (const auto& tc : cases) {
        c.PrivateKey = tc.priv;
        c.PublicKey = tc.pub;
        c.PresharedKey = tc.psk;
        t = c.uapiConfig();
        ASSERT_FALSE(t.ok()) << tc.want;
        EXPECT_EQ(t.error().message(), tc.want);
        // No key material in an error text.
        EXPECT_EQ(t.error().message().find("yAnz"), std::string::npos);
    }
}

}  // namespace
}  // namespace quellmark
