// A duvo_link whose send hook records every frame, a settable clock for its
// lists, and a capture of log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/duvo_link.h"
#include "platform/byte_order.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"

using bytes = std::vector<uint8_t>;

inline bytes B(std::initializer_list<int> v) {
    bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}

inline bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Text with its terminating NUL, as JSON bodies travel.
inline bytes text_z(const std::string &s) {
    bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline bytes le32(uint32_t v) {
    bytes b(4);
    put_le32(b.data(), v);
    return b;
}

// New-framing header.
inline bytes hdr(int id, int kind, int ver, uint32_t seq, uint32_t len) {
    // Builds the 12-byte new-framing header: id, kind, a zero reserved byte, the version byte,
    // then sequence and body length as little-endian 32-bit words.
    return cat(cat(B({id, kind, 0, ver}), le32(seq)), le32(len));
}
// Kind 0 marks a data message; an empty body gives a bare 12-byte header.
inline bytes new_msg(int id, uint32_t seq, const bytes &body, int ver = 2) {
    return cat(hdr(id, 0, ver, seq, uint32_t(body.size())), body);
}
// The length byte goes through B's narrowing to uint8_t, so it is exact only for bodies of up to
// 255 bytes.
inline bytes old_msg(int id, const bytes &body) {
    return cat(B({id, int(body.size())}), body);
}

struct WireLink {
    duvo_link link;
    std::vector<bytes> sent;
    int send_result = 1;  // 0 or negative: the transport fails
    int socket = 1;
    // Clock for both message lists; the parse tests add milliseconds to it to age entries.
    uint64_t now = 1000000;
    std::vector<int> statuses;

    static int send_hook(void *ctx, const uint8_t *buf, size_t len) {
        WireLink *w = static_cast<WireLink *>(ctx);
        w->sent.emplace_back(buf, buf + len);
        // A positive send_result reports all len bytes as sent; otherwise send_result itself is
        // returned as the failure code. The frame is recorded in both cases.
        return w->send_result > 0 ? int(len) : w->send_result;
    }
    static int socket_hook(void *ctx) { return static_cast<WireLink *>(ctx)->socket; }
    static uint64_t clock(void *ctx) { return static_cast<WireLink *>(ctx)->now; }
    static void status_hook(void *ctx, int s) {
        static_cast<WireLink *>(ctx)->statuses.push_back(s);
    }

    explicit WireLink(int msg_version = 0) {
        duvo_link_hooks h{};
        h.send = send_hook;
        h.has_socket = socket_hook;
        h.status_changed = status_hook;
        // The hooks keep this pointer, so a WireLink must not be copied or moved after
        // construction.
        h.ctx = this;
        duvo_link_init(&link, &h);
        link.sent_list.SetClock(clock, this);
        link.recv_list.SetClock(clock, this);
        link.msg_version = msg_version;
    }
    ~WireLink() { duvo_link_deinit(&link); }
};
