// A netfilter queue bound by this process: packets arrive in batches (one recvmmsg for up to
// nfqBatch packets), verdicts collect in one buffer and leave together in one send, just before
// the next batch is read or the reader would block. Nothing is allocated per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/errors.h"

namespace quellmark {

constexpr size_t nfqBatch = 16;

class NfQueue {
  public:
    struct Packet {
        uint32_t id = 0;
        std::span<const uint8_t> bytes;  // valid until the next call of next()
        uint32_t inDev = 0;
        uint32_t outDev = 0;
        uint8_t hook = 0;   // NF_INET_LOCAL_OUT, NF_INET_LOCAL_IN, ...
        uint32_t mark = 0;  // the packet's mark as queued
        // The transport checksum is left to offloading (it holds the pseudo-header sum only).
        bool csumNotReady = false;
    };

    // Binds the first free queue number from `first` on (at most `tries` numbers). Fails with a
    // permission error without CAP_NET_ADMIN.
    static Result<std::unique_ptr<NfQueue>> bind(uint16_t first, int tries);
    ~NfQueue();
    NfQueue(const NfQueue&) = delete;
    NfQueue& operator=(const NfQueue&) = delete;

    uint16_t number() const { return num_; }

    // The next queued packet. Sends the collected verdicts before it reads from the kernel;
    // waits (poll) until a packet arrives or `wakeFd` becomes readable, and then fails with
    // ErrKind::closed.
    Result<Packet> next(int wakeFd);
    // Drops every packet of the current batch that next() has not returned yet.
    void dropRest();

    // Adds a verdict to the outgoing batch. `payload` replaces the packet's bytes; leave it
    // empty to let the packet go on as it was.
    void accept(uint32_t id, std::span<const uint8_t> payload = {});
    // Gives the packet the mark `mark` and sends it through its hook once more (NF_REPEAT), so
    // the hook's rules see it again with that mark.
    void repeatMarked(uint32_t id, uint32_t mark);
    void drop(uint32_t id);
    // Sends the collected verdicts now.
    void flush();

    // Queue length in packets and the socket's receive buffer in bytes (the kernel's backlog
    // while the reader is busy). Sent without waiting for an answer.
    Error setMaxLen(uint32_t packets);
    Error setRecvBuffer(size_t bytes);

    // Unbinds the queue and closes the socket; the kernel drops what is still queued.
    void close();

  private:
    NfQueue() = default;
    Error request(std::span<uint8_t> msg);  // sends and waits for the kernel's answer
    // The next packet of the current batch that next() has not returned yet; false when the
    // batch is used up.
    bool nextQueued(Packet& p);
    void verdict(uint32_t id, uint32_t v, std::span<const uint8_t> payload,
                 const uint32_t* mark = nullptr);

    int fd_ = -1;
    uint16_t num_ = 0;
    uint32_t portId_ = 0;
    uint32_t seq_ = 1;

    // Receive batch: nfqBatch slots of slotSize bytes, the length of each received datagram,
    // and where the reader stands (slot, offset within it).
    std::vector<uint8_t> rx_;
    std::vector<size_t> rxLen_;
    size_t rxCount_ = 0;
    size_t rxSlot_ = 0;
    size_t rxOff_ = 0;

    std::vector<uint8_t> tx_;  // verdict batch
    size_t txLen_ = 0;
};

}  // namespace quellmark
