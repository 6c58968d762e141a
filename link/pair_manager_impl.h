// The pair manager record, shared by the files of the session (not by the
// shell, which uses the operations of pair_manager.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bus/timer_container.h"
#include "link/duvo_link.h"
#include "link/pair_manager.h"
#include "link/phone_conn.h"
#include "usb/session_device.h"

constexpr size_t PM_DEVICE_NAME_SIZE = 128;
constexpr size_t PM_SW_VERSION_SIZE = 128;
constexpr size_t PM_VERSION_SIZE = 32;
constexpr size_t PM_CONV_ID_SIZE = 48;

// Session timing.
constexpr int KEEPALIVE_PERIOD_MS = 3000;
constexpr int DETECT_FALLBACK_MS = 1500;
constexpr int PAIR_MODE_FALLBACK_MS = 1000;
constexpr int PHONE_MISSES_MAX = 3;      // keepalive ticks without a phone message
constexpr int CLIENT_MISSES_MAX = 8;     // keepalive ticks without the UC client's keepalive
constexpr int SIGNIN_RETRY_TICKS = 2;    // ticks in STATUS_PAIRED before signing in again
constexpr int HAND_CLOCK_POLL_MS = 50;   // tick thread's look at a clock set by hand
constexpr int NO_WAKE_FD_POLL_MS = 100;  // session's look at its stop flags without wake_fd

struct pair_manager {
    void *ctx1 = nullptr;
    std::atomic<pair_observer> observer1{nullptr};
    void *ctx2 = nullptr;
    std::atomic<pair_observer> observer2{nullptr};

    int detect_sent = 0;
    std::thread reader_thread;
    std::thread tick_thread;
    std::atomic<bool> reader_running{false};
    std::atomic<bool> tick_running{false};
    // The tick thread sleeps until its earliest timer, re-send or purge is
    // due; a new timer or message pokes it when that comes sooner, and quit
    // ends the sleep. tick_wake_at is the monotonic time it sleeps until
    // (UINT64_MAX while it runs or has nothing to wait for).
    std::mutex tick_lock;
    std::condition_variable tick_cv;
    uint64_t tick_wake_at = UINT64_MAX;
    bool tick_poked = false;
    std::atomic<bool> hand_clock{false};
    // Written when the session or the event reader must look at the stop
    // flags (connect_exit, quit) at once: both sleep on it and the bus only.
    int wake_fd = -1;
    std::atomic<int> keepalive_timer{0};
    // The virtual device while paired. The session thread publishes and
    // withdraws it; other threads use it only under device_lock, so teardown
    // cannot free it under them.
    std::atomic<void *> usb_device{nullptr};
    std::mutex device_lock;
    const session_device_ops *dev_ops = nullptr;  // from pair_manager_init, never null
    timer_container timers;

    // msg_version, sequence, lists, status, unpair_reason, pc_status,
    // phone_alive, signed_in, codec name and rate live in the link.
    duvo_link link;

    char device_name[PM_DEVICE_NAME_SIZE] = {};
    char sw_version[PM_SW_VERSION_SIZE] = {};
    uint16_t device_vid = 0, device_pid = 0, device_rev = 0;
    uint32_t phone_ip = 0;  // host order
    std::atomic<int> resumed{0};
    std::atomic<int> srtp_enable{1};
    uint8_t pair_mode = 0;
    int connect_type = 0;
    std::atomic<int> quit{0};
    char conv_id[PM_CONV_ID_SIZE] = {};
    std::atomic<int> need_inpurt_pair_code{1};
    std::atomic<int> client_misses{0};
    std::atomic<int> phone_misses{0};
    std::atomic<int> signin_retries{0};
    char duvo_version[PM_VERSION_SIZE] = {};
    char sip_version[PM_VERSION_SIZE] = {};
    int bus_send = -1;
    int bus_recv = -1;
    int trans_type = TRANS_TYPE_TLS;
    phone_conn conn;

    // Local to one session run.
    std::atomic<int> detect_timer{-1};
    std::atomic<int> pair_mode_timer{-1};
    int plugged = 0;
};

// The session run and its parts.
void begin_pairing(pair_manager *pm);
int duvo_p2c_handle_pair_info(pair_manager *pm);
int reconnect_phone(pair_manager *pm);
int send_keepalive_to_phone_cb(void *user, int id, int reason, int repeat);
// One received phone command; 1 when it ends the session.
int pair_handle_cmd(pair_manager *pm, uint8_t id, const uint8_t *body, size_t len);
// Sends a command (no body when len is 0).
int pm_send(pair_manager *pm, uint8_t id, const void *body = nullptr, size_t len = 0);
// Tells observer 1 (and only it) about something other than a status.
void pm_notify(pair_manager *pm, int kind, int value);
// Makes the session thread (or the idle event reader) look at its stop
// flags now; set the flag first.
void pm_wake_session(pair_manager *pm);
// Takes what woke the session; returns the poll time-out to wait with (-1:
// until an event, as wake_fd reports the stop flags).
int pm_session_wait_ms(pair_manager *pm);
void pm_drain_wake(pair_manager *pm);
// Replaces the clock of the session's timers (tests advance it by hand).
void pair_manager_set_timer_clock(pair_manager *pm, timer_clock clock, void *ctx);
// The device operations of a session record made without a device: creation
// fails, so the session reports it instead of pretending to be paired.
const session_device_ops *session_device_none();
// A version-5 name-based UUID over 32 random bytes, 36 characters + NUL.
void conv_id_generate(char out[37]);
