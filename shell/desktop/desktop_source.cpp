/*
 * Follows the PC's lock and power state on the system bus and its screen saver on the session bus
 * from one worker thread, handing each event to the sink given to start. The thread polls both bus
 * connections together with two eventfds: stop_fd_ wakes it for request_stop, refresh_fd_ for a
 * screen-saver refresh asked from another thread. The loop ends when a stop is requested or both
 * buses are lost, and done_ then marks the thread finished.
 */
#include "shell/desktop/desktop_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/os/os_thread.h"
#include "platform/os/os_time.h"
#include "shell/desktop/logind_watch.h"
#include "shell/desktop/screen_saver_watch.h"

namespace {

void drain(int fd) {
    uint64_t v;
    // The eventfds are non-blocking, so the loop ends at the first read that fails and leaves the
    // counter at zero.
    while (read(fd, &v, sizeof v) == sizeof v) {
    }
}

void wake(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// Handles whatever the bus has queued; false when the connection is gone.
bool process(sd_bus *bus) {
    for (;;) {
        // A positive result means more work may be queued, so processing repeats until it returns
        // 0 (idle) or a negative error.
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return false;
        if (r == 0) return true;
    }
}

}  // namespace

CDesktopPcSource::CDesktopPcSource() {
    // If an eventfd fails it stays -1 and start refuses with -1.
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    refresh_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CDesktopPcSource::~CDesktopPcSource() {
    request_stop();
    if (thread_.joinable()) thread_.join();
    for (int fd : {stop_fd_, refresh_fd_})
        if (fd >= 0) close(fd);
}

int CDesktopPcSource::start(pc_event_sink sink, void *ctx) {
    // Only one thread per object: a second start while the thread is joinable fails.
    if (thread_.joinable() || stop_fd_ < 0 || refresh_fd_ < 0) return -1;
    sink_ = sink;
    ctx_ = ctx;
    done_ = false;
    thread_ = os_thread_start(&CDesktopPcSource::thread_main, this);
    return 0;
}

void CDesktopPcSource::request_stop() {
    stopping_ = true;
    if (stop_fd_ >= 0) wake(stop_fd_);
}

void CDesktopPcSource::deliver(int event) {
    // Events are dropped once a stop is requested, so the core's stop loop is not fed new ones.
    if (stopping_) return;
    log_print(0, LL_DEBUG, "desktop event: %s\n", pc_event_name(event));
    sink_(ctx_, event);
}

int CDesktopPcSource::screen_saver_running() {
    if (!saver_followed_) return -1;
    wake(refresh_fd_);
    // Returns the last value known to the watcher; the refresh it asks for runs later on the
    // worker thread.
    return saver_->running();
}

int64_t CDesktopPcSource::last_input_ms() {
    return input_.last_input_ms();
}

void CDesktopPcSource::thread_main() {
    logind_ = std::make_unique<CLogindWatch>([this](int event) { deliver(event); });
    saver_ = std::make_unique<CScreenSaverWatch>();
    // A bus is opened only while no stop is requested. One that fails stays null, and the loop
    // follows whichever one remains.
    sd_bus *system = (!stopping_ && logind_->open() == 0) ? logind_->bus() : nullptr;
    sd_bus *session = (!stopping_ && saver_->open() == 0) ? saver_->bus() : nullptr;
    saver_followed_ = session != nullptr;

    while (!stopping_ && (system || session)) {
        if (system && !process(system)) {
            log_print(0, LL_WARN, "system bus connection lost: lock and power are not followed\n");
            system = nullptr;
        }
        if (session && !process(session)) {
            log_print(0, LL_WARN,
                      "session bus connection lost: the screen saver is not followed\n");
            saver_followed_ = false;
            session = nullptr;
        }
        // Slots 2 and 3 belong to the system and session bus; a lost bus leaves its fd at -1,
        // which poll ignores.
        pollfd fds[4] = {{stop_fd_, POLLIN, 0}, {refresh_fd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        uint64_t deadline = logind_->deadline_us();
        for (sd_bus *bus : {system, session}) {
            if (!bus) continue;
            pollfd &p = fds[bus == system ? 2 : 3];
            p.fd = sd_bus_get_fd(bus);
            p.events = short(sd_bus_get_events(bus));
            uint64_t t = UINT64_MAX;
            if (sd_bus_get_timeout(bus, &t) >= 0) deadline = std::min(deadline, t);
        }
        int timeout = -1;
        if (deadline != UINT64_MAX) {
            uint64_t now = os_mono_us();
            // Microseconds left are rounded up to whole milliseconds, capped at 60000. With 1500
            // µs left: (1500 + 999) / 1000 = 2 ms.
            timeout =
                deadline <= now ? 0 : int(std::min<uint64_t>((deadline - now + 999) / 1000, 60000));
        }
        // EINTR just runs the loop again; any other poll error ends the thread.
        if (poll(fds, 4, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            drain(refresh_fd_);
            if (session) saver_->refresh();
        }
        logind_->on_time(os_mono_us());
    }
    // The objects stay until the source is destroyed: the main thread may
    // still read the screen saver's last value.
    done_ = true;
}
