// In-memory packet diversion and UDP sockets for engine tests.
//
// MemDivert plays the driver and the machine's network stack. Each open creates a MemHandle that
// the test keeps (it outlives the engine's handle object): the test queues captured packets and
// socket events with their address records, makes receives fail, and reads every send. Opens can
// be made to fail with a chosen error.
//
// The machine: machineSends() is a packet an application of this machine sends. It is captured by
// the open network handle whose filter is for its IP version (names the test "ip" or "ipv6"; sniff
// handles and send-only handles never capture), or leaves for the network (wire()) when no handle
// captures it. A send with an outbound record leaves for the network as well; a send with an
// inbound record is delivered to the machine (delivered()) and, when it is an IPv4 UDP datagram
// for a MemUdpNet socket's address and port, to that socket.
//
// MemUdpNet is the UDP-socket contract on this machine: a datagram written to a socket becomes an
// IPv4 UDP packet from the machine's address and the socket's port, sent through machineSends(),
// so the engine captures it like any other. Reads wait on the platform clock for their deadline.
// No test sends anything anywhere real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/divert.h"
#include "platform/udp.h"

namespace quellmark::testing {

struct MemSent {
    std::vector<uint8_t> pkt;
    DivertAddress addr;
};

class MemDivert;

class MemHandle {
  public:
    MemHandle(MemDivert& owner, std::string filter, DivertLayer layer, int16_t priority,
              uint64_t flags);

    const std::string filter;
    const DivertLayer layer;
    const int16_t priority;
    const uint64_t flags;

    // Test side.
    void capture(std::vector<uint8_t> pkt, DivertAddress addr);
    void event(DivertAddress addr);
    // The next `times` receives fail with err (after what is queued has been received).
    void failRecv(Error err, int times);
    // Waits (in real time) until everything queued has been received and the receiver is back
    // waiting in recv, that is, until the engine has finished with it.
    bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until at least n sends have happened on this handle.
    bool waitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::vector<MemSent> sent() const;
    // The sends so far, forgotten by the handle (long runs keep no growing record).
    std::vector<MemSent> takeSent();
    size_t sentCount() const;
    std::vector<std::pair<DivertParam, uint64_t>> params() const;
    bool isShutdown() const;
    bool isClosed() const;
    // Calls of any operation after close: a correct engine makes none.
    int callsAfterClose() const;
    // Receives that returned an error so far.
    int recvErrors() const;

    // The engine's side (through the DivertHandle the open returned).
    Result<size_t> recv(std::span<uint8_t> buf, DivertAddress& addr);
    Error send(std::span<const uint8_t> pkt, const DivertAddress& addr);
    Error setParam(DivertParam param, uint64_t value);
    Error shutdown();
    Error close();

  private:
    // Sets `flag` (shutdown_ or closed_) of an open handle and wakes every waiter.
    Error raise(bool& flag);

    MemDivert& owner_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    struct Item {
        std::vector<uint8_t> pkt;
        DivertAddress addr;
        Error err;
    };
    std::deque<Item> queue_;     // guarded by mu_
    int waiting_ = 0;            // guarded by mu_; receivers blocked in recv
    std::vector<MemSent> sent_;  // guarded by mu_
    std::vector<std::pair<DivertParam, uint64_t>> params_;  // guarded by mu_
    bool shutdown_ = false;                                 // guarded by mu_
    bool closed_ = false;                                   // guarded by mu_
    int afterClose_ = 0;                                    // guarded by mu_
    int recvErrors_ = 0;                                    // guarded by mu_
};

class MemUdpConn;

class MemDivert : public Divert {
  public:
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                               int16_t priority, uint64_t flags) override;

    // Every later open whose filter begins with filterPrefix fails with err.
    void failOpen(const std::string& filterPrefix, Error err);

    // Handles in open order, failed opens excluded.
    std::vector<std::shared_ptr<MemHandle>> handles() const;
    // The most recent handle whose filter begins with filterPrefix, or null.
    std::shared_ptr<MemHandle> find(const std::string& filterPrefix) const;

    // An application of this machine sends pkt (addr: its outbound record).
    void machineSends(std::vector<uint8_t> pkt, DivertAddress addr);
    std::vector<MemSent> wire() const;
    std::vector<MemSent> delivered() const;
    // Forgets what was sent to the network and delivered to the machine so far.
    void forgetTraffic();

    // Called by MemHandle for every send.
    void onSend(std::span<const uint8_t> pkt, const DivertAddress& addr);
    void attach(MemUdpConn* c);
    void detach(MemUdpConn* c);

  private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<MemHandle>> handles_;      // guarded by mu_
    std::vector<std::pair<std::string, Error>> failures_;  // guarded by mu_
    std::vector<MemSent> wire_;                            // guarded by mu_
    std::vector<MemSent> delivered_;                       // guarded by mu_
    std::vector<MemUdpConn*> sockets_;                     // guarded by mu_
};

class MemUdpNet : public UdpNet {
  public:
    // Sockets of this machine use localAddr and ports from 40000 up; their packets are sent with
    // the outbound record of interface ifIdx.
    MemUdpNet(MemDivert& divert, Clock& clock, IPAddr localAddr, uint32_t ifIdx = 7);
    Result<std::unique_ptr<UdpConn>> dialUDP4(const IPAddr& remote, uint16_t port) override;
    // Every later dial fails with err.
    void failDial(Error err);
    int dials() const;

  private:
    MemDivert& divert_;
    Clock& clock_;
    const IPAddr local_;
    const uint32_t ifIdx_;
    mutable std::mutex mu_;
    uint16_t nextPort_ = 40000;  // guarded by mu_
    Error failure_;              // guarded by mu_
    int dials_ = 0;              // guarded by mu_
};

class MemUdpConn : public UdpConn {
  public:
    MemUdpConn(MemDivert& divert, Clock& clock, IPAddr local, uint16_t port, IPAddr remote,
               uint16_t remotePort, uint32_t ifIdx);
    ~MemUdpConn() override;

    Result<size_t> write(std::span<const uint8_t> datagram) override;
    Result<size_t> read(std::span<uint8_t> buf) override;
    Error setReadDeadline(Duration deadline) override;
    Error shutdown() override;
    Error close() override;

    // Called by MemDivert with a datagram delivered to this socket's address and port.
    bool deliver(const IPAddr& dst, uint16_t dstPort, std::vector<uint8_t> payload);

  private:
    MemDivert& divert_;
    Clock& clock_;
    const IPAddr local_;
    const uint16_t port_;
    const IPAddr remote_;
    const uint16_t remotePort_;
    const uint32_t ifIdx_;
    std::mutex mu_;
    std::deque<std::vector<uint8_t>> rx_;  // guarded by mu_
    std::shared_ptr<Signal> arrived_;      // guarded by mu_; raised by the next delivery
    Duration deadline_ = Duration::max();  // guarded by mu_
    bool closed_ = false;                  // guarded by mu_
    bool shutdown_ = false;                // guarded by mu_
};

}  // namespace quellmark::testing
