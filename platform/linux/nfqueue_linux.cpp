// The netfilter queue socket: binding, batched receive and batched verdicts.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "base/format.h"
#include "platform/linux/netlink.h"
#include "platform/linux/nfqueue.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

// One received datagram holds one packet of at most 65535 bytes plus its attributes.
constexpr size_t slotSize = 65536 + 4096;
// The verdict batch; a verdict that carries a whole packet always fits after a flush.
constexpr size_t txSize = 192 * 1024;
// 8 MiB (8 << 20 = 8,388,608 bytes) of kernel backlog by default; setRecvBuffer can change it
// later.
constexpr int defaultRecvBuffer = 8 << 20;
constexpr int sendBuffer = 1 << 20;

// Builds the header of a netfilter-queue message for queue `queue` at buf; attributes are then
// appended with mnl_attr_put*, which grows nlmsg_len by each aligned attribute.
nlmsghdr* putQueueHeader(uint8_t* buf, uint16_t type, uint16_t flags, uint16_t queue,
                         uint32_t seq) {
    return netlink::putNfHeader(buf, NFNL_SUBSYS_QUEUE, static_cast<uint8_t>(type), flags, seq,
                                AF_UNSPEC, queue);
}

}  // namespace

Result<std::unique_ptr<NfQueue>> NfQueue::bind(uint16_t first, int tries) {
    std::unique_ptr<NfQueue> q(new NfQueue());
    q->fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (q->fd_ < 0) return sysError("netfilter queue socket", errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(q->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return sysError("netfilter queue socket", errno);
    }
    socklen_t len = sizeof sa;
    ::getsockname(q->fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    q->portId_ = sa.nl_pid;

    int one = 1;
    ::setsockopt(q->fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    // SO_SNDBUFFORCE goes past the system limit but needs CAP_NET_ADMIN; without it SO_SNDBUF
    // applies, capped by that limit.
    if (::setsockopt(q->fd_, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0) {
        ::setsockopt(q->fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    (void)q->setRecvBuffer(defaultRecvBuffer);

    uint8_t buf[256];
    Error last;
    for (int i = 0; i < tries; ++i) {
        // The number wraps in 16 bits: first 65535 with i 1 tries queue 0.
        uint16_t num = static_cast<uint16_t>(first + i);
        nlmsghdr* nlh =
            putQueueHeader(buf, NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, num, q->seq_++);
        nfqnl_msg_config_cmd cmd{};
        cmd.command = NFQNL_CFG_CMD_BIND;
        cmd.pf = htons(AF_UNSPEC);
        mnl_attr_put(nlh, NFQA_CFG_CMD, sizeof cmd, &cmd);
        last = q->request({buf, nlh->nlmsg_len});
        // A queue that another socket holds answers EPERM (another process) or EBUSY.
        if (last && (last.sysCode() == EPERM || last.sysCode() == EBUSY)) continue;
        if (last) return wrapf(last, "bind netfilter queue %u", static_cast<unsigned>(num));
        q->num_ = num;
        break;
    }
    // Here last holds an error only when every number tried was refused as held by another socket;
    // any other failure has already returned.
    if (last)
        return errorf("no free netfilter queue in %u..%u", static_cast<unsigned>(first),
                      static_cast<unsigned>(first + tries - 1));

    nlmsghdr* nlh =
        putQueueHeader(buf, NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, q->num_, q->seq_++);
    nfqnl_msg_config_params params{};
    // Copies whole packets, up to 65535 bytes each, which is what a receive slot is sized for.
    params.copy_range = htonl(0xffff);
    params.copy_mode = NFQNL_COPY_PACKET;
    mnl_attr_put(nlh, NFQA_CFG_PARAMS, sizeof params, &params);
    // Packets as the stack made them: TCP super-packets of segmentation offload are not cut and
    // checksums left to offloading are not completed before queueing (NFQA_SKB_INFO says so),
    // as a capture on Windows hands them over. A kernel without the flag refuses it: then the
    // parameters alone.
    const uint32_t gso = htonl(NFQA_CFG_F_GSO);
    // Flags and mask both carry the GSO bit: the mask picks the flags this message changes, the
    // flags give their new value.
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, gso);
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, gso);
    Error e = q->request({buf, nlh->nlmsg_len});
    // EOPNOTSUPP is taken as the kernel refusing the flag; the parameters are sent again in a
    // fresh message without it.
    if (e && e.sysCode() == EOPNOTSUPP) {
        nlh = putQueueHeader(buf, NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, q->num_, q->seq_++);
        mnl_attr_put(nlh, NFQA_CFG_PARAMS, sizeof params, &params);
        e = q->request({buf, nlh->nlmsg_len});
    }
    if (e) return wrapf(e, "set up netfilter queue %u", static_cast<unsigned>(q->num_));

    // Buffers are sized only once the queue is set up: 16 slots of 69632 bytes make 1,114,112
    // bytes of receive space, plus 196,608 for verdicts.
    q->rx_.resize(nfqBatch * slotSize);
    q->rxLen_.resize(nfqBatch);
    q->tx_.resize(txSize);
    return q;
}

NfQueue::~NfQueue() {
    close();
}

Error NfQueue::request(std::span<uint8_t> msg) {
    uint32_t seq = reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_seq;
    if (netlink::sendToKernel(fd_, msg.data(), msg.size()) < 0) {
        return sysError("netfilter queue request", errno);
    }
    uint8_t buf[8192];
    std::optional<int> code;
    // Reads answers until one carries an acknowledgement for seq; returning true asks readMessages
    // for more.
    int readErr = netlink::readMessages(fd_, buf, [&](const nlmsghdr* nlh) {
        code = netlink::ackCode(nlh, seq);
        return !code;
    });
    if (readErr != 0) return sysError("netfilter queue answer", readErr);
    if (*code == 0) return Error();
    // Netlink acknowledgements carry a negated errno, so -*code turns e.g. -16 into EBUSY, one of
    // the values bind's loop checks for.
    return sysError("netfilter queue", -*code);
}

bool NfQueue::nextQueued(Packet& p) {
    // Walks the slots in order and, within a slot, the netlink messages one after another; an
    // exhausted slot moves the reader to the next one with offset 0.
    while (rxSlot_ < rxCount_) {
        const nlmsghdr* nlh =
            netlink::nextMessage({rx_.data() + rxSlot_ * slotSize, rxLen_[rxSlot_]}, rxOff_);
        if (nlh == nullptr) {
            ++rxSlot_;
            rxOff_ = 0;
            continue;
        }
        // Only packet messages of the queue subsystem, whose type has the subsystem in the high
        // byte, become packets; other messages and ones without a packet header are passed over.
        if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
        nlattr* attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) continue;
        auto* ph = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        // Reset so fields absent from this message read as zero instead of the previous packet's
        // values.
        p = Packet{};
        p.id = ntohl(ph->packet_id);
        p.hook = ph->hook;
        if (attr[NFQA_PAYLOAD]) {
            p.bytes = {static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                       mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
        }
        if (attr[NFQA_MARK]) p.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
        if (attr[NFQA_SKB_INFO]) {
            p.csumNotReady =
                (ntohl(mnl_attr_get_u32(attr[NFQA_SKB_INFO])) & NFQA_SKB_CSUMNOTREADY) != 0;
        }
        if (attr[NFQA_IFINDEX_INDEV]) p.inDev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV]));
        if (attr[NFQA_IFINDEX_OUTDEV]) {
            p.outDev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
        }
        return true;
    }
    return false;
}

Result<NfQueue::Packet> NfQueue::next(int wakeFd) {
    for (;;) {
        Packet p;
        if (nextQueued(p)) return p;

        // The batch is used up: its verdicts go out before anything else is read.
        flush();
        mmsghdr hdrs[nfqBatch];
        iovec iov[nfqBatch];
        for (size_t i = 0; i < nfqBatch; ++i) {
            iov[i].iov_base = rx_.data() + i * slotSize;
            iov[i].iov_len = slotSize;
            hdrs[i] = mmsghdr{};
            hdrs[i].msg_hdr.msg_iov = &iov[i];
            hdrs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_DONTWAIT: the only waiting is in poll below, where wakeFd can end it.
        int n = ::recvmmsg(fd_, hdrs, nfqBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            rxCount_ = static_cast<size_t>(n);
            for (size_t i = 0; i < rxCount_; ++i) {
                // A cut datagram cannot be read; its packet waits until the queue is closed.
                rxLen_[i] = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : hdrs[i].msg_len;
            }
            rxSlot_ = 0;
            rxOff_ = 0;
            continue;
        }
        rxCount_ = rxSlot_ = rxOff_ = 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
            errno != ENOBUFS) {
            return sysError("netfilter queue receive", errno);
        }
        // An interrupted call or a buffer overrun is retried at once, without waiting in poll.
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int pr = ::poll(fds, 2, -1);
        if (pr < 0 && errno != EINTR) return sysError("netfilter queue poll", errno);
        // A readable wakeFd ends the call even when packets are waiting on the socket as well;
        // poll is reached only after recvmmsg found nothing to read.
        if (pr > 0 && (fds[1].revents & POLLIN)) return Error("handle shut down", ErrKind::closed);
    }
}

void NfQueue::dropRest() {
    // Drops are only queued here; they reach the kernel with the next flush, e.g. the one next()
    // does before it reads.
    for (Packet p; nextQueued(p);) drop(p.id);
    rxCount_ = rxSlot_ = rxOff_ = 0;
}

void NfQueue::verdict(uint32_t id, uint32_t v, std::span<const uint8_t> payload,
                      const uint32_t* mark) {
    if (fd_ < 0) return;
    // An upper bound for the message that always counts the mark attribute, used or not. For a
    // 1500-byte payload: 16 + 4 + 12 + 8 + 1504 = 1544 bytes.
    size_t need = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) +
                  MNL_ALIGN(sizeof(nlattr) + sizeof(nfqnl_msg_verdict_hdr)) +
                  MNL_ALIGN(sizeof(nlattr) + sizeof(uint32_t)) +
                  (payload.empty() ? 0 : MNL_ALIGN(sizeof(nlattr) + payload.size()));
    if (need > tx_.size()) return;  // larger than any queued packet can be
    // Flushes first when the message would overrun the batch, so a verdict never straddles two
    // sends.
    if (txLen_ + need > tx_.size()) flush();
    // Sequence 0 and no NLM_F_ACK: no acknowledgement is asked for, and nothing reads an answer to
    // verdicts.
    nlmsghdr* nlh = putQueueHeader(tx_.data() + txLen_, NFQNL_MSG_VERDICT, NLM_F_REQUEST, num_, 0);
    nfqnl_msg_verdict_hdr vh{};
    vh.verdict = htonl(v);
    vh.id = htonl(id);
    mnl_attr_put(nlh, NFQA_VERDICT_HDR, sizeof vh, &vh);
    if (mark != nullptr) mnl_attr_put_u32(nlh, NFQA_MARK, htonl(*mark));
    if (!payload.empty()) mnl_attr_put(nlh, NFQA_PAYLOAD, payload.size(), payload.data());
    txLen_ += NLMSG_ALIGN(nlh->nlmsg_len);
}

void NfQueue::accept(uint32_t id, std::span<const uint8_t> payload) {
    verdict(id, NF_ACCEPT, payload);
}

void NfQueue::repeatMarked(uint32_t id, uint32_t mark) {
    verdict(id, NF_REPEAT, {}, &mark);
}

void NfQueue::drop(uint32_t id) {
    verdict(id, NF_DROP, {});
}

void NfQueue::flush() {
    if (txLen_ == 0 || fd_ < 0) return;
    // Retries only on EINTR; after any other outcome the batch counts as sent and the buffer is
    // reused.
    while (netlink::sendToKernel(fd_, tx_.data(), txLen_) < 0 && errno == EINTR) {
    }
    txLen_ = 0;
}

Error NfQueue::setMaxLen(uint32_t packets) {
    if (fd_ < 0) return Error("queue closed", ErrKind::closed);
    uint8_t buf[128];
    // Sent without NLM_F_ACK, so no answer is read and a refusal by the kernel is not reported
    // here.
    nlmsghdr* nlh = putQueueHeader(buf, NFQNL_MSG_CONFIG, NLM_F_REQUEST, num_, seq_++);
    mnl_attr_put_u32(nlh, NFQA_CFG_QUEUE_MAXLEN, htonl(packets));
    if (netlink::sendToKernel(fd_, buf, nlh->nlmsg_len) < 0) {
        return sysError("netfilter queue length", errno);
    }
    return Error();
}

Error NfQueue::setRecvBuffer(size_t bytes) {
    if (fd_ < 0) return Error("queue closed", ErrKind::closed);
    // Clamped to 1 GiB so the int cast cannot overflow: 3 GiB becomes 1,073,741,824.
    int v = bytes > (1u << 30) ? (1 << 30) : static_cast<int>(bytes);
    // SO_RCVBUFFORCE goes past the system limit with CAP_NET_ADMIN; SO_RCVBUF is the fallback,
    // capped by that limit.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) == 0) return Error();
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0) return Error();
    return sysError("netfilter queue buffer", errno);
}

void NfQueue::close() {
    if (fd_ < 0) return;
    // Pending verdicts go out while the queue is still bound, before the unbind command.
    flush();
    uint8_t buf[128];
    nlmsghdr* nlh = putQueueHeader(buf, NFQNL_MSG_CONFIG, NLM_F_REQUEST, num_, seq_++);
    nfqnl_msg_config_cmd cmd{};
    cmd.command = NFQNL_CFG_CMD_UNBIND;
    mnl_attr_put(nlh, NFQA_CFG_CMD, sizeof cmd, &cmd);
    netlink::sendToKernel(fd_, buf, nlh->nlmsg_len);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quellmark
