// The destination clauses of the capture filter: the addresses whose packets the network handle
// must never take out of the stack (the peer's endpoint, the IPv4 entries of DisallowedIPs).
//
// The driver compiles a filter into at most divertFilterMaxTests tests, so an address list cannot
// simply become one "ip.DstAddr != A" clause per address. Runs of consecutive addresses become
// one range clause ("(ip.DstAddr < L or ip.DstAddr > H)", two tests), and what does not fit into
// the tests left over is returned as ranges the engine checks itself on every captured packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/ranges.h"

namespace quellmark {

struct dstExclusion {
    std::string clauses;              // " and ..." per excluded address or range, in address order
    int tests = 0;                    // the tests the clauses add to the filter
    std::vector<ipRange> unfiltered;  // sorted and disjoint: left to the engine
};

// Sorted, disjoint ranges of consecutive addresses covering exactly the given addresses.
std::vector<ipRange> mergeAddresses(std::vector<uint32_t> addrs);

// Clauses for the ranges, in order, while they fit into `budget` tests; the rest is unfiltered.
dstExclusion excludeDestinations(const std::vector<ipRange>& ranges, int budget);

// Whether addr lies in one of the sorted, disjoint ranges.
bool inRanges(const std::vector<ipRange>& ranges, uint32_t addr);

}  // namespace quellmark
