// Creation and release of the pair manager, its two threads and the
// operations the shell drives it with.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "bus/duvo_cmd.h"
#include "bus/event_bus.h"
#include "link/duvo_resend.h"
#include "link/pair_manager_impl.h"
#include "link/tls_io.h"
#include "platform/log.h"
#include "platform/os/os_thread.h"
#include "platform/os/os_time.h"
#include "platform/version.h"

namespace {

// Link hooks: the session's connection and observers behind the wire layer.
int hook_send(void *ctx, const uint8_t *buf, size_t len) {
    // The hook context is the pair_manager that pair_manager_init stores in hooks.ctx, so each
    // hook casts it back and works on that record's connection, link or observers.
    return phone_conn_send(&static_cast<pair_manager *>(ctx)->conn, buf, len);
}

int hook_has_socket(void *ctx) {
    // A connection without an open socket holds a negative descriptor, so this reports 0 both
    // before connecting and after a close.
    return static_cast<pair_manager *>(ctx)->conn.sock >= 0 ? 1 : 0;
}

int hook_local_addr(void *ctx, uint32_t *addr) {
    pair_manager *pm = static_cast<pair_manager *>(ctx);
    if (pm->conn.sock < 0) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // If getsockname fails or the socket is not IPv4, the hook returns -1 and leaves *addr
    // untouched.
    if (getsockname(pm->conn.sock, (sockaddr *)&sa, &len) != 0 || sa.sin_family != AF_INET)
        return -1;
    *addr = ntohl(sa.sin_addr.s_addr);  // the body builders take host order
    return 0;
}

void hook_set_srtp_dump(void *ctx, int on) {
    pair_manager *pm = static_cast<pair_manager *>(ctx);
    if (pm->usb_device) pm->dev_ops->set_srtp_dump(pm->usb_device, on);
}

void hook_status_changed(void *ctx, int status) {
    pair_manager *pm = static_cast<pair_manager *>(ctx);
    // Each observer pointer is loaded once, so a slot cleared concurrently is either called with
    // its old value or skipped, never called as null.
    if (pair_observer o1 = pm->observer1.load()) o1(pm->ctx1, NOTIFY_PAIR_STATUS, status);
    if (pair_observer o2 = pm->observer2.load()) o2(pm->ctx2, NOTIFY_PAIR_STATUS, status);
}

int hook_handle_cmd(void *ctx, duvo_link *, uint8_t id, const uint8_t *body, size_t len) {
    return pair_handle_cmd(static_cast<pair_manager *>(ctx), id, body, len);
}

// Reads the bus while no session runs: only the start-pairing event counts.
void event_reader_thread(pair_manager *pm) {
    os_thread_name("phone-session");
    uint8_t buf[EVT_FRAME_MAX];
    while (!pm->quit) {
        // When wake_fd is -1, poll ignores that entry, and pm_session_wait_ms then returns a
        // finite time-out so quit is still noticed.
        pollfd pfd[2] = {{pm->bus_recv, POLLIN, 0}, {pm->wake_fd, POLLIN, 0}};
        int r = poll(pfd, 2, pm_session_wait_ms(pm));
        if (r < 0) {
            if (errno != EINTR) log_print(0, LL_ERR, "select error\n");
            continue;
        }
        if (pfd[1].revents & POLLIN) pm_drain_wake(pm);
        if (!(pfd[0].revents & POLLIN)) continue;
        ssize_t n = recv(pm->bus_recv, buf, sizeof buf, MSG_DONTWAIT);
        // A frame shorter than the 16-byte header is dropped, and an empty read or EAGAIN is
        // dropped without logging.
        if (n < 16) {
            if (n < 0 && errno != EAGAIN) log_print(0, LL_ERR, "read duvo message header err!\n");
            continue;
        }
        // The event type is the first four bytes, least significant first: bytes 02 00 00 00 give
        // type 2.
        uint32_t type = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 |
                        uint32_t(buf[3]) << 24;
        // begin_pairing runs the whole session on this thread and polls the bus itself, so this
        // loop resumes only after the session has torn down.
        if (type == EVT_START_PAIR) begin_pairing(pm);
    }
    // Cleared as the thread's last step so ReleasePairManager can tell it may join.
    pm->reader_running = false;
}

// Asks the tick thread to look again when something falls due in due_in_ms
// sooner than the time it sleeps until.
void poke_tick(pair_manager *pm, uint64_t due_in_ms) {
    std::lock_guard<std::mutex> g(pm->tick_lock);
    // A sleeping tick thread wakes by tick_wake_at anyway, so only an earlier deadline needs a
    // poke. For example, it sleeps until 10000, now is 9000 and due_in_ms is 500: 9500 is earlier,
    // so it is poked. While the thread runs or sleeps without a deadline, tick_wake_at is
    // UINT64_MAX and every poke counts.
    uint64_t due = os_mono_ms() + due_in_ms;
    if (due >= pm->tick_wake_at) return;
    pm->tick_poked = true;
    pm->tick_cv.notify_one();
}

void timer_added(void *ctx, int due_in_ms) {
    poke_tick(static_cast<pair_manager *>(ctx), uint64_t(due_in_ms));
}

void sent_added(void *ctx) {
    poke_tick(static_cast<pair_manager *>(ctx), MSG_LIST_FIRST_RESEND_MS + 1);
}

// Expired received headers no longer count (CMsgList::Contains), so their
// purge only bounds the memory: it rides on other wake-ups and is at most
// one lifetime late.
void received_added(void *ctx) {
    poke_tick(static_cast<pair_manager *>(ctx), 2 * MSG_LIST_LIFETIME_MS);
}

// Earliest of two waits where -1 means none.
int64_t sooner(int64_t a, int64_t b) {
    // A 0 counts as due now, not as none: sooner(-1, 30) is 30 and sooner(0, 30) is 0.
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// Runs the due timers, re-sends what the phone did not acknowledge, purges
// the lists, then sleeps until the next of these is due or a poke or quit
// comes. Nothing pending: it sleeps until poked.
void tick_thread(pair_manager *pm) {
    os_thread_name("session-timers");
    while (!pm->quit) {
        // The timers run before the re-sends, and both run before the waits are computed, so the
        // next due times reflect what this pass just did.
        timer_tick(&pm->timers);
        duvo_resend_due(&pm->link, pm->bus_send);
        int64_t wait = sooner(timer_next_due_ms(&pm->timers), pm->link.sent_list.NextDueMs(true));
        int64_t expiry = pm->link.recv_list.NextDueMs(false);
        // The purge falls one lifetime after the oldest received header's due time, and -1 stays
        // -1 when the list is empty.
        wait = sooner(wait, expiry < 0 ? -1 : expiry + int64_t(MSG_LIST_LIFETIME_MS));
        // A clock set by hand moves without telling anyone.
        if (pm->hand_clock) wait = sooner(wait, HAND_CLOCK_POLL_MS);

        std::unique_lock<std::mutex> g(pm->tick_lock);
        // Checked under tick_lock, the same lock poke_tick and pair_manager_quit notify under, so
        // a poke or quit arriving after the wait was computed is not lost. It then skips the
        // sleep, and a wait of 0 loops again at once.
        if (!pm->tick_poked && !pm->quit) {
            if (wait < 0) {
                pm->tick_cv.wait(g, [pm] { return pm->tick_poked || pm->quit; });
            } else if (wait > 0) {
                // Only a timed sleep publishes its deadline. A sleep without one leaves
                // UINT64_MAX, so any poke ends it.
                pm->tick_wake_at = os_mono_ms() + uint64_t(wait);
                pm->tick_cv.wait_for(g, std::chrono::milliseconds(wait),
                                     [pm] { return pm->tick_poked || pm->quit; });
            }
        }
        pm->tick_poked = false;
        // Reset after every pass so a poke taken while the thread runs forces one more pass.
        pm->tick_wake_at = UINT64_MAX;
    }
    pm->tick_running = false;
}

}  // namespace

void pm_wake_session(pair_manager *pm) {
    if (pm->wake_fd < 0) return;  // the session polls its flags instead
    uint64_t one = 1;
    (void)!write(pm->wake_fd, &one, sizeof one);
}

int pm_session_wait_ms(pair_manager *pm) {
    return pm->wake_fd >= 0 ? -1 : NO_WAKE_FD_POLL_MS;
}

void pm_drain_wake(pair_manager *pm) {
    uint64_t v;
    // The descriptor is non-blocking, so the loop ends on EAGAIN once the counter has been read
    // and reset.
    while (pm->wake_fd >= 0 && read(pm->wake_fd, &v, sizeof v) == sizeof v) {
    }
}

void pm_notify(pair_manager *pm, int kind, int value) {
    if (pair_observer o1 = pm->observer1.load()) o1(pm->ctx1, kind, value);
}

void set_pair_status(pair_manager *pm, int status) {
    if (pm) duvo_link_set_status(&pm->link, status);
}

int pair_manager_enter_pin_check(pair_manager *pm) {
    if (pm == nullptr) return 0;
    // Only a running pairing may enter the code check: a session that ended
    // meanwhile must stay idle, or no later start would be taken.
    int cur = pm->link.status;
    // compare_exchange_weak reloads cur when it fails, so a status changed meanwhile by another
    // thread is checked again against the allowed four. A spurious failure only repeats the loop.
    for (;;) {
        if (cur != STATUS_PAIRING && cur != STATUS_PIN_CHECK && cur != STATUS_PIN_FAILED &&
            cur != STATUS_PIN_SUCCEED)
            return 0;
        if (pm->link.status.compare_exchange_weak(cur, STATUS_PIN_CHECK)) break;
    }
    // The status is already stored by the exchange, so only the hook is called and it tells both
    // observers.
    if (pm->link.hooks.status_changed)
        pm->link.hooks.status_changed(pm->link.hooks.ctx, STATUS_PIN_CHECK);
    return 1;
}

int pair_manager_init(pair_manager **out, const session_device_ops *device) {
    if (out == nullptr) return PM_ERR_NO_OUT;
    pair_manager *pm = new (std::nothrow) pair_manager;
    if (pm == nullptr) {
        log_print(0, LL_ERR, "alloc pair manager fail\n");
        return PM_ERR_NO_MEMORY;
    }
    duvo_link_hooks hooks{};
    hooks.send = hook_send;
    hooks.has_socket = hook_has_socket;
    hooks.local_addr = hook_local_addr;
    hooks.set_srtp_dump = hook_set_srtp_dump;
    hooks.status_changed = hook_status_changed;
    hooks.handle_cmd = hook_handle_cmd;
    hooks.ctx = pm;
    duvo_link_init(&pm->link, &hooks);
    pm->link.status = STATUS_IDLE;
    // The wake callbacks are set before the tick thread starts, so every timer or message added
    // later can poke it.
    pm->link.sent_list.SetWake(sent_added, pm);
    pm->link.recv_list.SetWake(received_added, pm);
    timer_container_set_wake(&pm->timers, timer_added, pm);
    // Non-blocking so pm_drain_wake stops. Failure is not fatal: wake_fd stays -1 and both waiting
    // threads poll every NO_WAKE_FD_POLL_MS.
    pm->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pm->wake_fd < 0)
        log_print(0, LL_WARN, "no wake-up event for the session (%s): it polls its stop flags\n",
                  strerror(errno));
    // This keeps dev_ops non-null, so callers test only usb_device.
    pm->dev_ops = device ? device : session_device_none();
    phone_conn_init(&pm->conn, TRANS_TYPE_TLS);
    snprintf(pm->duvo_version, sizeof pm->duvo_version, "%s", OSTRELLE_VERSION);
    *out = pm;

    if (duvo_event_bus_init(&pm->bus_send, &pm->bus_recv) != 0) {
        log_print(0, LL_ERR, "Init DuvoMessageEvent error\n");
        return 0;  // no threads: the shell's start requests go nowhere
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    try {
        // The flag is raised before the start, so a thread that exits at once cannot have its
        // false overwritten. It is dropped again when creation throws, so release does not wait
        // for a thread that never ran.
        pm->reader_running = true;
        pm->reader_thread = os_thread_start(event_reader_thread, pm);
    } catch (const std::system_error &) {
        pm->reader_running = false;
        log_print(0, LL_ERR, "CreateThread fail\n");
        // The tick thread is then never started. A tick-thread failure instead leaves the reader
        // running until pair_manager_quit.
        return PM_ERR_READER_THREAD;
    }
    try {
        pm->tick_running = true;
        pm->tick_thread = os_thread_start(tick_thread, pm);
    } catch (const std::system_error &) {
        pm->tick_running = false;
        log_print(0, LL_ERR, "CreateThread fail\n");
        return PM_ERR_TICK_THREAD;
    }
    return 0;
}

int ReleasePairManager(pair_manager *pm) {
    if (pm == nullptr) return -1;
    // The caller must call pair_manager_quit first and retry until this returns 1. Both flags fall
    // only as each thread's last step, so the joins then finish.
    if (pm->reader_running || pm->tick_running) return 0;
    if (pm->reader_thread.joinable()) pm->reader_thread.join();
    if (pm->tick_thread.joinable()) pm->tick_thread.join();
    // The bus, the eventfd and the link are freed only after both threads have joined, since those
    // threads use them.
    duvo_event_bus_close(pm->bus_send, pm->bus_recv);
    if (pm->wake_fd >= 0) close(pm->wake_fd);
    duvo_link_deinit(&pm->link);
    delete pm;
    return 1;
}

int StartPair(pair_manager *pm) {
    if (pm == nullptr) return -1;
    // The idle event reader reads this event and starts the session on its own thread.
    return duvo_event_post(nullptr, 0, pm->bus_send, EVT_START_PAIR, 0, 0);
}

int StopPair(pair_manager *pm, int reason) {
    if (pm == nullptr) return -1;
    log_print(0, LL_INFO, "StopPair\n");
    // The reason is stored before the stop flag and the wake, so teardown sees it.
    pm->link.unpair_reason = reason;
    pm->conn.connect_exit = 1;
    pm_wake_session(pm);
    return 0;
}

int SetPcState(pair_manager *pm, int flags) {
    if (pm == nullptr) return -1;
    pm->link.pc_status = flags;
    return duvo_event_post(nullptr, 0, pm->bus_send, EVT_TIMER_CMD, DUVO_CMD_C2P_UPDATE_PC_STATUS,
                           flags);
}

int SetPhoneSyslog(pair_manager *pm, int on) {
    if (pm == nullptr) return -1;
    return duvo_event_post(nullptr, 0, pm->bus_send, EVT_UI_CMD, DUVO_CMD_C2P_SYSLOG_UPDATE, on);
}

int SendPairCode(pair_manager *pm, int result, const char *code, int length) {
    if (pm == nullptr) return -1;
    // A negative result cancels the code check, and code is then ignored.
    if (result < 0)
        return duvo_event_post(nullptr, 0, pm->bus_send, EVT_TIMER_CMD,
                               DUVO_CMD_C2P_CANCEL_PAIRING_CODE, 0);
    // An accepted code goes to the phone as it is, even empty: the phone judges it.
    return duvo_event_post(code, (code && length > 0) ? size_t(length) : 0, pm->bus_send,
                           EVT_TIMER_CMD, DUVO_CMD_C2P_PIN_VERIFICATION, 0);
}

int SetAudioCapture(pair_manager *pm, int on) {
    if (pm == nullptr) return -1;
    std::lock_guard<std::mutex> g(pm->device_lock);  // teardown cannot free it meanwhile
    void *dev = pm->usb_device;
    // Without a device, turning capture off succeeds trivially and turning it on fails.
    if (dev == nullptr) return on ? -1 : 0;
    if (on) return pm->dev_ops->capture_files_open(dev);
    pm->dev_ops->capture_files_close(dev);
    return 0;
}

void pair_manager_set_observer(pair_manager *pm, int which, pair_observer fn, void *ctx) {
    if (pm == nullptr) return;
    // which 1 selects the first slot, and any other value selects the second. ctx is stored before
    // fn, so a notifier that loads the new fn also reads its ctx.
    if (which == 1) {
        pm->ctx1 = ctx;
        pm->observer1 = fn;
    } else {
        pm->ctx2 = ctx;
        pm->observer2 = fn;
    }
}

void pair_manager_set_srtp_enable(pair_manager *pm, int on) {
    if (pm) pm->srtp_enable = on ? 1 : 0;
}

void pair_manager_set_resumed(pair_manager *pm, int on) {
    if (pm) pm->resumed = on ? 1 : 0;
}

void pair_manager_set_debug_mode(pair_manager *pm, int on) {
    // The post's result is discarded.
    if (pm) duvo_event_post(nullptr, 0, pm->bus_send, EVT_DEBUG_MODE, on ? 1 : 0, 0);
}

int pair_manager_unpair_reason(const pair_manager *pm) {
    // A null record reads as reason 0, idle and stopping.
    return pm ? pm->link.unpair_reason.load() : 0;
}
int pair_manager_status(const pair_manager *pm) {
    return pm ? pm->link.status.load() : STATUS_IDLE;
}
int pair_manager_stopping(const pair_manager *pm) {
    return pm ? pm->conn.connect_exit.load() : 1;
}

void pair_manager_quit(pair_manager *pm) {
    if (pm == nullptr) return;
    // The flags are set before the wakes: the session and the reader wake through wake_fd, and the
    // tick thread is notified under tick_lock so quit cannot fall between its check and its wait.
    pm->link.unpair_reason = UNPAIR_USER;
    pm->conn.connect_exit = 1;
    pm->quit = 1;
    pm_wake_session(pm);
    std::lock_guard<std::mutex> g(pm->tick_lock);  // the tick thread checks quit under it
    pm->tick_cv.notify_one();
}

void pair_manager_set_timer_clock(pair_manager *pm, timer_clock clock, void *ctx) {
    timer_container_set_clock(&pm->timers, clock, ctx);
    // A hand clock makes the tick thread look every HAND_CLOCK_POLL_MS. The zero-delay poke makes
    // it recompute its wait with the new clock.
    pm->hand_clock = clock != nullptr;
    poke_tick(pm, 0);
}
