#include "split/vtun.h"

#include <cstring>

namespace quellmark {

namespace {
// Buffers kept for reuse: enough for a burst, and never more than a device read can carry.
constexpr size_t maxSpare = 256;
constexpr size_t maxSpareCapacity = 4096;
}  // namespace

virtualTun::virtualTun(int m) : mtu(m), inbound([](std::span<uint8_t>) {}), ring(outboundCapacity) {
    spare.reserve(maxSpare);
    // The device brings itself up when it reads its first event.
    events.tryPush(tunEventUp);
}

std::shared_ptr<virtualTun> newVirtualTun(int mtu) {
    return std::make_shared<virtualTun>(mtu);
}

std::vector<uint8_t> virtualTun::outboundBuffer() {
    std::lock_guard<std::mutex> lk(mu);
    if (spare.empty()) return {};
    std::vector<uint8_t> b = std::move(spare.back());
    spare.pop_back();
    return b;
}

bool virtualTun::queueOutbound(std::vector<uint8_t>&& packet, std::vector<uint8_t>* spareOut) {
    {
        std::lock_guard<std::mutex> lk(mu);
        if (closing || count == outboundCapacity) return false;
        ring[(head + count) % outboundCapacity] = std::move(packet);
        ++count;
        if (spareOut != nullptr && !spare.empty()) {
            *spareOut = std::move(spare.back());
            spare.pop_back();
        }
    }
    ready.notify_one();
    return true;
}

size_t virtualTun::queued() const {
    std::lock_guard<std::mutex> lk(mu);
    return count;
}

Result<size_t> virtualTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) {
    std::unique_lock<std::mutex> lk(mu);
    ready.wait(lk, [&] { return closing || count > 0; });
    if (closing) return errFileClosed();
    std::vector<uint8_t> p = std::move(ring[head]);
    head = (head + 1) % outboundCapacity;
    --count;
    size_t n = 0;
    bool fits = !bufs.empty() && !sizes.empty() && bufs[0].size() >= offset &&
                p.size() <= bufs[0].size() - offset;
    if (fits) {
        if (!p.empty()) std::memcpy(bufs[0].data() + offset, p.data(), p.size());
        sizes[0] = p.size();
        n = 1;
    }
    // A packet too long for the buffer is lost; the device simply reads again.
    if (spare.size() < maxSpare && p.capacity() <= maxSpareCapacity) {
        p.clear();
        spare.push_back(std::move(p));
    }
    return n;
}

Result<size_t> virtualTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    if (closed.fired()) return errFileClosed();
    // One private copy per packet, in a buffer of the calling task that is reused from packet to
    // packet: the handler may rewrite it, and nothing is allocated once it has grown.
    thread_local std::vector<uint8_t> copy;
    size_t n = 0;
    for (const std::span<uint8_t>& b : bufs) {
        if (b.size() <= offset) continue;
        size_t len = b.size() - offset;
        if (copy.size() < len) copy.resize(len);
        std::memcpy(copy.data(), b.data() + offset, len);
        inbound(std::span<uint8_t>(copy.data(), len));
        ++n;
    }
    return n;
}

Error virtualTun::Close() {
    if (!closed.fire()) return Error();
    {
        std::lock_guard<std::mutex> lk(mu);
        closing = true;
    }
    ready.notify_all();
    events.close();
    return Error();
}

}  // namespace quellmark
