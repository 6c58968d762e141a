#include "shell/desktop/input_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/os/os_time.h"

namespace {

constexpr const char *MUTTER = "org.gnome.Mutter.IdleMonitor";
constexpr const char *MUTTER_PATH = "/org/gnome/Mutter/IdleMonitor/Core";
// The main thread waits at most this long for Mutter's answer.
constexpr uint64_t MUTTER_TIMEOUT_US = 250000;
// The idle time is read against our own clock: two readings of the same
// input differ by the time the round trip took. Closer than this is the
// same input.
constexpr int64_t SAME_INPUT_SLACK_MS = 50;
// A desktop that does not answer is asked again this much later (it may
// start after us, or come back).
constexpr uint64_t REOPEN_INTERVAL_MS = 5000;
// An X server refuses a connection now and then while another client comes
// or goes: a few quick tries before giving up for a while.
constexpr int X_OPEN_TRIES = 3;
constexpr unsigned X_OPEN_RETRY_US = 20000;

// Xlib's handler for a lost server, kept for every connection but ours.
XIOErrorHandler g_previous_io_error = nullptr;
Display *g_our_display = nullptr;

int on_io_error(Display *display) {
    if (display == g_our_display) return 0;  // its exit handler takes over
    return g_previous_io_error ? g_previous_io_error(display) : 0;
}

bool is_set(const char *name) {
    const char *v = getenv(name);
    return v && *v;
}

}  // namespace

CInputIdle::~CInputIdle() {
    if (display_ && display_ == g_our_display) g_our_display = nullptr;
    if (display_) XCloseDisplay(display_);
    if (mutter_) sd_bus_flush_close_unref(mutter_);
}

bool CInputIdle::open_mutter() {
    if (sd_bus_open_user(&mutter_) < 0) {
        mutter_ = nullptr;
        return false;
    }
    sd_bus_set_method_call_timeout(mutter_, MUTTER_TIMEOUT_US);
    if (idle_ms() >= 0) return true;
    sd_bus_flush_close_unref(mutter_);
    mutter_ = nullptr;
    return false;
}

bool CInputIdle::open_x() {
    for (int i = 0; i < X_OPEN_TRIES && !display_; ++i) {
        if (i > 0) usleep(X_OPEN_RETRY_US);
        display_ = XOpenDisplay(nullptr);
    }
    if (!display_) return false;
    // Xlib ends the process when the server goes away; here only the input
    // time goes with it.
    if (!g_our_display) {
        g_our_display = display_;
        XIOErrorHandler previous = XSetIOErrorHandler(on_io_error);
        if (previous != on_io_error) g_previous_io_error = previous;
        XSetIOErrorExitHandler(display_, on_x_lost, this);
    }
    int event_base, error_base;
    if (XScreenSaverQueryExtension(display_, &event_base, &error_base) && idle_ms() >= 0)
        return true;
    if (display_ == g_our_display) g_our_display = nullptr;
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    return false;
}

void CInputIdle::open() {
    last_open_ms_ = os_mono_ms();
    // The X server of a Wayland desktop sees only the input of X windows.
    const bool wayland = is_set("WAYLAND_DISPLAY");
    if (wayland ? open_mutter() : (is_set("DISPLAY") && open_x())) {
        log_print(0, LL_INFO,
                  wayland ? "input time from Mutter's idle monitor\n"
                          : "input time from the X server %s\n",
                  getenv("DISPLAY"));
        missing_logged_ = false;
        return;
    }
    if (missing_logged_) return;
    missing_logged_ = true;
    log_print(0, LL_WARN,
              wayland ? "Wayland desktop without Mutter's idle monitor: no keyboard or mouse "
                        "input time, the wait for input is not reported\n"
                      : "no X server with the screen-saver extension and no Wayland desktop: no "
                        "keyboard or mouse input time, the wait for input is not reported\n");
}

void CInputIdle::on_x_lost(_XDisplay *, void *self) {
    static_cast<CInputIdle *>(self)->x_lost_ = true;
}

int64_t CInputIdle::idle_ms() {
    if (display_ && x_lost_) {
        // The connection is dead; Xlib's record of it is left alone.
        if (display_ == g_our_display) g_our_display = nullptr;
        display_ = nullptr;
        x_lost_ = false;
        log_print(0, LL_WARN, "X server connection lost: no keyboard or mouse input time\n");
        return -1;
    }
    if (display_) {
        XScreenSaverInfo *info = XScreenSaverAllocInfo();
        if (!info) return -1;
        int64_t idle = -1;
        if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info) && !x_lost_)
            idle = int64_t(info->idle);
        XFree(info);
        return idle;
    }
    if (mutter_) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        uint64_t idle = 0;
        int r = sd_bus_call_method(mutter_, MUTTER, MUTTER_PATH, MUTTER, "GetIdletime", &err,
                                   &reply, "");
        if (r >= 0) r = sd_bus_message_read(reply, "t", &idle);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
        return r >= 0 ? int64_t(idle) : -1;
    }
    return -1;
}

int64_t CInputIdle::last_input_ms() {
    if (!display_ && !mutter_ &&
        (last_open_ms_ == 0 || os_mono_ms() - last_open_ms_ >= REOPEN_INTERVAL_MS))
        open();
    int64_t idle = idle_ms();
    if (idle < 0) return last_;  // a failed reading is no input
    int64_t input = int64_t(os_mono_ms()) - idle;
    if (last_ < 0 || llabs(input - last_) > SAME_INPUT_SLACK_MS) last_ = input;
    return last_;
}
