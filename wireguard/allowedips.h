// Cryptokey routing table: IPv4 and IPv6 prefixes mapped to peers, longest prefix wins.
//
// One hash table per prefix length present, searched from the longest length down, so a lookup
// costs one masked hash probe per distinct length in use and allocates nothing. Not
// synchronised: the protocol core guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/ipaddr.h"

namespace quellmark {

class WgPeer;

class WgAllowedIPs {
  public:
    using PeerRef = std::shared_ptr<WgPeer>;

    // Maps the prefix (host bits cleared) to peer, replacing any earlier owner of that prefix.
    void insert(const IPPrefix& prefix, PeerRef peer);
    void removeByPeer(const WgPeer* peer);
    void clear();
    // The owner of the longest prefix holding the address, or null.
    const PeerRef* lookup4(const uint8_t addr[4]) const;
    const PeerRef* lookup6(const uint8_t addr[16]) const;
    const PeerRef* lookup(const IPAddr& addr) const;
    // The peer's prefixes, IPv4 first, longer prefixes first.
    std::vector<IPPrefix> prefixesOf(const WgPeer* peer) const;

  private:
    struct Key {
        uint64_t hi = 0;
        uint64_t lo = 0;
        bool operator==(const Key& o) const { return hi == o.hi && lo == o.lo; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct Level {
        int bits;
        std::unordered_map<Key, PeerRef, KeyHash> entries;
    };
    static const PeerRef* find(const std::vector<Level>& levels, Key k, bool v6);

    std::vector<Level> v4_;  // by bits, longest first
    std::vector<Level> v6_;
};

}  // namespace quellmark
