// The Linux side of the stand-in wintun.dll (tests/standin/wintun): relays IP packets between a
// TUN interface and loopback UDP, one packet per datagram.
//
//   wintun_relay <tun-name> <udp-port>
//
// Creates the interface (up, MTU 1420), listens on 127.0.0.1:<udp-port> and prints
// "relay: up". Datagrams from loopback go to the interface (an empty one only announces the
// sender); packets read from the interface go to the sender of the latest datagram. Runs until
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/tun_linux.h"

using namespace quellmark;

namespace {

std::mutex peerMu;
sockaddr_in peer{};  // the stand-in's socket; guarded by peerMu
bool havePeer = false;

void tunToUdp(LinuxTun& tun, int sock) {
    const size_t batch = size_t(tun.BatchSize());
    std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(batch);
    for (;;) {
        Result<size_t> n = tun.Read(bufs, sizes, 0);
        if (!n.ok()) return;
        sockaddr_in to;
        {
            std::lock_guard<std::mutex> lk(peerMu);
            if (!havePeer) continue;
            to = peer;
        }
        for (size_t i = 0; i < *n; i++) {
            ::sendto(sock, store[i].data(), sizes[i], 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
        }
    }
}

void udpToTun(LinuxTun& tun, int sock) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
        {
            std::lock_guard<std::mutex> lk(peerMu);
            peer = from;
            havePeer = true;
        }
        if (n == 0) continue;
        std::span<uint8_t> one(buf.data(), size_t(n));
        (void)tun.Write({&one, 1}, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wintun_relay <tun-name> <udp-port>\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto tun = LinuxTun::create(argv[1], 1420);
    if (!tun.ok()) {
        std::fprintf(stderr, "wintun_relay: %s\n", tun.error().message().c_str());
        return 2;
    }
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("wintun_relay: bind");
        return 2;
    }
    std::thread(tunToUdp, std::ref(**tun), sock).detach();
    std::thread(udpToTun, std::ref(**tun), sock).detach();
    std::printf("relay: up\n");
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // The interface goes away with the process's descriptors.
    std::_Exit(0);
}
