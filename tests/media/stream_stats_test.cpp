// The call statistics line: the stream's own counters (received, sent,
// lost, authentication failures), the receive engine's, and the USB host's
// dropped frames, at the end of a stream and once a minute while it runs.
#include <string>
#include <vector>

#include "media/call_stats.h"
#include "media/dsp/dsp_setup.h"
#include "media/dsp/rx_engine.h"
#include "platform/byte_order.h"
#include "stream_fixture.h"

namespace {

// Each case feeds bare RTP headers carrying the listed sequence numbers into a freshly reset
// call_stats, then checks the received count and the loss. Every datagram counts as received,
// duplicates included. Loss counts only numbers that never arrived. With 1, 2, 5, 6 the missing 3
// and 4 give 2. Across the wrap, 65534, 65535, 1, 2 misses only 0, giving 1. In the restart case,
// 102 and 40002 are missing, giving 2, and the jump from 103 to 40000 is not counted as a loss.
TEST(CallStats, LossCountsNumbersThatNeverCame) {
    struct {
        const char *what;
        std::vector<uint16_t> seqs;
        uint64_t received, lost;
    } cases[] = {
        {"in order", {1, 2, 3, 4}, 4, 0},
        {"a gap", {1, 2, 5, 6}, 4, 2},
        {"duplicates do not hide a loss", {1, 2, 2, 4, 4, 2}, 6, 1},
        {"reordered arrives late", {1, 3, 2, 4}, 4, 0},
        {"late past a later gap", {10, 12, 14, 11}, 4, 1},
        {"over the wrap", {65534, 65535, 1, 2}, 4, 1},
        {"the phone restarts its numbering", {100, 101, 103, 40000, 40001, 40003}, 6, 2},
        {"first packet only", {7}, 1, 0},
    };
    for (auto &c : cases) {
        call_stats cs;
        call_stats_reset(&cs, 0);
        for (uint16_t s : c.seqs) {
            // Byte 0 is 0x80 and byte 1 is payload type 108. The sequence number is big-endian in
            // bytes 2 and 3, and the remaining header bytes stay zero.
            uint8_t hdr[12] = {0x80, 108, uint8_t(s >> 8), uint8_t(s)};
            call_stats_rtp_in(&cs, hdr, sizeof hdr);
        }
        EXPECT_EQ(c.received, cs.rx_packets) << c.what;
        EXPECT_EQ(c.lost, call_stats_lost(&cs)) << c.what;
    }
}

constexpr int kPayload = 320;

// The phone side of a call. With SRTP on, phone_kit is a session built from the stream's encode
// key and the phone's key line, so datagrams sent through it are protected as the phone's would
// be.
struct StatsFixture : StreamFixture {
    srtp_kit *phone_kit = nullptr;
    void TearDown() override {
        srtp_kit_destroy(phone_kit);
        StreamFixture::TearDown();
    }
    void start(int srtp) {
        dsp_setup();
        st.srtp_enable = srtp;
        audio_stream_set_active(&st, 1, 0);
        audio_stream_set_active(&st, 1, 1);
        ASSERT_EQ(call_start(), 0);
        if (srtp) {
            ASSERT_EQ(srtp_kit_create(&phone_kit, st.encode_key, int(strlen(st.encode_key)),
                                      phone_key.c_str(), int(phone_key.size())),
                      0);
        }
    }
    // Sends RTP packet seq (protected when the stream uses SRTP); a forged
    // one has a wrong tag; again repeats the last datagram as it was.
    void send(uint16_t seq, bool forge = false) {
        std::vector<uint8_t> p(12 + kPayload + SRTP_KIT_TRAILER_MAX);
        // The timestamp advances 160 per sequence number. That is the 160 samples of one 320-byte
        // payload, which is 10 ms at the fixture's 16000 Hz.
        uint32_t ts = seq * 160u;
        p[0] = 0x80;
        p[1] = 108;
        put_be16(&p[2], seq);
        put_be32(&p[4], ts);
        p[11] = 7;
        int len = 12 + kPayload;
        if (forge) {
            // Ten bytes of zeros stand where an authentication tag would be, so the stream treats
            // the datagram as protected and its check fails.
            len += 10;  // looks protected, its tag is wrong
        } else if (phone_kit) {
            EXPECT_EQ(srtp_kit_protect(phone_kit, p.data(), &len, p.size()), 0);
        }
        p.resize(size_t(len));
        // The datagram is kept exactly as sent, protection included, so that again() replays it
        // byte for byte.
        last_ = p;
        send_raw(p);
    }
    void again() { send_raw(last_); }
    void send_raw(const std::vector<uint8_t> &p) {
        int len = int(p.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(config_get().media_port));
        // sendto must report the whole datagram as sent.
        ASSERT_EQ(sendto(phone_fd, p.data(), size_t(len), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  len);
    }
    // One 10 ms receive step (the datagram just sent is on loopback by then).
    void step() {
        int16_t pcm[kPayload / 2];
        // The short real sleep lets the loopback datagram arrive before the receive step. Stream
        // time comes from the fake clock, so this wait does not move it.
        usleep(2000);
        audio_stream_receive(&st, nullptr, pcm, kPayload);
    }
    std::vector<uint8_t> last_;
    std::vector<std::string> stats_lines(const char *when) {
        std::vector<std::string> out;
        std::string head = std::string("call stats (") + when + "): ";
        std::string all = log.text();
        // Splits the log at each newline, keeping the newline in each piece. Only lines that begin
        // with the requested head are collected, and a final piece without a newline is ignored.
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string l = all.substr(at, end - at + 1);
            if (l.rfind(head, 0) == 0) out.push_back(l);
        }
        return out;
    }
};

// Sequence numbers 1, 2, 3, 6, 7, 7, 8 leave 4 and 5 lost and 7 duplicated. The late 2 sent
// afterwards raises received to 8 and late to 1, and the loss stays 2.
TEST_F(StatsFixture, EndOfStreamLineCarriesEveryCounter) {
    start(0);
    for (uint16_t s : {1, 2, 3, 6, 7, 7, 8}) {
        send(s);
        step();
    }
    // Thirty steps with nothing sent empty the jitter buffer, so the engine must conceal and
    // expands becomes non-zero.
    for (int i = 0; i < 30; i++) step();  // the buffer runs dry: concealment
    send(2);                              // long past its playout
    step();
    std::vector<int16_t> pcm(160, 100);
    // Three sent frames produce "sent 3" in the line.
    for (int i = 0; i < 3; i++) audio_stream_send(&st, pcm.data(), 320, nullptr);
    // 640 bytes count as two 320-byte capture frames and 320 bytes as one playback frame.
    audio_stream_count_usb_drop(&st, 1, 640);  // two capture frames
    audio_stream_count_usb_drop(&st, 0, 320);  // one playback frame
    dsp_rx_stats rx{};
    ASSERT_EQ(dsp_rx_get_stats(dsp_rx_context(), &rx), 0);
    EXPECT_GT(rx.expands, 0u);
    EXPECT_EQ(rx.duplicates, 1u);
    EXPECT_EQ(rx.late, 1u);
    // Nothing is logged for the end until the stream is destroyed, and destroying it writes
    // exactly one end line.
    EXPECT_TRUE(stats_lines("end").empty());
    rtp_stream_destroy(&st);

    auto lines = stats_lines("end");
    ASSERT_EQ(lines.size(), 1u);
    char want[512];
    // The engine's figures and the jitter-buffer delays are read back from rx and st.stats rather
    // than fixed, because they depend on the engine's timing.
    snprintf(want, sizeof want,
             "call stats (end): rtp received 8 sent 3 lost 2 late 1 duplicated 1 "
             "srtp auth failures 0; frames concealed %u accelerated %u expanded %u merged %u; "
             "jitter buffer %d ms, max %d ms; usb frames dropped capture 2 playback 1\n",
             rx.expands, rx.accelerates, rx.preemptive_expands, rx.merges, st.stats.jb_delay_ms,
             st.stats.jb_delay_max_ms);
    EXPECT_EQ(lines[0], want);
    EXPECT_GT(st.stats.jb_delay_max_ms, 0);
}

TEST_F(StatsFixture, ARunningCallLogsOnceAMinute) {
    start(1);
    for (uint16_t s = 1; s <= 5; s++) {
        send(s);
        step();
    }
    // The replayed datagram counts as duplicated and not as received. The forged one that follows
    // counts as an authentication failure and not as received, so the running line shows received
    // 5.
    again();  // SRTP refuses a replay: a duplicate on the wire
    step();
    send(6, true);  // fails authentication
    step();
    EXPECT_TRUE(stats_lines("running").empty());
    // One millisecond short of a full period produces no running line, and the period reached
    // exactly produces the first one.
    g_fake_now_ms += CALL_STATS_PERIOD_MS - 1;
    step();
    EXPECT_TRUE(stats_lines("running").empty());
    g_fake_now_ms += 1;
    step();
    step();
    auto lines = stats_lines("running");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("call stats (running): rtp received 5 sent 0 lost 0 late 0 "
                             "duplicated 1 srtp auth failures 1;",
                             0),
              0u)
        << lines[0];
    // A second full period of fake time produces a second running line.
    g_fake_now_ms += CALL_STATS_PERIOD_MS;
    step();
    EXPECT_EQ(stats_lines("running").size(), 2u);
    // A new stream starts its own counters.
    rtp_stream_destroy(&st);
    ASSERT_EQ(stats_lines("end").size(), 1u);
}

}  // namespace
