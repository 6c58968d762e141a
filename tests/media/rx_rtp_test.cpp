/*
 * Builds RTP and RTCP datagrams byte by byte and checks what rx_rtp_parse and rx_rtcp_check make
 * of them. header() gives a 12-byte fixed header whose first byte the caller picks, then filler
 * payload, and tests append CSRCs, an extension or padding as needed. rx_rtp_parse fills an
 * rx_rtp_packet and returns DSP_OK or a DSP_ERR_RTP_* code. rx_rtcp_check returns the number of
 * packets in a compound datagram, or -1.
 */
#include "media/dsp/rx_rtp.h"
#include "media/dsp/rx_rtcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> header(uint8_t b0, int payload_bytes) {
    // Byte 1 is 0x80|108, which sets the marker bit and payload type 108. Bytes 2-3 give seq
    // 0x1234 and bytes 4-7 give timestamp 0x140. b0 carries the version, padding, extension and
    // CSRC-count bits, so 0x80 is version 2 with none of them.
    std::vector<uint8_t> p = {b0, 0x80 | 108, 0x12, 0x34, 0, 0, 0x01, 0x40, 0xde, 0xad, 0xbe, 0xef};
    p.resize(p.size() + static_cast<size_t>(payload_bytes), 0x55);
    return p;
}

TEST(RxRtp, ParsesFixedHeaderFields) {
    const std::vector<uint8_t> p = header(0x80, 320);
    rx_rtp_packet r{};
    ASSERT_EQ(rx_rtp_parse(p.data(), static_cast<int>(p.size()), &r), DSP_OK);
    EXPECT_EQ(r.payload_type, 108);
    EXPECT_EQ(r.marker, 1);
    EXPECT_EQ(r.seq, 0x1234);
    EXPECT_EQ(r.ts, 0x140u);
    EXPECT_EQ(r.ssrc, 0xdeadbeefu);
    EXPECT_EQ(r.payload_len, 320);
    // The payload is a pointer into the caller's buffer, starting right after the 12 header bytes.
    EXPECT_EQ(r.payload, p.data() + 12);
}

TEST(RxRtp, SkipsCsrcExtensionAndPadding) {
    // Two CSRCs, an extension of one word, 10 payload bytes and 3 bytes of padding.
    std::vector<uint8_t> p = header(0x80 | 0x20 | 0x10 | 2, 0);
    p.insert(p.end(), 8, 0xcc);                   // CSRCs
    p.insert(p.end(), {0xbe, 0xde, 0x00, 0x01});  // extension header, 1 word
    p.insert(p.end(), 4, 0xee);
    p.insert(p.end(), 10, 0x11);   // payload
    p.insert(p.end(), {0, 0, 3});  // padding, last byte = count
    rx_rtp_packet r{};
    ASSERT_EQ(rx_rtp_parse(p.data(), static_cast<int>(p.size()), &r), DSP_OK);
    EXPECT_EQ(r.payload_len, 10);
    EXPECT_EQ(r.payload[0], 0x11);
    EXPECT_EQ(r.payload[9], 0x11);
}

TEST(RxRtp, RefusesMalformedDatagrams) {
    struct refusal {
        const char *what;
        std::vector<uint8_t> bytes;
        int expect;
    };
    // A CSRC count of 3 needs 12 bytes after the header, but only 4 follow.
    std::vector<uint8_t> csrc_cut = header(0x80 | 3, 4);  // claims 12 CSRC bytes, has 4
    std::vector<uint8_t> ext_cut = header(0x90, 0);
    // 9 words are 36 bytes, and only 2 follow.
    ext_cut.insert(ext_cut.end(), {0xbe, 0xde, 0x00, 0x09, 1, 2});  // 9 words promised
    std::vector<uint8_t> pad_all = header(0xa0, 4);
    // 0xa0 sets version 2 and the padding bit. The count 5 exceeds the 4 bytes after the header.
    pad_all.back() = 5;  // more padding than payload
    std::vector<uint8_t> pad_zero = header(0xa0, 4);
    pad_zero.back() = 0;
    const refusal cases[] = {
        {"11 bytes", std::vector<uint8_t>(11, 0x80), DSP_ERR_RTP_SHORT},
        {"header only, no payload", header(0x80, 0), DSP_ERR_RTP_PAYLOAD_SIZE},
        {"version 1", header(0x40, 160), DSP_ERR_RTP_VERSION},
        {"version 0", header(0x00, 160), DSP_ERR_RTP_VERSION},
        {"CSRC list beyond end", csrc_cut, DSP_ERR_RTP_SHORT},
        {"extension beyond end", ext_cut, DSP_ERR_RTP_SHORT},
        {"padding larger than payload", pad_all, DSP_ERR_RTP_PADDING},
        {"padding count zero", pad_zero, DSP_ERR_RTP_PADDING},
        {"payload 16000 bytes", header(0x80, 16000), DSP_ERR_RTP_PAYLOAD_SIZE},
    };
    for (const refusal &c : cases) {
        rx_rtp_packet r{};
        EXPECT_EQ(rx_rtp_parse(c.bytes.data(), static_cast<int>(c.bytes.size()), &r), c.expect)
            << c.what;
    }
    rx_rtp_packet r{};
    // 15999 bytes parse and 16000 fail, which pins the payload limit between them.
    const std::vector<uint8_t> largest = header(0x80, 15999);
    EXPECT_EQ(rx_rtp_parse(largest.data(), static_cast<int>(largest.size()), &r), DSP_OK);
    EXPECT_EQ(rx_rtp_parse(nullptr, 100, &r), DSP_ERR_RTP_SHORT);
}

TEST(RxRtcp, ChecksCompoundPackets) {
    // RR with no report blocks (8 bytes), then SDES with one empty chunk (8 bytes).
    const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
    const std::vector<uint8_t> sdes = {0x81, 202, 0, 1, 1, 2, 3, 4};
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> bad_version = rr;
    bad_version[0] = 0x40;
    std::vector<uint8_t> long_length = rr;
    // A length of 5 promises 24 bytes in an 8-byte datagram.
    long_length[3] = 5;
    std::vector<uint8_t> padded_first = cat(rr, sdes);
    padded_first[0] |= 0x20;
    struct rtcp_case {
        const char *what;
        std::vector<uint8_t> bytes;
        int expect;
    };
    const rtcp_case cases[] = {
        {"RR alone", rr, 1},
        {"RR + SDES", cat(rr, sdes), 2},
        {"starts with SDES", sdes, -1},
        {"version 1", bad_version, -1},
        {"length beyond datagram", long_length, -1},
        {"trailing bytes", cat(rr, {0x80, 202}), -1},
        {"padding on the first of two", padded_first, -1},
        {"RTP packet", {0x80, 108, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5}, -1},
    };
    for (const rtcp_case &c : cases) {
        EXPECT_EQ(rx_rtcp_check(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expect)
            << c.what;
    }
}

}  // namespace
