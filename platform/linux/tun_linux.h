// A Linux kernel TUN interface (/dev/net/tun, layer 3, no packet information header) that
// fulfils the TUN contract. It is created up, with the given name and MTU, and posts an Up event
// at once. Addresses and routes are the owner's business (the interface index helps with that).
//
// Where the kernel offers it, the interface carries a virtio-net header and takes TCP
// segmentation offloads (TSO4, TSO6, checksum): one read may bring a TCP super-packet, which Read
// splits into ordinary packets (platform/linux/tun_offload), and Write hands runs of consecutive
// segments of one TCP flow to the kernel as one super-packet. Callers see plain IP packets
// either way. One thread reads at a time; writers may run alongside.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/callgate.h"
#include "platform/posix/fd_posix.h"
#include "platform/tun.h"

namespace quellmark {

class LinuxTun final : public Tun {
  public:
    // Creates the interface (name may be empty: the kernel picks one), sets its MTU and brings
    // the link up.
    static Result<std::unique_ptr<LinuxTun>> create(const std::string& name, int mtu);
    ~LinuxTun() override;

    Result<int> MTU() override;
    Error setMTU(int mtu);
    int BatchSize() override;
    BoundedQueue<int>& Events() override;
    Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override;
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
    Error Close() override;
    Result<std::string> Name() override;
    int File() override;
    int index() const { return index_; }
    // Whether the interface takes offloads (virtio-net header, TCP super-packets).
    bool offloads() const { return offloads_; }
    struct OffloadCounts {
        uint64_t split = 0;      // super-packets read and split into segments
        uint64_t coalesced = 0;  // super-packets written, each of two or more packets
    };
    OffloadCounts offloadCounts() const { return {split_.load(), coalesced_.load()}; }

  private:
    LinuxTun(UniqueFd fd, UniqueFd wakeFd, std::string name, int index, bool offloads);
    Result<size_t> writeOffloaded(std::span<const std::span<uint8_t>> bufs, size_t offset);

    const std::string name_;
    const int index_;
    const bool offloads_;
    // The reader's packet as read (virtio-net header in front) and the segments of it not yet
    // handed out; used by the one reading thread only.
    std::vector<uint8_t> readBuf_;
    size_t readLen_ = 0;
    size_t readNext_ = 0, readCount_ = 0;
    std::atomic<uint64_t> split_{0}, coalesced_{0};
    BoundedQueue<int> events_{16};
    // Read and Write calls using the descriptors; Close releases them once none is inside.
    CallGate gate_;
    UniqueFd fd_;      // written at creation and by Close's release
    UniqueFd wakeFd_;  // eventfd that wakes a waiting Read on Close
};

}  // namespace quellmark
