// Test double of a bus backend: the test feeds PDUs, the device's replies are
// recorded, and close() ends blocked reads like a real bus.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "tests/support/vbus_stub.h"
#include "usb/vbus.h"

// Owns one PDU's header, data and isochronous descriptors. The vbus_pdu that view() returns points
// into these vectors, so this record must outlive every use of that view.
struct fake_pdu {
    vbus_pdu_header hdr{};
    std::vector<uint8_t> data;
    std::vector<vbus_iso_desc> iso;

    // The view a backend hands over: pointers into this record.
    vbus_pdu view() const {
        vbus_pdu p{};
        p.hdr = hdr;
        // An empty vector gives nullptr instead of whatever data() returns for it, so a zero
        // data_len always comes with a null pointer.
        p.data = data.empty() ? nullptr : data.data();
        p.data_len = data.size();
        p.iso = iso.empty() ? nullptr : iso.data();
        return p;
    }
};

// A copy of one reply the device wrote. status() reads flags_status as signed, so negative error
// codes compare as negative numbers.
struct fake_reply {
    vbus_pdu_header hdr{};
    std::vector<uint8_t> payload;
    std::vector<vbus_iso_desc> iso;
    std::string thread;  // name of the thread that wrote it
    int32_t status() const { return static_cast<int32_t>(hdr.flags_status); }
};

// m_ guards every member. cv_ serves both read_pdu and wait_replies, so each change notifies all
// waiters and each waiter re-checks its own predicate.
class fake_vbus : public vbus_stub {
  public:
    int read_pdu(vbus_pdu *pdu, int timeout_ms) override {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                     [this] { return closed_ || !inbox_.empty(); });
        // Counted on every return, including timeouts and a closed bus, so a test can see the read
        // loop keep calling after close().
        reads_++;
        // Closed is checked before the inbox, so once close() has run, PDUs still queued are never
        // delivered.
        if (closed_) return -1;
        if (inbox_.empty()) return 0;
        // The PDU is kept in current_ so the pointers in *pdu stay valid after the deque entry is
        // popped. The next successful read overwrites it.
        current_ = inbox_.front();
        inbox_.pop_front();
        *pdu = current_.view();
        return 1;
    }

    int write_reply(const vbus_pdu_header &hdr, const uint8_t *payload, size_t len,
                    const vbus_iso_desc *iso, uint32_t packets) override {
        fake_reply r;
        r.hdr = hdr;
        // A zero len or zero packets count skips the copy, so null pointers are accepted in those
        // cases.
        if (len) r.payload.assign(payload, payload + len);
        if (packets) r.iso.assign(iso, iso + packets);
        // 16 bytes is the buffer size pthread_getname_np needs on Linux. If the call fails, the
        // name stays empty.
        char name[16] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        r.thread = name;
        // The copy and the name lookup happen before the lock, which is held only to append the
        // reply and wake any waiter.
        std::lock_guard<std::mutex> g(m_);
        replies_.push_back(std::move(r));
        cv_.notify_all();
        return 0;
    }

    // closed_ is never cleared, so every later read_pdu returns -1 at once.
    void close() override {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
        cv_.notify_all();
    }

    void feed(const fake_pdu &p) {
        std::lock_guard<std::mutex> g(m_);
        inbox_.push_back(p);
        cv_.notify_all();
    }

    // Waits (generously) until at least n replies were written.
    bool wait_replies(size_t n, int timeout_ms = 10000) {
        // Counts replies since the last clear_replies(). Returns false if the timeout passes
        // first.
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [&] { return replies_.size() >= n; });
    }

    // Returns a copy, so the test can inspect it while the device keeps writing.
    std::vector<fake_reply> replies() {
        std::lock_guard<std::mutex> g(m_);
        return replies_;
    }
    void clear_replies() {
        std::lock_guard<std::mutex> g(m_);
        replies_.clear();
    }
    int reads() {
        std::lock_guard<std::mutex> g(m_);
        return reads_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<fake_pdu> inbox_;
    // The last PDU that read_pdu handed out; the caller's view borrows its buffers.
    fake_pdu current_;
    std::vector<fake_reply> replies_;
    bool closed_ = false;
    int reads_ = 0;
};

// A control transfer on endpoint 0. The host buffer length is wLength unless
// given; an OUT request carries data as its data stage.
inline fake_pdu control_pdu(uint32_t seq, uint8_t bm, uint8_t req, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength, std::vector<uint8_t> data = {}, int buffer_len = -1) {
    fake_pdu p;
    p.hdr.command = VBUS_CMD_SUBMIT;
    p.hdr.seqnum = seq;
    p.hdr.devid = 0x00010001;
    // Bit 7 of bmRequestType picks the direction: 0x80 gives IN, 0x21 gives OUT.
    p.hdr.direction = (bm & 0x80) ? VBUS_DIR_IN : VBUS_DIR_OUT;
    p.hdr.ep = 0;
    // For example, wLength 255 with buffer_len 64 gives a 64-byte host buffer, while the setup
    // packet still says 255.
    p.hdr.length = buffer_len >= 0 ? static_cast<uint32_t>(buffer_len) : wLength;
    p.hdr.setup[0] = bm;
    p.hdr.setup[1] = req;
    // The setup fields are written little-endian, as USB lays out the setup packet.
    put_le16(p.hdr.setup + 2, wValue);
    put_le16(p.hdr.setup + 4, wIndex);
    put_le16(p.hdr.setup + 6, wLength);
    p.data = std::move(data);
    return p;
}

// An isochronous transfer of `packets` packets of pkt_len bytes.
inline fake_pdu iso_pdu(uint32_t seq, uint32_t ep, uint32_t dir, uint32_t packets,
                        uint32_t pkt_len) {
    fake_pdu p;
    p.hdr.command = VBUS_CMD_SUBMIT;
    p.hdr.seqnum = seq;
    p.hdr.direction = dir;
    p.hdr.ep = ep;
    // For 10 packets of 32 bytes the length is 320, and the descriptors below sit at offsets 0,
    // 32, …, 288, each 32 bytes long.
    p.hdr.length = packets * pkt_len;
    p.hdr.packets = packets;
    for (uint32_t k = 0; k < packets; k++) p.iso.push_back({k * pkt_len, pkt_len, 0, 0});
    if (dir == VBUS_DIR_OUT)
        for (uint32_t i = 0; i < p.hdr.length; i++) p.data.push_back(static_cast<uint8_t>(i));
    return p;
}
