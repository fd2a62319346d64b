// Installation and removal of the diversion back-end's netfilter rules.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "base/format.h"
#include "platform/linux/nfconnmark.h"
#include "platform/linux/nfrules.h"
#include "platform/posix/fd_posix.h"

namespace quellmark {

const char* const nfChainPrefix = "quellmark-";

namespace {

// Searched in this order; the first directory holding an executable of the tool's name wins.
const char* const toolDirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

const char* tableTool(bool ipv6) {
    return ipv6 ? "ip6tables" : "iptables";
}
const char* hookChain(bool outbound) {
    return outbound ? "OUTPUT" : "INPUT";
}

// Prefixes the tool, -w (wait for the xtables lock) and the mangle table: toolArgs(false, {"-N",
// "x"}) gives iptables -w -t mangle -N x.
std::vector<std::string> toolArgs(bool ipv6, std::initializer_list<std::string> rest) {
    std::vector<std::string> v{tableTool(ipv6), "-w", "-t", "mangle"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// Splits on spaces only, collapsing runs of them: " -A  OUTPUT" gives ["-A", "OUTPUT"].
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The owning process and queue of one of the engine's chain names; pid 0 when the name is not
// one.
struct ChainOwner {
    uint32_t pid = 0;
    uint16_t queue = 0;
};

ChainOwner chainOwner(std::string_view name) {
    std::string_view prefix = nfChainPrefix;
    // Names over 28 characters, without the prefix, or with characters outside a-z, 0-9 and '-'
    // are not the engine's.
    if (name.size() > 28 || name.substr(0, prefix.size()) != prefix) return {};
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
    }
    auto rest = name.substr(prefix.size());
    uint64_t num[2] = {0, 0};
    size_t i = 0;
    // Reads two decimal numbers, each followed by '-': for quellmark-1234-7-o0 num is {1234, 7}
    // and the rest after the second '-' is not examined.
    for (uint64_t& v : num) {
        size_t start = i;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
            // Checked per digit, so v never passes 32 bits plus one digit and cannot overflow
            // uint64_t.
            if (v > 0xffffffffu) return {};
        }
        if (i == start || i >= rest.size() || rest[i] != '-') return {};
        ++i;
    }
    if (num[1] > 0xffff) return {};
    return {static_cast<uint32_t>(num[0]), static_cast<uint16_t>(num[1])};
}

}  // namespace

bool processAlive(uint32_t pid) {
    if (pid == static_cast<uint32_t>(::getpid())) return true;
    // kill with signal 0 only tests for the process; EPERM means it exists but belongs to another
    // user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

std::vector<std::string> nfChainNames(uint32_t pid, uint16_t queue, bool outbound, size_t count) {
    std::vector<std::string> names;
    // E.g. pid 4242, queue 3, outbound, count 2 gives quellmark-4242-3-o0 and quellmark-4242-3-o1.
    for (size_t i = 0; i < count; ++i) {
        names.push_back(strprintf("%s%u-%u-%c%zu", nfChainPrefix, pid, static_cast<unsigned>(queue),
                                  outbound ? 'o' : 'i', i));
    }
    return names;
}

std::vector<std::string> nfRuleArgs(const NfRule& r, bool outbound, uint16_t queue,
                                    const std::vector<std::string>& names) {
    std::vector<std::string> a;
    for (const auto& m : r.matches) {
        if (m.opt == NfMatch::Opt::dstRange) {
            // A match extension: its negation follows the module's name.
            a.insert(a.end(), {"-m", "iprange"});
            if (m.negate) a.push_back("!");
            a.insert(a.end(), {"--dst-range", m.value});
            continue;
        }
        // For the other options the "!" comes before the option: a negated proto tcp becomes ! -p
        // tcp.
        if (m.negate) a.push_back("!");
        switch (m.opt) {
            case NfMatch::Opt::proto:
                a.push_back("-p");
                a.push_back(m.value);
                break;
            case NfMatch::Opt::loopbackIface:
                a.push_back(outbound ? "-o" : "-i");
                a.push_back("lo");
                break;
            case NfMatch::Opt::dstAddr:
                a.push_back("-d");
                a.push_back(m.value);
                break;
            case NfMatch::Opt::dstRange:
                break;  // above
            case NfMatch::Opt::dstPort:
                a.push_back("--dport");
                a.push_back(m.value);
                break;
            case NfMatch::Opt::icmpv6Type:
                a.push_back("--icmpv6-type");
                a.push_back(m.value);
                break;
        }
    }
    a.push_back("-j");
    switch (r.target) {
        case NfRule::Target::queue:
            a.push_back("NFQUEUE");
            a.push_back("--queue-num");
            a.push_back(strprintf("%u", static_cast<unsigned>(queue)));
            a.push_back("--queue-bypass");
            break;
        case NfRule::Target::jump:
            // names.at throws std::out_of_range when the rule names a chain outside the set.
            a.push_back(names.at(r.chain));
            break;
        case NfRule::Target::ret:
            a.push_back("RETURN");
            break;
    }
    return a;
}

Result<std::string> runNetTool(const std::vector<std::string>& argv) {
    if (argv.empty()) return Error("no tool to run");
    std::string path;
    for (const char* dir : toolDirs) {
        std::string p = std::string(dir) + "/" + argv[0];
        if (::access(p.c_str(), X_OK) == 0) {
            path = p;
            break;
        }
    }
    if (path.empty()) return errorf("%s: not found", argv[0].c_str());

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except as the dup2 copies on descriptors 1
    // and 2, which do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("pipe: %s", std::strerror(errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads nothing: its stdin is /dev/null, and its stdout and stderr both go into the
    // pipe.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);

    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    // A fixed PATH and the C locale, so the tool's messages and listings come out in the form
    // parsed here.
    char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char envLang[] = "LC_ALL=C";
    char* env[] = {envPath, envLang, nullptr};

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    writeEnd.reset();  // the child's copy is the only writer: its exit ends the reads below
    if (rc != 0) return errorf("%s: %s", path.c_str(), std::strerror(rc));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    readEnd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure too; the first output line, or the exit status when
    // there is none, goes into the error with the full command.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string first = out.substr(0, out.find('\n'));
        if (first.empty()) first = strprintf("exit status %d", WEXITSTATUS(status));
        std::string cmd = argv[0];
        for (size_t i = 1; i < argv.size(); ++i) cmd += " " + argv[i];
        return errorf("%s: %s", cmd.c_str(), first.c_str());
    }
    return out;
}

std::vector<std::vector<std::string>> nfSettledRuleArgs(uint16_t queue) {
    // The settled value under nfSettledMask, written as value/mask for the mark and connmark
    // matches.
    std::string m = strprintf("0x%x/0x%x", nfSettledMark(queue), nfSettledMask);
    std::string mask = strprintf("0x%x", nfSettledMask);
    std::string clear = strprintf("0x0/0x%x", nfSettledMask);
    // Order matters: the mark is saved to the connection before it is cleared from the packet, and
    // the connection-mark test comes last, so the packet that carries the value returns too.
    return {
        {"-m", "mark", "--mark", m, "-j", "CONNMARK", "--save-mark", "--nfmask", mask, "--ctmask",
         mask},
        {"-m", "mark", "--mark", m, "-j", "MARK", "--set-xmark", clear},
        {"-m", "connmark", "--mark", m, "-j", "RETURN"},
    };
}

Error NfRuleSet::install(const NfChainSet& set, bool ipv6, bool outbound, uint16_t queue) {
    // Removing first lets install be called again without leaking the earlier chains; the family
    // and hook are recorded before anything is created so remove uses the right tool and hook.
    remove();
    ipv6_ = ipv6;
    outbound_ = outbound;
    // An empty set installs nothing, not even the settled rules or the jump.
    if (set.empty()) return Error();
    auto names =
        nfChainNames(static_cast<uint32_t>(::getpid()), queue, outbound, set.chains.size());
    // All chains are created before any rule, since a jump rule needs its target chain to exist
    // already.
    for (const auto& name : names) {
        auto r = runNetTool(toolArgs(ipv6, {"-N", name}));
        if (!r.ok()) {
            remove();
            return r.error();
        }
        chains_.push_back(name);
    }
    // The settled rules go into chain 0 ahead of the set's own rules for it.
    for (const auto& a : nfSettledRuleArgs(queue)) {
        auto argv = toolArgs(ipv6, {"-A", names[0]});
        argv.insert(argv.end(), a.begin(), a.end());
        auto r = runNetTool(argv);
        if (!r.ok()) {
            remove();
            return r.error();
        }
    }
    for (size_t c = 0; c < set.chains.size(); ++c) {
        for (const auto& rule : set.chains[c]) {
            auto argv = toolArgs(ipv6, {"-A", names[c]});
            auto a = nfRuleArgs(rule, outbound, queue, names);
            argv.insert(argv.end(), a.begin(), a.end());
            auto r = runNetTool(argv);
            if (!r.ok()) {
                remove();
                return r.error();
            }
        }
    }
    // The hook's jump comes last, so no packet enters the chains before they are complete.
    auto r = runNetTool(toolArgs(ipv6, {"-A", hookChain(outbound), "-j", names[0]}));
    if (!r.ok()) {
        remove();
        return r.error();
    }
    jumped_ = true;
    return Error();
}

void NfRuleSet::remove() {
    if (jumped_) {
        (void)runNetTool(toolArgs(ipv6_, {"-D", hookChain(outbound_), "-j", chains_[0]}));
        jumped_ = false;
    }
    // Flushing every chain first removes the jumps between them, so each deletion finds its chain
    // no longer referenced.
    for (const auto& c : chains_) (void)runNetTool(toolArgs(ipv6_, {"-F", c}));
    for (auto it = chains_.rbegin(); it != chains_.rend(); ++it) {
        (void)runNetTool(toolArgs(ipv6_, {"-X", *it}));
    }
    chains_.clear();
}

void removeStaleRules() {
    std::set<uint32_t> live;  // settled values of the rules of running processes
    for (bool ipv6 : {false, true}) {
        // -S lists the table as commands: "-N <chain>" for each user chain and "-A <chain> <rule>"
        // for each rule.
        auto listing = runNetTool(toolArgs(ipv6, {"-S"}));
        if (!listing.ok()) continue;
        std::set<std::string> stale;
        std::vector<std::pair<std::string, std::string>> jumps;  // hook, chain
        std::string_view text = *listing;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            // The last line may lack a newline; text then becomes empty and the loop ends.
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            auto f = splitFields(line);
            if (f.size() == 2 && f[0] == "-N") {
                ChainOwner o = chainOwner(f[1]);
                if (o.pid == 0) continue;
                // Chains of live processes keep their rules; only their settled values are noted.
                if (processAlive(o.pid)) {
                    live.insert(nfSettledMark(o.queue));
                } else {
                    stale.insert(std::string(f[1]));
                }
            } else if (f.size() == 4 && f[0] == "-A" && f[2] == "-j" &&
                       (f[1] == "OUTPUT" || f[1] == "INPUT")) {
                jumps.emplace_back(std::string(f[1]), std::string(f[3]));
            }
        }
        // Jumps to stale chains are removed first, because a chain still referenced cannot be
        // deleted; flushing all of them before deleting any clears the references between them.
        for (const auto& [hook, chain] : jumps) {
            if (stale.count(chain)) (void)runNetTool(toolArgs(ipv6, {"-D", hook, "-j", chain}));
        }
        for (const auto& c : stale) (void)runNetTool(toolArgs(ipv6, {"-F", c}));
        for (const auto& c : stale) (void)runNetTool(toolArgs(ipv6, {"-X", c}));
    }
    // Connections settled by runs whose rules are gone would otherwise pass a later run's queue
    // that happens to get the same value.
    (void)clearSettledMarks([&](uint32_t v) { return live.count(v) == 0; });
}

}  // namespace quellmark
