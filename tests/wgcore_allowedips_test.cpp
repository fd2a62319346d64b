#include <gtest/gtest.h>

#include <map>
#include <string>

#include "wireguard/protocol.h"

namespace quellmark {
namespace {

class AllowedIPs : public ::testing::Test {
  protected:
    std::shared_ptr<WgPeer> peer(const std::string& name) {
        auto& p = peers_[name];
        if (!p) {
            auto r = core_.addPeer(wgPublicKey(wgGeneratePrivateKey()));
            EXPECT_TRUE(r.ok());
            p = r.value();
            names_[p.get()] = name;
        }
        return p;
    }
    void add(const char* prefix, const std::string& name) {
        auto pre = parsePrefix(prefix);
        ASSERT_TRUE(pre) << prefix;
        core_.addAllowedIP(*pre, peer(name));
    }
    std::string owner(const char* addr) {
        auto a = parseAddr(addr);
        EXPECT_TRUE(a) << addr;
        auto p = core_.lookupAllowedIP(*a);
        return p ? names_[p.get()] : "-";
    }

    ManualClock clock_;
    WgCore core_{clock_};
    std::map<std::string, std::shared_ptr<WgPeer>> peers_;
    std::map<const WgPeer*, std::string> names_;
};

TEST_F(AllowedIPs, LongestPrefixWins) {
    add("0.0.0.0/0", "default");
    add("10.0.0.0/8", "a");
    add("10.1.0.0/16", "b");
    add("10.1.2.3/32", "c");
    add("10.1.2.0/24", "d");
    add("::/0", "default6");
    add("fd00::/8", "e");
    add("fd00:1::/32", "f");
    add("fd00:1:2:3::/64", "g");
    add("fd00:1:2:3:4::1/128", "h");
    struct {
        const char* addr;
        const char* peer;
    } cases[] = {
        {"10.1.2.3", "c"},        {"10.1.2.4", "d"},           {"10.1.3.1", "b"},
        {"10.2.0.1", "a"},        {"11.0.0.1", "default"},     {"255.255.255.255", "default"},
        {"fd00:1:2:3:4::1", "h"}, {"fd00:1:2:3:4::2", "g"},    {"fd00:1:2:4::1", "f"},
        {"fd00:2::1", "e"},       {"2001:db8::1", "default6"}, {"::ffff:10.1.2.3", "default6"},
    };
    for (const auto& c : cases) EXPECT_EQ(owner(c.addr), c.peer) << c.addr;
}

TEST_F(AllowedIPs, HostBitsIgnoredAndPrefixesMoveBetweenPeers) {
    add("192.168.7.99/24", "a");
    EXPECT_EQ(owner("192.168.7.1"), "a");
    EXPECT_EQ(owner("192.168.8.1"), "-");
    add("192.168.7.0/24", "b");  // the same prefix now belongs to b only
    EXPECT_EQ(owner("192.168.7.1"), "b");
    EXPECT_TRUE(core_.allowedIPs(*peer("a")).empty());
    ASSERT_EQ(core_.allowedIPs(*peer("b")).size(), 1u);
    EXPECT_EQ(core_.allowedIPs(*peer("b"))[0].str(), "192.168.7.0/24");
}

TEST_F(AllowedIPs, RemoveByPeerAndRemovePeer) {
    add("10.0.0.0/8", "a");
    add("10.5.0.0/16", "b");
    add("fd00::/8", "b");
    core_.removeAllowedIPs(*peer("b"));
    EXPECT_EQ(owner("10.5.0.1"), "a");
    EXPECT_EQ(owner("fd00::1"), "-");
    add("10.5.0.0/16", "b");
    core_.removePeer(peer("b")->publicKey());
    EXPECT_EQ(owner("10.5.0.1"), "a");
    EXPECT_EQ(core_.peers().size(), 1u);
}

TEST_F(AllowedIPs, PeerForPacketUsesDestination) {
    add("10.0.0.2/32", "a");
    add("fd00::2/128", "b");
    uint8_t v4[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 9, 10, 0, 0, 2};
    uint8_t v6[40] = {0x60};
    v6[8] = 0xfd;  // source fd00::9
    v6[23] = 9;
    v6[24] = 0xfd;  // destination fd00::2
    v6[39] = 2;
    EXPECT_EQ(core_.peerForPacket(v4), peer("a"));
    EXPECT_EQ(core_.peerForPacket(v6), peer("b"));
    EXPECT_EQ(core_.peerForPacket(std::span<const uint8_t>(v4, 19)), nullptr);
    v4[19] = 3;
    EXPECT_EQ(core_.peerForPacket(v4), nullptr);
}

TEST_F(AllowedIPs, ListsPrefixesOfAPeer) {
    add("fd00::/64", "a");
    add("10.0.0.0/24", "a");
    add("10.0.1.5/32", "a");
    add("10.9.0.0/16", "b");
    std::string got;
    for (const auto& p : core_.allowedIPs(*peer("a"))) got += p.str() + " ";
    EXPECT_EQ(got, "10.0.1.5/32 10.0.0.0/24 fd00::/64 ");
}

}  // namespace
}  // namespace quellmark
