// The timers of one peer (the WireGuard paper, section 6, "Timers & Stateless UX"; each event
// below names the subsection whose rule it implements) as deadlines in monotonic ns; INT64_MAX =
// not armed. The protocol core reports events (data sent, data received, handshake sent...) and,
// in tick(), takes the deadlines that are due; the device's timer loop sleeps until
// nextDeadline().
//
// Two kinds of state: the deadlines the data path moves (new handshake, passive keepalive,
// persistent keepalive) are atomics, so seal and receive never take a lock for them; the
// handshake deadlines (retransmission, attempts, zeroing) are guarded by the peer's handshake
// lock, which the caller holds for every method marked "locked".
#pragma once

#include <atomic>
#include <cstdint>

#include "wireguard/messages.h"

namespace quellmark {

class WgTimers {
  public:
    static constexpr int64_t never = INT64_MAX;

    // --- events of the data path (lock-free) ---
    // Data (not a keepalive) sent: Keepalive-Timeout + Rekey-Timeout later, with no
    // authenticated packet back by then, start a new handshake (paper, "Passive Keepalive": the
    // peer would have answered at least with a keepalive). The deadline this armed; never when
    // it was armed already.
    int64_t onDataSent(int64_t now);
    // Data received: if we send nothing back within Keepalive-Timeout, send a keepalive
    // (paper, "Passive Keepalive"). The deadline this armed; never when it was armed already.
    int64_t onDataReceived(int64_t now);
    // Any authenticated packet sent: the passive keepalive is no longer owed.
    void onAuthSent();
    // Any authenticated packet received: the peer is alive, no new handshake for silence.
    void onAuthReceived();
    // Any authenticated packet sent or received: the persistent keepalive (the configured
    // interval that keeps NAT mappings open) restarts its interval.
    void onTraversal(int64_t now);
    // The data path's last-minute handshake (paper, "Transport Message Limits": a keypair we
    // made as initiator is older than Reject-After-Time - Keepalive-Timeout - Rekey-Timeout when
    // data arrives on it): true the first time after a handshake.
    bool takeLastMinuteHandshake();

    // --- handshake events (locked) ---
    // An initiation went out: retransmit after Rekey-Timeout plus up to a third of a second of
    // jitter (paper, "Handshake Initiation Retransmission").
    void onInitiationSent(int64_t now);
    // A fresh initiation (not a retransmission) starts the attempt count again.
    void onNewInitiation() { attempts_ = 0; }
    // A handshake completed: no more retransmissions, attempts and the last-minute handshake
    // start again.
    void onHandshakeComplete();
    // A session was made: all keys are erased after 3 × Reject-After-Time without a new one
    // (paper, "Key Rotation").
    void onSessionDerived(int64_t now);

    // --- settings (lock-free) ---
    // Persistent keepalive interval in seconds, 0 = off. True when it was just turned on and a
    // keepalive is due at once.
    bool setPersistentInterval(uint16_t seconds, int64_t now);
    uint16_t persistentInterval() const { return keepaliveInterval_.load(); }
    // The core came up: a configured persistent keepalive is due at once.
    void onUp(int64_t now);
    // The core went down (locked): everything is disarmed.
    void reset();

    // --- due work, for tick() (locked) ---
    // Zeroing is due: disarms it.
    bool takeZeroKeys(int64_t now);
    enum class Retransmit { notDue, again, giveUp };
    // A retransmission is due: `again` counts an attempt; `giveUp` after Rekey-Attempt-Time
    // worth of attempts (paper, "Handshake Initiation Retransmission"; then the passive
    // keepalive is dropped and zeroing armed).
    Retransmit takeRetransmit(int64_t now);
    // The new handshake for silence is due: disarms it.
    bool takeNewHandshake(int64_t now);
    // A passive or persistent keepalive is due: disarms it (re-arming the passive one when
    // more data came in meanwhile).
    bool takeKeepalive(int64_t now);
    // The earliest armed deadline; never when none.
    int64_t nextDeadline() const;

  private:
    std::atomic<int64_t> newHandshakeAt_{never};
    std::atomic<int64_t> sendKeepaliveAt_{never};
    std::atomic<bool> needAnotherKeepalive_{false};
    std::atomic<int64_t> persistentAt_{never};
    std::atomic<uint16_t> keepaliveInterval_{0};
    std::atomic<bool> sentLastMinuteHandshake_{false};
    // Locked.
    int64_t retransmitAt_ = never;
    int attempts_ = 0;
    int64_t zeroKeysAt_ = never;
};

}  // namespace quellmark
