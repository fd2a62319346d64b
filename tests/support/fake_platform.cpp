#include "tests/support/fake_platform.h"

#include <algorithm>
#include <thread>

#include "base/format.h"

namespace quellmark::testing {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const Signal& FakeCommands::registerShutdown() {
    registered_ = true;
    return requested_;
}

bool FakeCommands::interrupt() {
    if (!registered_) return false;
    requested_.fire();
    return true;
}

Error FakeCommands::runHidden(const SystemCommand& cmd) {
    std::string line = cmd.program;
    for (const auto& a : cmd.args) line += " " + a;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ran_.push_back(line);
    }
    if (whileRunning) whileRunning();
    return runError;
}

std::vector<std::string> FakeCommands::ran() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ran_;
}

namespace {

std::string routeText(uint64_t luid, const IPPrefix& dest, const IPAddr& hop) {
    return strprintf("%s via %s if %llu", dest.str().c_str(), hop.str().c_str(),
                     static_cast<unsigned long long>(luid));
}

}  // namespace

Result<std::vector<RouteRow>> FakeRoutes::listRoutes(int family) {
    std::lock_guard<std::recursive_mutex> lk(mu);
    if (listError) return listError;
    std::vector<RouteRow> out;
    for (const RouteRow& r : table) {
        if (r.dest.addr.is4() == (family == 4)) out.push_back(r);
    }
    return out;
}

Result<RouteRow> FakeRoutes::bestRoute(const IPAddr& dest) {
    std::lock_guard<std::recursive_mutex> lk(mu);
    if (bestError) return bestError;
    if (bestAnswer) return *bestAnswer;
    const RouteRow* best = nullptr;
    for (const RouteRow& r : table) {
        if (!r.usable || !r.dest.contains(dest)) continue;
        if (best == nullptr || r.dest.bits > best->dest.bits ||
            (r.dest.bits == best->dest.bits &&
             uint64_t(r.metric) + r.ifMetric < uint64_t(best->metric) + best->ifMetric)) {
            best = &r;
        }
    }
    if (best == nullptr) return Error("network unreachable", ErrKind::notFound);
    return *best;
}

std::string FakeRoutes::interfaceName(uint64_t ifLUID) {
    return strprintf("if%llu", static_cast<unsigned long long>(ifLUID));
}

void FakeRoutes::dropInterface(uint64_t ifLUID) {
    std::lock_guard<std::recursive_mutex> lk(mu);
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const RouteRow& r) { return r.ifLUID == ifLUID; }),
                table.end());
}

Error FakeRoutes::addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                           uint32_t metric) {
    std::lock_guard<std::recursive_mutex> lk(mu);
    auto it = addErrors.find(dest.str());
    if (it != addErrors.end()) return it->second;
    for (const RouteRow& r : table) {
        if (r.ifLUID == ifLUID && r.dest == dest && r.nextHop == nextHop) {
            return Error("the object already exists", ErrKind::alreadyExists);
        }
    }
    table.push_back(RouteRow{ifLUID, dest, nextHop, metric});
    log.push_back(strprintf("add %s metric %u", routeText(ifLUID, dest, nextHop).c_str(), metric));
    return Error();
}

Error FakeRoutes::deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                              uint32_t metric) {
    std::lock_guard<std::recursive_mutex> lk(mu);
    log.push_back("delete " + routeText(ifLUID, dest, nextHop));
    auto it = std::find_if(table.begin(), table.end(), [&](const RouteRow& r) {
        return r.ifLUID == ifLUID && r.dest == dest && r.nextHop == nextHop && r.metric == metric;
    });
    if (it == table.end()) return Error("element not found", ErrKind::notFound);
    table.erase(it);
    return Error();
}

Error FakeRoutes::setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) {
    if (addressError) return addressError;
    addresses[ifLUID] = addrs;
    for (const IPPrefix& a : addrs) {
        log.push_back(strprintf("address %s if %llu", a.str().c_str(),
                                static_cast<unsigned long long>(ifLUID)));
    }
    return Error();
}

Result<InterfaceSettings> FakeRoutes::getInterface(uint64_t ifLUID, int family) {
    if (getIfError) return getIfError;
    return (family == 6 ? settings6 : settings)[ifLUID];
}

Error FakeRoutes::setInterface(uint64_t ifLUID, int family, const InterfaceSettings& s) {
    if (setIfError) return setIfError;
    (family == 6 ? settings6 : settings)[ifLUID] = s;
    return Error();
}

Error FakeRoutes::setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) {
    if (dnsError) return dnsError;
    dns[ifLUID] = servers;
    return Error();
}

Result<std::vector<IPAddr>> FakeRoutes::nameServers() {
    std::lock_guard<std::recursive_mutex> lk(mu);
    if (serversError) return serversError;
    return systemServers;
}

Error FakeLeakGuard::setKillSwitch(const KillSwitchPolicy& policy) {
    std::string onLink;
    for (const IPPrefix& p : policy.onLink) onLink += (onLink.empty() ? "" : " ") + p.str();
    log.push_back(
        strprintf("kill switch if %llu endpoint %s:%u dns %s on-link [%s] disallowed %s",
                  static_cast<unsigned long long>(policy.tunLUID), policy.endpoint.str().c_str(),
                  static_cast<unsigned>(policy.endpointPort), addrList(policy.dnsServers).c_str(),
                  onLink.c_str(), addrList(policy.disallowed).c_str()));
    return blockError;
}

Error FakeLeakGuard::blockIPv6(uint64_t tunLUID) {
    log.push_back(strprintf("block ipv6 if %llu", static_cast<unsigned long long>(tunLUID)));
    return block6Error;
}

void FakeLeakGuard::removeKillSwitch() {
    log.push_back("kill switch off");
    if (onUnblock) onUnblock();
}

void FakeRoutes::addRow(uint64_t ifLUID, const std::string& dest, const std::string& nextHop,
                        uint32_t metric, uint32_t ifMetric) {
    std::lock_guard<std::recursive_mutex> lk(mu);
    RouteRow r;
    r.ifMetric = ifMetric;
    r.ifLUID = ifLUID;
    r.dest = *parsePrefix(dest);
    const IPAddr none = r.dest.addr.is4() ? IPAddr::v4(0, 0, 0, 0) : IPAddr::v6({});
    r.nextHop = nextHop.empty() ? none : *parseAddr(nextHop);
    r.metric = metric;
    table.push_back(r);
}

bool FakeRoutes::hasRoute(uint64_t ifLUID, const std::string& dest) const {
    std::lock_guard<std::recursive_mutex> lk(mu);
    IPPrefix p = *parsePrefix(dest);
    return std::any_of(table.begin(), table.end(),
                       [&](const RouteRow& r) { return r.ifLUID == ifLUID && r.dest == p; });
}

Result<std::unique_ptr<RouteWatch>> FakeRouteWatch::watch(std::function<void()> onChange,
                                                          bool withIPv6) {
    if (watchError) return watchError;
    ipv6 = withIPv6;
    std::lock_guard<std::mutex> lk(mu_);
    onChange_ = std::move(onChange);
    // Ending the subscription takes the subscriber away under the lock, so no report runs after.
    struct Subscription : RouteWatch {
        FakeRouteWatch* w;
        explicit Subscription(FakeRouteWatch* owner) : w(owner) {}
        ~Subscription() override {
            std::lock_guard<std::mutex> lk(w->mu_);
            w->onChange_ = nullptr;
        }
    };
    return std::unique_ptr<RouteWatch>(std::make_unique<Subscription>(this));
}

void FakeRouteWatch::change() {
    std::lock_guard<std::mutex> lk(mu_);
    if (onChange_) onChange_();
}

bool FakeRouteWatch::subscribed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<bool>(onChange_);
}

Result<size_t> FakeTun::Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) {
    closed_.wait();
    return errFileClosed();
}

Result<size_t> FakeTun::Write(std::span<const std::span<uint8_t>> bufs, size_t) {
    if (closed_.fired()) return errFileClosed();
    return bufs.size();
}

Error FakeTun::Close() {
    closed_.fire();
    events_.close();
    return Error();
}

Result<Adapter> FakeAdapters::createAdapter(const std::string& name, int mtu) {
    if (createError) return createError;
    if (mtu <= 0) mtu = 1420;
    created.push_back(strprintf("%s %d", name.c_str(), mtu));
    lastTun = std::make_shared<FakeTun>(mtu);
    return Adapter{nextLUID++, lastTun};
}

namespace {

class FakeDevice : public WgDevice {
  public:
    explicit FakeDevice(std::shared_ptr<FakeDeviceState> s, Error setErr, Error upErr)
        : s_(std::move(s)), setErr_(std::move(setErr)), upErr_(std::move(upErr)) {}
    ~FakeDevice() override { close(); }

    Error ipcSet(std::string_view text) override {
        s_->setText = std::string(text);
        return setErr_;
    }
    Error up() override {
        if (upErr_) return upErr_;
        s_->isUp = true;
        return Error();
    }
    Result<std::string> ipcGet() override {
        if (s_->stopped.fired()) s_->readAfterClose = true;
        if (s_->failGet) return errorf("device busy");
        return strprintf(
            "private_key=0000\nlisten_port=51820\npublic_key=1111\nendpoint=192.0.2.1:51820\n"
            "last_handshake_time_sec=%lld\nlast_handshake_time_nsec=0\nerrno=0\n\n",
            static_cast<long long>(s_->handshake.load()));
    }
    Result<std::optional<WgWallTime>> lastHandshake() override {
        if (s_->stopped.fired()) s_->readAfterClose = true;
        s_->polls++;
        if (s_->failGet) return errorf("device busy");
        const int64_t sec = s_->handshake.load();
        if (sec == 0) return std::optional<WgWallTime>();
        return std::optional<WgWallTime>(WgWallTime(std::chrono::seconds(sec)));
    }
    const Signal& stopped() const override { return s_->stopped; }
    uint64_t receiveFailures() const override { return 0; }  // no socket to fail
    uint64_t cookiesStored() const override { return 0; }    // no peer to answer
    void close() override { s_->close(); }
    void initiateHandshakes() override { s_->handshakeRequests++; }
    Error bindInterface(uint64_t ifId) override {
        s_->boundInterface = ifId;
        return s_->bindError;
    }

  private:
    std::shared_ptr<FakeDeviceState> s_;
    Error setErr_, upErr_;
};

}  // namespace

void FakeDeviceState::close() {
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    if (stopped.fired()) return;
    closes++;
    if (tun) (void)tun->Close();
    stopped.fire();
}

std::unique_ptr<WgDevice> FakeWgDevices::newDevice(std::shared_ptr<Tun> tun) {
    auto s = std::make_shared<FakeDeviceState>();
    s->tun = std::move(tun);
    s->bindError = bindError;
    devices.push_back(s);
    return std::make_unique<FakeDevice>(s, setError, upError);
}

Result<std::vector<std::string>> FakeRunState::listRecords() {
    std::vector<std::string> out;
    for (const auto& [name, text] : records) out.push_back(name);
    return out;
}

Result<std::string> FakeRunState::readRecord(const std::string& name) {
    auto it = records.find(name);
    if (it == records.end()) return Error("no record " + name, ErrKind::notFound);
    return it->second;
}

Error FakeRunState::writeRecord(const std::string& name, const std::string& data) {
    if (writeError) return writeError;
    records[name] = data;
    writes.push_back(data);
    if (log != nullptr) {
        std::string line = "record";
        size_t at = 0;
        while ((at = data.find("\nroute ", at)) != std::string::npos) {
            at += 7;
            line += ' ';
            line.append(data, at, data.find(' ', at) - at);
        }
        log->push_back(line);
    }
    return Error();
}

Error FakeRunState::removeRecord(const std::string& name) {
    if (records.erase(name) != 0 && log != nullptr) log->push_back("record removed");
    return Error();
}

}  // namespace quellmark::testing
