#include "platform/linux/adapter_linux.h"

#include "platform/linux/routes_linux.h"
#include "platform/linux/tun_linux.h"

namespace quellmark {

namespace {

// The TUN interface, which on Close also drops the DNS record a resolver kept for it.
class AdapterTun final : public Tun {
  public:
    AdapterTun(std::unique_ptr<LinuxTun> tun, std::string name)
        : tun_(std::move(tun)), name_(std::move(name)) {}

    Result<int> MTU() override { return tun_->MTU(); }
    int BatchSize() override { return tun_->BatchSize(); }
    BoundedQueue<int>& Events() override { return tun_->Events(); }
    Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override {
        return tun_->Read(bufs, sizes, offset);
    }
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
        return tun_->Write(bufs, offset);
    }
    Error Close() override {
        Error e = tun_->Close();
        forgetDNS(name_);
        return e;
    }
    Result<std::string> Name() override { return tun_->Name(); }
    int File() override { return tun_->File(); }

  private:
    std::unique_ptr<LinuxTun> tun_;
    const std::string name_;
};

}  // namespace

Result<Adapter> LinuxAdapters::createAdapter(const std::string& name, int mtu) {
    if (mtu <= 0) mtu = 1420;
    Result<std::unique_ptr<LinuxTun>> tun = LinuxTun::create(name, mtu);
    if (!tun.ok()) return Error::wrap("Error creating interface", tun.error());
    uint64_t index = static_cast<uint64_t>((*tun)->index());
    return Adapter{index, std::make_shared<AdapterTun>(std::move(*tun), name)};
}

}  // namespace quellmark
