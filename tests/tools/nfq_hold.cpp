// Opens one diversion handle and holds it until killed; used by tests that need a run of the
// back-end in another process (a killed run, a run without privileges).
//
//   nfq_hold [--unprivileged] network|settle|inject|socket <filter>
//
// Prints "ready" once the handle is open, or "open: <error>" and exits 3 when it is refused.
// --unprivileged drops to uid/gid 65534 first. "settle" opens a network handle that sends every
// packet it receives on with a settled record.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/divert_linux.h"

using namespace quellmark;

int main(int argc, char** argv) {
    int i = 1;
    bool unprivileged = false;
    if (i < argc && std::strcmp(argv[i], "--unprivileged") == 0) {
        unprivileged = true;
        ++i;
    }
    if (argc - i != 2) {
        std::fprintf(stderr,
                     "usage: nfq_hold [--unprivileged] network|settle|inject|socket <filter>\n");
        return 2;
    }
    std::string kind = argv[i];
    std::string filter = argv[i + 1];
    if (unprivileged) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::perror("drop privileges");
            return 2;
        }
    }
    DivertLayer layer = kind == "socket" ? DivertLayer::socket : DivertLayer::network;
    uint64_t flags = divertFlagNone;
    if (kind == "socket") flags = divertFlagSniff | divertFlagRecvOnly;
    if (kind == "inject") flags = divertFlagSendOnly;
    NetfilterDivert divert;
    auto h = divert.open(filter, layer, 0, flags);
    if (!h.ok()) {
        std::printf("open: %s\n", h.error().message().c_str());
        std::fflush(stdout);
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (kind == "settle") {
        std::vector<uint8_t> buf(65575);
        for (;;) {
            DivertAddress a;
            auto n = (*h)->recv(buf, a);
            if (!n.ok()) continue;
            a.settled = true;
            (void)(*h)->send(std::span<const uint8_t>(buf.data(), *n), a);
        }
    }
    for (;;) ::pause();
}
