// An in-memory TUN device for device tests: the test injects packets that the device reads
// (host -> tunnel) and collects the packets the device writes (tunnel -> host).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/tun.h"

namespace quellmark::testing {

class MemTun : public Tun {
  public:
    // postUp: post one Up event at once. mtuError: MTU() fails.
    explicit MemTun(int mtu = 1420, bool postUp = true, bool mtuError = false, int batch = 8);

    // A packet for the device to read.
    void inject(std::vector<uint8_t> packet);
    // The next packet the device wrote, waiting at most `limit` of real time.
    std::optional<std::vector<uint8_t>> nextWritten(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Packets written so far and not yet taken.
    size_t writtenCount() const;
    // The next Read fails with err.
    void failNextRead(Error err);
    void setMTU(int mtu);
    bool isClosed() const;
    int closeCalls() const;

    Result<int> MTU() override;
    int BatchSize() override { return batch_; }
    BoundedQueue<int>& Events() override { return events_; }
    Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override;
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
    Error Close() override;
    Result<std::string> Name() override { return std::string("memtun"); }
    int File() override { return -1; }

  private:
    const int batch_;
    const bool mtuError_;
    BoundedQueue<int> events_{8};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int mtu_;                                   // guarded by mu_
    std::deque<std::vector<uint8_t>> toRead_;   // guarded by mu_
    std::deque<std::vector<uint8_t>> written_;  // guarded by mu_
    Error readError_;                           // guarded by mu_
    bool closed_ = false;                       // guarded by mu_
    int closeCalls_ = 0;                        // guarded by mu_
};

// A minimal IPv4/UDP packet from src to dst carrying payload (checksums are not checked by the
// device, so the UDP checksum is left zero).
std::vector<uint8_t> ipv4Packet(const char* src, const char* dst, std::string_view payload);

}  // namespace quellmark::testing
