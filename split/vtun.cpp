#include "split/vtun.h"

#include <algorithm>
#include <cstring>

#include "wire/segment.h"

namespace quellmark {

namespace {
// Buffers kept for reuse: enough for a burst, and never more than a device read can carry.
constexpr size_t maxSpare = 256;
constexpr size_t maxSpareCapacity = 4096;
}  // namespace

virtualTun::virtualTun(int m)
    : mtu(m), inbound([](std::span<uint8_t>) {}), ring(outboundCapacity), spare(maxSpare) {
    // The device brings itself up when it reads its first event.
    events.tryPush(tunEventUp);
}

std::shared_ptr<virtualTun> newVirtualTun(int mtu) {
    return std::make_shared<virtualTun>(mtu);
}

bool virtualTun::takeSpare(std::vector<uint8_t>* out) {
    size_t h = spareHead.load(std::memory_order_relaxed);
    if (h == spareTail.load(std::memory_order_acquire)) return false;
    *out = std::move(spare[h % maxSpare]);
    spareHead.store(h + 1, std::memory_order_release);
    return true;
}

std::vector<uint8_t> virtualTun::outboundBuffer() {
    std::vector<uint8_t> b;
    (void)takeSpare(&b);
    return b;
}

bool virtualTun::queueOutbound(std::vector<uint8_t>&& packet, std::vector<uint8_t>* spareOut) {
    if (closing.load(std::memory_order_acquire)) return false;
    size_t t = tail.load(std::memory_order_relaxed);
    if (t - head.load(std::memory_order_acquire) == outboundCapacity) return false;
    ring[t % outboundCapacity] = std::move(packet);
    // Sequentially consistent with the reader's store to sleeping and its load of tail: either
    // the reader sees this packet before it sleeps, or this task sees that it sleeps.
    tail.store(t + 1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lk(mu);
        ready.notify_one();
    }
    if (spareOut != nullptr) (void)takeSpare(spareOut);
    return true;
}

size_t virtualTun::queued() const {
    size_t h = head.load(std::memory_order_acquire);
    return tail.load(std::memory_order_acquire) - h;
}

void virtualTun::recycle(std::vector<uint8_t>&& p) {
    size_t st = spareTail.load(std::memory_order_relaxed);
    if (st - spareHead.load(std::memory_order_acquire) < maxSpare &&
        p.capacity() <= maxSpareCapacity) {
        p.clear();
        spare[st % maxSpare] = std::move(p);
        spareTail.store(st + 1, std::memory_order_release);
    }
}

size_t virtualTun::readPiece(std::span<uint8_t> dst, size_t& size) {
    size_t i = cutNext++;
    size_t n = cutSegment > 0 ? writeTcpSegment(cutting, cutSegment, i, dst)
               : cutV6        ? writeIPv6Fragment(cutting, size_t(mtu), cutId, i, dst)
                              : writeIPv4Fragment(cutting, size_t(mtu), i, dst);
    if (cutNext == cutCount) recycle(std::move(cutting));
    size = n;
    return n > 0 ? 1 : 0;
}

bool virtualTun::startCut(std::vector<uint8_t>& p) {
    const size_t limit = size_t(mtu);
    tcpLayout t;
    size_t count = 0, seg = 0;
    const bool v6 = !p.empty() && (p[0] >> 4) == 6;
    if (parseTcpLayout(p, t)) {
        // Segments that fit the MTU with the packet's own headers (options included).
        seg = limit > t.headers() ? limit - t.headers() : 0;
        count = tcpSegmentCount(p, seg);
    } else if (v6) {
        // No router cuts IPv6: the tunnel's end is the source of these packets, so it fragments
        // them as a sending host does for a link of the tunnel's MTU.
        count = ipv6FragmentCount(p, limit);
    } else {
        count = ipv4FragmentCount(p, limit);
    }
    if (count < 2) return false;
    cutting = std::move(p);
    cutSegment = seg;
    cutV6 = v6;
    if (v6 && seg == 0) cutId = ++fragmentId;
    cutCount = count;
    cutNext = 0;
    return true;
}

bool virtualTun::waitForPacket() {
    const size_t h = head.load(std::memory_order_relaxed);
    for (;;) {
        if (closing.load(std::memory_order_acquire)) return false;
        if (tail.load(std::memory_order_acquire) != h) return true;
        std::unique_lock<std::mutex> lk(mu);
        sleeping.store(true, std::memory_order_seq_cst);
        ready.wait(lk, [&] {
            return closing.load(std::memory_order_seq_cst) ||
                   tail.load(std::memory_order_seq_cst) != h;
        });
        sleeping.store(false, std::memory_order_relaxed);
    }
}

Result<size_t> virtualTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) {
    // The leading buffers with room past the offset; the rest are left alone.
    size_t slots = 0;
    while (slots < std::min(bufs.size(), sizes.size()) && bufs[slots].size() >= offset) slots++;
    if (cutNext == cutCount && !waitForPacket()) return errFileClosed();
    if (closing.load(std::memory_order_acquire)) return errFileClosed();
    // Then without waiting again: the pieces left of a long packet and whatever else is queued,
    // in order, until the buffers are full. The device seals and sends one read's packets
    // together.
    size_t n = 0;
    while (n < slots) {
        if (cutNext < cutCount) {
            n += readPiece(bufs[n].subspan(offset), sizes[n]);
            continue;
        }
        const size_t h = head.load(std::memory_order_relaxed);
        if (tail.load(std::memory_order_acquire) == h) break;
        std::vector<uint8_t> p = std::move(ring[h % outboundCapacity]);
        head.store(h + 1, std::memory_order_release);
        // A packet longer than the MTU leaves in pieces: TCP (IPv4 or IPv6) cut into segments,
        // anything else into fragments of its family.
        if (p.size() > size_t(mtu) && startCut(p)) continue;
        std::span<uint8_t> dst = bufs[n].subspan(offset);
        if (p.size() <= size_t(mtu) && p.size() <= dst.size()) {
            if (!p.empty()) std::memcpy(dst.data(), p.data(), p.size());
            sizes[n++] = p.size();
        }
        // A packet longer than the MTU that cannot be cut (IPv4 with don't-fragment set, IPv6 with
        // extension headers) is lost, as is one too long for the buffer. The buffer goes back to
        // the producer when there is room and it is not oversized.
        recycle(std::move(p));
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
    closing.store(true, std::memory_order_seq_cst);
    {
        // A reader between its check and its wait holds mu: it sees closing or is woken.
        std::lock_guard<std::mutex> lk(mu);
    }
    ready.notify_all();
    events.close();
    return Error();
}

}  // namespace quellmark
