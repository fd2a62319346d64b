// Transport sessions: one keypair per completed handshake, and the three slots a peer keeps them
// in (next, current, previous). A keypair seals and opens data messages on its own: the send
// counter is atomic and the replay window has its own lock, so many threads use one keypair at
// once. The slots rotate under one lock; the receive path checks "is this the next keypair"
// without it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "wireguard/messages.h"
#include "wireguard/replay.h"

namespace quellmark {

// What a finished handshake hands to the session: the transport keys and both indices.
struct WgSessionKeys {
    WgKey send;
    WgKey recv;
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
    bool initiator = false;
};

enum class WgOpenStatus { ok, expired, decryptFailed, replayed };

class WgKeypair {
  public:
    WgKeypair(const WgSessionKeys& keys, Duration created);
    WgKeypair(const WgKeypair&) = delete;
    WgKeypair& operator=(const WgKeypair&) = delete;

    uint32_t localIndex() const { return localIndex_; }
    bool initiator() const { return initiator_; }
    Duration created() const { return created_; }

    // Young enough (Reject-After-Time) and not used up (Reject-After-Messages) for sending.
    bool usable(Duration now) const;
    // Sending on this keypair should start a new handshake: past Rekey-After-Messages, or past
    // Rekey-After-Time when we made it as initiator.
    bool wantsRekey(uint64_t counter, Duration now) const;
    // Stops sending on this keypair (as if its counter were used up).
    void expireSending();

    // Takes the next send counter; false when the keypair is used up.
    bool nextCounter(uint64_t& counter);
    // Writes the header into d[0, wgDataHeaderSize) and seals d[wgDataHeaderSize, +padded) in
    // place under `counter`, appending the tag.
    void seal(uint8_t* d, size_t padded, uint64_t counter) const;
    // Opens a data message in place: the age and counter limits, the tag, then the replay window.
    WgOpenStatus open(std::span<uint8_t> msg, Duration now);

  private:
    const WgKey send_;
    const WgKey recv_;
    const Duration created_;
    const bool initiator_;
    const uint32_t localIndex_;
    const uint32_t remoteIndex_;
    std::atomic<uint64_t> sendCounter_{0};
    std::mutex replayMu_;
    WgReplayFilter replay_;  // guarded by replayMu_
};
using WgKeypairRef = std::shared_ptr<WgKeypair>;

// The keypair slots of one peer. Keypairs that leave the slots are handed back so the caller
// can take their indices out of the index table.
class WgKeypairs {
  public:
    using Dropped = std::array<WgKeypairRef, 3>;

    WgKeypairRef current() const;
    bool hasUsable(Duration now) const;

    // Installs a new session. As initiator it becomes current at once (the old current becomes
    // previous; a waiting next is dropped with the old previous). As responder it waits in next
    // until the initiator's first data message proves the initiator has it too.
    Dropped install(WgKeypairRef kp);
    // Data arrived on kp: when kp is the next keypair it becomes current. True when it was
    // promoted; `dropped` receives the old previous.
    bool promoteIfNext(const WgKeypairRef& kp, Dropped& dropped);
    // Empties the slots.
    Dropped takeAll();
    // Stops sending on current and next (a new private key makes them meaningless).
    void expireSending();

    // When our current keypair (made as initiator) should be refreshed on receipt: the data path
    // asks for a handshake once it is older than Reject-After-Time - Keepalive-Timeout -
    // Rekey-Timeout. Monotonic ns; INT64_MAX when there is no such keypair.
    int64_t refreshOnReceiveAt() const {
        return refreshOnReceiveAt_.load(std::memory_order_relaxed);
    }

  private:
    void mirror();  // under mu_

    mutable std::mutex mu_;
    WgKeypairRef current_;   // guarded by mu_
    WgKeypairRef previous_;  // guarded by mu_
    WgKeypairRef next_;      // guarded by mu_
    // Lock-free mirrors for the receive path, written under mu_ by mirror().
    std::atomic<const WgKeypair*> nextRaw_{nullptr};
    std::atomic<int64_t> refreshOnReceiveAt_{INT64_MAX};
};

}  // namespace quellmark
