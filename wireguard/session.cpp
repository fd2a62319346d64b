#include "wireguard/session.h"

#include "base/bytes.h"

namespace quellmark {

WgKeypair::WgKeypair(const WgSessionKeys& keys, Duration created)
    : send_(keys.send),
      recv_(keys.recv),
      created_(created),
      initiator_(keys.initiator),
      localIndex_(keys.localIndex),
      remoteIndex_(keys.remoteIndex) {}

bool WgKeypair::usable(Duration now) const {
    return now - created_ < wgRejectAfterTime &&
           sendCounter_.load(std::memory_order_relaxed) < wgRejectAfterMessages;
}

bool WgKeypair::wantsRekey(uint64_t counter, Duration now) const {
    return counter > wgRekeyAfterMessages || (initiator_ && now - created_ > wgRekeyAfterTime);
}

void WgKeypair::expireSending() {
    sendCounter_ = wgRejectAfterMessages;
}

bool WgKeypair::nextCounter(uint64_t& counter) {
    counter = sendCounter_.fetch_add(1, std::memory_order_relaxed);
    return counter < wgRejectAfterMessages;
}

void WgKeypair::seal(uint8_t* d, size_t padded, uint64_t counter) const {
    wgPutType(d, wgMsgData);
    putLE32(d + WgDataMsg::receiver, remoteIndex_);
    putLE64(d + WgDataMsg::counter, counter);
    wgAeadSeal(d + WgDataMsg::payload, send_, counter, {d + WgDataMsg::payload, padded}, {});
}

WgOpenStatus WgKeypair::open(std::span<uint8_t> msg, Duration now) {
    uint8_t* d = msg.data();
    uint64_t counter = getLE64(d + WgDataMsg::counter);
    if (now - created_ >= wgRejectAfterTime || counter >= wgRejectAfterMessages)
        return WgOpenStatus::expired;
    size_t clen = msg.size() - WgDataMsg::payload;
    if (!wgAeadOpen(d + WgDataMsg::payload, recv_, counter, {d + WgDataMsg::payload, clen}, {}))
        return WgOpenStatus::decryptFailed;
    std::lock_guard<std::mutex> lk(replayMu_);
    if (!replay_.accept(counter, wgRejectAfterMessages)) return WgOpenStatus::replayed;
    return WgOpenStatus::ok;
}

WgKeypairRef WgKeypairs::current() const {
    std::lock_guard<std::mutex> lk(mu_);
    return current_;
}

bool WgKeypairs::hasUsable(Duration now) const {
    std::lock_guard<std::mutex> lk(mu_);
    return current_ && current_->usable(now);
}

WgKeypairs::Dropped WgKeypairs::install(WgKeypairRef kp) {
    Dropped dropped;
    std::lock_guard<std::mutex> lk(mu_);
    if (kp->initiator()) {
        dropped[0] = std::move(previous_);
        if (next_) {
            previous_ = std::move(next_);
            dropped[1] = std::move(current_);
        } else {
            previous_ = std::move(current_);
        }
        current_ = std::move(kp);
    } else {
        dropped[0] = std::move(next_);
        next_ = std::move(kp);
        dropped[1] = std::move(previous_);
    }
    mirror();
    return dropped;
}

bool WgKeypairs::promoteIfNext(const WgKeypairRef& kp, Dropped& dropped) {
    if (nextRaw_.load(std::memory_order_acquire) != kp.get()) return false;
    std::lock_guard<std::mutex> lk(mu_);
    if (next_ != kp) return false;
    dropped[0] = std::move(previous_);
    previous_ = std::move(current_);
    current_ = std::move(next_);
    mirror();
    return true;
}

WgKeypairs::Dropped WgKeypairs::takeAll() {
    Dropped dropped;
    std::lock_guard<std::mutex> lk(mu_);
    dropped = {std::move(current_), std::move(previous_), std::move(next_)};
    mirror();
    return dropped;
}

void WgKeypairs::expireSending() {
    std::lock_guard<std::mutex> lk(mu_);
    for (WgKeypair* kp : {current_.get(), next_.get()}) {
        if (kp != nullptr) kp->expireSending();
    }
}

void WgKeypairs::mirror() {
    nextRaw_.store(next_.get(), std::memory_order_release);
    refreshOnReceiveAt_ =
        current_ && current_->initiator()
            ? (current_->created() + wgRejectAfterTime - wgKeepaliveTimeout - wgRekeyTimeout)
                  .count()
            : INT64_MAX;
}

}  // namespace quellmark
