#include "wireguard/index_table.h"

#include <algorithm>
#include <mutex>

namespace quellmark {

uint32_t WgIndexTable::reserve(const std::shared_ptr<WgPeer>& peer) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (;;) {
        uint32_t i;
        wgRandomBytes(&i, sizeof i);
        if (entries_.emplace(i, Entry{peer, nullptr}).second) return i;
    }
}

void WgIndexTable::bind(uint32_t index, const WgKeypairRef& keypair) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = entries_.find(index);
    if (it != entries_.end()) it->second.keypair = keypair;
}

void WgIndexTable::releaseHandshake(uint32_t index, const WgPeer* peer) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = entries_.find(index);
    if (it != entries_.end() && !it->second.keypair && it->second.peer.get() == peer)
        entries_.erase(it);
}

void WgIndexTable::release(std::initializer_list<const WgKeypairRef*> keypairs) {
    if (std::none_of(keypairs.begin(), keypairs.end(), [](auto* kp) { return bool(*kp); })) return;
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (const WgKeypairRef* kp : keypairs) {
        if (!*kp) continue;
        auto it = entries_.find((*kp)->localIndex());
        if (it != entries_.end() && it->second.keypair == *kp) entries_.erase(it);
    }
}

void WgIndexTable::clear() {
    std::unique_lock<std::shared_mutex> lk(mu_);
    entries_.clear();
}

bool WgIndexTable::findSession(uint32_t index, WgKeypairRef& keypair,
                               std::shared_ptr<WgPeer>& peer) const {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end() || !it->second.keypair) return false;
    keypair = it->second.keypair;
    peer = it->second.peer;
    return true;
}

std::shared_ptr<WgPeer> WgIndexTable::findHandshake(uint32_t index) const {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end() || it->second.keypair) return nullptr;
    return it->second.peer;
}

std::shared_ptr<WgPeer> WgIndexTable::findPeer(uint32_t index) const {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = entries_.find(index);
    return it == entries_.end() ? nullptr : it->second.peer;
}

}  // namespace quellmark
