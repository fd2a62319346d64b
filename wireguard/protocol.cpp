// NOT YET IMPLEMENTED: placeholder bodies so the device can build against the protocol API while
// the core is written. Every data-path operation refuses (noSession / drop).
#include "wireguard/protocol.h"

namespace quellmark {

struct WgPeer::Impl {
    WgKey publicKey;
};

struct WgCore::Impl {
    explicit Impl(Clock& c) : clock(c) {}
    Clock& clock;
};

uint8_t wgMessageType(std::span<const uint8_t>) {
    return 0;
}

WgPeer::WgPeer(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
WgPeer::~WgPeer() = default;
const WgKey& WgPeer::publicKey() const {
    return d_->publicKey;
}
void WgPeer::setPresharedKey(const WgKey&) {}
WgKey WgPeer::presharedKey() const {
    return {};
}
void WgPeer::setEndpoint(const WgEndpoint&) {}
WgEndpoint WgPeer::endpoint() const {
    return {};
}
void WgPeer::setPersistentKeepalive(uint16_t) {}
uint16_t WgPeer::persistentKeepalive() const {
    return 0;
}
int64_t WgPeer::lastHandshakeNanos() const {
    return 0;
}
uint64_t WgPeer::rxBytes() const {
    return 0;
}
uint64_t WgPeer::txBytes() const {
    return 0;
}
bool WgPeer::hasSession() const {
    return false;
}

WgCore::WgCore(Clock& clock) : d_(std::make_unique<Impl>(clock)) {}
WgCore::~WgCore() = default;
void WgCore::setPrivateKey(const WgKey&) {}
WgKey WgCore::privateKey() const {
    return {};
}
WgKey WgCore::publicKey() const {
    return {};
}
Result<std::shared_ptr<WgPeer>> WgCore::addPeer(const WgKey&) {
    return Error("wireguard core: not yet implemented");
}
std::shared_ptr<WgPeer> WgCore::findPeer(const WgKey&) const {
    return nullptr;
}
void WgCore::removePeer(const WgKey&) {}
void WgCore::removeAllPeers() {}
std::vector<std::shared_ptr<WgPeer>> WgCore::peers() const {
    return {};
}
void WgCore::addAllowedIP(const IPPrefix&, const std::shared_ptr<WgPeer>&) {}
void WgCore::removeAllowedIPs(const WgPeer&) {}
std::vector<IPPrefix> WgCore::allowedIPs(const WgPeer&) const {
    return {};
}
std::shared_ptr<WgPeer> WgCore::lookupAllowedIP(const IPAddr&) const {
    return nullptr;
}
std::shared_ptr<WgPeer> WgCore::peerForPacket(std::span<const uint8_t>) const {
    return nullptr;
}
void WgCore::up() {}
void WgCore::down() {}
bool WgCore::isUp() const {
    return false;
}
WgSealResult WgCore::seal(WgPeer&, std::span<uint8_t>, size_t, size_t) {
    return {};
}
WgRecvResult WgCore::receive(std::span<uint8_t>, const WgEndpoint&, bool, std::span<uint8_t>) {
    return {};
}
size_t WgCore::initiate(WgPeer&, std::span<uint8_t>) {
    return 0;
}
WgTickResult WgCore::tick(WgPeer&, std::span<uint8_t>) {
    return {};
}
Duration WgCore::nextDeadline(const WgPeer&) const {
    return Duration::max();
}
void WgCore::setTimerWake(std::function<void()>) {}
Clock& WgCore::clock() const {
    return d_->clock;
}

}  // namespace quellmark
