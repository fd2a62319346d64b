// The WireGuard protocol core: no sockets, no threads, no OS calls. Bytes and time go in, bytes
// and actions come out; the device (wireguard/device.h) owns the TUN device, the UDP transport,
// the worker threads and the one timer loop, and drives this core.
//
//   sending   peerForPacket(ip packet) picks the peer by allowed IPs; seal() encrypts in place.
//             noSession: stage the packet, call initiate() and send what it gives.
//   receiving receive() takes any datagram: decrypts data in place (tunnel), answers handshake
//             messages (reply), stores cookies, drops what does not authenticate.
//             flushStaged: a session became usable, seal and send the staged packets (or one
//             keepalive when none are staged).
//   timers    tick() gives what a peer must send now (retransmitted initiations, keepalives,
//             persistent keepalives) and does the expiry work; nextDeadline() says when to
//             call it again. setTimerWake() announces deadlines that may be earlier.
//
// Every operation of WgCore and WgPeer may be called from any thread; seal() and receive() of
// data messages run concurrently for one peer and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/errors.h"
#include "base/ipaddr.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace quellmark {

// The type of a datagram when its length fits that type, else 0. Lets the device queue
// handshake messages and data messages apart before calling receive().
uint8_t wgMessageType(std::span<const uint8_t> datagram);

class WgCore;

// One configured peer. Settings and counters are read and written through these methods; the
// session state inside is the core's.
class WgPeer {
  public:
    ~WgPeer();
    WgPeer(const WgPeer&) = delete;
    WgPeer& operator=(const WgPeer&) = delete;

    const WgKey& publicKey() const;

    // The preshared key; all zero = none.
    void setPresharedKey(const WgKey& psk);
    WgKey presharedKey() const;

    // Where to send; updated by the core to the sender of each authenticated packet.
    void setEndpoint(const WgEndpoint& ep);
    WgEndpoint endpoint() const;

    // Seconds between keepalives when nothing else was sent; 0 = off. Turning it on while the
    // core is up makes a keepalive due at once.
    void setPersistentKeepalive(uint16_t seconds);
    uint16_t persistentKeepalive() const;

    // Wall-clock time of the latest completed handshake in ns since 1970; 0 = never.
    int64_t lastHandshakeNanos() const;
    // Bytes of all datagrams received from (authenticated) and produced for this peer.
    uint64_t rxBytes() const;
    uint64_t txBytes() const;

    // True while a session exists that seal() can use right now.
    bool hasSession() const;

  private:
    friend class WgCore;
    struct Impl;
    explicit WgPeer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

enum class WgSealStatus {
    ok,         // the message is in buf[0, size)
    noSession,  // no usable session: stage the packet, call initiate()
    tooLarge,   // the buffer cannot hold the padded message
};

struct WgSealResult {
    WgSealStatus status = WgSealStatus::noSession;
    size_t size = 0;
    // The session is getting old (or there is none): call initiate() for the peer; the core
    // limits initiations to one per rekey timeout.
    bool wantHandshake = false;
};

enum class WgRecvKind {
    drop,      // nothing to do (see why)
    tunnel,    // an inner packet for the host: datagram[offset, offset + size)
    reply,     // send reply[0, size) back to the sender
    consumed,  // authenticated, nothing to pass on (keepalive, cookie reply stored)
};

enum class WgDropReason {
    none,
    malformed,         // wrong length or unknown type
    badMac1,           // a handshake message without a valid mac1
    noPrivateKey,      // this side has no identity yet
    unknownPeer,       // the initiator's static key is not a configured peer
    badHandshake,      // decryption or key agreement failed, or an index is unknown
    staleTimestamp,    // an initiation not newer than the latest accepted one from that peer
    floodLimited,      // initiations from a peer arrive faster than the protocol allows
    rateLimited,       // under load, more handshake messages from one address than it may send
    unknownIndex,      // a data message for no known session
    expired,           // the session is too old or used up
    decryptFailed,     // authentication of a data message failed
    replayed,          // counter seen already or left behind the window
    disallowedSource,  // inner source address not among the sender's allowed IPs
    badPacket,         // the decrypted packet is not IPv4 or IPv6 or is cut short
    down,              // the core is down
};

struct WgRecvResult {
    WgRecvKind kind = WgRecvKind::drop;
    WgDropReason why = WgDropReason::none;
    // The authenticated sender; null for drops and for cookie replies sent under load.
    std::shared_ptr<WgPeer> peer;
    size_t offset = 0;
    size_t size = 0;
    // A session became usable: seal and send the peer's staged packets, or one keepalive when
    // none are staged.
    bool flushStaged = false;
    // Call initiate() for the peer (the current session is close to its end).
    bool wantHandshake = false;
};

struct WgTickResult {
    // A message for the peer's endpoint in out[0, size); 0 = nothing more due now.
    size_t size = 0;
    // Handshake attempts gave up: drop the peer's staged packets.
    bool dropStaged = false;
};

class WgCore {
  public:
    explicit WgCore(Clock& clock);
    ~WgCore();
    WgCore(const WgCore&) = delete;
    WgCore& operator=(const WgCore&) = delete;

    // --- identity ---
    // The device's private key; all zero = none. Sessions made with another key are expired,
    // and a peer whose public key equals the new public key is removed.
    void setPrivateKey(const WgKey& privateKey);
    WgKey privateKey() const;
    WgKey publicKey() const;  // all zero when there is no private key

    // --- peers ---
    // A new peer; an error when one with that public key exists.
    Result<std::shared_ptr<WgPeer>> addPeer(const WgKey& publicKey);
    std::shared_ptr<WgPeer> findPeer(const WgKey& publicKey) const;
    // Removes the peer, its allowed IPs and its sessions.
    void removePeer(const WgKey& publicKey);
    void removeAllPeers();
    // All peers in the order they were added.
    std::vector<std::shared_ptr<WgPeer>> peers() const;

    // --- allowed IPs (cryptokey routing) ---
    // Maps the prefix (host bits ignored) to the peer, taking it from any other peer.
    void addAllowedIP(const IPPrefix& prefix, const std::shared_ptr<WgPeer>& peer);
    void removeAllowedIPs(const WgPeer& peer);
    std::vector<IPPrefix> allowedIPs(const WgPeer& peer) const;
    // The peer whose allowed IPs hold the address by longest prefix, or null.
    std::shared_ptr<WgPeer> lookupAllowedIP(const IPAddr& addr) const;
    // The peer for an outgoing IPv4 or IPv6 packet by its destination address, or null.
    std::shared_ptr<WgPeer> peerForPacket(std::span<const uint8_t> ipPacket) const;

    // --- state ---
    // Up: the core works and persistent keepalives become due. Down: every session, handshake
    // and timer is dropped and the core refuses to seal and receive.
    void up();
    void down();
    bool isUp() const;

    // --- data path ---
    // Seals len bytes of plaintext at buf[wgDataHeaderSize, wgDataHeaderSize + len) (len 0 = a
    // keepalive) for the peer's current session, in place: pads it with zeros to a multiple of
    // 16 (never beyond mtu), encrypts it, appends the tag and writes the header to
    // buf[0, wgDataHeaderSize). buf must hold wgDataOverhead + the padded length.
    WgSealResult seal(WgPeer& peer, std::span<uint8_t> buf, size_t len, size_t mtu);

    // Handles one datagram from `from`. Data messages are decrypted in place. Handshake messages
    // are answered through `reply` (at least wgMaxControlSize bytes). underLoad: the device is
    // busy with handshakes; initiations and responses then need a valid mac2, otherwise a
    // cookie reply is sent.
    WgRecvResult receive(std::span<uint8_t> datagram, const WgEndpoint& from, bool underLoad,
                         std::span<uint8_t> reply);

    // --- handshakes and timers ---
    // Writes a handshake initiation for the peer to out (at least wgMaxControlSize bytes) and
    // returns its size; 0 when one was sent less than a rekey timeout ago, or when there is no
    // private key or the core is down.
    size_t initiate(WgPeer& peer, std::span<uint8_t> out);

    // Timer work due for the peer at the clock's now(): call until size is 0. out: at least
    // wgMaxControlSize bytes.
    WgTickResult tick(WgPeer& peer, std::span<uint8_t> out);
    // The earliest time tick() has work for the peer; Duration::max() when none.
    Duration nextDeadline(const WgPeer& peer) const;
    // Called (from the thread that caused it, without locks held) with a deadline an event armed
    // for a peer, so a timer loop that sleeps past it can recompute its wait; Duration::min()
    // when the event may have moved any deadline (handshakes, up, a keepalive interval).
    void setTimerWake(std::function<void(Duration at)> wake);

    Clock& clock() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace quellmark
