// Netfilter rules of the diversion back-end: installed with iptables/ip6tables, one set of
// chains per capturing handle, all named after the engine.
//
// Every chain lives in the mangle table and is called "quellmark-<pid>-<queue>-<hook><n>"
// (hook o for OUTPUT, i for INPUT; chain 0 is the one the hook jumps to). The jump is appended
// to the hook's built-in chain, so rules that were there before still see every packet first.
// The selected packets go to "-j NFQUEUE --queue-num <queue> --queue-bypass": while the handle
// is open its queue is bound and the engine sees every one of them; bypass only matters when no
// process listens on the queue (a killed run whose rules are still there), and then lets traffic
// flow instead of cutting the machine off until the next start removes the rules.
//
// Chain 0 starts with the rules of settled connections (nfconnmark.h): a packet that carries the
// handle's settled value in its mark has it saved to its connection's mark and cleared from its
// own, and every packet whose connection mark carries that value returns at once.
//
// The tools run from fixed system directories with an argument vector and a fixed environment;
// no shell is involved, and every argument comes from validated values (addresses formatted by
// the engine, numbers, the engine's own chain names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/linux/nffilter.h"

namespace quellmark {

// The prefix of every chain the back-end creates.
extern const char* const nfChainPrefix;

// The argument vector of one rule (without the tool, table and "-A <chain>"): the matches, then
// the target. `outbound` picks "-o lo" or "-i lo" for the loopback test; `names` are the chain
// names of the set.
std::vector<std::string> nfRuleArgs(const NfRule& r, bool outbound, uint16_t queue,
                                    const std::vector<std::string>& names);

// The argument vectors of the rules of settled connections that start chain 0 (matches and
// target, as for nfRuleArgs).
std::vector<std::vector<std::string>> nfSettledRuleArgs(uint16_t queue);

// Chain names of one hook's set.
std::vector<std::string> nfChainNames(uint32_t pid, uint16_t queue, bool outbound, size_t count);

// Whether a process with this id exists (this process always does).
bool processAlive(uint32_t pid);

// Runs a tool from the system directories; stdout and stderr together come back as text.
// Fails when the tool cannot start or exits with a non-zero status, with its first line of output.
Result<std::string> runNetTool(const std::vector<std::string>& argv);

// One family's and one hook's installed chains.
class NfRuleSet {
  public:
    NfRuleSet() = default;
    NfRuleSet(const NfRuleSet&) = delete;
    NfRuleSet& operator=(const NfRuleSet&) = delete;
    ~NfRuleSet() { remove(); }

    // Creates the chains, fills them and, last, appends the hook's jump; on failure removes
    // whatever it created.
    Error install(const NfChainSet& set, bool ipv6, bool outbound, uint16_t queue);
    // Removes the hook's jump, then flushes and deletes the chains; failures are ignored (a
    // chain someone else removed is gone all the same). Safe to call more than once.
    void remove();

  private:
    bool ipv6_ = false;
    bool outbound_ = true;
    bool jumped_ = false;
    std::vector<std::string> chains_;  // created, in creation order
};

// Removes the chains (and their hooks' jumps) left behind by runs of the engine whose process
// no longer exists, in both families, then clears every settled value that no remaining chain
// uses from the connection marks. Errors are ignored: a missing tool or table means there is
// nothing to remove.
void removeStaleRules();

}  // namespace quellmark
