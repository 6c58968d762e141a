#include "shell/desktop/input_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>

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

// Xlib's handler for a lost server, kept for every connection but ours.
XIOErrorHandler g_previous_io_error = nullptr;
Display *g_our_display = nullptr;

int on_io_error(Display *display) {
    if (display == g_our_display) return 0;  // its exit handler takes over
    return g_previous_io_error ? g_previous_io_error(display) : 0;
}

}  // namespace

CInputIdle::~CInputIdle() {
    if (display_ == g_our_display) g_our_display = nullptr;
    if (display_ && !x_lost_) XCloseDisplay(display_);
    if (mutter_) sd_bus_flush_close_unref(mutter_);
}

void CInputIdle::open() {
    opened_ = true;
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
        // The X server of a Wayland desktop sees only the input of X windows.
        if (sd_bus_open_user(&mutter_) >= 0) {
            sd_bus_set_method_call_timeout(mutter_, MUTTER_TIMEOUT_US);
            if (idle_ms() >= 0) {
                log_print(0, LL_INFO, "input time from Mutter's idle monitor\n");
                return;
            }
            sd_bus_flush_close_unref(mutter_);
        }
        mutter_ = nullptr;
        log_print(0, LL_WARN,
                  "Wayland desktop without Mutter's idle monitor: no keyboard or mouse input "
                  "time, the wait for input is not reported\n");
        return;
    }
    const char *x = getenv("DISPLAY");
    if (x && *x) display_ = XOpenDisplay(nullptr);
    int event_base, error_base;
    // Xlib ends the process when the server goes away; here only the input
    // time goes with it.
    if (display_ && !g_our_display) {
        g_our_display = display_;
        XIOErrorHandler previous = XSetIOErrorHandler(on_io_error);
        if (previous != on_io_error) g_previous_io_error = previous;
        XSetIOErrorExitHandler(display_, on_x_lost, this);
    }
    if (display_ && XScreenSaverQueryExtension(display_, &event_base, &error_base) &&
        idle_ms() >= 0) {
        log_print(0, LL_INFO, "input time from the X server %s\n", x);
        return;
    }
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    log_print(0, LL_WARN,
              "no X server with the screen-saver extension and no Wayland desktop: no keyboard "
              "or mouse input time, the wait for input is not reported\n");
}

void CInputIdle::on_x_lost(_XDisplay *, void *self) {
    static_cast<CInputIdle *>(self)->x_lost_ = true;
}

int64_t CInputIdle::idle_ms() {
    if (display_ && x_lost_) {
        // The connection is dead; Xlib's record of it is left alone.
        display_ = nullptr;
        log_print(0, LL_WARN,
                  "X server connection lost: no keyboard or mouse input time any more\n");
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
    if (!opened_) open();
    int64_t idle = idle_ms();
    if (idle < 0) return last_;  // a failed reading is no input
    int64_t input = int64_t(os_mono_ms()) - idle;
    if (last_ < 0 || llabs(input - last_) > SAME_INPUT_SLACK_MS) last_ = input;
    return last_;
}
