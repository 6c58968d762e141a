// When an RTP stream to the phone exists, and the 10 ms send and receive
// steps that move its packets. One record per virtual USB device.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "media/call_stats.h"
#include "media/capture_files.h"
#include "media/srtp_policy.h"
#include "platform/log_limit.h"

struct srtp_kit;
struct os_timer_queue;

constexpr unsigned AUDIO_INVITE_TIMEOUT_MS = 5000;
constexpr unsigned AUDIO_IDLE_CLOSE_MS = 2000;   // both USB directions idle
constexpr unsigned AUDIO_QUICK_CLOSE_MS = 100;   // phone stop, authentication restart
constexpr unsigned AUDIO_DEFAULT_MIC_MS = 500;   // report of the capture state
constexpr uint64_t AUDIO_RESTART_GAP_MS = 1100;  // least time between two restarts
// A restart for failed authentication needs a run of failures from the
// phone's address and port with no good datagram between them: at least this
// many, spanning at least this long. The phone sends one datagram per 10 ms,
// so a changed key fills such a run in half a second, while a good datagram
// every 10 ms breaks any run that forged ones could start; a burst, however
// large, spans too little time.
constexpr int AUDIO_AUTH_FAIL_RUN = 50;
constexpr uint64_t AUDIO_AUTH_FAIL_RUN_MS = 500;
constexpr size_t AUDIO_PACKET_MAX = 1600;  // bytes of one datagram
constexpr size_t AUDIO_NAME_SIZE = 128;
constexpr int AUDIO_KEY_LINE_SIZE = SRTP_KEY_LINE_MAX + 1;

// Milliseconds since 1970; replaceable for tests.
typedef uint64_t (*audio_wall_clock)(void);

struct audio_stream_state {
    std::recursive_mutex mutex;
    int srtp_enable;
    std::atomic<int> srtp_dump_once;
    int sample_rate;
    int rtp_socket;  // RTP_SOCKET_NONE when closed
    struct srtp_kit *srtp_kit;
    sockaddr_in remote_addr;
    std::atomic<int> stream_running;
    int event_socket;
    int rx_reset_pending;
    int tx_reset_pending;
    std::atomic<int> dacvite;
    uint8_t inc_call_type;
    char conversation_id[AUDIO_NAME_SIZE];
    char display_name[AUDIO_NAME_SIZE];
    std::atomic<int> audio_capture_active;
    std::atomic<int> audio_playback_active;
    std::atomic<int> close_timer;
    std::atomic<int> delay_restart_flag;
    char decode_key[AUDIO_KEY_LINE_SIZE];
    char encode_key[AUDIO_KEY_LINE_SIZE];
    std::atomic<int> open_timer;
    std::atomic<int> default_mic_timer;
    uint64_t last_restart_ms;
    // The current run of authentication failures from the phone's address
    // and port (a good datagram from it ends the run), and when it began.
    int auth_fail_run;
    uint64_t auth_fail_since_ms;
    log_limit unprotect_log;  // "unprotect rtp pkg fail" lines
    std::atomic<int> stop_transmit_audio_stream;

    // Where the timers run (the process-wide queue unless a test sets one),
    // the clock of last_restart_ms, the phone's address (host order) from the
    // last stream creation, and the flag that stops new timers at clean-up.
    os_timer_queue *timers;
    audio_wall_clock wall_clock;
    uint32_t phone_ip;
    std::atomic<int> shutting_down;

    // This call's media statistics (under the mutex), and the bytes of audio
    // the USB side dropped because the host came late (capture) or early
    // (playback), counted by the pacing ticks without the mutex.
    call_stats stats;
    std::atomic<uint64_t> usb_capture_dropped_bytes;
    std::atomic<uint64_t> usb_playback_dropped_bytes;
};

void audio_stream_init(audio_stream_state *st);
// Cancels the timers (waiting for one that is running), closes a stream that
// is still open. Call without holding the record's mutex.
void audio_stream_cleanup(audio_stream_state *st);

// SET_INTERFACE of the playback (is_capture 0) or capture (1) streaming
// interface, value = the alternate setting. Returns 0.
int audio_stream_set_active(audio_stream_state *st, int value, int is_capture);
// Invites the phone to open its RTP port. 0, or -1 (logged).
int audio_stream_request_open(audio_stream_state *st);

// On the phone's CALL_START: key_line is its key text (key_len characters),
// phone_ip in host order, remote_port its RTP port. 0, or -1 (logged).
int rtp_stream_create(audio_stream_state *st, const char *key_line, uint32_t phone_ip,
                      int remote_port, int key_len);
// Closes socket and SRTP session, then re-invites when a restart is pending.
int rtp_stream_destroy(audio_stream_state *st);
// Phone-driven stop (0) and start (1).
void audio_stream_ctl(audio_stream_state *st, int ctl_mode);

// The SRTP switch and sample rate the next stream uses (set before plug-in).
void audio_stream_set_params(audio_stream_state *st, int srtp_enable, int sample_rate);
// Logs the keys of the next stream that gets created.
void audio_stream_set_srtp_dump(audio_stream_state *st, int on);
// 1 while a stream to the phone exists (created and not yet destroyed).
int audio_stream_active(const audio_stream_state *st);

// ---- The call as the device's HID call control tells it.
// The text sent with DEVICE_UPDATE when the phone's audio is no longer a call
// of the host's.
constexpr char AUDIO_PC_AUDIO_NAME[] = "PC Audio";
// The host announced a call: keeps its conversation id and display name (each
// up to AUDIO_NAME_SIZE - 1 bytes; the caller cuts them on a character
// boundary) and marks the call incoming.
void audio_stream_set_call(audio_stream_state *st, const char *conversation_id,
                           const char *display_name);
// Forgets the call's texts; the incoming mark stays.
void audio_stream_clear_call(audio_stream_state *st);
// 1 while the call is marked incoming.
int audio_stream_call_incoming(audio_stream_state *st);
// Ends the incoming mark: when it is set (and, with need_stream, while a
// stream exists) clears it and tells the phone (DEVICE_UPDATE with no
// conversation, AUDIO_PC_AUDIO_NAME, not incoming), all under the record's
// lock; with clear_texts the call's texts go too. 1 when it ended a mark.
int audio_stream_end_incoming_call(audio_stream_state *st, int need_stream, int clear_texts);

// Audio the USB side dropped for the host's timing: capture bytes the host
// did not come for in time, playback bytes it sent before there was room.
void audio_stream_count_usb_drop(audio_stream_state *st, int is_capture, size_t bytes);

// One 10 ms playback frame (320 or 640 bytes) out to the phone. 0, -1 when a
// send failed, or the negated library code of a protect failure.
int audio_stream_send(audio_stream_state *st, const void *pcm, int pcm_len, capture_file *capture);
// Drains the socket into the receive engine and, when out_len is the frame
// size, fills out_pcm with one frame. 0, or the negated library code of the
// last unprotect failure.
int audio_stream_receive(audio_stream_state *st, capture_file *capture, void *out_pcm, int out_len);
