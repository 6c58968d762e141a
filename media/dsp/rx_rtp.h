// RTP header parsing for the receive engine (RFC 3550 fixed header, CSRC list,
// header extension and padding).
#pragma once

#include <cstdint>

#include "media/dsp/dsp_result.h"

constexpr int k_rtp_fixed_header_bytes = 12;
constexpr int k_rtp_version = 2;
constexpr int k_rtp_csrc_bytes = 4;
constexpr int k_rtp_extension_header_bytes = 4;
constexpr int k_rtp_min_payload_bytes = 1;
constexpr int k_rtp_max_payload_bytes = 15999;

struct rx_rtp_packet {
    uint8_t payload_type;  // 7 bits
    uint8_t marker;        // 0 or 1
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    const uint8_t *payload;  // points into the datagram
    int payload_len;         // bytes, padding removed
};

// Parses one datagram. Returns DSP_OK and fills *out, or one of the
// DSP_ERR_RTP_ codes.
int rx_rtp_parse(const uint8_t *data, int len, rx_rtp_packet *out);

// Fixed text for an rx_rtp_parse result, for log lines.
const char *rx_rtp_error_text(int err);
