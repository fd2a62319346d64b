#include "tests/support/memtun.h"

#include <cstring>

#include "base/ipaddr.h"

namespace quellmark::testing {

MemTun::MemTun(int mtu, bool postUp, bool mtuError, int batch)
    : batch_(batch), mtuError_(mtuError), mtu_(mtu) {
    if (postUp) events_.tryPush(tunEventUp);
}

void MemTun::inject(std::vector<uint8_t> packet) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        toRead_.push_back(std::move(packet));
    }
    cv_.notify_all();
}

std::optional<std::vector<uint8_t>> MemTun::nextWritten(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !written_.empty(); })) return std::nullopt;
    auto p = std::move(written_.front());
    written_.pop_front();
    return p;
}

size_t MemTun::writtenCount() const {
    std::lock_guard<std::mutex> lk(mu_);
    return written_.size();
}

void MemTun::failNextRead(Error err) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        readError_ = std::move(err);
    }
    cv_.notify_all();
}

void MemTun::setMTU(int mtu) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        mtu_ = mtu;
    }
    events_.tryPush(tunEventMTUUpdate);
}

bool MemTun::isClosed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
}

int MemTun::closeCalls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closeCalls_;
}

Result<int> MemTun::MTU() {
    if (mtuError_) return Error("no such device");
    std::lock_guard<std::mutex> lk(mu_);
    return mtu_;
}

Result<size_t> MemTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || bool(readError_) || !toRead_.empty(); });
    if (closed_) return errFileClosed();
    if (readError_) {
        Error e = readError_;
        readError_ = Error();
        return e;
    }
    size_t n = 0;
    while (n < bufs.size() && n < sizes.size() && !toRead_.empty()) {
        const auto& p = toRead_.front();
        if (p.size() + offset > bufs[n].size()) {
            toRead_.pop_front();
            continue;
        }
        std::memcpy(bufs[n].data() + offset, p.data(), p.size());
        sizes[n++] = p.size();
        toRead_.pop_front();
    }
    return n;
}

Result<size_t> MemTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return errFileClosed();
        for (const auto& b : bufs) {
            if (b.size() <= offset) continue;
            written_.emplace_back(b.begin() + offset, b.end());
            n++;
        }
    }
    cv_.notify_all();
    return n;
}

Error MemTun::Close() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        closeCalls_++;
        closed_ = true;
    }
    cv_.notify_all();
    events_.close();
    return Error();
}

std::vector<uint8_t> ipv4Packet(const char* src, const char* dst, std::string_view payload) {
    IPAddr s = *parseAddr(src), d = *parseAddr(dst);
    size_t total = 20 + 8 + payload.size();
    std::vector<uint8_t> p(total);
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    p[20] = 0x30;  // ports 12345 -> 12346
    p[21] = 0x39;
    p[22] = 0x30;
    p[23] = 0x3a;
    p[24] = uint8_t((8 + payload.size()) >> 8);
    p[25] = uint8_t(8 + payload.size());
    std::memcpy(&p[28], payload.data(), payload.size());
    return p;
}

}  // namespace quellmark::testing
