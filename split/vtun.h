// The in-memory TUN device of split-tunnel mode.
//
// There is no network adapter in split mode: the WireGuard device runs on a virtualTun instead.
// Packets the outbound loop chose for the tunnel (already rewritten) wait in a bounded queue of
// 2048 until the device reads them; packets the device decrypted are handed, one private copy
// each, to the inbound callback on the device's own task.
//
// The outbound queue has one producer at a time (the engine's outbound task) and one reader at a
// time (the device's outbound task), so it is a ring of two atomic counters: queueing and reading
// take no lock. Read buffers travel back to the producer through a second such ring. A reader
// that finds the queue empty sleeps on a condition variable; the producer takes that mutex only
// when the reader has said it sleeps.
//
// A Read waits for the first packet only, then takes what else is queued, up to the device's
// batch: the device seals a batch and sends it in one call where the system allows it.
//
// A queued packet longer than the MTU (a TCP super-packet of a capture with large send offload,
// a UDP datagram captured before IP fragmentation) is handed to the device in pieces, one per
// buffer: TCP cut into segments whose headers and payload fit the MTU, any other packet into
// fragments of its family of at most the MTU (wire/segment.h; an IPv6 packet gets a fragment
// header, as from its sending host). An IPv4 packet with don't-fragment set that does not fit is
// answered by the engine before it is queued, so here it is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/sync.h"
#include "platform/tun.h"

namespace quellmark {

class virtualTun : public Tun {
  public:
    static constexpr size_t outboundCapacity = 2048;
    static constexpr size_t eventCapacity = 4;

    explicit virtualTun(int mtu);

    Result<int> MTU() override { return mtu; }
    static constexpr int batch = 64;

    int BatchSize() override { return batch; }
    BoundedQueue<int>& Events() override { return events; }
    // One packet, or one piece of a long one, per buffer; the count may be 0 when the packets
    // taken were lost (longer than the MTU and not to be cut, or longer than the buffer).
    Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override;
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
    Error Close() override;
    Result<std::string> Name() override { return std::string("quellmark-split"); }
    int File() override { return -1; }

    // Hands a rewritten packet to the device; never waits; one caller at a time. False when the
    // device is closed or 2048 packets are waiting: the packet stays with the caller, who decides
    // what becomes of it. On success, when spare is given and a buffer the device has read is
    // available, *spare receives it (emptied, its capacity kept) for the caller's next packet.
    bool queueOutbound(std::vector<uint8_t>&& packet, std::vector<uint8_t>* spare = nullptr);
    // An empty buffer for the next queueOutbound, recycled from packets the device has read when
    // one is spare, so the tunnel path's copy normally needs no allocation. Called by the task
    // that queues.
    std::vector<uint8_t> outboundBuffer();

    // Replaces the inbound handler. Called once, before the device runs; the handler receives a
    // copy of the packet that it may rewrite freely and that lives until it returns.
    void setInbound(std::function<void(std::span<uint8_t>)> fn) { inbound = std::move(fn); }

    bool isClosed() const { return closed.fired(); }
    size_t queued() const;
    // Pieces of a long packet still to be read; for the reading side only.
    size_t piecesLeft() const { return cutCount - cutNext; }

  private:
    const int mtu;
    BoundedQueue<int> events{eventCapacity};
    std::function<void(std::span<uint8_t>)> inbound;
    Signal closed;

    // Takes a buffer off the spare ring into *out; false when none is spare. Producer side.
    bool takeSpare(std::vector<uint8_t>* out);
    // Hands a buffer back to the producer through the spare ring. Reader side.
    void recycle(std::vector<uint8_t>&& p);
    // Starts cutting p (taking it) when it can be cut into two or more pieces. Reader side.
    bool startCut(std::vector<uint8_t>& p);
    // Writes the next piece of `cutting` into dst; 1, or 0 when it does not fit. Reader side.
    size_t readPiece(std::span<uint8_t> dst, size_t& size);
    // Waits until a packet is queued (true) or the device closes (false). Reader side.
    bool waitForPacket();

    // The outbound queue: slot i % outboundCapacity holds packet i. Packets head..tail-1 wait;
    // the producer writes slot tail and then advances tail (release), the reader takes slot head
    // and then advances head (release). Each counter is written by one side only.
    std::vector<std::vector<uint8_t>> ring;
    std::atomic<size_t> head{0};
    std::atomic<size_t> tail{0};
    // Buffers the reader is done with, back to the producer: the same scheme the other way.
    std::vector<std::vector<uint8_t>> spare;
    std::atomic<size_t> spareHead{0};  // written by the producer
    std::atomic<size_t> spareTail{0};  // written by the reader

    // The long packet being cut, the reader's alone: piece cutNext of cutCount comes next;
    // cutSegment is the TCP payload per segment, 0 when it is cut into IP fragments; an IPv6
    // packet's fragments carry cutId, a number of its own (fragmentId counts them).
    std::vector<uint8_t> cutting;
    size_t cutSegment = 0;
    bool cutV6 = false;
    uint32_t cutId = 0;
    uint32_t fragmentId = 0;
    size_t cutCount = 0;
    size_t cutNext = 0;

    std::atomic<bool> closing{false};   // set by the first Close
    std::atomic<bool> sleeping{false};  // the reader is about to wait or waits on ready
    std::mutex mu;                      // pairs with ready; guards no data
    std::condition_variable ready;      // a packet was queued or the device closed
};

std::shared_ptr<virtualTun> newVirtualTun(int mtu);

}  // namespace quellmark
