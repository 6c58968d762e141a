// The receive context end to end: packets in through put_packet, one 10 ms
// frame out per process. The tick loop is the fake clock: the engine measures
// arrival times by the frames it has produced.
#include "media/dsp/rx_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "media/dsp/dsp_codec.h"
#include "media/dsp/jb_decision.h"
#include "platform/byte_order.h"

namespace {

// At 16 kHz a 10 ms frame is 160 samples; 108 is configured below as the voice payload type.
constexpr int k_rate = 16000;
constexpr int k_frame = 160;
constexpr int k_pt = 108;
constexpr double k_pi = 3.14159265358979323846;

// Builds a 12-byte RTP header with version 2 and no padding, extension or CSRCs, then the samples
// as big-endian 16-bit words; a 160-sample frame gives 332 bytes.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, const int16_t *pcm,
                         int samples) {
    std::vector<uint8_t> p(12 + 2 * size_t(samples));
    p[0] = 0x80;
    p[1] = k_pt;
    put_be16(&p[2], seq);
    put_be32(&p[4], ts);
    put_be32(&p[8], ssrc);
    for (int i = 0; i < samples; ++i)
        put_be16(&p[12 + 2 * size_t(i)], static_cast<uint16_t>(pcm[i]));
    return p;
}

// Harmonic tone, the same sample for the same absolute position.
int16_t tone_at(int64_t pos) {
    double v = 0;
    // Four harmonics of 160 Hz with amplitude 1/h and phase offset h; at 16 kHz the fundamental
    // repeats every 100 samples.
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * k_pi * 160.0 * h * pos / k_rate + h) / h;
    // The amplitudes sum to about 2.08, so dividing by 2.1 keeps the result below 6000 in
    // magnitude and well inside int16.
    return static_cast<int16_t>(6000 * v / 2.1);
}

class RxEngine : public ::testing::Test {
  public:
    void SetUp() override {
        uint32_t size = 0;
        ASSERT_EQ(dsp_rx_engine.get_size(&size), 0);
        ASSERT_EQ(size, DSP_RX_CTX_SIZE);
        // The context lives in uint64_t words with one extra, so it is 8-byte aligned and covers
        // size bytes even when size is not a multiple of 8.
        storage.assign(size / sizeof(uint64_t) + 1, 0);
        ctx = reinterpret_cast<dsp_ctx *>(storage.data());
        ASSERT_EQ(dsp_rx_engine.init(ctx), 0);
        ASSERT_TRUE(dsp_ctx_valid(ctx));
        // Default limits: minimum delay 20 ms, maximum 120 ms, start 60 ms.
        configure(20, 120, 60);
    }

    // The params sit in a head at the start of the context; changes to them are picked up by
    // ctx->reset, as configure and the tests do after editing them.
    dsp_rx_params &params() { return reinterpret_cast<dsp_rx_ctx_head *>(ctx)->params; }

    // Sets a 16 kHz output descriptor, the L16 16 kHz codec, the voice payload type and a start
    // command, then resets; calling it again restarts the engine from scratch.
    void configure(int min_ms, int max_ms, int start_ms) {
        ASSERT_EQ(dsp_pcm_setup(&out, k_rate), 0);
        params().out1 = &out;
        params().codec_id = DSP_CODEC_L16_16K;
        params().voice_pt = k_pt;
        params().command_flags = DSP_CMD_START;
        params().min_delay_ms = min_ms;
        params().max_delay_ms = max_ms;
        params().start_delay_ms = start_ms;
        ASSERT_EQ(ctx->reset(ctx), 0);
    }

    int put_constant(uint16_t seq, uint32_t ts, int16_t value, uint32_t ssrc = 0x11111111) {
        // All 160 samples carry one value, so the played value identifies which packet was heard.
        std::vector<int16_t> pcm(k_frame, value);
        const std::vector<uint8_t> p = rtp(seq, ts, ssrc, pcm.data(), k_frame);
        return ctx->put_packet(ctx, p.data(), DSP_PKT_RTP, static_cast<int>(p.size()));
    }

    // The packet of sender tick t of a tone stream.
    int put_tone(int64_t t, uint32_t ssrc = 0x22222222, uint32_t ts_base = 1000) {
        int16_t pcm[k_frame];
        // Tick t covers tone positions t*160 onward, so consecutive packets join without a seam;
        // ts_base shifts only the RTP timestamp.
        for (int i = 0; i < k_frame; ++i) pcm[i] = tone_at(t * k_frame + i);
        const std::vector<uint8_t> p =
            rtp(static_cast<uint16_t>(t), ts_base + static_cast<uint32_t>(t * k_frame), ssrc, pcm,
                k_frame);
        return ctx->put_packet(ctx, p.data(), DSP_PKT_RTP, static_cast<int>(p.size()));
    }

    std::vector<int16_t> process() {
        // Each process call writes one frame into out; the copy holds out.samples values.
        EXPECT_EQ(ctx->process(ctx), 0);
        return std::vector<int16_t>(out.data, out.data + out.samples);
    }

    dsp_rx_stats stats() {
        dsp_rx_stats s{};
        EXPECT_EQ(dsp_rx_get_stats(ctx, &s), 0);
        return s;
    }

    // Distinct non-zero values in the order they first appear.
    static std::vector<int16_t> runs(const std::vector<int16_t> &pcm) {
        std::vector<int16_t> r;
        for (int16_t v : pcm) {
            // Zeros are skipped and repeats collapsed, so {0, 5, 5, 0, 5, 7} gives {5, 7}.
            if (v != 0 && (r.empty() || r.back() != v)) r.push_back(v);
        }
        return r;
    }

    std::vector<uint64_t> storage;
    dsp_ctx *ctx = nullptr;
    dsp_pcm out{};
};

TEST_F(RxEngine, ResetChecksDescriptorsAndRates) {
    struct reset_case {
        const char *what;
        std::function<void(RxEngine *)> setup;
        int expect;
    };
    // Static, so the capture-less lambda can reach it and the descriptor outlives the case that
    // sets it.
    static dsp_pcm other;
    const reset_case cases[] = {
        {"no output descriptor", [](RxEngine *t) { t->params().out1 = nullptr; },
         DSP_ERR_DESCRIPTOR},
        {"second descriptor of another size",
         [](RxEngine *t) {
             dsp_pcm_setup(&other, 32000);
             t->params().out2 = &other;
         },
         DSP_ERR_DESCRIPTOR},
        {"44100 Hz output", [](RxEngine *t) { dsp_pcm_setup(&t->out, 44100); }, DSP_ERR_CODEC},
        {"unknown codec", [](RxEngine *t) { t->params().codec_id = 0x7000000; }, DSP_ERR_CODEC},
    };
    for (const reset_case &c : cases) {
        configure(20, 120, 60);
        c.setup(this);
        EXPECT_EQ(ctx->reset(ctx), c.expect) << c.what;
        // After a failed reset put_packet returns -1, so a half-configured engine takes no
        // packets.
        EXPECT_EQ(put_constant(1, 160, 5), -1) << c.what << ": no packets after a failed reset";
        // configure leaves out2 alone, so it is cleared here before the next case.
        params().out2 = nullptr;
    }
}

TEST_F(RxEngine, NoPacketsGiveFramesOfZeros) {
    // Every tick still yields a full frame of zeros when nothing has arrived, and each counts as a
    // silent frame.
    for (int i = 0; i < 50; ++i) {
        const std::vector<int16_t> f = process();
        ASSERT_EQ(f.size(), static_cast<size_t>(k_frame));
        for (int16_t v : f) ASSERT_EQ(v, 0);
    }
    EXPECT_EQ(stats().silent_frames, 50u);
}

TEST_F(RxEngine, RefusesBadPacketsAndKeepsWhatIsStored) {
    ASSERT_EQ(put_constant(1, 160, 100), 0);
    // Twelve bytes are only a header, so the packet has no payload and is refused.
    const uint8_t short_packet[12] = {0x80, k_pt, 0, 2, 0, 0, 1, 0x40, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(ctx->put_packet(ctx, short_packet, DSP_PKT_RTP, 12), -1);
    std::vector<int16_t> pcm(k_frame, 7);
    std::vector<uint8_t> v1 = rtp(3, 480, 0x11111111, pcm.data(), k_frame);
    // 0x40 puts version 1 in the top two bits, so the packet is refused.
    v1[0] = 0x40;
    EXPECT_EQ(ctx->put_packet(ctx, v1.data(), DSP_PKT_RTP, static_cast<int>(v1.size())), -1);
    std::vector<int16_t> big(8000, 9);  // 16000 payload bytes
    const std::vector<uint8_t> oversized = rtp(4, 640, 0x11111111, big.data(), 8000);
    EXPECT_EQ(
        ctx->put_packet(ctx, oversized.data(), DSP_PKT_RTP, static_cast<int>(oversized.size())),
        -1);
    // The same sequence and timestamp as the stored packet counts as a duplicate rather than as
    // invalid.
    EXPECT_EQ(put_constant(1, 160, 100), -1) << "duplicate";
    EXPECT_EQ(ctx->put_packet(ctx, short_packet, DSP_PKT_RTCP, 12), -1) << "RTCP is not received";
    const dsp_rx_stats s = stats();
    // Invalid covers the header-only, version 1, oversized and RTCP packets: 4 in all, with the
    // duplicate counted separately.
    EXPECT_EQ(s.invalid, 4u);
    EXPECT_EQ(s.duplicates, 1u);
    EXPECT_EQ(s.packets_accepted, 1u);

    std::vector<int16_t> played;
    // Ten frames are 100 ms, past the 60 ms start delay, so the stored packet has had time to
    // play.
    for (int i = 0; i < 10; ++i) {
        const std::vector<int16_t> f = process();
        played.insert(played.end(), f.begin(), f.end());
    }
    ASSERT_FALSE(runs(played).empty());
    EXPECT_EQ(runs(played).front(), 100) << "the stored packet still plays";
}

TEST_F(RxEngine, PlaysInSequenceOrderAcrossWrap) {
    struct order_case {
        const char *what;
        std::vector<uint16_t> arrival;
        std::vector<int16_t> expect;
    };
    // Sequence s carries samples of value s % 1000 + 1 and timestamp by sequence order.
    const order_case cases[] = {
        {"3, 1, 2", {3, 1, 2}, {2, 3, 4}},
        {"65535 then 0", {0, 65535}, {536, 1}},
        {"wrap reordered", {1, 65534, 0, 65535}, {535, 536, 1, 2}},
    };
    for (const order_case &c : cases) {
        configure(20, 120, 60);
        for (uint16_t s : c.arrival) {
            // The timestamp is (s+10) mod 65536 times 160, so it follows sequence order through
            // the wrap: 65534, 65535, 0 and 1 get 1280, 1440, 1600 and 1760.
            const uint32_t ts = static_cast<uint32_t>(static_cast<uint16_t>(s + 10)) * k_frame;
            ASSERT_EQ(put_constant(s, ts, static_cast<int16_t>(s % 1000 + 1)), 0) << c.what;
        }
        std::vector<int16_t> played;
        for (int i = 0; i < 12; ++i) {
            const std::vector<int16_t> f = process();
            // An expand means the stored packets are used up; frames from that point on are not
            // compared.
            if ((dsp_rx_last_instruction(ctx) & k_jb_op_mask) == JB_OP_EXPAND) break;
            played.insert(played.end(), f.begin(), f.end());
        }
        std::vector<int16_t> r = runs(played);
        // Trimming to the expected length ignores anything after the run; a shorter run still
        // fails the comparison.
        r.resize(std::min(r.size(), c.expect.size()));
        EXPECT_EQ(r, c.expect) << c.what;
    }
}

TEST_F(RxEngine, NewSsrcRestartsPlayoutAtTheNewStream) {
    // Thirty ticks of the first stream, SSRC 0xaaaa and value 1111, one packet per frame.
    for (int t = 0; t < 30; ++t) {
        ASSERT_EQ(put_constant(static_cast<uint16_t>(500 + t), 90000u + t * k_frame, 1111, 0xaaaa),
                  0);
        process();
    }
    // The new stream has unrelated sequence numbers and timestamps.
    std::vector<int16_t> after;
    for (int t = 0; t < 30; ++t) {
        ASSERT_EQ(put_constant(static_cast<uint16_t>(7 + t), 5u + t * k_frame, 2222, 0xbbbb), 0);
        const std::vector<int16_t> f = process();
        after.insert(after.end(), f.begin(), f.end());
    }
    const std::vector<int16_t> r = runs(after);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), 2222);
    const dsp_rx_stats s = stats();
    // Both SSRCs count as stream starts, and no packet of the new stream is judged late against
    // the old stream's timing.
    EXPECT_EQ(s.stream_starts, 2u);
    EXPECT_EQ(s.late, 0u);
    // Once the new stream plays, the old one never comes back.
    size_t first_new = 0;
    while (after[first_new] != 2222) first_new++;
    for (size_t i = first_new; i < after.size(); ++i) ASSERT_NE(after[i], 1111) << "at " << i;
}

TEST_F(RxEngine, OneLostPacketIsConcealedAndMergedKeepingTheCadence) {
    // Nothing is sent at tick 60, so one frame must be concealed and the next real packet merged
    // with it.
    const int lost = 60;
    std::vector<int16_t> played;
    std::vector<uint16_t> ops;
    for (int t = 0; t < 120; ++t) {
        if (t != lost) {
            ASSERT_EQ(put_tone(t), 0);
        }
        const std::vector<int16_t> f = process();
        ASSERT_EQ(f.size(), static_cast<size_t>(k_frame));
        played.insert(played.end(), f.begin(), f.end());
        // Masking with k_jb_op_mask keeps the operation the engine chose for this frame.
        ops.push_back(dsp_rx_last_instruction(ctx) & k_jb_op_mask);
    }
    const dsp_rx_stats s = stats();
    EXPECT_EQ(s.expands, 1u);
    EXPECT_EQ(s.merges, 1u);
    EXPECT_EQ(s.late, 0u);
    EXPECT_EQ(s.frames, 120u);
    size_t e = 0;
    while (e < ops.size() && ops[e] != JB_OP_EXPAND) e++;
    // The frame right after the expand must be the merge.
    ASSERT_LT(e + 1, ops.size());
    EXPECT_EQ(ops[e + 1], JB_OP_MERGE);

    // No jump anywhere once playout has begun, concealment and merge included.
    int ref_step = 0;
    // Largest step of the clean tone over 4000 samples; played output may step at most twice that,
    // so a click in concealment or merge fails the test.
    for (int i = 1; i < 4000; ++i)
        ref_step = std::max(ref_step, std::abs(tone_at(i) - tone_at(i - 1)));
    size_t begin = 0;
    while (played[begin] == 0) begin++;
    for (size_t i = begin + 1; i < played.size(); ++i) {
        ASSERT_LE(std::abs(played[i] - played[i - 1]), 2 * ref_step) << "sample " << i;
    }
    // The playout delay afterwards is what it was before, give or take a pitch cycle.
    uint32_t ts = 0;
    ASSERT_EQ(dsp_rx_output_timestamp(ctx, &ts), 0);
    // The last packet's timestamp is 1000 + 119*160. Its distance to the output timestamp is the
    // playout delay in samples, which must stay between 4 and 8 frames (40 to 80 ms).
    const int64_t delay_after = 1000 + 119 * k_frame - static_cast<int64_t>(ts);
    EXPECT_GE(delay_after, 4 * k_frame);
    EXPECT_LE(delay_after, 8 * k_frame);
}

TEST_F(RxEngine, BurstIsPlayedOutFasterUntilTheLevelIsBackWithinLimits) {
    int64_t next = 0;  // next sender tick to deliver
    auto delay_ms = [&](int t) {
        uint32_t ts = 0;
        EXPECT_EQ(dsp_rx_output_timestamp(ctx, &ts), 0);
        // One millisecond is 16 samples at 16 kHz, so the sample gap divided by 16 gives the delay
        // in ms behind sender tick t.
        return (1000 + static_cast<int64_t>(t) * k_frame - static_cast<int64_t>(ts)) / 16;
    };
    int t = 0;
    for (; t < 100; ++t) {
        put_tone(next++);
        process();
    }
    const int64_t before = delay_ms(t - 1);
    // 25 packets ahead of their time in one go.
    for (int i = 0; i < 25; ++i) put_tone(next++);
    const uint32_t acc_before = stats().accelerates;
    int64_t peak_excess = 0;
    for (; t < 600; ++t) {
        put_tone(next++);
        process();
        // Peak rise of the real delay above its level before the burst.
        peak_excess = std::max<int64_t>(peak_excess, delay_ms(t) + 250 - before);
    }
    const dsp_rx_stats s = stats();
    EXPECT_GT(s.accelerates, acc_before);
    // The burst raised the delay by more than 200 ms before acceleration brought it down.
    EXPECT_GT(peak_excess, 200) << "the burst was buffered first";
    EXPECT_EQ(s.late, 0u);
    EXPECT_EQ(s.expands, 0u);
    // Sender time runs 25 packets ahead now: the delay measured against the
    // sender clock shows how much of the burst is still buffered.
    const int64_t excess = delay_ms(t - 1) + 250 - before;
    EXPECT_LE(excess, 30) << "before " << before;
    // The buffer level ends within 20 ms of the target.
    EXPECT_LE(s.level_ms, s.target_ms + 20);
}

TEST_F(RxEngine, CleanStreamPlaysBitExactAtEachRate) {
    struct rate_case {
        int rate;
        uint32_t codec;
    };
    // Output and codec share each rate, so the decoded samples reach out unchanged.
    const rate_case cases[] = {{16000, DSP_CODEC_L16_16K}, {32000, DSP_CODEC_L16_32K}};
    for (const rate_case &c : cases) {
        ASSERT_EQ(dsp_pcm_setup(&out, c.rate), 0);
        params().codec_id = c.codec;
        params().command_flags = DSP_CMD_START;
        ASSERT_EQ(ctx->reset(ctx), 0) << c.rate;
        // 100 frames per second: 160 samples at 16 kHz, 320 at 32 kHz.
        const int frame = c.rate / 100;
        // At 32 kHz, position pos maps to tone position pos/2 by integer division, so each tone
        // sample appears twice.
        auto sample = [&](int64_t pos) { return tone_at(pos * k_rate / c.rate); };
        std::vector<int16_t> pcm(static_cast<size_t>(frame));
        int checked = 0;
        for (int t = 0; t < 300; ++t) {
            for (int i = 0; i < frame; ++i)
                pcm[static_cast<size_t>(i)] = sample(int64_t(t) * frame + i);
            const std::vector<uint8_t> p =
                rtp(static_cast<uint16_t>(t), static_cast<uint32_t>(t * frame), 0x33, pcm.data(),
                    frame);
            ASSERT_EQ(ctx->put_packet(ctx, p.data(), DSP_PKT_RTP, static_cast<int>(p.size())), 0);
            ASSERT_EQ(ctx->process(ctx), 0);
            uint32_t ts = 0;
            // Ticks without an output timestamp are skipped and not counted as checked.
            if (dsp_rx_output_timestamp(ctx, &ts) != 0) continue;
            for (int i = 0; i < frame; ++i) {
                // Read as int32, the output timestamp is negative while playout precedes the first
                // packet at timestamp 0; those positions must be silent.
                const int64_t pos = static_cast<int32_t>(ts) + i;
                ASSERT_EQ(out.data[i], pos < 0 ? 0 : sample(pos)) << c.rate << " Hz, tick " << t;
            }
            checked++;
        }
        EXPECT_GT(checked, 250) << c.rate;
        const dsp_rx_stats s = stats();
        // A clean stream needs no concealment or time-stretching at all.
        EXPECT_EQ(s.expands + s.accelerates + s.preemptive_expands + s.merges, 0u) << c.rate;
        // The target stays at the 60 ms start delay.
        EXPECT_NEAR(s.target_ms, 60, 1) << c.rate;
    }
}

TEST_F(RxEngine, PacketsFallingBehindAreNotAllDiscardedAsLate) {
    // The sender's clock runs slower than ours: once a packet misses its slot
    // and the slot is concealed, the next ones must not all be one frame late.
    configure(0, 800, 10);
    double arrival_ms = 0;
    int64_t next = 0;
    for (int t = 0; t < 3000; ++t) {
        // Packets come every 10.05 ms against 10 ms ticks, so the sender falls a frame behind
        // every 10 / 0.05 = 200 ticks, about 15 times over 3000 ticks.
        while (arrival_ms <= t * 10.0) {
            put_tone(next++);
            arrival_ms = next * 10.05;  // 0.5 % slow
        }
        process();
    }
    const dsp_rx_stats s = stats();
    EXPECT_GT(s.rewinds, 0u);
    EXPECT_LE(s.late, 5u);
    EXPECT_LT(s.expands, 3000u / 10) << "concealment only where the sender fell behind";
    // Most of the 3000 frames must come from packets, not from concealment.
    EXPECT_GT(s.normals + s.merges + s.accelerates + s.preemptive_expands, 2500u);
}

TEST_F(RxEngine, DelaySpikeBeyondTheUpperLimitIsDroppedAndPlayoutContinues) {
    configure(0, 800, 10);
    int t = 0;
    for (; t < 200; ++t) {
        put_tone(t);
        process();
    }
    // 200 ms without packets, then the backlog at once: those frames are far
    // later than the buffer's limits and are dropped; playout resumes on time.
    for (int i = 0; i < 20; ++i) process();
    // The 20 held-back packets arrive at once, 200 ms after their slots.
    for (int i = 0; i < 20; ++i) put_tone(t + i);
    t += 20;
    for (; t < 300; ++t) {
        put_tone(t);
        process();
    }
    const dsp_rx_stats s = stats();
    // At least 15 of those 20 are counted late.
    EXPECT_GE(s.late, 15u);
    uint32_t ts = 0;
    ASSERT_EQ(dsp_rx_output_timestamp(ctx, &ts), 0);
    // Delay behind the final packet, in ms, must be back to 40 or less.
    EXPECT_LE((1000 + 299 * k_frame - static_cast<int64_t>(ts)) / 16, 40) << "delay in ms";
}

TEST_F(RxEngine, DecodesAtTheCodecRateAndConvertsToTheOutputRate) {
    // G.711 u-law (8000 Hz) played into a 16000 Hz output: a 500 Hz tone keeps
    // its level and comes out at twice the samples per frame.
    params().codec_id = DSP_CODEC_PCMU;
    // The codec change takes effect only through this reset.
    ASSERT_EQ(ctx->reset(ctx), 0);
    std::vector<double> energy;
    for (int t = 0; t < 100; ++t) {
        // Hand-built header: version 2, payload type 0, sequence t, timestamp t*80 in its low
        // bytes and a fixed SSRC.
        std::vector<uint8_t> p = {0x80,
                                  0,
                                  static_cast<uint8_t>(t >> 8),
                                  static_cast<uint8_t>(t),
                                  0,
                                  0,
                                  static_cast<uint8_t>((t * 80) >> 8),
                                  static_cast<uint8_t>(t * 80),
                                  0,
                                  0,
                                  0,
                                  0x44};
        // 80 u-law bytes are 10 ms at 8000 Hz; decoded and converted, they fill a 160-sample frame
        // at 16 kHz.
        for (int i = 0; i < 80; ++i) {
            const double v = 8000 * std::sin(2 * k_pi * 500.0 * (t * 80 + i) / 8000);
            p.push_back(dsp_g711_ulaw_encode(static_cast<int16_t>(v)));
        }
        ASSERT_EQ(ctx->put_packet(ctx, p.data(), DSP_PKT_RTP, static_cast<int>(p.size())), 0);
        const std::vector<int16_t> f = process();
        ASSERT_EQ(f.size(), static_cast<size_t>(k_frame));
        double e = 0;
        for (int16_t v : f) e += double(v) * v;
        // RMS of each output frame.
        energy.push_back(std::sqrt(e / k_frame));
    }
    const dsp_rx_stats s = stats();
    EXPECT_EQ(s.decode_errors, 0u);
    EXPECT_EQ(s.expands, 0u);
    // Steady frames carry the tone at its level (8000 / sqrt 2).
    EXPECT_NEAR(energy.back(), 8000 / std::sqrt(2.0), 400);
    EXPECT_GT(s.normals, 80u);
}

TEST_F(RxEngine, PostsEventsForStartsSsrcChangesAndRtcp) {
    // Events go to queue 0; the reset below posts the start event first.
    ASSERT_EQ(dsp_event_queue_register(0), 0);
    params().rtcp_flags = DSP_RTCP_ON;
    params().command_flags = DSP_CMD_START;
    ASSERT_EQ(ctx->reset(ctx), 0);
    ASSERT_EQ(put_constant(1, 160, 5, 0xaaaa), 0);
    ASSERT_EQ(put_constant(2, 320, 5, 0xbbbb), 0);
    const uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
    // An accepted RTCP packet is reported with its length 8; the 6-byte one is refused and
    // reported with its length 6.
    EXPECT_EQ(ctx->put_packet(ctx, rr, DSP_PKT_RTCP, 8), 0);
    const uint8_t junk[6] = {0x80, 201, 0, 9, 0, 0};
    EXPECT_EQ(ctx->put_packet(ctx, junk, DSP_PKT_RTCP, 6), -1);

    std::vector<std::pair<uint32_t, int32_t>> events;
    dsp_event e{};
    while (dsp_event_read(0, &e) == 1) events.emplace_back(e.code, e.value1);
    dsp_event_queue_unregister(0);
    const std::vector<std::pair<uint32_t, int32_t>> expect = {
        {DSP_EVT_STARTED, 0},  // the start command at reset
        {DSP_EVT_STARTED, 0xaaaa}, {DSP_EVT_STARTED, 0xbbbb},
        {DSP_EVT_RTCP, 8},         {DSP_EVT_BAD_RTCP, 6},
    };
    EXPECT_EQ(events, expect);
    EXPECT_EQ(stats().rtcp_received, 1u);
}

TEST_F(RxEngine, SurvivesRandomDatagramsAndStillPlaysAValidStream) {
    // Fixed seed, so every run sends the same datagrams.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 1600);
    std::vector<uint8_t> junk;
    for (int t = 0; t < 400; ++t) {
        for (int k = 0; k < 3; ++k) {
            junk.resize(static_cast<size_t>(length(rng)));
            for (uint8_t &b : junk) b = static_cast<uint8_t>(byte(rng));
            // Half of them look like RTP version 2, with random flags and counts.
            if (!junk.empty() && k % 2 == 0)
                junk[0] = static_cast<uint8_t>(0x80 | (junk[0] & 0x3f));
            // The result is ignored; the test asks only that the engine keeps producing frames.
            ctx->put_packet(ctx, junk.data(), DSP_PKT_RTP, static_cast<int>(junk.size()));
        }
        ASSERT_EQ(process().size(), static_cast<size_t>(k_frame));
    }
    // A real stream afterwards takes over and plays.
    std::vector<int16_t> played;
    for (int t = 0; t < 200; ++t) {
        // New SSRC and timestamp base, unrelated to anything the junk may have left behind.
        put_tone(t, 0x77777777, 5000000);
        const std::vector<int16_t> f = process();
        // Only the last 50 ticks are measured, once the stream has had time to take over.
        if (t >= 150) played.insert(played.end(), f.begin(), f.end());
    }
    int64_t e = 0;
    for (int16_t v : played) e += int64_t(v) * v;
    // Mean square above 1000000 means an RMS above 1000.
    EXPECT_GT(e / static_cast<int64_t>(played.size()), 1000 * 1000) << "the tone is audible";
    EXPECT_GT(stats().normals, 100u);
}

}  // namespace
