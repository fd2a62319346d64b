/*
 * Holds the shared pieces behind the capture tasks: the tick scheduler, opening, waking and
 * closing a task's handle, the stop signal, the receive back-off and the inject handle, which is
 * replaced and used only under injectMu.
 */
#include "split/capture.h"

#include <algorithm>

namespace quellmark {

Duration nextTick(Duration tick, Duration period, Duration now) {
    // Example: tick 0, period 10, now 35 steps through 10, 20 and 30 and returns 40.
    tick += period;
    // Ticks missed while the task was held up are dropped, not delivered in a burst.
    while (tick <= now) tick += period;
    return tick;
}

Error captureTask::openHandle(Divert& divert, const char* what, const std::string& filter,
                              DivertLayer layer, uint64_t flags) {
    auto opened = divert.open(filter, layer, 0, flags);
    if (!opened.ok()) return Error::wrap(what, opened.error());
    handle = std::move(opened).value();
    return Error();
}

void captureTask::shutdown() {
    if (handle) (void)handle->shutdown();
}

void captureTask::close() {
    if (handle) (void)handle->close();
    handle.reset();
}

void captureContext::raiseStop() {
    // Stored before the signal fires, so a loop woken by it already sees stopping().
    stopping_.store(true, std::memory_order_release);
    stopped.fire();
}

bool captureContext::afterReceiveError(int& failures) {
    if (stopping()) return false;
    ++failures;
    // The first failure retries at once; later ones wait double from 10 ms (failures 2, 3, 4 wait
    // 10, 20, 40 ms), reaching 320 ms at 7 and staying there.
    if (failures > 1) {
        Duration wait = receiveBackoff * (1 << std::min(failures - 2, 5));
        if (wait > receiveBackoffMax) wait = receiveBackoffMax;
        if (clock.sleepFor(wait, &stopped)) return false;
    }
    return true;
}

void captureContext::inject(std::span<const uint8_t> pkt, const DivertAddress& addr) {
    std::lock_guard<std::mutex> lk(injectMu);
    if (injectHandle) (void)injectHandle->send(pkt, addr);
}

Error captureContext::openInject(Divert& divert) {
    auto opened = divert.open("false", DivertLayer::network, 0, divertFlagSendOnly);
    if (!opened.ok()) return Error::wrap("open inject handle", opened.error());
    std::lock_guard<std::mutex> lk(injectMu);
    injectHandle = std::move(opened).value();
    return Error();
}

void captureContext::closeInject() {
    std::lock_guard<std::mutex> lk(injectMu);
    if (injectHandle) (void)injectHandle->close();
    injectHandle.reset();
}

}  // namespace quellmark
