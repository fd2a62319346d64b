/*
 * Merges IPv4 addresses into sorted ranges, writes filter clauses excluding as many as a test
 * budget allows, and checks addresses in code against the ranges left over.
 */
#include "split/dstfilter.h"

#include <algorithm>

#include "base/ipaddr.h"

namespace quellmark {

std::vector<ipRange> mergeAddresses(std::vector<uint32_t> addrs) {
    std::sort(addrs.begin(), addrs.end());
    std::vector<ipRange> out;
    for (uint32_t a : addrs) {
        // Duplicates and neighbours extend the last range: 1, 2, 2, 5 gives [1,2] and [5,5].
        if (!out.empty() && (a == out.back().hi || a == out.back().hi + 1)) {
            out.back().hi = a;
        } else {
            out.push_back({a, a});
        }
    }
    return out;
}

dstExclusion excludeDestinations(const std::vector<ipRange>& ranges, int budget) {
    dstExclusion ex;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ipRange& r = ranges[i];
        const int cost = r.lo == r.hi ? 1 : 2;
        // The first range that does not fit ends the walk, so later ones go to unfiltered even if
        // cheap: budget 3 over [1,1], [3,5], [8,8] leaves [8,8].
        if (ex.tests + cost > budget) {
            ex.unfiltered.assign(ranges.begin() + static_cast<std::ptrdiff_t>(i), ranges.end());
            break;
        }
        ex.tests += cost;
        if (r.lo == r.hi) {
            ex.clauses += " and ip.DstAddr != " + IPAddr::v4(r.lo).str();
        } else {
            ex.clauses += " and (ip.DstAddr < " + IPAddr::v4(r.lo).str() + " or ip.DstAddr > " +
                          IPAddr::v4(r.hi).str() + ")";
        }
    }
    return ex;
}

bool inRanges(const std::vector<ipRange>& ranges, uint32_t addr) {
    // Needs sorted, disjoint ranges; only the range just before the first starting above addr can
    // hold it.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](uint32_t a, const ipRange& r) { return a < r.lo; });
    return it != ranges.begin() && addr <= std::prev(it)->hi;
}

}  // namespace quellmark
