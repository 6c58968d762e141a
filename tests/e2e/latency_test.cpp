// The latency benchmark measures what it claims: pulse onsets are found once
// each however the audio is cut, sent and received onsets pair up in order
// despite a late start or a lost pulse, and a short run of the driver
// measures pulses both ways in both host shapes. Whether the goals are met is
// the benchmark's business, not this test's.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "bench/latency/bench_process.h"
#include "bench/latency/latency_analysis.h"
#include "platform/os/os_time.h"
#include "tests/support/temp_dir.h"
#include "tools/phone-sim-media/phone_media.h"
#include "tools/pulse-mark/pulse_mark.h"

namespace {

constexpr int kRate = 16000;
constexpr int kPeriodMs = 200;
constexpr size_t kPeriod = kRate / 1000 * kPeriodMs;
constexpr unsigned kReadLateMs = 60;
constexpr unsigned kStampWarmUpMs = 200;
constexpr int kBenchWaitMs = 120000;  // two 3 s shapes, pairing and teardown, on a loaded machine
constexpr int kStopWaitMs = 15000;

// The train cut into blocks of the given size: onsets as stream positions.
std::vector<size_t> onsets_in_blocks(const std::vector<int16_t> &stream, size_t block) {
    pulse_detector d;
    pulse_detector_init(&d, kRate);
    std::vector<size_t> at;
    for (size_t pos = 0; pos < stream.size(); pos += block) {
        std::vector<size_t> found;
        size_t n = std::min(block, stream.size() - pos);
        pulse_detector_feed(&d, stream.data() + pos, n, &found);
        for (size_t f : found) at.push_back(pos + f);
    }
    return at;
}

TEST(LatencyPulses, EachBurstGivesOneOnsetAtItsFirstSampleHoweverTheAudioIsCut) {
    std::vector<int16_t> period = pulse_period(kRate, kPeriodMs);
    ASSERT_EQ(period.size(), kPeriod);
    // Quiet lead-in, then three periods: the first sample of each is the onset.
    std::vector<int16_t> stream(kPeriod / 2, 0);
    for (int i = 0; i < 3; i++) stream.insert(stream.end(), period.begin(), period.end());
    const std::vector<size_t> want = {kPeriod / 2, kPeriod / 2 + kPeriod,
                                      kPeriod / 2 + 2 * kPeriod};
    for (size_t block : {1u, 16u, 96u, 160u, 320u, 4000u})
        EXPECT_EQ(onsets_in_blocks(stream, block), want) << "blocks of " << block;
}

TEST(LatencyPulses, AStreamJoinedInsideABurstDoesNotReportItsMiddle) {
    std::vector<int16_t> period = pulse_period(kRate, kPeriodMs);
    std::vector<int16_t> stream(period.begin() + 3, period.end());  // starts in a burst
    stream.insert(stream.end(), period.begin(), period.end());
    EXPECT_EQ(onsets_in_blocks(stream, 160), std::vector<size_t>{kPeriod - 3});
}

TEST(LatencyPulses, PeriodsOutOfRangeGiveNoTrain) {
    EXPECT_TRUE(pulse_period(kRate, PULSE_MIN_PERIOD_MS - 1).empty());
    EXPECT_TRUE(pulse_period(kRate, PULSE_MAX_PERIOD_MS + 1).empty());
    EXPECT_TRUE(pulse_period(1000, kPeriodMs).empty());
}

TEST(LatencyPulses, ThePhoneNotesEachPulseItSendsAndReceivesWithItsPacket) {
    ASSERT_EQ(phone_media_library_init(), 0);
    phone_media *a = phone_media_create("127.0.0.1", 0, kRate);
    phone_media *b = phone_media_create("127.0.0.1", 0, kRate);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(phone_media_set_remote(a, "127.0.0.1", phone_media_local_port(b)), 0);
    phone_media_source_samples(a, pulse_period(kRate, PULSE_MIN_PERIOD_MS));
    phone_media_track_onsets(a, true);
    phone_media_track_onsets(b, true);
    // The kernel turns receive stamps on for the whole system a moment after
    // the first socket asks; packets before that are stamped when read.
    os_sleep_ms(kStampWarmUpMs);
    const int packets = 6 * PULSE_MIN_PERIOD_MS / PHONE_MEDIA_PACKET_MS;
    for (int i = 0; i < packets; i++) ASSERT_GT(phone_media_send_frame(a), 0);
    const uint64_t all_sent_us = os_mono_us();
    // The packets are read well after they arrived: their times must be the
    // arrival, not the reading.
    os_sleep_ms(kReadLateMs);
    while (phone_media_receive(b, 200) > 0) {
    }
    // The train starts with a burst and no quiet before it: that one is not an onset.
    std::vector<phone_media_onset> sent = phone_media_onsets(a), got = phone_media_onsets(b);
    ASSERT_EQ(sent.size(), 5u);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_FALSE(sent[i].received);
        EXPECT_TRUE(got[i].received);
        EXPECT_EQ(got[i].seq, sent[i].seq);
        EXPECT_EQ(got[i].offset, 0u);  // the period is whole packets
        EXPECT_LT(got[i].mono_us, all_sent_us + kReadLateMs * 1000 / 2) << i;
    }
    phone_media_destroy(a);
    phone_media_destroy(b);
}

TEST(LatencyPairing, OnsetsPairInOrder) {
    const uint64_t w = 200000;  // window, us
    struct row {
        const char *what;
        std::vector<uint64_t> sent, received;
        std::vector<int64_t> latencies;
        size_t lost;
    };
    const row rows[] = {
        {"plain", {1000, 201000, 401000}, {6000, 208000, 402000}, {5000, 7000, 1000}, 0},
        {"receiver joined late: earlier arrivals are not its pulses",
         {401000},
         {6000, 208000, 455000},
         {54000},
         0},
        {"a pulse lost on the way", {1000, 201000, 401000}, {61000, 461000}, {60000, 60000}, 1},
        {"nothing arrives within the window", {1000}, {201000}, {}, 1},
        {"an arrival before its pulse is not its arrival", {1000, 201000}, {500, 201500}, {500}, 1},
        {"nothing received", {1000, 201000}, {}, {}, 2},
    };
    for (const auto &r : rows) {
        size_t lost = 99;
        EXPECT_EQ(pair_onsets(r.sent, r.received, w, &lost), r.latencies) << r.what;
        EXPECT_EQ(lost, r.lost) << r.what;
    }
}

TEST(LatencyPairing, SummaryUsesNearestRankPercentiles) {
    std::vector<int64_t> us;
    for (int i = 20; i >= 1; i--) us.push_back(i * 1000);  // 1..20 ms, unordered
    latency_summary s = summarise(us);
    EXPECT_EQ(s.n, 20u);
    EXPECT_DOUBLE_EQ(s.p50_ms, 10.0);
    EXPECT_DOUBLE_EQ(s.p95_ms, 19.0);
    EXPECT_DOUBLE_EQ(s.max_ms, 20.0);
    EXPECT_EQ(summarise({}).n, 0u);
}

// One row of the driver's table: host, direction and the pulse count.
struct table_row {
    std::string host, direction;
    long n = -1;
};

TEST(LatencyBench, AShortRunMeasuresPulsesBothWaysInBothHostShapes) {
    TempDir dir;
    const std::string out_path = dir.path() + "/bench.out";
    bench_child bench;
    // Spawned rather than piped: should this test be killed, the benchmark
    // and its programs end with it.
    ASSERT_EQ(bench_spawn({std::string(OSTRELLE_BIN_DIR) + "/bench_latency", "--seconds", "3"}, {},
                          out_path, false, &bench),
              0);
    int rc = bench_wait(&bench, kBenchWaitMs);
    if (rc < 0) rc = bench_stop(&bench, SIGTERM, kStopWaitMs);
    const std::string out = read_file(out_path);
    // 0: goals met, 1: a goal missed; 2 would mean nothing was measured.
    ASSERT_GE(rc, 0) << out;
    EXPECT_LE(rc, 1) << out;
    std::vector<table_row> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        table_row r;
        if (f >> r.host >> r.direction >> r.n && (r.host == "linux" || r.host == "windows"))
            rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 6u) << out;  // per shape: submit->rtp, play->rtp, rtp->capture
    for (const auto &r : rows) EXPECT_GE(r.n, 5) << r.host << " " << r.direction << "\n" << out;
}

}  // namespace
