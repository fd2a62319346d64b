#include "wireguard/staged.h"

#include <algorithm>

#include "wireguard/protocol.h"

namespace quellmark {

void WgStagedPackets::add(const std::shared_ptr<WgPeer>& peer, std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lk(mu_);
    Waiting& w = byPeer_[peer.get()];
    w.peer = peer;
    if (w.packets.size() >= perPeer_) w.packets.pop_front();
    WgStagedPacket p{std::vector<uint8_t>(bufferSize_), packet.size()};
    std::copy(packet.begin(), packet.end(), p.buf.begin() + std::ptrdiff_t(offset_));
    w.packets.push_back(std::move(p));
}

std::deque<WgStagedPacket> WgStagedPackets::take(const WgPeer& peer) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = byPeer_.find(&peer);
    if (it == byPeer_.end()) return {};
    std::deque<WgStagedPacket> out = std::move(it->second.packets);
    byPeer_.erase(it);
    return out;
}

void WgStagedPackets::drop(const WgPeer& peer) {
    std::lock_guard<std::mutex> lk(mu_);
    byPeer_.erase(&peer);
}

void WgStagedPackets::dropPeer(const WgKey& publicKey) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(byPeer_, [&](const auto& e) { return e.second.peer->publicKey() == publicKey; });
}

void WgStagedPackets::clear() {
    std::lock_guard<std::mutex> lk(mu_);
    byPeer_.clear();
}

}  // namespace quellmark
