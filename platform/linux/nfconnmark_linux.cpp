// The settled field of connection marks, cleared through ctnetlink.
#include "platform/linux/nfconnmark.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/posix/fd_posix.h"

namespace quellmark {

namespace {

constexpr uint32_t settledShift = 20;

// One entry to change: its family, zone and original tuple, as the dump gave them.
struct Entry {
    uint8_t family = 0;
    std::vector<uint8_t> tuple;  // payload of CTA_TUPLE_ORIG
    bool hasZone = false;
    uint16_t zone = 0;  // network order
};

class CtSocket {
  public:
    CtSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {}
    int fd() const { return fd_.get(); }
    Error send(const nlmsghdr* nlh) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0) {
            return errorf("conntrack request: %s", std::strerror(errno));
        }
        return Error();
    }

  private:
    UniqueFd fd_;
};

nlmsghdr* putHeader(uint8_t* buf, uint16_t type, uint16_t flags, uint8_t family, uint32_t seq) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = family;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;
    return nlh;
}

}  // namespace

uint32_t nfSettledMark(uint16_t queue) {
    return (static_cast<uint32_t>(queue % 255) + 1) << settledShift;
}

Result<size_t> clearSettledMarks(const std::function<bool(uint32_t)>& clear) {
    CtSocket s;
    if (s.fd() < 0) return errorf("conntrack socket: %s", std::strerror(errno));
    std::vector<uint8_t> buf(64 * 1024);

    // Dump every entry of the namespace, both families, and keep those to change.
    nlmsghdr* req =
        putHeader(buf.data(), IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, AF_UNSPEC, 1);
    if (Error e = s.send(req)) return e;
    std::vector<Entry> change;
    for (bool done = false; !done;) {
        ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errorf("conntrack dump: %s", std::strerror(errno));
        }
        int left = static_cast<int>(n);
        for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, left);
             nlh = mnl_nlmsg_next(nlh, &left)) {
            if (nlh->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
                return errorf("conntrack dump: %s", std::strerror(-err->error));
            }
            auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
            const nlattr* tuple = nullptr;
            const nlattr* zone = nullptr;
            uint32_t mark = 0;
            auto* a =
                static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
            for (; mnl_attr_ok(
                     a, static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                         reinterpret_cast<const char*>(a)));
                 a = mnl_attr_next(a)) {
                switch (mnl_attr_get_type(a)) {
                    case CTA_TUPLE_ORIG:
                        tuple = a;
                        break;
                    case CTA_ZONE:
                        zone = a;
                        break;
                    case CTA_MARK:
                        if (mnl_attr_get_payload_len(a) == 4) mark = ntohl(mnl_attr_get_u32(a));
                        break;
                    default:
                        break;
                }
            }
            uint32_t field = mark & nfSettledMask;
            if (tuple == nullptr || field == 0 || !clear(field)) continue;
            Entry e;
            e.family = nfg->nfgen_family;
            auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tuple));
            e.tuple.assign(p, p + mnl_attr_get_payload_len(tuple));
            if (zone != nullptr && mnl_attr_get_payload_len(zone) == 2) {
                e.hasZone = true;
                std::memcpy(&e.zone, mnl_attr_get_payload(zone), 2);
            }
            change.push_back(std::move(e));
        }
    }

    // Update each one: the settled field becomes 0, the rest of its mark stays.
    size_t changed = 0;
    uint32_t seq = 2;
    for (const Entry& e : change) {
        if (e.tuple.size() + 256 > buf.size()) continue;
        nlmsghdr* nlh =
            putHeader(buf.data(), IPCTNL_MSG_CT_NEW, NLM_F_REQUEST | NLM_F_ACK, e.family, seq);
        mnl_attr_put(nlh, CTA_TUPLE_ORIG | NLA_F_NESTED, e.tuple.size(), e.tuple.data());
        if (e.hasZone) mnl_attr_put(nlh, CTA_ZONE, sizeof e.zone, &e.zone);
        mnl_attr_put_u32(nlh, CTA_MARK, 0);
        mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(nfSettledMask));
        if (Error err = s.send(nlh)) return err;
        for (bool acked = false; !acked;) {
            ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errorf("conntrack update: %s", std::strerror(errno));
            }
            int left = static_cast<int>(n);
            for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(r, left);
                 r = mnl_nlmsg_next(r, &left)) {
                if (r->nlmsg_seq != seq || r->nlmsg_type != NLMSG_ERROR) continue;
                acked = true;
                auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(r));
                // An entry that ended since the dump is gone all the same.
                if (err->error == 0) {
                    ++changed;
                } else if (err->error != -ENOENT) {
                    return errorf("conntrack update: %s", std::strerror(-err->error));
                }
            }
        }
        ++seq;
    }
    return changed;
}

}  // namespace quellmark
