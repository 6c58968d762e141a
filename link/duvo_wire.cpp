/*
 * Builds and sends the frames of the phone link. A command goes out in the old framing (id byte,
 * length byte, body) while the link's msg_version is 0. Otherwise it gets the 12-byte new header
 * with a rising sequence number, and a copy goes onto the sent list for re-sending. An ack reuses
 * a received header with the kind changed and no body. Each send goes through the link's send
 * hook.
 */
#include "link/duvo_wire.h"

#include <cstring>

#include "bus/duvo_cmd.h"
#include "platform/byte_order.h"
#include "platform/log.h"

namespace {

// Without a has_socket hook the link counts as connected, so duvo_send_cmd never resets it.
int has_socket(const duvo_link *link) {
    return link->hooks.has_socket ? link->hooks.has_socket(link->hooks.ctx) : 1;
}

}  // namespace

// New header layout: id, kind, reserved and version bytes, then sequence number and body length as
// little-endian 32-bit words at offsets 4 and 8; p needs 12 bytes.
void duvo_decode_new_header(const uint8_t *p, duvo_new_header *h) {
    h->id = p[0];
    h->kind = p[1];
    h->reserved = p[2];
    h->version = p[3];
    h->seq = get_le32(p + 4);
    h->len = get_le32(p + 8);
}

void duvo_encode_new_header(uint8_t *p, const duvo_new_header *h) {
    p[0] = h->id;
    p[1] = h->kind;
    p[2] = h->reserved;
    p[3] = h->version;
    put_le32(p + 4, h->seq);
    put_le32(p + 8, h->len);
}

// The body length comes from h->len, so body must hold that many bytes; returns 0 when that length
// is over the limit or out cannot hold header plus body.
size_t duvo_frame_new(uint8_t *out, size_t cap, const duvo_new_header *h, const void *body) {
    size_t len = h->len;
    if (len > DUVO_NEW_BODY_MAX || cap < DUVO_NEW_HEADER_SIZE + len) return 0;
    duvo_encode_new_header(out, h);
    if (len) std::memcpy(out + DUVO_NEW_HEADER_SIZE, body, len);
    return DUVO_NEW_HEADER_SIZE + len;
}

// Returns 0 when len is over the old limit or cap is too small, else the frame length.
size_t duvo_frame_old(uint8_t *out, size_t cap, uint8_t id, const void *body, size_t len) {
    if (len > DUVO_OLD_BODY_MAX || cap < DUVO_OLD_HEADER_SIZE + len) return 0;
    out[0] = id;
    out[1] = uint8_t(len);
    if (len) std::memcpy(out + DUVO_OLD_HEADER_SIZE, body, len);
    return DUVO_OLD_HEADER_SIZE + len;
}

int duvo_send_cmd(duvo_link *link, size_t len, const void *body, uint8_t id) {
    if (id != DUVO_CMD_C2P_KEEP_ALIVE)
        log_print(0, LL_INFO, "Send cmd(0x%x: %s) to phone\n", id, duvo_cmd_name(id));
    if (!body) len = 0;
    // This send opens a new connection: old framing, and nothing left over
    // from the previous one.
    if (!has_socket(link)) duvo_link_connection_reset(link);

    uint8_t frame[DUVO_MSG_MAX];
    int ret;
    if (link->msg_version != 0) {
        if (len > DUVO_NEW_BODY_MAX) {
            log_print(0, LL_ERR, "Send cmd(0x%x: %s) body of %zu bytes too long, not sent\n", id,
                      duvo_cmd_name(id), len);
            return -1;
        }
        // The sequence number rises once per new-format data message, even when the send then
        // fails.
        link->tx_seq += 1;
        duvo_new_header h{id,           DUVO_KIND_DATA, 0, DUVO_PC_FORMAT_VERSION,
                          link->tx_seq, uint32_t(len)};
        size_t n = duvo_frame_new(frame, sizeof frame, &h, body);
        ret = link->hooks.send(link->hooks.ctx, frame, n);
        // The frame is recorded whatever send returned, so a failed send is still re-sent by the
        // re-send tick until acknowledged or out of tries.
        link->sent_list.Add(frame, frame + DUVO_NEW_HEADER_SIZE, len);
    } else {
        // Unlike the new framing, which refuses a long body with -1, the old framing cuts it and
        // sends.
        if (len > DUVO_OLD_BODY_MAX) {
            log_print(0, LL_WARN, "Send cmd(0x%x: %s) body cut from %zu to %zu bytes\n", id,
                      duvo_cmd_name(id), len, DUVO_OLD_BODY_MAX);
            len = DUVO_OLD_BODY_MAX;
        }
        size_t n = duvo_frame_old(frame, sizeof frame, id, body, len);
        ret = link->hooks.send(link->hooks.ctx, frame, n);
    }
    // A result of 0 or less is logged as a failure and passed back unchanged.
    if (ret <= 0)
        log_print(0, LL_ERR, "Send cmd(0x%x: %s) to phone fail, ret:%d\n", id, duvo_cmd_name(id),
                  ret);
    return ret;
}

// The ack keeps the received id, version and sequence number; the sender's RemoveAcked matches on
// id and sequence number alone.
int duvo_send_ack(duvo_link *link, const uint8_t *header) {
    duvo_new_header h;
    duvo_decode_new_header(header, &h);
    h.kind = DUVO_KIND_ACK;
    h.reserved = 0;
    h.len = 0;
    uint8_t frame[DUVO_NEW_HEADER_SIZE];
    duvo_encode_new_header(frame, &h);
    return link->hooks.send(link->hooks.ctx, frame, sizeof frame);
}

int duvo_send_raw(duvo_link *link, const uint8_t *buf, size_t len) {
    // Nothing to send returns 0 without calling the hook.
    if (!buf || len == 0) return 0;
    return link->hooks.send(link->hooks.ctx, buf, len);
}
