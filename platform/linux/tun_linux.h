// A Linux kernel TUN interface (/dev/net/tun, layer 3, no packet information header) that
// fulfils the TUN contract. It is created up, with the given name and MTU, and posts an Up event
// at once. Addresses and routes are the owner's business (the interface index helps with that).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "wireguard/tun.h"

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

  private:
    LinuxTun(int fd, int wakeFd, std::string name, int index);
    int acquire();
    void release();

    const std::string name_;
    const int index_;
    BoundedQueue<int> events_{16};
    std::mutex mu_;
    std::condition_variable idle_;
    int fd_;               // guarded by mu_; -1 once closed
    int wakeFd_;           // eventfd that wakes a waiting Read on Close; guarded by mu_
    bool closed_ = false;  // guarded by mu_
    int users_ = 0;        // Read/Write calls using fd_; guarded by mu_
};

}  // namespace quellmark
