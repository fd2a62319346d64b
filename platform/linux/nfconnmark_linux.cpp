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
#include <optional>
#include <vector>

#include "base/format.h"
#include "platform/linux/netlink.h"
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
        if (netlink::sendToKernel(fd_.get(), nlh, nlh->nlmsg_len) < 0) {
            return errorf("conntrack request: %s", std::strerror(errno));
        }
        return Error();
    }

  private:
    UniqueFd fd_;
};

nlmsghdr* putHeader(uint8_t* buf, uint16_t type, uint16_t flags, uint8_t family, uint32_t seq) {
    return netlink::putNfHeader(buf, NFNL_SUBSYS_CTNETLINK, static_cast<uint8_t>(type), flags, seq,
                                family, 0);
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
    Error failed;
    int readErr = netlink::readMessages(s.fd(), buf, [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type == NLMSG_DONE) return false;
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
            failed = errorf("conntrack dump: %s", std::strerror(-err->error));
            return false;
        }
        auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
        const nlattr* tuple = nullptr;
        const nlattr* zone = nullptr;
        uint32_t mark = 0;
        for (const nlattr* a : netlink::attributes(nlh, sizeof(nfgenmsg))) {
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
        if (tuple == nullptr || field == 0 || !clear(field)) return true;
        Entry e;
        e.family = nfg->nfgen_family;
        auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tuple));
        e.tuple.assign(p, p + mnl_attr_get_payload_len(tuple));
        if (zone != nullptr && mnl_attr_get_payload_len(zone) == 2) {
            e.hasZone = true;
            std::memcpy(&e.zone, mnl_attr_get_payload(zone), 2);
        }
        change.push_back(std::move(e));
        return true;
    });
    if (readErr != 0) return errorf("conntrack dump: %s", std::strerror(readErr));
    if (failed) return failed;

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
        std::optional<int> code;
        int readErr = netlink::readMessages(s.fd(), buf, [&](const nlmsghdr* r) {
            code = netlink::ackCode(r, seq);
            return !code;
        });
        if (readErr != 0) return errorf("conntrack update: %s", std::strerror(readErr));
        // An entry that ended since the dump is gone all the same.
        if (*code == 0) {
            ++changed;
        } else if (*code != -ENOENT) {
            return errorf("conntrack update: %s", std::strerror(-*code));
        }
        ++seq;
    }
    return changed;
}

}  // namespace quellmark
