#include "session/hostlookup.h"

#include <array>

#include "base/format.h"
#include "platform/udp.h"
#include "wire/dnsmsg.h"
#include "wireguard/crypto.h"

namespace quellmark {

namespace {

// Room for any answer over UDP without EDNS, and more.
constexpr size_t answerBufSize = 1500;

std::string_view withoutDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// DNS names compare without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) {
    a = withoutDot(a);
    b = withoutDot(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<std::vector<uint8_t>> buildQuery(uint16_t id, std::string_view host) {
    std::string fq(withoutDot(host));
    fq += '.';
    dnsBuilder b(id, 0x0100);  // a standard query, recursion desired
    if (Error e = b.question(fq, dnsTypeA, dnsClassIN)) return e;
    return b.finish();
}

// One server: a new connected socket, the query, then datagrams until the answer or the
// deadline.
Result<IPAddr> askServer(UdpNet& net, Clock& clock, const IPAddr& server, uint16_t port,
                         std::string_view host, Duration timeout) {
    uint16_t id = 0;
    wgRandomBytes(&id, sizeof id);
    Result<std::vector<uint8_t>> query = buildQuery(id, host);
    if (!query.ok()) return query.error();
    Result<std::unique_ptr<UdpConn>> conn = net.dialUDP4(server, port);
    if (!conn.ok()) return conn.error();
    UdpConn& c = **conn;
    struct closeOnExit {
        UdpConn& c;
        ~closeOnExit() { (void)c.close(); }
    } closer{c};
    if (auto w = c.write(*query); !w.ok()) return w.error();
    if (Error e = c.setReadDeadline(clock.now() + timeout)) return e;
    std::array<uint8_t, answerBufSize> buf{};
    for (;;) {
        Result<size_t> n = c.read(std::span<uint8_t>(buf));
        if (!n.ok()) {
            if (n.error().kind() == ErrKind::timeout) return Error("no answer", ErrKind::timeout);
            return n.error();
        }
        Result<IPAddr> addr = firstIPv4Answer(std::span<const uint8_t>(buf.data(), *n), id, host);
        // Anything but the response to this question is ignored: it may be a late answer to an
        // earlier query, or forged.
        if (addr.ok() || addr.error().kind() == ErrKind::notFound) return addr;
    }
}

}  // namespace

Result<IPAddr> firstIPv4Answer(std::span<const uint8_t> msg, uint16_t id, std::string_view name) {
    dnsReader rd(msg);
    dnsHeader hdr;
    dnsQuestion q;
    if (!rd.header(hdr) || !hdr.response() || hdr.id != id || hdr.qdcount != 1 ||
        !rd.question(&q) || q.type != dnsTypeA || q.cls != dnsClassIN ||
        !sameName(q.name.view(), name)) {
        return Error("not the answer to the query");
    }
    if (hdr.rcode() != 0) {
        return Error(strprintf("answer code %d", hdr.rcode()), ErrKind::notFound);
    }
    // Walks the answers once: a CNAME of the name sought moves the search to its target (a
    // chain in the order servers write it), an A record of the name sought ends it.
    dnsName sought = q.name;
    for (uint16_t i = 0; i < hdr.ancount; ++i) {
        dnsName owner;
        dnsReader ownerAt = rd;
        dnsRecordHeader rr;
        if (!ownerAt.name(&owner) || !rd.recordHeader(rr)) break;
        const bool ours = sameName(owner.view(), sought.view()) && rr.cls == dnsClassIN;
        if (ours && rr.type == dnsTypeA) {
            uint8_t a[4];
            if (!rd.addressA(rr, a)) break;
            return IPAddr::v4(a);
        }
        if (ours && rr.type == dnsTypeCNAME) {
            dnsReader targetAt = rd;
            dnsName target;
            if (!targetAt.name(&target)) break;
            sought = target;
        }
        if (!rd.skipData(rr)) break;
    }
    return Error("no IPv4 address in the answer", ErrKind::notFound);
}

Result<IPAddr> lookUpIPv4(UdpNet& net, Clock& clock, const std::vector<IPAddr>& servers,
                          std::string_view host, uint16_t port, Duration timeout) {
    Error last("no DNS server known", ErrKind::notFound);
    for (const IPAddr& server : servers) {
        Result<IPAddr> addr = askServer(net, clock, server, port, host, timeout);
        if (addr.ok()) return addr;
        last = Error::wrap(server.str(), addr.error());
    }
    return last;
}

}  // namespace quellmark
