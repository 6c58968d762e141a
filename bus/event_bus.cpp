/*
 * Creates the event bus's connected packet socket pair and moves events over it. duvo_event_post
 * encodes one event into a stack frame with duvo_event_encode and sends it as a single packet.
 * duvo_event_read receives pending packets without blocking and passes each to duvo_event_walk,
 * which decodes the little-endian header and calls the caller's function once per whole event. A
 * body pointer handed to that function points into the reader's stack buffer, so it is valid only
 * during the call.
 */
#include "bus/event_bus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/byte_order.h"
#include "platform/log.h"

int duvo_event_bus_init(int *send_sock, int *recv_sock) {
    int sv[2];
    // SOCK_CLOEXEC keeps both ends from passing into a program started with exec.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        log_print(0, LL_ERR, "Failed to create the event bus socket pair, err:%d\n", errno);
        return BUS_FAIL;
    }
    int flags = fcntl(sv[0], F_GETFL);
    // flags < 0 catches a failed F_GETFL; on either failure both ends are closed and the output
    // pointers are left unset.
    if (flags < 0 || fcntl(sv[0], F_SETFL, flags | O_NONBLOCK) != 0) {
        log_print(0, LL_ERR, "udp plugin; cannot set O_NONBLOCK to the file desciptor!\n");
        close(sv[0]);
        close(sv[1]);
        return BUS_FAIL;
    }
    // Room for many pending events: a burst from the device must not be refused.
    int size = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    *send_sock = sv[0];
    *recv_sock = sv[1];
    return 0;
}

void duvo_event_bus_close(int send_sock, int recv_sock) {
    if (send_sock >= 0) close(send_sock);
    if (recv_sock >= 0) close(recv_sock);
}

size_t duvo_event_encode(uint8_t *out, const void *body, size_t size, uint32_t type, uint32_t code,
                         int32_t value) {
    // A null body forces size 0 whatever size says, so nothing is read through it.
    if (body == nullptr) size = 0;
    if (size > EVT_BODY_MAX) return 0;
    // Zeroing the whole frame clears the two trailing bytes after the body: a 5-byte body fills
    // bytes 0–13 with the header and 14–18 with the body, leaves 19–20 zero, and returns 21.
    std::memset(out, 0, size + 16);
    put_le32(out, type);
    put_le32(out + 4, code);
    put_le32(out + 8, uint32_t(value));
    put_le16(out + 12, uint16_t(size));
    if (size) std::memcpy(out + EVT_HEADER_SIZE, body, size);
    return size + 16;
}

int duvo_event_post(const void *body, size_t size, int send_sock, uint32_t type, uint32_t code,
                    int32_t value) {
    uint8_t frame[EVT_FRAME_MAX];
    size_t len = duvo_event_encode(frame, body, size, type, code, value);
    if (len == 0) {
        log_print(0, LL_ERR, "event body of %zu bytes is too large, dropped\n", size);
        return BUS_ERR_POST;
    }
    // MSG_DONTWAIT makes a full receive buffer fail the post instead of blocking the poster;
    // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
    ssize_t n = send(send_sock, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
        log_print(0, LL_ERR, "send message fail, err:%d\n", errno);
        return BUS_ERR_POST;
    }
    return 0;
}

size_t duvo_event_walk(const uint8_t *buf, size_t len, duvo_event_fn fn, void *ctx) {
    size_t off = 0;
    // len - off cannot wrap, because off only grows by messages already checked to fit in len.
    while (len - off >= 16) {
        const uint8_t *p = buf + off;
        duvo_event ev;
        ev.type = get_le32(p);
        ev.code = get_le32(p + 4);
        ev.value = int32_t(get_le32(p + 8));
        ev.size = uint16_t(p[12] | p[13] << 8);
        // The size field can reach 65535; anything above EVT_BODY_MAX returns len, so the caller
        // treats the whole buffer as consumed.
        if (ev.size > EVT_BODY_MAX) {
            log_print(0, LL_ERR, "read duvo message err!\n");
            return len;  // malformed: drop the rest of this read
        }
        if (size_t(ev.size) + 16 > len - off) break;  // incomplete tail
        ev.body = p + EVT_HEADER_SIZE;
        fn(ctx, &ev);
        off += size_t(ev.size) + 16;
    }
    return off;
}

int duvo_event_read(int recv_sock, duvo_event_fn fn, void *ctx) {
    // Each packet is one event; take what is pending up to the read limit.
    uint8_t buf[EVT_FRAME_MAX];
    int handled = 0;
    size_t total = 0;
    // The loop stops once another full frame might pass EVT_READ_MAX: with full 1040-byte packets
    // it reads 19 (19760 bytes), since a 20th could reach 20800.
    while (total + EVT_FRAME_MAX <= EVT_READ_MAX) {
        ssize_t n = recv(recv_sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            log_print(0, LL_ERR, "read duvo message err!\n");
            // Events already dispatched are reported as a count rather than hidden behind
            // BUS_FAIL.
            return handled ? handled : BUS_FAIL;
        }
        if (n == 0) break;
        total += size_t(n);
        // duvo_event_fn is a plain function pointer, so the lambda captures nothing and reaches
        // the caller's function and the counter through ctx.
        struct Counted {
            duvo_event_fn fn;
            void *ctx;
            int n;
        } c{fn, ctx, 0};
        duvo_event_walk(
            buf, size_t(n),
            [](void *x, const duvo_event *ev) {
                Counted *c = static_cast<Counted *>(x);
                c->fn(c->ctx, ev);
                ++c->n;
            },
            &c);
        handled += c.n;
    }
    return handled;
}
