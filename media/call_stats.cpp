#include "media/call_stats.h"

#include <cstdio>
#include <cstring>

#include "media/dsp/rx_engine.h"

namespace {
// A jump ahead of more than this many numbers, or back by more than
// kMaxMisorder, is the phone starting a new numbering, not loss.
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint32_t kWindow = 64;  // numbers behind the highest that duplicates are told apart in

void start_run(call_stats *cs, uint16_t seq) {
    cs->seq_started = 1;
    cs->seq_base = seq;
    cs->seq_max = seq;
    cs->seq_received = 1;
    cs->seq_window = 1;
}
}  // namespace

void call_stats_reset(call_stats *cs, uint64_t now_ms) {
    memset(cs, 0, sizeof *cs);
    cs->last_log_ms = now_ms;
}

void call_stats_rtp_in(call_stats *cs, const uint8_t *pkt, size_t len) {
    if (len < 4) return;
    cs->rx_packets++;
    uint16_t seq = static_cast<uint16_t>(pkt[2] << 8 | pkt[3]);
    if (!cs->seq_started) {
        start_run(cs, seq);
        return;
    }
    uint16_t max_low = static_cast<uint16_t>(cs->seq_max);
    uint32_t ahead = static_cast<uint16_t>(seq - max_low);
    if (ahead != 0 && ahead < kMaxDropout) {
        // In order, perhaps after a gap; the extended number runs on over a wrap.
        cs->seq_max += ahead;
        cs->seq_window = (ahead >= kWindow ? 0 : cs->seq_window << ahead) | 1;
        cs->seq_received++;
    } else if (ahead == 0) {
        return;  // a duplicate of the highest
    } else if (ahead >= kSeqMod - kMaxMisorder) {
        // Behind the highest: a late packet counts once, a duplicate not at all.
        uint32_t behind = kSeqMod - ahead;
        if (behind < kWindow) {
            uint64_t bit = uint64_t(1) << behind;
            if (cs->seq_window & bit) return;
            cs->seq_window |= bit;
        }
        cs->seq_received++;
    } else {
        cs->lost_before = call_stats_lost(cs);
        start_run(cs, seq);
    }
}

uint64_t call_stats_lost(const call_stats *cs) {
    if (!cs->seq_started) return cs->lost_before;
    uint64_t expected = static_cast<uint64_t>(cs->seq_max - cs->seq_base) + 1;
    uint64_t lost = expected > cs->seq_received ? expected - cs->seq_received : 0;
    return cs->lost_before + lost;
}

void call_stats_jb_level(call_stats *cs, int level_ms) {
    cs->jb_delay_ms = level_ms;
    if (level_ms > cs->jb_delay_max_ms) cs->jb_delay_max_ms = level_ms;
}

void call_stats_format(char *buf, size_t size, const char *when, const call_stats *cs,
                       const dsp_rx_stats *rx, uint64_t usb_capture_dropped,
                       uint64_t usb_playback_dropped) {
    dsp_rx_stats none{};
    if (!rx) rx = &none;
    snprintf(buf, size,
             "call stats (%s): rtp received %llu sent %llu lost %llu late %u duplicated %llu "
             "srtp auth failures %llu; frames concealed %u accelerated %u expanded %u merged %u; "
             "jitter buffer %d ms, max %d ms; usb frames dropped capture %llu playback %llu\n",
             when, static_cast<unsigned long long>(cs->rx_packets),
             static_cast<unsigned long long>(cs->tx_packets),
             static_cast<unsigned long long>(call_stats_lost(cs)), rx->late,
             static_cast<unsigned long long>(rx->duplicates + cs->replays),
             static_cast<unsigned long long>(cs->auth_failures), rx->expands, rx->accelerates,
             rx->preemptive_expands, rx->merges, cs->jb_delay_ms, cs->jb_delay_max_ms,
             static_cast<unsigned long long>(usb_capture_dropped),
             static_cast<unsigned long long>(usb_playback_dropped));
}
