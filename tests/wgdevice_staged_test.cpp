// The packets a device keeps for a peer without a session: the per-peer limit, the buffer layout
// they are sealed in, and which removals forget whose packets.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "wireguard/protocol.h"
#include "wireguard/staged.h"

namespace quellmark {
namespace {

struct StagedPeers {
    StagedPeers() {
        for (auto* p : {&one, &two}) {
            *p = *core.addPeer(wgPublicKey(wgGeneratePrivateKey()));
        }
    }
    // Declared before core because core is built from clock, and members are initialised in
    // declaration order.
    ManualClock clock;
    WgCore core{clock};
    std::shared_ptr<WgPeer> one, two;
};

// Copies only the characters; no terminator goes into the packet.
std::vector<uint8_t> stagedBytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The packets as they came back, each read at the offset of the table's layout.
std::vector<std::string> stagedTexts(const std::deque<WgStagedPacket>& packets, size_t bufferSize,
                                     size_t offset) {
    std::vector<std::string> out;
    for (const WgStagedPacket& p : packets) {
        // Every staged packet comes back as a whole buffer of the table's size, with its bytes
        // starting at the offset.
        EXPECT_EQ(p.buf.size(), bufferSize);
        out.emplace_back(p.buf.begin() + std::ptrdiff_t(offset),
                         p.buf.begin() + std::ptrdiff_t(offset + p.size));
    }
    return out;
}

TEST(WgStagedPackets, KeepsTheNewestPerPeerInTheDeviceLayout) {
    StagedPeers peers;
    // The expectations tie 64 to each buffer's size, 16 to where the packet starts, and 3 to how
    // many packets one peer keeps.
    WgStagedPackets staged(64, 16, 3);
    // Four packets against a limit of three: "a", the oldest, is dropped. Peer two's packet does
    // not count toward peer one's limit.
    for (const char* t : {"a", "bb", "ccc", "dddd"}) staged.add(peers.one, stagedBytes(t));
    staged.add(peers.two, stagedBytes("other"));
    EXPECT_EQ(stagedTexts(staged.take(*peers.one), 64, 16),
              (std::vector<std::string>{"bb", "ccc", "dddd"}));
    // take hands the packets over and leaves nothing behind for that peer.
    EXPECT_TRUE(staged.take(*peers.one).empty()) << "taken once";
    EXPECT_EQ(stagedTexts(staged.take(*peers.two), 64, 16), std::vector<std::string>{"other"});
}

TEST(WgStagedPackets, RemovalsForgetOnlyThatPeersPackets) {
    struct Case {
        const char* name;
        void (*forget)(WgStagedPackets&, StagedPeers&);
        bool oneKept, twoKept;
    } cases[] = {
        {"gave up", [](WgStagedPackets& s, StagedPeers& p) { s.drop(*p.one); }, false, true},
        {"removed", [](WgStagedPackets& s, StagedPeers& p) { s.dropPeer(p.two->publicKey()); },
         true, false},
        {"cleared", [](WgStagedPackets& s, StagedPeers&) { s.clear(); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedPeers peers;
        // A limit of 8 drops nothing here, so any missing packet was removed by the forget step.
        WgStagedPackets staged(64, 16, 8);
        staged.add(peers.one, stagedBytes("for one"));
        staged.add(peers.two, stagedBytes("for two"));
        // drop and dropPeer each name one peer, by the peer itself or by its public key; clear
        // names none.
        c.forget(staged, peers);
        EXPECT_EQ(staged.take(*peers.one).size(), c.oneKept ? 1u : 0u);
        EXPECT_EQ(staged.take(*peers.two).size(), c.twoKept ? 1u : 0u);
    }
}

}  // namespace
}  // namespace quellmark
