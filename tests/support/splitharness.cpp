#include "tests/support/splitharness.h"

#include <gtest/gtest.h>

#include <array>

#include "split/localnet.h"

namespace quellmark::testing {

namespace {

std::string configText(const std::string& peerLines, const std::string& interfaceLines) {
    return "[Interface]\n"
           "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
           "Address = 10.66.0.2/32\n"
           "DNS = 198.51.100.53\n" +
           interfaceLines +
           "\n[Peer]\n"
           "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
           "Endpoint = 192.0.2.1:51820\n" +
           peerLines;
}

}  // namespace

SplitHarness::SplitHarness(const std::string& peerLines, const std::string& interfaceLines)
    : udp(divert, clock, localIP, ifIdx) {
    platform.clock = &clock;
    platform.divert = &divert;
    platform.udp = &udp;
    platform.procs = &procs;
    platform.routes = &routes;
    platform.routeWatch = &watch;
    auto parsed = ParseConfig(configText(peerLines, interfaceLines),
                              [](const std::string& host) -> Result<std::vector<IPAddr>> {
                                  return errorf("no resolver for %s", host.c_str());
                              });
    if (!parsed.ok()) {
        ADD_FAILURE() << "configuration: " << parsed.error().message();
        return;
    }
    cfg = std::move(parsed).value();
    vtun = newVirtualTun(cfg.MTU);
    engine = newSplitTunnel(cfg, vtun, platform);
}

SplitHarness::~SplitHarness() {
    stop();
}

Error SplitHarness::start() {
    Error err = engine->Start();
    net = divert.find("outbound and ip ");
    if (!net) net = divert.find("outbound and (tcp or udp) and not loopback and ((ip");
    sock = divert.find("tcp or udp");
    inject = divert.find("false");
    v6 = divert.find("outbound and ipv6 and udp.DstPort == 53");
    block6 = divert.find("outbound and ipv6 and (tcp.DstPort");
    if (!err) {
        // Every receiving task waits in its receive before the test goes on.
        if (net) net->waitIdle();
        if (sock) sock->waitIdle();
        if (v6) v6->waitIdle();
        if (block6) block6->waitIdle();
    }
    return err;
}

void SplitHarness::stop() {
    if (vtun) (void)vtun->Close();  // the in-memory TUN closes without error
    if (engine) engine->Stop();
}

void SplitHarness::process(uint32_t pid, const std::string& exe) {
    procs.setName(pid, exe);
}

void SplitHarness::owns(uint8_t proto, uint16_t port, uint32_t pid) {
    if (proto == 6) {
        procs.addTCP(port, pid);
    } else {
        procs.addUDP(port, pid);
    }
}

void SplitHarness::owns6(uint8_t proto, uint16_t port, uint32_t pid) {
    if (proto == 6) {
        procs.addTCP6(port, pid);
    } else {
        procs.addUDP6(port, pid);
    }
}

DivertAddress SplitHarness::outboundAddr() const {
    DivertAddress a;
    a.outbound = true;
    a.ifIdx = ifIdx;
    a.subIfIdx = subIfIdx;
    a.ipChecksum = a.tcpChecksum = a.udpChecksum = true;
    return a;
}

void SplitHarness::socketEvent(DivertEvent ev, uint8_t proto, uint16_t port, uint32_t pid,
                               bool ipv6) {
    DivertAddress a;
    a.event = ev;
    a.ipv6 = ipv6;
    a.protocol = proto;
    a.localPort = port;
    a.processId = pid;
    sock->event(a);
    ASSERT_TRUE(sock->waitIdle());
}

void SplitHarness::send(std::vector<uint8_t> pkt) {
    DivertAddress a = outboundAddr();
    a.ipv6 = !pkt.empty() && (pkt[0] >> 4) == 6;
    net->capture(std::move(pkt), a);
    ASSERT_TRUE(net->waitIdle());
}

void SplitHarness::networkChanged() {
    const uint64_t before = engine->networkChangesRead();
    watch.change();
    // The clock moves on until the burst has settled: each time once the engine waits for it to
    // (or after a while, should the wait be planned already).
    ASSERT_TRUE(eventually([&] {
        if (engine->networkChangesRead() > before) return true;
        (void)clock.waitForSleeperUntil(clock.now() + localQuiet, std::chrono::milliseconds(50));
        clock.advance(localQuiet);
        return false;
    }));
}

void SplitHarness::send6(std::vector<uint8_t> pkt) {
    DivertAddress a = outboundAddr();
    a.ipv6 = true;
    block6->capture(std::move(pkt), a);
    ASSERT_TRUE(block6->waitIdle());
}

std::vector<std::vector<uint8_t>> SplitHarness::tunnelled() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> mem(2016);
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(mem)};
    std::array<size_t, 1> sizes{};
    while (vtun->queued() > 0 || vtun->piecesLeft() > 0) {
        auto r = vtun->Read(bufs, sizes, tunOffset);
        if (!r.ok()) break;
        if (*r == 1) {
            out.emplace_back(mem.begin() + tunOffset, mem.begin() + tunOffset + sizes[0]);
        }
    }
    return out;
}

void SplitHarness::reply(const std::vector<uint8_t>& pkt) {
    std::vector<uint8_t> buf(tunOffset, 0);
    buf.insert(buf.end(), pkt.begin(), pkt.end());
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
    auto r = vtun->Write(bufs, tunOffset);
    ASSERT_TRUE(r.ok());
}

}  // namespace quellmark::testing
