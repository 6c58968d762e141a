/*
 * Validates one RTP datagram and fills an rx_rtp_packet whose payload points into the caller's
 * buffer. It skips the CSRC list and any header extension, and strips padding. A second function
 * maps each result code to fixed log text.
 */
#include "media/dsp/rx_rtp.h"

#include "platform/byte_order.h"

int rx_rtp_parse(const uint8_t *data, int len, rx_rtp_packet *out) {
    if (data == nullptr || len < k_rtp_fixed_header_bytes) return DSP_ERR_RTP_SHORT;
    const int version = data[0] >> 6;
    if (version != k_rtp_version) return DSP_ERR_RTP_VERSION;
    const bool padding = (data[0] & 0x20) != 0;
    const bool extension = (data[0] & 0x10) != 0;
    const int csrc_count = data[0] & 0x0f;

    // Each CSRC adds 4 bytes, so with csrc_count 2 the extension or payload starts at 12 + 8 = 20.
    int offset = k_rtp_fixed_header_bytes + csrc_count * k_rtp_csrc_bytes;
    if (offset > len) return DSP_ERR_RTP_SHORT;
    if (extension) {
        if (offset + k_rtp_extension_header_bytes > len) return DSP_ERR_RTP_SHORT;
        // The extension length counts 32-bit words after its own 4-byte header: a value of 3 moves
        // offset by 4 + 12 = 16 bytes.
        const int words = get_be16(data + offset + 2);
        offset += k_rtp_extension_header_bytes + words * 4;
        if (offset > len) return DSP_ERR_RTP_SHORT;
    }
    int end = len;
    if (padding) {
        // The last byte holds the padding count. Checking it against end - offset keeps padding
        // from reaching back into the header.
        const int pad = data[len - 1];
        // The count includes itself, so 0 is malformed as well.
        if (pad == 0 || pad > end - offset) return DSP_ERR_RTP_PADDING;
        end -= pad;
    }
    const int payload_len = end - offset;
    // A datagram that is only header and padding is rejected, so a successful parse always has at
    // least one payload byte.
    if (payload_len < k_rtp_min_payload_bytes || payload_len > k_rtp_max_payload_bytes) {
        return DSP_ERR_RTP_PAYLOAD_SIZE;
    }
    // Fields are written only after every check has passed, so *out is left untouched on any
    // error.
    out->payload_type = data[1] & 0x7f;
    out->marker = data[1] >> 7;
    out->seq = get_be16(data + 2);
    out->ts = get_be32(data + 4);
    out->ssrc = get_be32(data + 8);
    out->payload = data + offset;
    out->payload_len = payload_len;
    return DSP_OK;
}

const char *rx_rtp_error_text(int err) {
    switch (err) {
        case DSP_OK:
            return "ok";
        case DSP_ERR_RTP_SHORT:
            return "truncated RTP header";
        case DSP_ERR_RTP_VERSION:
            return "RTP version is not 2";
        case DSP_ERR_RTP_PADDING:
            return "RTP padding longer than the packet";
        case DSP_ERR_RTP_PAYLOAD_SIZE:
            return "RTP payload empty or too large";
        default:
            return "unknown RTP error";
    }
}
