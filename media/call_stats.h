// Media statistics of one call: what the RTP stream brought and sent, what
// the jitter buffer made of it and what the USB host missed. Logged in one
// line at the end of each stream and once a minute during a long call, so
// that a network problem can be told from a host problem.
#pragma once

#include <cstddef>
#include <cstdint>

struct dsp_rx_stats;

constexpr uint64_t CALL_STATS_PERIOD_MS = 60000;  // a running call logs this often

struct call_stats {
    uint64_t rx_packets;     // genuine RTP datagrams handed to the receive engine
    uint64_t tx_packets;     // RTP datagrams sent whole
    uint64_t auth_failures;  // datagrams that failed SRTP authentication
    uint64_t replays;        // datagrams SRTP refused as already seen: duplicates on the wire
    // Sequence numbers of the received packets, extended over wraps.
    int seq_started;
    uint32_t seq_base;                 // extended number of the first packet of the run
    uint32_t seq_max;                  // highest extended number seen
    uint64_t seq_received;             // distinct packets of the current run
    uint64_t seq_window;               // bit i: seq_max - i has been received
    uint64_t lost_before;              // losses of earlier runs (the phone restarted its numbering)
    int jb_delay_ms, jb_delay_max_ms;  // jitter-buffer level now and its highest
    uint64_t last_log_ms;              // when the last line was written
};

void call_stats_reset(call_stats *cs, uint64_t now_ms);
// One genuine received RTP packet (header at least 4 bytes; shorter is ignored).
void call_stats_rtp_in(call_stats *cs, const uint8_t *pkt, size_t len);
// Packets the phone numbered but that never came.
uint64_t call_stats_lost(const call_stats *cs);
// Takes the jitter buffer's current level.
void call_stats_jb_level(call_stats *cs, int level_ms);

// One log line with the stream's counters, the receive engine's (null when
// it has not run this call) and the USB host's dropped frames.
void call_stats_format(char *buf, size_t size, const char *when, const call_stats *cs,
                       const dsp_rx_stats *rx, uint64_t usb_capture_dropped,
                       uint64_t usb_playback_dropped);
