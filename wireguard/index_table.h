// The core's table of local indices: the receiver field of every message names an entry. A
// handshake in progress holds an index without a keypair; a completed handshake binds its index
// to the session's keypair. Entries hold the peer (and the keypair), so a datagram in flight
// keeps both alive across a removal. Synchronised: lookups share one lock, changes take it alone.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "wireguard/session.h"

namespace quellmark {

class WgPeer;

class WgIndexTable {
  public:
    // A fresh random index held by the peer's handshake.
    uint32_t reserve(const std::shared_ptr<WgPeer>& peer);
    // The handshake holding `index` completed: the index now names the keypair.
    void bind(uint32_t index, const WgKeypairRef& keypair);
    // Frees the index when it still belongs to a handshake of `peer`.
    void releaseHandshake(uint32_t index, const WgPeer* peer);
    // Frees the indices of these keypairs (where they still name them).
    void release(std::initializer_list<const WgKeypairRef*> keypairs);
    void clear();

    // The session named by `index`: false when there is none (or only a handshake).
    bool findSession(uint32_t index, WgKeypairRef& keypair, std::shared_ptr<WgPeer>& peer) const;
    // The peer whose handshake holds `index`; null when none does.
    std::shared_ptr<WgPeer> findHandshake(uint32_t index) const;
    // The peer of any entry.
    std::shared_ptr<WgPeer> findPeer(uint32_t index) const;

  private:
    struct Entry {
        std::shared_ptr<WgPeer> peer;
        WgKeypairRef keypair;  // null while the index belongs to a handshake
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<uint32_t, Entry> entries_;  // guarded by mu_
};

}  // namespace quellmark
