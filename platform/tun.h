// The TUN contract: what the WireGuard device needs of the interface it carries packets for.
// Fulfilled by the split engine's in-memory device and by the full-tunnel adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/sync.h"

namespace quellmark {

// Event bits posted on Events().
enum TunEvent : int {
    tunEventUp = 1,
    tunEventDown = 2,
    tunEventMTUUpdate = 4,
};

class Tun {
  public:
    virtual ~Tun() = default;

    virtual Result<int> MTU() = 0;
    // Most packets one Read or Write handles.
    virtual int BatchSize() = 0;
    // Event bits; the device pops them until the queue is closed.
    virtual BoundedQueue<int>& Events() = 0;
    // Blocks until at least one packet is there; places packet i at bufs[i] from byte offset on,
    // its length in sizes[i], and returns the count. After Close: an error of kind
    // ErrKind::closed ("file already closed").
    virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) = 0;
    // Packets for the host, each starting at byte offset of its buffer; returns the count.
    virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
    virtual Error Close() = 0;
    virtual Result<std::string> Name() = 0;
    // The OS descriptor behind the device, or -1 when there is none.
    virtual int File() = 0;
};

// The error a closed device answers with.
inline Error errFileClosed() {
    return Error("file already closed", ErrKind::closed);
}

}  // namespace quellmark
