#include "wireguard/uapi.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

const std::string kA = "a8dac1d8a70a751f0f699fb14ba1cff7b79cf4fbd8f09f44c6e6a90d0369604d";
const std::string kB = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string kPsk = "188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52";

TEST(UapiSet, FullTextParses) {
    std::string text = "private_key=" + kA +
                       "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n"
                       "public_key=" +
                       kB + "\npreshared_key=" + kPsk +
                       "\nendpoint=[2001:db8::1]:4500\npersistent_keepalive_interval=25\n"
                       "replace_allowed_ips=true\nallowed_ip=10.0.0.9/24\nallowed_ip=::/0\n"
                       "protocol_version=1\npublic_key=" +
                       kA +
                       "\nremove=true\n"
                       "public_key=" +
                       kA + "\nupdate_only=true\nendpoint=1.2.3.4:5\n";
    auto r = parseUapiSet(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const UapiSet& s = *r;
    ASSERT_TRUE(s.privateKey);
    EXPECT_EQ(keyHex(*s.privateKey), kA);
    EXPECT_EQ(s.listenPort, 51820);
    EXPECT_EQ(s.fwmark, 7u);
    EXPECT_TRUE(s.replacePeers);
    ASSERT_EQ(s.peers.size(), 3u);
    const UapiPeerSet& p = s.peers[0];
    EXPECT_EQ(keyHex(p.publicKey), kB);
    EXPECT_EQ(keyHex(*p.presharedKey), kPsk);
    EXPECT_EQ(endpointString(*p.endpoint), "[2001:db8::1]:4500");
    EXPECT_EQ(p.persistentKeepalive, 25);
    EXPECT_TRUE(p.replaceAllowedIPs);
    ASSERT_EQ(p.allowedIPs.size(), 2u);
    EXPECT_EQ(p.allowedIPs[0].str(), "10.0.0.0/24");  // host bits cleared
    EXPECT_EQ(p.allowedIPs[1].str(), "::/0");
    EXPECT_TRUE(s.peers[1].remove);
    EXPECT_TRUE(s.peers[2].updateOnly);
    EXPECT_EQ(endpointString(*s.peers[2].endpoint), "1.2.3.4:5");
}

TEST(UapiSet, EmptyLineEndsTheText) {
    auto r = parseUapiSet("listen_port=1\n\nbogus line\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->listenPort, 1);
}

TEST(UapiSet, ErrorsCarryTheInterfaceErrno) {
    std::string peer = "public_key=" + kB + "\n";
    struct Case {
        std::string text;
        int errnum;
    } cases[] = {
        {"no equals sign\n", kUapiEPROTO},
        {"private_key=abc\n", kUapiEINVAL},
        {"private_key=" + kA.substr(0, 63) + "g\n", kUapiEINVAL},
        {"listen_port=65536\n", kUapiEINVAL},
        {"listen_port=-1\n", kUapiEINVAL},
        {"listen_port=\n", kUapiEINVAL},
        {"fwmark=4294967296\n", kUapiEINVAL},
        {"replace_peers=false\n", kUapiEINVAL},
        {"unknown_key=1\n", kUapiEINVAL},
        {"endpoint=1.2.3.4:5\n", kUapiEINVAL},  // a peer key before any public_key
        {"public_key=zz\n", kUapiEINVAL},
        {peer + "remove=yes\n", kUapiEINVAL},
        {peer + "update_only=1\n", kUapiEINVAL},
        {peer + "preshared_key=00\n", kUapiEINVAL},
        {peer + "endpoint=example.com:51820\n", kUapiEINVAL},
        {peer + "endpoint=2001:db8::1:51820\n", kUapiEINVAL},
        {peer + "endpoint=1.2.3.4\n", kUapiEINVAL},
        {peer + "persistent_keepalive_interval=70000\n", kUapiEINVAL},
        {peer + "replace_allowed_ips=false\n", kUapiEINVAL},
        {peer + "allowed_ip=10.0.0.0/33\n", kUapiEINVAL},
        {peer + "allowed_ip=10.0.0.1\n", kUapiEINVAL},
        {peer + "protocol_version=2\n", kUapiEINVAL},
        {peer + "listen_port=1\n", kUapiEINVAL},  // a device key inside a peer section
    };
    for (const Case& c : cases) {
        auto r = parseUapiSet(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().sysCode(), c.errnum) << c.text;
    }
}

TEST(UapiSet, ErrorsNeverShowKeyMaterial) {
    std::string bad = kPsk.substr(0, 60) + "zzzz";
    for (std::string text :
         {"private_key=" + bad + "\n", "public_key=" + kB + "\npreshared_key=" + bad + "\n"}) {
        auto r = parseUapiSet(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().find(kPsk.substr(0, 16)), std::string::npos)
            << r.error().message();
    }
}

TEST(UapiGet, ListsDeviceAndPeers) {
    UapiDeviceState d;
    d.privateKey = *parseKeyHex(kA);
    d.listenPort = 51820;
    UapiPeerState p;
    p.publicKey = *parseKeyHex(kB);
    p.endpoint = parseEndpoint("192.0.2.1:51821");
    p.lastHandshakeWallNanos = 1767225600123456789LL;
    p.txBytes = 148;
    p.rxBytes = 92;
    p.persistentKeepalive = 25;
    p.allowedIPs = {*parsePrefix("10.0.0.0/8"), *parsePrefix("fd00::/64")};
    d.peers.push_back(p);
    UapiPeerState q;
    q.publicKey = *parseKeyHex(kA);
    d.peers.push_back(q);
    EXPECT_EQ(formatUapiGet(d),
              "private_key=" + kA + "\nlisten_port=51820\npublic_key=" + kB +
                  "\npreshared_key=" + std::string(64, '0') +
                  "\nprotocol_version=1\nendpoint=192.0.2.1:51821\n"
                  "last_handshake_time_sec=1767225600\nlast_handshake_time_nsec=123456789\n"
                  "tx_bytes=148\nrx_bytes=92\npersistent_keepalive_interval=25\n"
                  "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"
                  "public_key=" +
                  kA + "\npreshared_key=" + std::string(64, '0') +
                  "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                  "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
}

TEST(Endpoint, ParsesAndPrints) {
    struct Case {
        const char* in;
        const char* out;  // null: rejected
    } cases[] = {
        {"1.2.3.4:51820", "1.2.3.4:51820"},
        {"[::ffff:1.2.3.4]:7", "1.2.3.4:7"},
        {"[fe80::1%eth0]:9", "[fe80::1]:9"},
        {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:", nullptr},
        {"[1.2.3.4]:5", nullptr},
        {"host:5", nullptr},
    };
    for (const Case& c : cases) {
        auto e = parseEndpoint(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(e) << c.in;
        } else {
            ASSERT_TRUE(e) << c.in;
            EXPECT_EQ(endpointString(*e), c.out);
        }
    }
}

}  // namespace
}  // namespace quellmark
