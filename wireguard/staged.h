// Packets that wait for a session with their peer ("staged"): the outbound thread stages a packet
// the core could not seal for want of a session, and whoever sees a session become usable takes
// the peer's packets out to seal and send them.
//
// Each packet is copied into a buffer of its own in the device's layout (the packet at `offset`,
// room for the message header in front and the tag behind), so it is sealed in place like a packet
// read from the TUN device. At most `perPeer` wait per peer; beyond that the oldest goes. Staging
// is the only allocation on the send path, and only while a peer has no session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/crypto.h"

namespace quellmark {

class WgPeer;

struct WgStagedPacket {
    std::vector<uint8_t> buf;  // the packet is at the offset the table was made with
    size_t size = 0;
};

class WgStagedPackets {
  public:
    WgStagedPackets(size_t bufferSize, size_t offset, size_t perPeer)
        : bufferSize_(bufferSize), offset_(offset), perPeer_(perPeer) {}

    // Copies packet in behind the peer's others; the oldest goes when perPeer wait already.
    void add(const std::shared_ptr<WgPeer>& peer, std::span<const uint8_t> packet);
    // Takes the peer's packets out, oldest first; empty when none wait.
    std::deque<WgStagedPacket> take(const WgPeer& peer);
    // Forgets the peer's packets: its session attempts gave up.
    void drop(const WgPeer& peer);
    // Forgets the packets of the peer with that public key: it was removed.
    void dropPeer(const WgKey& publicKey);
    // Forgets every packet: the device went down, closed, or replaced its peers.
    void clear();

  private:
    struct Waiting {
        std::shared_ptr<WgPeer> peer;
        std::deque<WgStagedPacket> packets;
    };

    const size_t bufferSize_;
    const size_t offset_;
    const size_t perPeer_;
    std::mutex mu_;
    std::map<const WgPeer*, Waiting> byPeer_;  // guarded by mu_
};

}  // namespace quellmark
