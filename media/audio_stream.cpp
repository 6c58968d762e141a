/*
 * Runs the audio stream to the phone, one call at a time, with the record's recursive mutex
 * guarding nearly every step. audio_stream_request_open invites the phone by posting DEVICE_ACTIVE
 * with the local media port and, for SRTP, a fresh encode key, then starts an invite time-out. The
 * phone's answer arrives as rtp_stream_create, which builds the socket and SRTP session.
 * audio_stream_send and audio_stream_receive then move audio between the DSP engines and the
 * socket until rtp_stream_destroy tears it down. Three timer slots (close, invite, default mic)
 * are atomics that callbacks must claim, and dacvite marks a stream that is invited or exists.
 */
#include "media/audio_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bus/event_bus.h"
#include "media/dsp/dsp_setup.h"
#include "media/dsp/rx_engine.h"
#include "media/media_cmd.h"
#include "media/rtp_socket.h"
#include "media/srtp_kit.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/os/os_time.h"
#include "platform/os/os_timer.h"

namespace {

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Upper bound for the remote port that rtp_stream_create accepts.
constexpr int kMaxPort = 65535;
// Datagrams taken in one receive step: half a second of audio. A flood from
// the LAN then cannot keep the capture timer inside one step.
constexpr int kMaxDatagramsPerStep = 50;

// Returns duvo_event_post's result; request_open treats any nonzero result as a failed invite.
int post_cmd(audio_stream_state *st, uint32_t cmd, int32_t value, const void *body, size_t size) {
    return duvo_event_post(body, size, st->event_socket, EVT_SEND_CMD, cmd, value);
}

// Both key lines empty is the state rtp_stream_create expects before a call: its checks need the
// encode key set and the decode key not yet set.
void clear_keys(audio_stream_state *st) {
    memset(st->encode_key, 0, sizeof st->encode_key);
    memset(st->decode_key, 0, sizeof st->decode_key);
}

// The engines run at the rate the USB side frames for: every rate other than
// 16000 is framed like 32000 there.
int engine_rate(const audio_stream_state *st) {
    // For example, 16000 stays 16000, while 8000, 48000 and an unset 0 all give 32000.
    return st->sample_rate == 16000 ? 16000 : 32000;
}

void cancel_timer(audio_stream_state *st, std::atomic<int> &slot) {
    // Zeroing the slot first makes a callback that is already on its way fail claim_timer and do
    // nothing.
    int id = slot.exchange(0);
    if (id > 0) os_timer_cancel(st->timers, id, 0);
}

// Replaces any timer in the slot. Nothing starts once shutting_down is set, and a failed start
// leaves the slot at 0 so nothing later cancels or claims a stale id. Callers hold the mutex.
void start_timer(audio_stream_state *st, std::atomic<int> &slot, unsigned ms, os_timer_fn fn) {
    cancel_timer(st, slot);
    if (st->shutting_down) return;
    int id = os_timer_start(st->timers, ms, fn, st);
    slot = id > 0 ? id : 0;
}

// Claims the slot for the timer that fired; false when it was cancelled or
// replaced while its callback was already on its way.
bool claim_timer(std::atomic<int> &slot, int id) {
    // Example: the slot holds 7 and timer 7 fires, so the slot becomes 0 and this returns true; if
    // start_timer had already put 9 there, this returns false and 9 stays.
    int expected = id;
    return slot.compare_exchange_strong(expected, 0);
}

// Tells the phone the device is inactive, then destroys the stream; destroy re-invites when
// delay_restart_flag is set. The recursive mutex lets destroy and request_open lock it again.
void delayed_close_cb(void *ctx, int id) {
    auto *st = static_cast<audio_stream_state *>(ctx);
    lock_guard g(st->mutex);
    if (!claim_timer(st->close_timer, id)) return;
    log_print(0, LL_INFO, "rtp delay close\n");
    post_cmd(st, DUVO_CMD_C2P_DEVICE_UN_ACTIVE, 0, nullptr, 0);
    rtp_stream_destroy(st);
}

// The phone never answered the invitation with rtp_stream_create; destroy clears dacvite, which
// request_open had set, so a later invite is possible.
void invite_timeout_cb(void *ctx, int id) {
    auto *st = static_cast<audio_stream_state *>(ctx);
    lock_guard g(st->mutex);
    if (!claim_timer(st->open_timer, id)) return;
    log_print(0, LL_INFO, "close unable open rtp\n");
    post_cmd(st, DUVO_CMD_C2P_DEVICE_UN_ACTIVE, 0, nullptr, 0);
    rtp_stream_destroy(st);
}

void default_mic_cb(void *ctx, int id) {
    auto *st = static_cast<audio_stream_state *>(ctx);
    // Under the lock like the others: clean-up cannot free the record while
    // a callback that has claimed its slot still reads it.
    lock_guard g(st->mutex);
    if (!claim_timer(st->default_mic_timer, id)) return;
    // Read when the timer fires, so after several quick capture changes only the latest value is
    // reported.
    int capture = st->audio_capture_active;
    log_print(0, LL_INFO, "set device as default mic %d.\n", capture);
    post_cmd(st, DUVO_CMD_C2P_DEVICE_SET_AS_MIC, capture, nullptr, 0);
}

void start_delayed_close(audio_stream_state *st, unsigned ms) {
    start_timer(st, st->close_timer, ms, delayed_close_cb);
}

// Socket and SRTP session of the current stream; the caller holds the mutex.
void close_stream_resources(audio_stream_state *st) {
    if (st->srtp_kit != nullptr) {
        srtp_kit_destroy(st->srtp_kit);
        st->srtp_kit = nullptr;
    }
    clear_keys(st);
    if (st->rtp_socket != RTP_SOCKET_NONE) {
        log_print(0, LL_INFO, "destroy rtp socket :%d\n", st->rtp_socket);
        rtp_socket_close(st->rtp_socket);
        st->rtp_socket = RTP_SOCKET_NONE;
    }
}

// Leaves the state as it is and returns -1.
int refuse_create(const char *why) {
    if (why != nullptr) log_print(0, LL_ERR, "%s", why);
    log_print(0, LL_ERR, "rtp stream create fail\n");
    return -1;
}

// Undoes a partial start. The stream is marked inactive and both keys are wiped, so the next
// invite generates a new encode key. The SRTP kit is created last, so there is never one to free
// here.
int fail_create(audio_stream_state *st) {
    log_print(0, LL_ERR, "close rtp socket :%d\n", st->rtp_socket);
    rtp_socket_close(st->rtp_socket);
    st->rtp_socket = RTP_SOCKET_NONE;
    st->dacvite = 0;
    clear_keys(st);
    log_print(0, LL_ERR, "rtp stream create fail\n");
    return -1;
}

// Used without SRTP: only the address is checked, and any source port passes. phone_ip is in host
// order, so it is converted before comparing.
bool is_from_phone(const audio_stream_state *st, const sockaddr_in &from) {
    return from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(st->phone_ip);
}

// The address and port our audio goes to: the phone's, as the call set it
// up or as its last authenticated datagram moved it.
bool is_phone_port(const audio_stream_state *st, const sockaddr_in &from) {
    // Both sides are in network order and are compared as stored.
    return from.sin_family == AF_INET && from.sin_addr.s_addr == st->remote_addr.sin_addr.s_addr &&
           from.sin_port == st->remote_addr.sin_port;
}

// A datagram that failed unprotect. Anyone on the LAN can send one, so only
// a sustained run from the phone itself (its key changed) restarts the
// stream, and the log gets one line a second at most.
void note_unprotect_failure(audio_stream_state *st, const sockaddr_in &from, int rc, int recv_len) {
    // Replay failures are counted but never logged. Only authentication failures from the current
    // phone address and port build the run, and any authenticated datagram from there resets it
    // (see receive).
    uint64_t now = st->wall_clock();
    if (rc != srtp_err_status_replay_fail && log_limit_pass(&st->unprotect_log, now))
        log_print(0, LL_ERR, "unprotect rtp pkg fail, recvlen=%d,ret:%d, %llu so far\n", recv_len,
                  -rc, static_cast<unsigned long long>(st->unprotect_log.count));
    if (rc != srtp_err_status_auth_fail || !is_phone_port(st, from)) return;
    if (st->auth_fail_run == 0) st->auth_fail_since_ms = now;
    // Saturates at AUDIO_AUTH_FAIL_RUN, so a long flood cannot overflow the counter.
    if (st->auth_fail_run < AUDIO_AUTH_FAIL_RUN) st->auth_fail_run++;
    // A restart needs both the full run and AUDIO_AUTH_FAIL_RUN_MS elapsed since the run's first
    // failure.
    if (st->auth_fail_run < AUDIO_AUTH_FAIL_RUN ||
        now - st->auth_fail_since_ms < AUDIO_AUTH_FAIL_RUN_MS)
        return;
    // Skipped while a close is already pending, or within AUDIO_RESTART_GAP_MS of the last
    // restart.
    if (st->close_timer != 0 || now - st->last_restart_ms <= AUDIO_RESTART_GAP_MS) return;
    log_print(0, LL_WARN, "srtp: the phone's datagrams fail authentication for %llu ms\n",
              static_cast<unsigned long long>(now - st->auth_fail_since_ms));
    // The flag makes destroy, reached through the close timer, invite again with a newly generated
    // encode key.
    st->auth_fail_run = 0;
    st->delay_restart_flag = 1;
    st->last_restart_ms = now;
    start_delayed_close(st, AUDIO_QUICK_CLOSE_MS);
    char addr[INET_ADDRSTRLEN];
    log_print(
        0, LL_INFO, "Delay %dms for restart pc-audio for %s:%u, delay_restart_flag=%d\n",
        static_cast<int>(AUDIO_QUICK_CLOSE_MS), rtp_addr_text(st->remote_addr, addr, sizeof addr),
        static_cast<unsigned>(ntohs(st->remote_addr.sin_port)), st->delay_restart_flag.load());
}

// One line of this call's statistics; the caller holds the mutex.
void log_call_stats(audio_stream_state *st, const char *when) {
    dsp_rx_stats rx{};
    // Before the first receive step the engine still holds the last call's.
    bool engine_ran = !st->rx_reset_pending && dsp_rx_get_stats(dsp_rx_context(), &rx) == 0;
    // Dropped byte counts are logged in units of sample_rate/100*2 bytes. Example: 48000 gives
    // 960, so 9600 dropped bytes log as 10; an unset rate uses 320.
    uint64_t frame = static_cast<uint64_t>(st->sample_rate > 0 ? st->sample_rate / 100 * 2 : 320);
    char line[512];
    call_stats_format(line, sizeof line, when, &st->stats, engine_ran ? &rx : nullptr,
                      st->usb_capture_dropped_bytes.load() / frame,
                      st->usb_playback_dropped_bytes.load() / frame);
    log_print(0, LL_INFO, "%s", line);
}

}  // namespace

// Only resets fields: close_stream_resources is not called, so a socket or kit still held is
// forgotten here, not freed.
void audio_stream_init(audio_stream_state *st) {
    lock_guard g(st->mutex);
    st->srtp_enable = 0;
    st->srtp_dump_once = 0;
    st->sample_rate = 0;
    st->rtp_socket = RTP_SOCKET_NONE;
    st->srtp_kit = nullptr;
    memset(&st->remote_addr, 0, sizeof st->remote_addr);
    st->stream_running = 0;
    st->event_socket = -1;
    st->rx_reset_pending = 0;
    st->tx_reset_pending = 0;
    st->dacvite = 0;
    st->inc_call_type = 0;
    memset(st->conversation_id, 0, sizeof st->conversation_id);
    memset(st->display_name, 0, sizeof st->display_name);
    st->audio_capture_active = 0;
    st->audio_playback_active = 0;
    st->close_timer = 0;
    st->delay_restart_flag = 0;
    clear_keys(st);
    st->open_timer = 0;
    st->default_mic_timer = 0;
    st->last_restart_ms = 0;
    st->auth_fail_run = 0;
    st->auth_fail_since_ms = 0;
    st->unprotect_log = log_limit{};
    st->stop_transmit_audio_stream = 0;
    // Default timer service and clock; the rest of the file uses only these two fields for time.
    st->timers = os_timer_default();
    st->wall_clock = os_wall_ms;
    st->phone_ip = 0;
    st->shutting_down = 0;
    call_stats_reset(&st->stats, 0);
    st->usb_capture_dropped_bytes = 0;
    st->usb_playback_dropped_bytes = 0;
}

// Stops every timer first, then frees the stream. No re-invite happens, because destroy is not
// called.
void audio_stream_cleanup(audio_stream_state *st) {
    {
        // Timers are started with the lock held: once the flag is set under
        // it, no callback can start another one behind the loop below.
        lock_guard g(st->mutex);
        st->shutting_down = 1;
    }
    // A callback that was already running may have started another timer
    // before it saw the flag: go round until every slot stays empty.
    for (;;) {
        int cancelled = 0;
        // Covers all three timer slots.
        for (std::atomic<int> *slot : {&st->close_timer, &st->open_timer, &st->default_mic_timer}) {
            int id = slot->exchange(0);
            if (id > 0) {
                os_timer_cancel(st->timers, id, 1);
                ++cancelled;
            }
        }
        if (cancelled == 0) break;
    }
    // Cleared outside the lock so that a send or receive step in progress returns early.
    st->stream_running = 0;
    st->dacvite = 0;
    lock_guard g(st->mutex);
    if (st->rtp_socket != RTP_SOCKET_NONE) log_call_stats(st, "end");
    close_stream_resources(st);
}

// A capture change restarts the default-mic timer, pushing the report back by AUDIO_DEFAULT_MIC_MS
// each time. While transmit is stopped, nothing opens or closes.
int audio_stream_set_active(audio_stream_state *st, int value, int is_capture) {
    lock_guard g(st->mutex);
    if (is_capture) {
        st->audio_capture_active = value;
        start_timer(st, st->default_mic_timer, AUDIO_DEFAULT_MIC_MS, default_mic_cb);
    } else {
        st->audio_playback_active = value;
    }
    log_print(0, LL_INFO,
              "audio_playback_active %d, audio_capture_active %d, timer id %d, "
              "stop_transmit_audio_stream=%d\n",
              st->audio_playback_active.load(), st->audio_capture_active.load(),
              st->close_timer.load(), st->stop_transmit_audio_stream.load());
    if (st->stop_transmit_audio_stream) return 0;
    if (st->audio_playback_active || st->audio_capture_active) {
        // Its result is ignored: when a stream is already invited it only logs and returns -1.
        audio_stream_request_open(st);
    } else if (st->dacvite) {
        // Both directions idle with a stream invited or running: close after AUDIO_IDLE_CLOSE_MS
        // unless reactivated first.
        start_delayed_close(st, AUDIO_IDLE_CLOSE_MS);
    }
    return 0;
}

int audio_stream_request_open(audio_stream_state *st) {
    lock_guard g(st->mutex);
    // A quick reactivation cancels the pending close and keeps the current stream.
    if (st->close_timer != 0) {
        log_print(0, LL_DEBUG, "destroy delay close rtp timer\n");
        cancel_timer(st, st->close_timer);
    }
    if (st->dacvite) {
        log_print(0, LL_ERR, "device already active\n");
        return -1;
    }
    // dacvite is 0 but the socket is still open: a destroy is between its exchange and its close.
    // The flag makes that destroy invite again when it finishes.
    if (st->rtp_socket != RTP_SOCKET_NONE) {
        log_print(0, LL_ERR, "wait for close finish\n");
        st->delay_restart_flag = 1;
        return -1;
    }
    if (st->shutting_down) return -1;
    log_print(0, LL_INFO, "invite phone to open rtp port, srtp enable:%d\n", st->srtp_enable);

    // Layout: the port's four bytes in host order, then the encode key text of up to
    // MEDIA_ACTIVE_KEY_FIELD bytes, with the rest left zero.
    uint8_t body[MEDIA_ACTIVE_BODY_SIZE] = {};
    uint32_t port = static_cast<uint32_t>(config_get().media_port);
    memcpy(body, &port, sizeof port);
    if (st->srtp_enable) {
        if (srtp_key_line_generate(st->encode_key, sizeof st->encode_key) != 0) {
            clear_keys(st);
            log_print(0, LL_ERR, "invite to open send fail\n");
            return -1;
        }
        memcpy(body + sizeof port, st->encode_key, strnlen(st->encode_key, MEDIA_ACTIVE_KEY_FIELD));
    }
    if (post_cmd(st, DUVO_CMD_C2P_DEVICE_ACTIVE, 0, body, sizeof body) != 0) {
        clear_keys(st);
        log_print(0, LL_ERR, "invite to open send fail\n");
        return -1;
    }
    // Set only after the post succeeds, and the invite time-out then runs until the phone answers.
    st->dacvite = 1;
    start_timer(st, st->open_timer, AUDIO_INVITE_TIMEOUT_MS, invite_timeout_cb);
    return 0;
}

// The phone's answer to the invitation: its port and decode key. The checks come before any
// change, so a refusal leaves the state untouched.
int rtp_stream_create(audio_stream_state *st, const char *key_line, uint32_t phone_ip,
                      int remote_port, int key_len) {
    lock_guard g(st->mutex);
    log_print(0, LL_INFO, "create rtp stream,remote_port:%d\n", remote_port);
    // A refused start leaves a running stream and a pending invite time-out
    // alone, so a stray CALL_START can neither break the one nor strand the other.
    if (st->srtp_enable && st->encode_key[0] == '\0') return refuse_create("rtp encode key miss\n");
    if (st->decode_key[0] != '\0') return refuse_create("rtp decode key exist\n");
    if (st->srtp_enable && key_len > SRTP_KEY_LINE_MAX) {
        log_print(0, LL_ERR, "decode key len %d > %d\n", key_len, SRTP_KEY_LINE_MAX);
        return refuse_create(nullptr);
    }
    if (st->rtp_socket != RTP_SOCKET_NONE) return refuse_create("rtp stream exist\n");
    if (remote_port <= 0 || remote_port > kMaxPort) {
        log_print(0, LL_ERR, "rtp remote port %d invalid\n", remote_port);
        return refuse_create(nullptr);
    }
    // Reached only past every check, so only an accepted answer ends the invite time-out.
    cancel_timer(st, st->open_timer);
    memset(&st->remote_addr, 0, sizeof st->remote_addr);
    st->auth_fail_run = 0;

    // Copies at most min(key_len, SRTP_KEY_LINE_MAX) bytes and stops at a NUL. Example: key_len 30
    // with a 40-character line keeps 30; a null line or key_len 0 leaves the key empty.
    size_t n = 0;
    if (key_line != nullptr && key_len > 0)
        n = strnlen(key_line,
                    std::min(static_cast<size_t>(key_len), static_cast<size_t>(SRTP_KEY_LINE_MAX)));
    if (n > 0) memcpy(st->decode_key, key_line, n);
    st->decode_key[n] = '\0';

    int fd = rtp_socket_create();
    if (fd < 0) {
        log_print(0, LL_ERR, "Create rtp socket fail\n");
        return fail_create(st);
    }
    // Stored before binding, so fail_create closes it on any later failure.
    st->rtp_socket = fd;
    log_print(0, LL_INFO, "Create rtp socket success:%d\n", fd);
    int local_port = config_get().media_port;
    if (rtp_socket_bind_any(fd, local_port) != 0) {
        log_print(0, LL_ERR, "Bind rtp port(%d) fail\n", local_port);
        return fail_create(st);
    }
    st->remote_addr.sin_family = AF_INET;
    st->remote_addr.sin_addr.s_addr = htonl(phone_ip);
    st->remote_addr.sin_port = htons(static_cast<uint16_t>(remote_port));
    st->phone_ip = phone_ip;
    if (rtp_socket_set_nonblocking(fd) != 0) {
        log_print(0, LL_ERR, "Rtp set FIONBIO fail\n");
        return fail_create(st);
    }
    if (st->srtp_enable) {
        struct srtp_kit *kit = nullptr;
        if (srtp_kit_create(&kit, st->decode_key, static_cast<int>(strlen(st->decode_key)),
                            st->encode_key, static_cast<int>(strlen(st->encode_key))) != 0) {
            log_print(0, LL_ERR, "srtp kit create fail.\ndec: %s\nenc: %s\n", st->decode_key,
                      st->encode_key);
            return fail_create(st);
        }
        st->srtp_kit = kit;
    }
    // The engines are reset lazily by the first send and receive steps, at the stream's sample
    // rate.
    st->rx_reset_pending = 1;
    st->tx_reset_pending = 1;
    call_stats_reset(&st->stats, st->wall_clock());
    st->usb_capture_dropped_bytes = 0;
    st->usb_playback_dropped_bytes = 0;
    st->dacvite = 1;  // a stream exists, invited or not, so destroy will close it
    st->stream_running = 1;
    // With call details known and both directions active, the phone gets the conversation id, the
    // display name and a trailing 1 byte.
    if (st->conversation_id[0] != '\0' && st->audio_capture_active && st->audio_playback_active) {
        uint8_t body[MEDIA_UPDATE_BODY_SIZE];
        memcpy(body, st->conversation_id, MEDIA_UPDATE_FIELD);
        memcpy(body + MEDIA_UPDATE_FIELD, st->display_name, MEDIA_UPDATE_FIELD);
        body[2 * MEDIA_UPDATE_FIELD] = 1;
        post_cmd(st, DUVO_CMD_C2P_DEVICE_UPDATE, 0, body, sizeof body);
    }
    return 0;
}

int rtp_stream_destroy(audio_stream_state *st) {
    // Exactly one caller owns each destroy: a close timer and the phone's call
    // end arriving together must not wipe the invitation the first one made.
    if (st->dacvite.exchange(0) == 0) return 0;
    // Cancelled before the lock, like stream_running below.
    cancel_timer(st, st->open_timer);
    // Cleared before the lock so that a running send or receive step stops.
    st->stream_running = 0;
    lock_guard g(st->mutex);
    if (st->rtp_socket != RTP_SOCKET_NONE) log_call_stats(st, "end");
    close_stream_resources(st);
    // Invites again after the close when a restart was requested.
    if (st->delay_restart_flag.exchange(0)) audio_stream_request_open(st);
    return 0;
}

// Mode 0 stops transmitting: any pending restart is dropped and an invited or running stream
// closes after AUDIO_QUICK_CLOSE_MS. Mode 1 resumes and invites when a direction is active but no
// stream is invited or running. Any other mode only clears the stop flag.
void audio_stream_ctl(audio_stream_state *st, int ctl_mode) {
    lock_guard g(st->mutex);
    log_print(0, LL_INFO,
              "audio stream ctl: ctl_mode=%d, dacvite=%d, stop_transmit=%d, close_timer=%d, "
              "cap_active=%d, plbck_active=%d\n",
              ctl_mode, st->dacvite.load(), st->stop_transmit_audio_stream.load(),
              st->close_timer.load(), st->audio_capture_active.load(),
              st->audio_playback_active.load());
    st->stop_transmit_audio_stream = ctl_mode == 0 ? 1 : 0;
    if (ctl_mode == 0 && st->dacvite) {
        st->delay_restart_flag = 0;
        start_delayed_close(st, AUDIO_QUICK_CLOSE_MS);
    } else if (ctl_mode == 1 && !st->dacvite &&
               (st->audio_capture_active || st->audio_playback_active)) {
        audio_stream_request_open(st);
    }
}

// 0 when no stream runs or all packets went out; a positive SRTP error code when protect fails; -1
// on a short socket send. The frame is fed only when it is exactly one engine frame, and the loop
// drains every packet the engine has ready.
int audio_stream_send(audio_stream_state *st, const void *pcm, int pcm_len, capture_file *capture) {
    lock_guard g(st->mutex);
    if (!st->stream_running) return 0;
    int result = 0;
    if (st->tx_reset_pending) {
        log_print(0, LL_INFO, "dsp tx reset\n");
        dsp_tx_reset(engine_rate(st));
        st->tx_reset_pending = 0;
    }
    if (pcm != nullptr && pcm_len == dsp_tx_frame_bytes())
        dsp_tx_put_frame(static_cast<const int16_t *>(pcm), pcm_len);
    uint8_t pkt[AUDIO_PACKET_MAX];
    for (;;) {
        // Room behind the packet for the SRTP trailer.
        int len = dsp_tx_next_rtp(pkt, static_cast<int>(sizeof pkt) - SRTP_KIT_TRAILER_MAX);
        if (len <= 0) {
            log_print(0, LL_DEBUG, "libdsp_TX_RTP len:%d\n", len);
            break;
        }
        if (st->srtp_enable && st->srtp_kit != nullptr) {
            int rc = srtp_kit_protect(st->srtp_kit, pkt, &len, sizeof pkt);
            if (rc != 0) {
                log_print(0, LL_ERR, "protect rtp pkg fail, len:%d, ret:%d\n", len, -rc);
                return -rc;
            }
            // One-shot: the first protected packet after audio_stream_set_srtp_dump logs the
            // session dump, then the flag clears.
            if (st->srtp_dump_once.exchange(0)) {
                char text[SRTP_DUMP_TEXT_SIZE];
                srtp_kit_dump(st->srtp_kit, text, sizeof text);
                log_print(0, LL_INFO, "%s\n", text);
            }
        }
        int sent = rtp_socket_send(st->rtp_socket, pkt, static_cast<size_t>(len), st->remote_addr);
        // Records the protected bytes as actually sent.
        if (capture != nullptr && sent > 0)
            capture_file_write(capture, pkt, static_cast<size_t>(sent));
        if (sent == len) st->stats.tx_packets++;
        if (sent < len) {
            log_print(0, LL_ERR, "send rtp pkg fail, socket %d, err_code:%d\n", st->rtp_socket,
                      errno);
            result = -1;
            break;
        }
    }
    return result;
}

int audio_stream_receive(audio_stream_state *st, capture_file *capture, void *out_pcm,
                         int out_len) {
    lock_guard g(st->mutex);
    if (!st->stream_running) return 0;
    int result = 0;
    if (st->rx_reset_pending) {
        log_print(0, LL_INFO, "dsp rx reset\n");
        dsp_rx_reset(engine_rate(st));
        st->rx_reset_pending = 0;
    }
    uint8_t pkt[AUDIO_PACKET_MAX];
    // Dropped datagrams also count toward the limit, so a flood of oversized ones still ends the
    // step.
    for (int taken = 0; taken < kMaxDatagramsPerStep; ++taken) {
        sockaddr_in from{};
        int len = rtp_socket_recv(st->rtp_socket, pkt, sizeof pkt, &from);
        if (len == RTP_SOCKET_DROPPED) {
            log_print(0, LL_WARN, "rtp datagram empty or over %zu bytes dropped\n", sizeof pkt);
            continue;
        }
        // Any other non-positive result ends the step.
        if (len <= 0) break;
        // Records the datagram as it arrived, before unprotect.
        if (capture != nullptr) capture_file_write(capture, pkt, static_cast<size_t>(len));
        bool genuine;
        if (st->srtp_enable && st->srtp_kit != nullptr) {
            int recv_len = len;
            int rc = srtp_kit_unprotect(st->srtp_kit, pkt, &len);
            genuine = rc == 0;
            if (rc != 0) {
                result = -rc;
                if (rc == srtp_err_status_auth_fail) st->stats.auth_failures++;
                if (rc == srtp_err_status_replay_fail) st->stats.replays++;
                note_unprotect_failure(st, from, rc, recv_len);
            } else if (is_phone_port(st, from)) {
                st->auth_fail_run = 0;
            }
        } else {
            // Without SRTP, a datagram from another address is still decoded; it just cannot move
            // remote_addr.
            genuine = is_from_phone(st, from);
        }
        // Only a datagram that proved to be the phone's may move our sending
        // address, and only authenticated audio reaches the decoder.
        if (genuine) {
            st->remote_addr = from;
        } else if (st->srtp_enable && st->srtp_kit != nullptr) {
            continue;
        }
        call_stats_rtp_in(&st->stats, pkt, static_cast<size_t>(len));
        dsp_rx_put_rtp(pkt, len);
    }
    // One output frame, taken only when the buffer is exactly one engine frame; the jitter buffer
    // level goes into the stats.
    if (out_pcm != nullptr && out_len == dsp_rx_frame_bytes()) {
        dsp_rx_get_frame(static_cast<int16_t *>(out_pcm), out_len);
        dsp_rx_stats rx{};
        if (dsp_rx_get_stats(dsp_rx_context(), &rx) == 0)
            call_stats_jb_level(&st->stats, rx.level_ms);
    }
    uint64_t now = st->wall_clock();
    // Logs running stats once per CALL_STATS_PERIOD_MS of wall-clock time.
    if (now - st->stats.last_log_ms >= CALL_STATS_PERIOD_MS) {
        st->stats.last_log_ms = now;
        log_call_stats(st, "running");
    }
    return result;
}

// Lock-free atomic counters reset at each stream start; a null record or zero bytes is ignored.
void audio_stream_count_usb_drop(audio_stream_state *st, int is_capture, size_t bytes) {
    if (!st || bytes == 0) return;
    (is_capture ? st->usb_capture_dropped_bytes : st->usb_playback_dropped_bytes) += bytes;
}

// Read later: srtp_enable by the next invite and create, sample_rate at the next engine reset.
void audio_stream_set_params(audio_stream_state *st, int srtp_enable, int sample_rate) {
    lock_guard g(st->mutex);
    st->srtp_enable = srtp_enable;
    st->sample_rate = sample_rate;
}

void audio_stream_set_srtp_dump(audio_stream_state *st, int on) {
    st->srtp_dump_once = on;
}

int audio_stream_active(const audio_stream_state *st) {
    return st->dacvite.load();
}

void audio_stream_set_call(audio_stream_state *st, const char *conversation_id,
                           const char *display_name) {
    lock_guard g(st->mutex);
    memset(st->conversation_id, 0, sizeof st->conversation_id);
    memset(st->display_name, 0, sizeof st->display_name);
    // Each text is cut to its field size minus one, so it always ends with a NUL; the call is
    // marked incoming.
    memcpy(st->conversation_id, conversation_id,
           strnlen(conversation_id, sizeof st->conversation_id - 1));
    memcpy(st->display_name, display_name, strnlen(display_name, sizeof st->display_name - 1));
    st->inc_call_type = 1;
}

void audio_stream_clear_call(audio_stream_state *st) {
    lock_guard g(st->mutex);
    memset(st->conversation_id, 0, sizeof st->conversation_id);
    memset(st->display_name, 0, sizeof st->display_name);
}

int audio_stream_call_incoming(audio_stream_state *st) {
    lock_guard g(st->mutex);
    return st->inc_call_type;
}

// Returns 0, posting nothing, when no incoming call is marked, or when need_stream is set and no
// stream is invited or running. Otherwise it sends an update with an empty conversation id and the
// fixed name, clears the mark and returns 1.
int audio_stream_end_incoming_call(audio_stream_state *st, int need_stream, int clear_texts) {
    lock_guard g(st->mutex);
    if (!st->inc_call_type || (need_stream && !st->dacvite)) return 0;
    uint8_t body[MEDIA_UPDATE_BODY_SIZE] = {};
    memcpy(body + MEDIA_UPDATE_FIELD, AUDIO_PC_AUDIO_NAME, sizeof AUDIO_PC_AUDIO_NAME - 1);
    post_cmd(st, DUVO_CMD_C2P_DEVICE_UPDATE, 0, body, sizeof body);
    st->inc_call_type = 0;
    if (clear_texts) {
        memset(st->conversation_id, 0, sizeof st->conversation_id);
        memset(st->display_name, 0, sizeof st->display_name);
    }
    return 1;
}
