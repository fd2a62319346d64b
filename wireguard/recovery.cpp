#include "wireguard/recovery.h"

#include <algorithm>

#include "base/format.h"

namespace quellmark {

WgSocketRecovery::WgSocketRecovery(std::function<void(const std::string&)> logError,
                                   std::function<void()> wakeTimer)
    : logError_(std::move(logError)), wakeTimer_(std::move(wakeTimer)) {}

void WgSocketRecovery::receiveFailed(const Error& e) {
    if (!failing_.exchange(true)) {
        logError_(strprintf("Failed to receive packet: %s", e.message().c_str()));
    }
    failed_.store(true);
    wakeTimer_();
    failures_.fetch_add(1);
}

WgSocketRecovery::Step WgSocketRecovery::next(Duration now, bool active) {
    if (!active) {
        outage_.reset();
        return {};
    }
    uint64_t ended = outagesEnded_.load();
    if (outage_ && outage_->number != ended) outage_.reset();  // datagrams came since
    if (!failed_.load()) return {};
    // A re-opened socket that served for giveUpAfter before failing again starts a new outage,
    // whether or not anything arrived on it.
    if (outage_ && outage_->reopenedAt && now - *outage_->reopenedAt >= giveUpAfter) {
        outage_.reset();
    }
    if (!outage_) outage_ = Outage{ended, now, firstDelay, now + firstDelay, {}, {}};
    if (now < outage_->retryAt) return {Action::wait, outage_->retryAt};
    if (now - outage_->since >= giveUpAfter) {
        std::string why =
            outage_->openError.empty() ? std::string("receive keeps failing") : outage_->openError;
        outage_.reset();
        logError_(strprintf("UDP socket failing for %lld s, closing device: %s",
                            static_cast<long long>(giveUpAfter / std::chrono::seconds(1)),
                            why.c_str()));
        return {Action::giveUp, Duration::max()};
    }
    return {Action::reopen, now};
}

Duration WgSocketRecovery::reopened(Duration now, const Error& e) {
    if (!outage_) return Duration::max();
    if (e) {
        failed_.store(true);
        outage_->openError = e.message();
        outage_->reopenedAt.reset();
    } else {
        outage_->openError.clear();
        outage_->reopenedAt = now;
    }
    outage_->delay = std::min(outage_->delay * 2, maxDelay);
    outage_->retryAt = now + outage_->delay;
    return e ? outage_->retryAt : Duration::max();
}

}  // namespace quellmark
