/*
 * Carries USB/IP URB traffic between one TCP connection to a host and the device. read_pdu gathers
 * bytes into rx_ and checks each header and body. It then hands a submission to the device under a
 * sequence number of the stream's own. write_reply finds the host's request by that number, builds
 * the reply and sends it. pending_, guarded by mu_, links the two sides. Unlinks are answered here
 * and passed on as notices. An eventfd lets attach, close and wake_reader interrupt the reader's
 * poll, and send_mu_ serialises writes. init must succeed before attach or read_pdu do anything.
 */
#include "usb/vbus_urb_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log.h"
#include "platform/os/os_time.h"
#include "usb/vbus_usbip_wire.h"

namespace {

// The largest PDU the checks allow: a header, the largest OUT payload and the most iso
// descriptors.
constexpr size_t RX_CAPACITY =
    USBIP_HEADER_SIZE + VBUS_MAX_PAYLOAD + VBUS_MAX_ISO_PACKETS * USBIP_ISO_DESC_SIZE;
// Room to read beyond the largest PDU: what the host sent in one go (a
// tick's worth of requests) comes in with one system call.
constexpr size_t RX_READ_AHEAD = 16384;
// The status a RET_UNLINK carries when its target was still pending: the negated errno as an
// unsigned 32-bit value.
constexpr uint32_t STATUS_ECONNRESET = static_cast<uint32_t>(-ECONNRESET);
constexpr int CLOSE_WAIT_MS = 5000;  // how long close() waits for a reader to leave
constexpr uint32_t MAX_ENDPOINT = 15;
// The first probe is sent after 10 s idle, then one every 5 s. After 3 unanswered probes the
// connection drops, about 25 s after the host went silent.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 5;
constexpr int KEEPALIVE_PROBES = 3;

// flush_refusals pairs entry k with refusal_log_[k], so the order must follow the refusal kinds
// used in header_complete and body_complete.
const char *const REFUSAL_WHAT[] = {
    "vbus: URB headers with an unknown command",
    "vbus: URB headers with a bad direction or endpoint",
    "vbus: URBs announcing too many iso packets",
    "vbus: URBs above the OUT length limit",
    "vbus: URBs with iso packets outside their buffer",
};

}  // namespace

vbus_urb_stream::vbus_urb_stream() = default;

vbus_urb_stream::~vbus_urb_stream() {
    // close runs first so the reader has left before the eventfd it polls is closed.
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

int vbus_urb_stream::init() {
    // A second call keeps the existing descriptor and buffers.
    if (wake_fd_ >= 0) return 0;
    // Non-blocking, so neither wake nor drain_wake can stall.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        log_print(0, LL_ERR, "vbus: cannot create the wake-up descriptor: %s\n", strerror(errno));
        return -1;
    }
    // rx_ has read-ahead beyond the largest PDU. tx_ holds the largest reply, which is never
    // bigger than the largest request.
    rx_.resize(RX_CAPACITY + RX_READ_AHEAD);
    rx_iso_.resize(VBUS_MAX_ISO_PACKETS);
    tx_.resize(RX_CAPACITY);
    scratch_.reserve(VBUS_MAX_PAYLOAD);
    tx_iso_.resize(VBUS_MAX_ISO_PACKETS);
    rx_need_ = USBIP_HEADER_SIZE;
    return 0;
}

void vbus_urb_stream::wake() {
    uint64_t one = 1;
    // EAGAIN only means the counter is full, so a wake is already pending.
    if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        log_print(0, LL_ERR, "vbus: wake-up failed: %s\n", strerror(errno));
}

void vbus_urb_stream::wake_reader() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The flag is set under mu_ before the signal. The reader checks it on every pass, so it
        // returns 0 even if it was not yet in poll.
        reader_woken_ = true;
    }
    wake();
}

void vbus_urb_stream::drain_wake() {
    uint64_t v;
    // One read resets the counter; the loop ends when read reports EAGAIN.
    while (read(wake_fd_, &v, sizeof v) > 0) {
    }
}

int vbus_urb_stream::attach(int fd, const std::string &peer) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // One host at a time. It is refused after close, before init, or while another host is
        // attached.
        if (closed_ || wake_fd_ < 0 || fd_ >= 0) return -1;
        // A send to a host that stops reading fails after this time instead of blocking. The value
        // is split into seconds and microseconds.
        timeval tv{VBUS_SEND_TIMEOUT_MS / 1000, (VBUS_SEND_TIMEOUT_MS % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A host that vanishes without closing (a remote importer losing its
        // network) must not hold the device for ever.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S,
                   sizeof KEEPALIVE_INTERVAL_S);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
        fd_ = fd;
        peer_ = peer;
        // The new connection must not receive answers to an earlier connection's requests.
        pending_.clear();
    }
    log_print(0, LL_INFO, "vbus: %s attached\n", peer.c_str());
    // A reader polling only the eventfd wakes up and starts polling the new socket.
    wake();
    return 0;
}

bool vbus_urb_stream::attached() {
    std::lock_guard<std::mutex> lk(mu_);
    return fd_ >= 0;
}

size_t vbus_urb_stream::inflight() {
    std::lock_guard<std::mutex> lk(mu_);
    return pending_.size();
}

// Caller holds mu_. shutdown instead of close keeps the descriptor number owned. The reader's recv
// then sees the end of the stream and disconnect closes it.
void vbus_urb_stream::mark_broken_locked() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    wake();
}

void vbus_urb_stream::disconnect(const char *why) {
    std::string peer;
    size_t dropped = 0;
    {
        // Lock order is send_mu_ then mu_, as in close. A send in progress therefore finishes
        // before the descriptor is closed.
        std::lock_guard<std::mutex> slk(send_mu_);
        std::lock_guard<std::mutex> lk(mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        dropped = pending_.size();
        pending_.clear();
        peer.swap(peer_);
    }
    // Only the reader thread calls this, and the receive state is the reader's, so it is reset
    // outside the locks.
    rx_have_ = 0;
    rx_need_ = USBIP_HEADER_SIZE;
    rx_header_done_ = false;
    log_print(0, LL_INFO, "vbus: %s detached (%s), %zu pending requests dropped\n", peer.c_str(),
              why, dropped);
}

// The header of a PDU is in; checks it and sets how much more belongs to it.
int vbus_urb_stream::header_complete() {
    vbus_pdu_header &h = rx_hdr_;
    usbip_decode_header(rx_.data(), &h);
    rx_header_done_ = true;
    // An unlink has no body; the whole PDU is its header.
    if (h.command == VBUS_CMD_UNLINK) {
        rx_need_ = USBIP_HEADER_SIZE;
        return 0;
    }
    if (h.command != VBUS_CMD_SUBMIT) {
        log_limited(&refusal_log_[REFUSE_COMMAND], os_mono_ms(), LL_ERR,
                    "vbus: unknown command %u in URB header (seqnum %u)\n", h.command, h.seqnum);
        return -1;
    }
    if (h.direction > VBUS_DIR_IN || h.ep > MAX_ENDPOINT) {
        log_limited(&refusal_log_[REFUSE_ENDPOINT], os_mono_ms(), LL_ERR,
                    "vbus: bad direction %u or endpoint %u (seqnum %u)\n", h.direction, h.ep,
                    h.seqnum);
        return -1;
    }
    // The not-iso marker a Linux host sends counts as no packets.
    uint32_t packets = h.packets == USBIP_PACKETS_NOT_ISO ? 0 : h.packets;
    if (packets > static_cast<uint32_t>(VBUS_MAX_ISO_PACKETS)) {
        log_limited(&refusal_log_[REFUSE_PACKETS], os_mono_ms(), LL_ERR,
                    "vbus: %u iso packets announced (seqnum %u), at most %d accepted\n", h.packets,
                    h.seqnum, VBUS_MAX_ISO_PACKETS);
        return -1;
    }
    // IN requests carry no data, so only an OUT length adds to the body.
    size_t out_len = h.direction == VBUS_DIR_OUT ? h.length : 0;
    if (out_len > VBUS_MAX_PAYLOAD) {
        log_limited(&refusal_log_[REFUSE_LENGTH], os_mono_ms(), LL_ERR,
                    "vbus: OUT length %u (seqnum %u) above the %zu-byte limit\n", h.length,
                    h.seqnum, VBUS_MAX_PAYLOAD);
        return -1;
    }
    // Example: an OUT of 192 bytes with 2 packets needs the header, 192 data bytes and two
    // descriptors before body_complete runs.
    rx_need_ = USBIP_HEADER_SIZE + out_len + size_t{packets} * USBIP_ISO_DESC_SIZE;
    return 0;
}

// A whole submission is in: checks its descriptors, records it as pending and
// hands it to the device under a sequence number of the device's own.
int vbus_urb_stream::body_complete(vbus_pdu *pdu) {
    const vbus_pdu_header &h = rx_hdr_;
    uint32_t packets = h.packets == USBIP_PACKETS_NOT_ISO ? 0 : h.packets;
    size_t out_len = h.direction == VBUS_DIR_OUT ? h.length : 0;
    // The descriptors follow the OUT data.
    usbip_decode_iso(rx_.data() + USBIP_HEADER_SIZE + out_len, packets, rx_iso_.data());
    for (uint32_t i = 0; i < packets; i++) {
        const vbus_iso_desc &d = rx_iso_[i];
        // The sum is 64-bit so that a huge offset cannot wrap around past the check.
        if (uint64_t{d.offset} + d.length > h.length) {
            log_limited(&refusal_log_[REFUSE_ISO], os_mono_ms(), LL_ERR,
                        "vbus: iso packet %u (offset %u, length %u) outside the %u-byte buffer "
                        "(seqnum %u)\n",
                        i, d.offset, d.length, h.length, h.seqnum);
            return -1;
        }
    }
    // The raw packet count is kept so the reply echoes what the host sent. The descriptors are
    // copied because rx_iso_ is overwritten by the next read.
    pending req{h.seqnum, h.direction, h.length, h.packets,
                std::vector<vbus_iso_desc>(rx_iso_.begin(), rx_iso_.begin() + packets)};
    uint32_t id;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // At the cap, the entry at begin() is forgotten. A later reply to it is dropped by
        // write_reply as no longer pending.
        if (pending_.size() >= VBUS_MAX_INFLIGHT) {
            auto oldest = pending_.begin();
            log_print(0, LL_WARN, "vbus: %zu requests unanswered, forgetting seqnum %u\n",
                      pending_.size(), oldest->second.peer_seqnum);
            pending_.erase(oldest);
        }
        id = next_id_++;
        // Ids skip 0 when the counter wraps.
        if (next_id_ == 0) next_id_ = 1;
        pending_.emplace(id, std::move(req));
    }
    pdu->hdr = h;
    // The device sees the stream's id, and write_reply looks the request up by it.
    pdu->hdr.seqnum = id;
    pdu->hdr.packets = packets;
    // These point into rx_ and stay valid until the next read_pdu consumes the PDU.
    pdu->data = out_len ? rx_.data() + USBIP_HEADER_SIZE : nullptr;
    pdu->data_len = out_len;
    pdu->iso = packets ? rx_iso_.data() : nullptr;
    return 1;
}

// Caller holds send_mu_. The loop covers partial sends. MSG_NOSIGNAL turns a vanished peer into an
// error instead of SIGPIPE. A send time-out also fails here.
int vbus_urb_stream::send_all_locked(int fd, const uint8_t *buf, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_print(0, LL_ERR, "vbus: send to the host failed: %s\n", strerror(errno));
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Answers an unlink at once. When the request was still pending, the device
// is told too (a CMD_UNLINK naming its own sequence number) so that it can
// drop the request from its queues; its answer to that notice is not sent on.
bool vbus_urb_stream::answer_unlink(vbus_pdu *notice) {
    // An unlink names its target's host seqnum in flags_status.
    const uint32_t target = rx_hdr_.flags_status;
    uint32_t status = 0;
    uint32_t device_seq = 0, notice_seq = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // pending_ is keyed by the stream's ids, so the host seqnum is found by a linear search.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.peer_seqnum == target) {
                device_seq = it->first;
                pending_.erase(it);
                // A nonzero status marks a target that was found, and only then is the device sent
                // a notice.
                status = STATUS_ECONNRESET;
                notice_seq = next_id_++;
                if (next_id_ == 0) next_id_ = 1;
                break;
            }
        }
    }
    log_print(0, LL_DEBUG, "vbus: unlink of seqnum %u: %s\n", target,
              status ? "dropped while pending" : "already answered");
    vbus_pdu_header r{};
    r.command = VBUS_RET_UNLINK;
    r.seqnum = rx_hdr_.seqnum;
    r.flags_status = status;
    uint8_t wire[USBIP_HEADER_SIZE];
    usbip_encode_header(r, wire);
    {
        std::lock_guard<std::mutex> slk(send_mu_);
        int fd;
        {
            std::lock_guard<std::mutex> lk(mu_);
            fd = fd_;
        }
        // With no host attached, the answer is simply not sent.
        if (fd >= 0 && send_all_locked(fd, wire, sizeof wire) < 0) {
            std::lock_guard<std::mutex> lk(mu_);
            mark_broken_locked();
        }
    }
    if (!status) return false;
    *notice = vbus_pdu{};
    notice->hdr.command = VBUS_CMD_UNLINK;
    notice->hdr.seqnum = notice_seq;
    notice->hdr.devid = rx_hdr_.devid;
    // The notice names the device's own id in flags_status, the same place the host's unlink named
    // its target.
    notice->hdr.flags_status = device_seq;
    return true;
}

void vbus_urb_stream::flush_refusals(bool force) {
    uint64_t now = os_mono_ms();
    for (int k = 0; k < REFUSALS; k++)
        log_limit_flush(&refusal_log_[k], now, LL_WARN, REFUSAL_WHAT[k], force);
}

int vbus_urb_stream::refusal_wait_ms() {
    uint64_t now = os_mono_ms();
    // A negative result means no summary is owed; read_pdu relies on that below.
    return static_cast<int>(log_limit_summary_wait_any(refusal_log_, REFUSALS, now));
}

int vbus_urb_stream::read_pdu(vbus_pdu *pdu, int timeout_ms) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || wake_fd_ < 0) return -1;
        // in_read_ lets close wait until the reader has left.
        in_read_ = true;
    }
    // The guard clears in_read_ and notifies close on every return path.
    struct leave_guard {
        vbus_urb_stream *s;
        ~leave_guard() {
            std::lock_guard<std::mutex> lk(s->mu_);
            s->in_read_ = false;
            s->read_cv_.notify_all();
        }
    } guard{this};

    // The previous PDU's buffer is released by this call; bytes read beyond
    // it move to the front.
    if (rx_header_done_ && rx_have_ >= rx_need_) consume(rx_need_);
    const uint64_t start = os_mono_ms();
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (closed_) return -1;
            // A wake_reader takes priority over buffered data.
            if (reader_woken_) {
                reader_woken_ = false;
                drain_wake();
                return 0;
            }
            fd = fd_;
        }
        // A whole PDU already read needs no system call.
        if (fd >= 0 && rx_have_ >= rx_need_) {
            if (!rx_header_done_) {
                if (header_complete() < 0) {
                    // fd_ is now -1, so the loop goes on waiting on the eventfd until a new
                    // attach, a wake or the time-out.
                    disconnect("malformed URB header");
                    continue;
                }
                // The header is in but the body is not yet.
                if (rx_have_ < rx_need_) continue;
            }
            if (rx_hdr_.command == VBUS_CMD_UNLINK) {
                // An unlink's header is consumed here, since answer_unlink hands out no pointers
                // into rx_.
                consume(USBIP_HEADER_SIZE);
                if (answer_unlink(pdu)) return 1;
                continue;
            }
            if (body_complete(pdu) < 0) {
                disconnect("malformed isochronous descriptors");
                continue;
            }
            return 1;
        }
        if (fd >= 0) {
            // What has arrived is taken without waiting; poll only when
            // nothing has.
            ssize_t n = recv(fd, rx_.data() + rx_have_, rx_.size() - rx_have_, MSG_DONTWAIT);
            if (n == 0) {
                disconnect("connection closed by the host");
                continue;
            }
            if (n > 0) {
                rx_have_ += static_cast<size_t>(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                disconnect(strerror(errno));
                continue;
            }
        }
        // -1 waits without limit.
        int wait = -1;
        if (timeout_ms >= 0) {
            // A zero time-out still takes what has arrived (above).
            uint64_t spent = os_mono_ms() - start;
            if (spent >= static_cast<uint64_t>(timeout_ms)) {
                flush_refusals(false);
                return 0;
            }
            wait = timeout_ms - static_cast<int>(spent);
        }
        // Malformed URBs held back get their summary line even when no
        // host comes back after them.
        int owed = refusal_wait_ms();
        // Poll for the sooner of the caller's time-out and the owed summary.
        bool for_summary = owed >= 0 && (wait < 0 || owed < wait);
        pollfd pf[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
        // With no host attached only the eventfd is polled.
        int r = poll(pf, fd >= 0 ? 2 : 1, for_summary ? owed : wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            log_print(0, LL_ERR, "vbus: poll failed: %s\n", strerror(errno));
            return -1;
        }
        flush_refusals(false);
        if (r == 0) {
            // Woken only for the summary: loop again and recompute the time left.
            if (for_summary) continue;
            return 0;
        }
        // Draining stops the next poll from returning at once.
        if (pf[0].revents) drain_wake();  // reader_woken_ is looked at above
    }
}

// Drops the first n bytes read (a PDU handed over or answered) and gets
// ready for the next header.
void vbus_urb_stream::consume(size_t n) {
    if (n > rx_have_) n = rx_have_;
    // Example: with 400 bytes read and a PDU of 272, the remaining 128 move to the front.
    memmove(rx_.data(), rx_.data() + n, rx_have_ - n);
    rx_have_ -= n;
    rx_need_ = USBIP_HEADER_SIZE;
    rx_header_done_ = false;
}

size_t vbus_urb_stream::build_reply(const pending &req, const vbus_pdu_header &hdr,
                                    const uint8_t *payload, size_t len, const vbus_iso_desc *iso,
                                    uint32_t packets) {
    vbus_pdu_header r{};
    r.command = VBUS_RET_SUBMIT;
    // The reply carries the host's seqnum and packet count, not the device's.
    r.seqnum = req.peer_seqnum;
    r.flags_status = hdr.flags_status;
    r.interval_errors = hdr.interval_errors;
    r.packets = req.raw_packets;
    uint8_t *body = tx_.data() + USBIP_HEADER_SIZE;
    size_t body_len = 0;
    const size_t req_packets = req.iso.size();

    if (req_packets == 0) {
        if (req.direction == VBUS_DIR_IN) {
            // An IN reply never exceeds the host's buffer.
            body_len = std::min<size_t>(len, req.length);
            if (body_len < len)
                log_print(0, LL_DEBUG, "vbus: reply to seqnum %u trimmed from %zu to %zu bytes\n",
                          req.peer_seqnum, len, body_len);
            if (body_len) memcpy(body, payload, body_len);
            r.length = static_cast<uint32_t>(body_len);
        } else if (hdr.length) {
            // A length the device reports for an OUT is capped at the host's buffer.
            r.length = std::min(hdr.length, req.length);
        } else {
            // A successful OUT transfer took the host's whole buffer.
            r.length = hdr.flags_status == 0 ? req.length : 0;
        }
        usbip_encode_header(r, tx_.data());
        // A non-iso OUT reply carries no data.
        return USBIP_HEADER_SIZE + body_len;
    }

    uint32_t total = 0;
    if (req.direction == VBUS_DIR_IN) {
        // The device's audio, gathered from its own packets, is laid into the
        // host's packets in order; the data travels without the gaps.
        scratch_.clear();
        if (packets) {
            for (uint32_t j = 0; j < packets; j++) {
                // Device packets starting beyond the payload are skipped, and those running past
                // it are cut at its end.
                if (iso[j].offset >= len) continue;
                size_t n = std::min<size_t>(iso[j].actual_length, len - iso[j].offset);
                scratch_.insert(scratch_.end(), payload + iso[j].offset,
                                payload + iso[j].offset + n);
            }
        } else if (len) {
            scratch_.assign(payload, payload + len);
        }
        size_t used = 0;
        for (size_t i = 0; i < req_packets; i++) {
            // Example: three host packets of 192 bytes and 400 gathered bytes take 192, 192 and
            // 16.
            size_t take = std::min<size_t>(req.iso[i].length, scratch_.size() - used);
            // Data is packed back to back, while each descriptor keeps the host's offset.
            memcpy(body + body_len, scratch_.data() + used, take);
            used += take;
            body_len += take;
            tx_iso_[i] = {req.iso[i].offset, req.iso[i].length, static_cast<uint32_t>(take),
                          i < packets ? iso[i].status : 0};
            total += static_cast<uint32_t>(take);
        }
        if (used < scratch_.size())
            log_print(0, LL_DEBUG, "vbus: %zu bytes of the reply to seqnum %u did not fit\n",
                      scratch_.size() - used, req.peer_seqnum);
    } else {
        for (size_t i = 0; i < req_packets; i++) {
            uint32_t got =
                i < packets ? std::min(iso[i].actual_length, req.iso[i].length) : req.iso[i].length;
            tx_iso_[i] = {req.iso[i].offset, req.iso[i].length, got,
                          i < packets ? iso[i].status : 0};
            total += got;
        }
    }
    r.length = total;
    usbip_encode_header(r, tx_.data());
    usbip_encode_iso(tx_iso_.data(), req_packets, body + body_len);
    return USBIP_HEADER_SIZE + body_len + req_packets * USBIP_ISO_DESC_SIZE;
}

int vbus_urb_stream::write_reply(const vbus_pdu_header &hdr, const uint8_t *payload, size_t len,
                                 const vbus_iso_desc *iso, uint32_t packets) {
    // A refused reply leaves its request pending.
    if ((len && !payload) || len > VBUS_MAX_PAYLOAD || (packets && !iso) ||
        packets > static_cast<uint32_t>(VBUS_MAX_ISO_PACKETS)) {
        log_print(0, LL_ERR, "vbus: reply to %u refused: %zu bytes, %u packets\n", hdr.seqnum, len,
                  packets);
        return -1;
    }
    // The device's answer to an unlink notice: the host has had its answer.
    if (hdr.command == VBUS_RET_UNLINK) return 0;
    // send_mu_ is held from the lookup through the send. This keeps tx_ for one reply at a time,
    // sends replies in the order their requests leave pending_, and stops the descriptor from
    // being closed mid-send.
    std::lock_guard<std::mutex> slk(send_mu_);
    pending req;
    int fd;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return -1;
        auto it = pending_.find(hdr.seqnum);
        if (fd_ < 0 || it == pending_.end()) {
            // Unlinked, or its connection is gone: nobody waits for it.
            log_print(0, LL_DEBUG, "vbus: reply to %u dropped, request no longer pending\n",
                      hdr.seqnum);
            return 0;
        }
        fd = fd_;
        // The request leaves pending_ before the send, so an unlink arriving now finds it already
        // answered.
        req = std::move(it->second);
        pending_.erase(it);
    }
    size_t n = build_reply(req, hdr, payload, len, iso, packets);
    if (send_all_locked(fd, tx_.data(), n) < 0) {
        std::lock_guard<std::mutex> lk(mu_);
        // The reader then sees the shut socket and disconnects.
        if (fd_ == fd) mark_broken_locked();
        return -1;
    }
    return 0;
}

void vbus_urb_stream::close() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return;
        closed_ = true;
        // shutdown ends the reader's recv and poll; the descriptor itself is closed below once the
        // reader is gone.
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    wake();
    {
        std::unique_lock<std::mutex> lk(mu_);
        // The wait is bounded; after five seconds close carries on even if a reader is still
        // inside.
        read_cv_.wait_for(lk, std::chrono::milliseconds(CLOSE_WAIT_MS),
                          [this] { return !in_read_; });
    }
    std::lock_guard<std::mutex> slk(send_mu_);
    std::lock_guard<std::mutex> lk(mu_);
    if (!in_read_) flush_refusals(true);  // the reader's state, now that it has left
    if (fd_ >= 0) {
        ::close(fd_);
        log_print(0, LL_INFO, "vbus: %s detached, bus closed\n", peer_.c_str());
    }
    fd_ = -1;
    // Requests still pending are forgotten; their replies are later refused by write_reply because
    // closed_ is set.
    pending_.clear();
}
