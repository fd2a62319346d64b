// In-memory back-ends of the commands, routes and adapter contracts, and a scripted WireGuard
// device, for lifecycle and full-tunnel tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/adapter.h"
#include "platform/commands.h"
#include "platform/leakguard.h"
#include "platform/routes.h"
#include "platform/routewatch.h"
#include "platform/runstate.h"
#include "session/devicestart.h"

namespace quellmark::testing {

// The interface index the tests give the physical network adapter.
constexpr uint64_t physIf = 7;

// Polls pred every millisecond for at most limit of real time; true once it holds.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

class FakeCommands : public CommandsApi {
  public:
    const Signal& registerShutdown() override;
    Error runHidden(const SystemCommand& cmd) override;
    SystemCommand dnsFlushCommand() const override { return {"dnsflush", {"--all"}}; }

    bool registered() const { return registered_.load(); }
    // An interrupt from the console: fires the request signal once registered; before that the
    // real process would have ended, which the test sees as a false result.
    bool interrupt();
    // Commands run so far, each as "program arg arg".
    std::vector<std::string> ran() const;

    Error runError;                      // what runHidden answers
    std::function<void()> whileRunning;  // called inside runHidden, e.g. to block it

  private:
    std::atomic<bool> registered_{false};
    Signal requested_;
    mutable std::mutex mu_;
    std::vector<std::string> ran_;  // guarded by mu_
};

// A routing table in memory. Every change is recorded as a line of log(). bestRoute answers as a
// system would from the table (longest prefix, then route plus interface metric, then order),
// unless bestAnswer or bestError says otherwise. Tests that let another thread change the table
// hold mu while they touch it.
class FakeRoutes : public RouteApi {
  public:
    // The rows whose destination is of family.
    Result<std::vector<RouteRow>> listRoutes(int family) override;
    Result<RouteRow> bestRoute(const IPAddr& dest) override;
    std::string interfaceName(uint64_t ifLUID) override;
    Error addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                   uint32_t metric) override;
    Error deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                      uint32_t metric) override;
    Error setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) override;
    Result<InterfaceSettings> getInterface(uint64_t ifLUID, int family) override;
    Error setInterface(uint64_t ifLUID, int family, const InterfaceSettings& s) override;
    Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) override;
    Result<std::vector<IPAddr>> nameServers() override;

    // Adds a row as the system would have it ("192.168.1.1" or "fe80::1" style next hop, "" for
    // on-link: the unspecified address of dest's family).
    void addRow(uint64_t ifLUID, const std::string& dest, const std::string& nextHop,
                uint32_t metric, uint32_t ifMetric = 0);
    bool hasRoute(uint64_t ifLUID, const std::string& dest) const;
    // Removes every row of the interface, as a system does when a link goes away.
    void dropInterface(uint64_t ifLUID);

    mutable std::recursive_mutex mu;
    std::vector<RouteRow> table;
    std::optional<RouteRow> bestAnswer;
    Error bestError;
    std::vector<std::string> log;
    Error listError;
    std::map<std::string, Error> addErrors;  // by destination prefix text
    Error addressError, dnsError, getIfError, setIfError;
    std::map<uint64_t, std::vector<IPPrefix>> addresses;
    std::map<uint64_t, InterfaceSettings> settings;   // the IPv4 settings
    std::map<uint64_t, InterfaceSettings> settings6;  // the IPv6 settings
    std::map<uint64_t, std::vector<IPAddr>> dns;
    std::vector<IPAddr> systemServers;  // what nameServers answers, unless serversError
    Error serversError;
};

// A TUN device that carries nothing: Read waits until Close.
class FakeTun : public Tun {
  public:
    explicit FakeTun(int mtu) : mtu_(mtu) {}
    Result<int> MTU() override { return mtu_; }
    int BatchSize() override { return 1; }
    BoundedQueue<int>& Events() override { return events_; }
    Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override;
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
    Error Close() override;
    Result<std::string> Name() override { return std::string("fake"); }
    int File() override { return -1; }
    bool closed() const { return closed_.fired(); }

  private:
    int mtu_;
    BoundedQueue<int> events_{4};
    Signal closed_;
};

// The leak-guard contract in memory: every call is recorded as a line of log.
class FakeLeakGuard : public LeakGuardApi {
  public:
    // Logged as "kill switch if <tun> endpoint <address>:<port> dns [..] on-link [..]
    // disallowed [..]".
    Error setKillSwitch(const KillSwitchPolicy& policy) override;
    void removeKillSwitch() override;
    void removeLeftovers() override { log.push_back("remove leftovers"); }
    Error blockIPv6(uint64_t tunLUID) override;
    void unblockIPv6() override { log.push_back("unblock ipv6"); }

    std::vector<std::string> log;
    Error blockError, block6Error;
    std::function<void()> onUnblock;  // called inside removeKillSwitch
};

// Run-state records in memory, and a set of live process ids.
class FakeRunState : public RunStateApi {
  public:
    uint32_t selfPid() override { return pid; }
    bool processAlive(uint32_t p) override { return alive.count(p) != 0; }
    uint64_t processStarted(uint32_t p) override {
        auto it = started.find(p);
        return it != started.end() ? it->second : 0;
    }
    Result<std::vector<std::string>> listRecords() override;
    Result<std::string> readRecord(const std::string& name) override;
    Error writeRecord(const std::string& name, const std::string& data) override;
    Error removeRecord(const std::string& name) override;

    uint32_t pid = 4242;
    std::set<uint32_t> alive;
    std::map<uint32_t, uint64_t> started;  // what processStarted answers; 0 when absent
    std::map<std::string, std::string> records;
    Error writeError;                 // what writeRecord answers (nothing is written then)
    std::vector<std::string> writes;  // every record's text as written, in order
    // When set, each write is appended as "record <destinations of its routes>" and each
    // removal as "record removed" (a route table's log, to show the order of both).
    std::vector<std::string>* log = nullptr;
};

// A route watcher whose changes the test announces.
class FakeRouteWatch : public RouteWatchApi {
  public:
    Result<std::unique_ptr<RouteWatch>> watch(std::function<void()> onChange, bool ipv6) override;
    // Reports one change to the current subscriber, if any.
    void change();
    bool subscribed() const;

    Error watchError;
    std::atomic<bool> ipv6{false};  // what the last subscription asked for

  private:
    mutable std::mutex mu_;
    std::function<void()> onChange_;  // guarded by mu_; empty while nobody subscribes
};

class FakeAdapters : public AdapterApi {
  public:
    Result<Adapter> createAdapter(const std::string& name, int mtu) override;

    Error createError;
    std::vector<std::string> created;  // "name mtu"
    std::shared_ptr<FakeTun> lastTun;
    uint64_t nextLUID = 100;
};

// What a scripted device does and what happened to it; outlives the device object.
struct FakeDeviceState {
    std::shared_ptr<Tun> tun;
    std::atomic<int64_t> handshake{0};  // seconds since 1970 of the last handshake; 0: none
    std::atomic<bool> failGet{false};   // reads of the device fail
    std::atomic<int> polls{0};          // lastHandshake calls
    std::atomic<int> closes{0};
    std::atomic<int> handshakeRequests{0};    // initiateHandshakes calls
    std::atomic<uint64_t> boundInterface{0};  // the last bindInterface
    Error bindError;                          // what bindInterface answers (from the factory)
    std::atomic<bool> readAfterClose{false};
    std::string setText;
    bool isUp = false;
    Signal stopped;

    // Closes the device: by request, or by itself as after a failed TUN read.
    void close();
};

class FakeWgDevices : public wgDeviceFactory {
  public:
    std::unique_ptr<WgDevice> newDevice(std::shared_ptr<Tun> tun) override;

    Error setError, upError;  // answers of the next devices' ipcSet and up
    Error bindError;          // answer of the next devices' bindInterface
    std::vector<std::shared_ptr<FakeDeviceState>> devices;
};

}  // namespace quellmark::testing
