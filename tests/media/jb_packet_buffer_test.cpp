/*
 * Tests the jitter buffer's packet store through its C functions. The fixture inserts frames built
 * from a sequence number and a timestamp, then drains the store oldest first by alternating oldest
 * and pop calls. The cases check ordering across the 16-bit sequence wrap. They check that
 * duplicates (same sequence or same timestamp), oversize payloads and a full store are refused
 * without disturbing stored frames. They also check discarding by timestamp across the 32-bit
 * wrap. Each test and each table case starts from a cleared store.
 */
#include "media/dsp/jb_packet_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class PacketBuffer : public ::testing::Test {
  protected:
    // The store is allocated by the member initializer and cleared before every test, so no test
    // sees another's frames.
    void SetUp() override { jb_packet_buffer_clear(pb.get()); }

    int put(uint16_t seq, uint32_t ts, int len = 4) {
        // Only seq and ts vary between calls; the other info fields are the same for every frame.
        jb_frame_info info{ts, 0x1234, seq, 108, 0};
        // Every payload byte equals the low byte of seq, so a stored payload can be matched to its
        // frame.
        std::vector<uint8_t> payload(static_cast<size_t>(len), static_cast<uint8_t>(seq));
        return jb_packet_buffer_insert(pb.get(), &info, payload.data(), len);
    }

    std::vector<uint16_t> drain() {
        std::vector<uint16_t> seqs;
        // The loop ends when oldest returns null, so the store is empty afterwards and the vector
        // holds the hand-out order.
        while (const jb_slot *s = jb_packet_buffer_oldest(pb.get())) {
            seqs.push_back(s->h.info.seq);
            jb_packet_buffer_pop_oldest(pb.get());
        }
        return seqs;
    }

    std::unique_ptr<jb_packet_buffer> pb = std::make_unique<jb_packet_buffer>();
};

TEST_F(PacketBuffer, OrdersBySequenceNumberAcrossWrap) {
    struct order_case {
        const char *what;
        std::vector<uint16_t> arrival;
        std::vector<uint16_t> expect;
    };
    const order_case cases[] = {
        {"reordered", {3, 1, 2}, {1, 2, 3}},
        {"wrap in order", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
        {"wrap reordered", {0, 65535, 1, 65534}, {65534, 65535, 0, 1}},
        {"late oldest", {10, 11, 12, 9}, {9, 10, 11, 12}},
    };
    for (const order_case &c : cases) {
        jb_packet_buffer_clear(pb.get());
        // Timestamps are s*160, so 65534 gets 10485440 while 0 gets 0; in the wrap cases the
        // expected order therefore cannot come from comparing raw timestamps.
        for (uint16_t s : c.arrival) ASSERT_EQ(put(s, s * 160u), DSP_OK) << c.what;
        EXPECT_EQ(drain(), c.expect) << c.what;
    }
}

TEST_F(PacketBuffer, RefusesDuplicatesOversizeAndOverflowWithoutLosingData) {
    ASSERT_EQ(put(1, 160), DSP_OK);
    EXPECT_EQ(put(1, 160), DSP_ERR_DUPLICATE);
    EXPECT_EQ(put(7, 160), DSP_ERR_DUPLICATE) << "same timestamp is a duplicate";
    // One byte over k_jb_slot_payload_bytes is refused, while exactly that size is accepted on the
    // next line.
    EXPECT_EQ(put(2, 320, k_jb_slot_payload_bytes + 1), DSP_ERR_FRAME_TOO_BIG);
    EXPECT_EQ(put(2, 320, k_jb_slot_payload_bytes), DSP_OK);
    for (int i = 3; i <= k_jb_slot_count; ++i)
        ASSERT_EQ(put(static_cast<uint16_t>(i), i * 160u), DSP_OK);
    EXPECT_EQ(jb_packet_buffer_count(pb.get()), k_jb_slot_count);
    // A fresh sequence number and timestamp still fails once every slot is taken.
    EXPECT_EQ(put(500, 500 * 160u), DSP_ERR_NO_SLOT);

    // Everything stored before the refusals is intact and in order.
    const std::vector<uint16_t> seqs = drain();
    ASSERT_EQ(seqs.size(), static_cast<size_t>(k_jb_slot_count));
    // The drain yields 1 through k_jb_slot_count, so no refused insert replaced or reordered a
    // stored frame.
    for (int i = 0; i < k_jb_slot_count; ++i) EXPECT_EQ(seqs[static_cast<size_t>(i)], i + 1);
}

TEST_F(PacketBuffer, KeepsPayloadAndDiscardsOlderFramesAcrossTimestampWrap) {
    // base + 320 wraps to 0x40 and base + 480 to 0xe0, so the third and fourth frames are
    // numerically below the first two.
    const uint32_t base = 0xffffff00u;
    // Frame s is stored with length 10+s, all bytes equal to s.
    for (uint16_t s = 0; s < 4; ++s) ASSERT_EQ(put(s, base + s * 160u, 10 + s), DSP_OK);
    // Frames at base and base+160 lie before base+320 (which wrapped past zero).
    EXPECT_EQ(jb_packet_buffer_discard_older(pb.get(), base + 320u), 2);
    const jb_slot *s = jb_packet_buffer_oldest(pb.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->h.info.seq, 2);
    EXPECT_EQ(s->h.length, 12);
    // Frame 2 has 12 bytes, all 2, so index 11 is its last byte.
    EXPECT_EQ(s->payload[11], 2);
    // Freed slots are reusable.
    for (int i = 0; i < k_jb_slot_count - 2; ++i) {
        // Four frames were stored and two discarded, so k_jb_slot_count-2 new frames fill the
        // store again.
        ASSERT_EQ(put(static_cast<uint16_t>(100 + i), 1000000u + i * 160u), DSP_OK);
    }
    // Full again: even a timestamp far below every stored one gets no slot.
    EXPECT_EQ(put(999, 5u), DSP_ERR_NO_SLOT);
}

}  // namespace
