// A minimal WireGuard peer made of the protocol core and one UDP socket on 127.0.0.1, for checking
// the core's wire format against another implementation.
//
//   wgcore_peer initiate|respond|respond-loaded PRIVATE PEER_PUBLIC PSK|- LOCAL_PORT REMOTE_PORT
//
// Keys in base64. The peer's tunnel address is 10.77.0.1, ours 10.77.0.2.
// initiate: handshakes, sends ICMP echo requests to 10.77.0.1 and exits 0 on the first reply.
// respond:  answers the peer's handshake and its echo requests; exits 0 after three replies.
// respond-loaded: the same while claiming to be under load: handshakes need a cookie first.
// Either mode exits 1 after 20 s without success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire/checksum.h"
#include "wireguard/protocol.h"

using namespace quellmark;

namespace {

const uint8_t kOurs[4] = {10, 77, 0, 2};
const uint8_t kTheirs[4] = {10, 77, 0, 1};

// An ICMP echo (type 8 request, 0 reply) from src to dst, written at p; returns its length.
size_t icmpEcho(uint8_t* p, uint8_t type, const uint8_t src[4], const uint8_t dst[4], uint16_t id,
                uint16_t seq, const uint8_t* payload, size_t plen) {
    size_t len = 20 + 8 + plen;
    std::memset(p, 0, 28);
    p[0] = 0x45;
    p[2] = uint8_t(len >> 8);
    p[3] = uint8_t(len);
    p[8] = 64;
    p[9] = 1;
    std::memcpy(p + 12, src, 4);
    std::memcpy(p + 16, dst, 4);
    uint16_t c = checksum({p, 20});
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
    uint8_t* icmp = p + 20;
    icmp[0] = type;
    icmp[4] = uint8_t(id >> 8);
    icmp[5] = uint8_t(id);
    icmp[6] = uint8_t(seq >> 8);
    icmp[7] = uint8_t(seq);
    std::memmove(icmp + 8, payload, plen);
    c = checksum({icmp, 8 + plen});
    icmp[2] = uint8_t(c >> 8);
    icmp[3] = uint8_t(c);
    return len;
}

struct Peer {
    int fd = -1;
    sockaddr_in to{};
    WgCore core{realClock()};
    std::shared_ptr<WgPeer> peer;

    void send(const uint8_t* p, size_t n) {
        if (n == 0) return;
        if (sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            perror("sendto");
    }
    // Seals an inner packet of n bytes at buf + 16 and sends it; false without a session.
    bool sendInner(std::vector<uint8_t>& buf, size_t n) {
        WgSealResult r = core.seal(*peer, buf, n, 1420);
        if (r.status != WgSealStatus::ok) return false;
        send(buf.data(), r.size);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s initiate|respond PRIVATE PEER_PUBLIC PSK|- LOCAL REMOTE\n",
                     argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    auto priv = parseKeyBase64(argv[2]);
    auto pub = parseKeyBase64(argv[3]);
    std::optional<WgKey> psk = std::string(argv[4]) == "-" ? WgKey() : parseKeyBase64(argv[4]);
    if (!priv || !pub || !psk) {
        std::fprintf(stderr, "bad key\n");
        return 2;
    }
    Peer p;
    p.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(uint16_t(std::stoi(argv[5])));
    if (bind(p.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("bind");
        return 1;
    }
    p.to = local;
    p.to.sin_port = htons(uint16_t(std::stoi(argv[6])));

    p.core.setPrivateKey(*priv);
    p.peer = p.core.addPeer(*pub).value();
    p.peer->setPresharedKey(*psk);
    p.peer->setEndpoint({IPAddr::v4(127, 0, 0, 1), uint16_t(std::stoi(argv[6]))});
    p.core.addAllowedIP({IPAddr::v4(10, 77, 0, 1), 32}, p.peer);
    p.core.up();

    std::vector<uint8_t> buf(2048), out(wgMaxControlSize), reply(wgMaxControlSize);
    const uint8_t payload[] = "quellmark wgcore interop";
    bool initiator = mode == "initiate";
    bool loaded = mode == "respond-loaded";
    int replies = 0;
    uint16_t seq = 0;
    if (initiator) p.send(out.data(), p.core.initiate(*p.peer, out));

    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        for (;;) {
            WgTickResult t = p.core.tick(*p.peer, out);
            if (t.size == 0) break;
            p.send(out.data(), t.size);
        }
        pollfd pfd{p.fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = recv(p.fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        WgEndpoint from{IPAddr::v4(127, 0, 0, 1), uint16_t(std::stoi(argv[6]))};
        WgRecvResult r = p.core.receive({buf.data(), size_t(n)}, from, loaded, reply);
        std::printf("received type %d: kind %d why %d\n", buf[0], int(r.kind), int(r.why));
        if (r.kind == WgRecvKind::reply) {
            if (r.size == wgCookieReplySize) std::printf("sent a cookie reply\n");
            p.send(reply.data(), r.size);
        }
        if (r.wantHandshake) p.send(out.data(), p.core.initiate(*p.peer, out));
        if (r.flushStaged && initiator) {
            size_t len = icmpEcho(buf.data() + 16, 8, kOurs, kTheirs, 0x4242, ++seq, payload,
                                  sizeof payload);
            if (!p.sendInner(buf, len)) std::printf("no session after handshake\n");
            continue;
        }
        if (r.kind != WgRecvKind::tunnel) continue;
        uint8_t* ip = buf.data() + r.offset;
        if (r.size < 28 || ip[9] != 1 || std::memcmp(ip + 12, kTheirs, 4) != 0) continue;
        uint8_t type = ip[20];
        if (initiator && type == 0) {
            std::printf("echo reply received through the tunnel\n");
            return 0;
        }
        if (!initiator && type == 8) {
            uint16_t id = uint16_t(ip[24] << 8 | ip[25]);
            uint16_t s = uint16_t(ip[26] << 8 | ip[27]);
            size_t plen = r.size - 28;
            std::vector<uint8_t> pl(ip + 28, ip + 28 + plen);
            size_t len = icmpEcho(buf.data() + 16, 0, kOurs, kTheirs, id, s, pl.data(), plen);
            if (p.sendInner(buf, len) && ++replies == 3) {
                std::printf("answered three echo requests\n");
                return 0;
            }
        }
    }
    std::printf("timed out\n");
    return 1;
}
