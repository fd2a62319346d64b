// Serves the test stand-in of WinDivert.dll (tests/standin/windivert) from this machine's
// netfilter diversion: every handle the stand-in opens becomes a handle of the Linux back-end
// (platform/linux/divert_linux.h) with the same filter, layer and flags, so a Windows program
// under Wine captures, re-injects and injects real packets of the network namespace it runs in.
//
//   divert_relay <port>
//
// Listens on 127.0.0.1:<port> (UDP; messages in tests/standin/windivert/relay.h), prints "ready"
// and serves until SIGINT or SIGTERM, when it closes every handle (removing their rules) and ends.
// Each stand-in handle is served by a thread of its own, which takes the handle's requests in the
// order they came: sends are made before the receive that followed them, so a captured packet is
// sent on (or dropped, by the next receive) exactly as the Windows program decided.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/divert_linux.h"
#include "platform/linux/nffilter.h"
#include "tests/standin/windivert/relay.h"

using namespace quellmark;

namespace {

int sock = -1;

void reply(const sockaddr_in& to, const std::vector<uint8_t>& msg) {
    (void)::sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

std::vector<uint8_t> codeMessage(char type, uint32_t code) {
    std::vector<uint8_t> m(5);
    m[0] = static_cast<uint8_t>(type);
    relay::put32(&m[1], code);
    return m;
}

uint32_t codeOf(const Error& e) {
    if (e.is(ErrKind::permission)) return relay::codeAccessDenied;
    if (e.is(ErrKind::closed)) return relay::codeNoData;
    if (e.message() == nfInvalidFilterText) return relay::codeInvalidParameter;
    return 31;  // a device attached to the system is not functioning
}

class Session {
  public:
    Session(sockaddr_in peer, std::unique_ptr<DivertHandle> h)
        : peer_(peer), h_(std::move(h)), worker_([this] { run(); }) {}
    ~Session() {
        (void)h_->shutdown();
        post(Job{'C', {}});
        worker_.join();
    }

    void post(std::vector<uint8_t> msg) { post(Job{static_cast<char>(msg[0]), std::move(msg)}); }
    void shutdown() { (void)h_->shutdown(); }

  private:
    struct Job {
        char type;
        std::vector<uint8_t> msg;
    };
    void post(Job j) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            jobs_.push_back(std::move(j));
        }
        cv_.notify_one();
    }

    void run() {
        std::vector<uint8_t> buf(relay::maxPacket);
        for (;;) {
            Job j;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return !jobs_.empty(); });
                j = std::move(jobs_.front());
                jobs_.pop_front();
            }
            switch (j.type) {
                case 'R': {
                    DivertAddress addr;
                    auto n = h_->recv(buf, addr);
                    if (!n.ok()) {
                        reply(peer_, codeMessage('e', codeOf(n.error())));
                        break;
                    }
                    std::vector<uint8_t> m(1 + relay::recordSize);
                    m[0] = 'p';
                    relay::encodeRecord(addr, &m[1]);
                    m.insert(m.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
                    reply(peer_, m);
                    break;
                }
                case 'S':
                    if (j.msg.size() >= 1 + relay::recordSize) {
                        DivertAddress addr = relay::decodeRecord(&j.msg[1]);
                        (void)h_->send(
                            std::span<const uint8_t>(j.msg).subspan(1 + relay::recordSize), addr);
                    }
                    break;
                case 'P':
                    if (j.msg.size() >= 13) {
                        uint32_t p = relay::get32(&j.msg[1]);
                        if (p <= 2) {
                            (void)h_->setParam(static_cast<DivertParam>(p),
                                               relay::get64(&j.msg[5]));
                        }
                    }
                    break;
                case 'C':
                    (void)h_->close();
                    return;
                default:
                    break;
            }
        }
    }

    const sockaddr_in peer_;
    std::unique_ptr<DivertHandle> h_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;  // guarded by mu_
    std::thread worker_;
};

uint64_t keyOf(const sockaddr_in& a) {
    return (uint64_t{a.sin_addr.s_addr} << 16) | ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: divert_relay <port>\n");
        return 2;
    }
    // SIGINT and SIGTERM end the loop below; they are taken with sigwait-like polling of a pipe.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int bufBytes = 4 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    NetfilterDivert divert;
    std::map<uint64_t, std::unique_ptr<Session>> sessions;
    std::vector<uint8_t> buf(relay::maxDatagram);
    for (;;) {
        timespec zero{0, 0};
        if (sigtimedwait(&stopSet, nullptr, &zero) > 0) break;
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n <= 0) continue;
        std::vector<uint8_t> msg(buf.begin(), buf.begin() + n);
        uint64_t key = keyOf(from);
        auto it = sessions.find(key);
        switch (msg[0]) {
            case 'O': {
                if (msg.size() < 15) break;
                uint32_t layer = relay::get32(&msg[1]);
                uint64_t flags = relay::get64(&msg[5]);
                auto priority = static_cast<int16_t>(msg[13] | (msg[14] << 8));
                std::string filter(msg.begin() + 15, msg.end());
                // The driver's layer and flag values are the contract's, but for the socket layer.
                auto h =
                    divert.open(filter, layer == 3 ? DivertLayer::socket : DivertLayer::network,
                                priority, flags);
                if (!h.ok()) {
                    std::fprintf(stderr, "open %s: %s\n", filter.c_str(),
                                 h.error().message().c_str());
                    reply(from, codeMessage('o', codeOf(h.error())));
                    break;
                }
                sessions[key] = std::make_unique<Session>(from, std::move(*h));
                reply(from, codeMessage('o', 0));
                break;
            }
            case 'D':
                if (it != sessions.end()) it->second->shutdown();
                break;
            case 'C':
                if (it != sessions.end()) sessions.erase(it);
                break;
            default:
                if (it != sessions.end()) {
                    it->second->post(std::move(msg));
                } else if (msg[0] == 'R') {
                    reply(from, codeMessage('e', 6));
                }
                break;
        }
    }
    sessions.clear();
    return 0;
}
