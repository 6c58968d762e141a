/*
 * Tracks whether the desktop's screen saver runs, from the session bus. Matches on ActiveChanged
 * for two interfaces update running_ directly, while refresh sends an asynchronous GetActive to
 * the service that answered last. A failed reply moves on to the next entry of SERVICES in a ring
 * until each has been tried once in that round, after which running_ becomes -1. pending_ holds
 * the outstanding call, so at most one GetActive is in flight.
 */
#include "shell/desktop/screen_saver_watch.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/log.h"

namespace {

struct saver_service {
    const char *name, *path, *iface;
};

// The freedesktop name first; GNOME also answers under its own.
constexpr saver_service SERVICES[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};
constexpr int SERVICE_COUNT = int(sizeof SERVICES / sizeof SERVICES[0]);
constexpr uint64_t CALL_TIMEOUT_US = 2000000;

}  // namespace

CScreenSaverWatch::~CScreenSaverWatch() {
    sd_bus_slot_unref(pending_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

int CScreenSaverWatch::open() {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        log_print(0, LL_WARN, "session bus not reachable (%s): the screen saver is not followed\n",
                  strerror(-r));
        return -1;
    }
    sd_bus_set_method_call_timeout(bus_, CALL_TIMEOUT_US);
    // With no sender and no path in the match, the signal is taken from any service; a failed
    // match is logged, but open still returns 0.
    for (const char *iface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        r = sd_bus_match_signal(bus_, nullptr, nullptr, nullptr, iface, "ActiveChanged",
                                on_active_changed, this);
        if (r < 0) log_print(0, LL_ERR, "screen saver signal not subscribed: %s\n", strerror(-r));
    }
    refresh();
    return 0;
}

void CScreenSaverWatch::refresh() {
    // Starts each round at the service that last answered, with the failure count back at zero.
    if (!bus_ || pending_) return;
    tried_ = 0;
    ask(service_);
}

void CScreenSaverWatch::ask(int service) {
    asking_ = service;
    const saver_service &s = SERVICES[service];
    int r = sd_bus_call_method_async(bus_, &pending_, s.name, s.path, s.iface, "GetActive",
                                     on_reply, this, "");
    // When the call cannot be sent, nothing is pending and running_ keeps its value.
    if (r < 0) pending_ = nullptr;
}

int CScreenSaverWatch::on_active_changed(sd_bus_message *m, void *self, sd_bus_error *) {
    int active = 0;
    if (sd_bus_message_read(m, "b", &active) >= 0)
        static_cast<CScreenSaverWatch *>(self)->running_ = active ? 1 : 0;
    return 0;
}

int CScreenSaverWatch::on_reply(sd_bus_message *m, void *self, sd_bus_error *) {
    auto *w = static_cast<CScreenSaverWatch *>(self);
    // The slot is released before ask may store a new one in pending_.
    w->pending_ = sd_bus_slot_unref(w->pending_);
    int active = 0;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "b", &active) >= 0) {
        // The service name is logged only when the state was unknown before this answer.
        if (w->running_ < 0)
            log_print(0, LL_INFO, "screen saver service: %s\n", SERVICES[w->asking_].name);
        w->missing_logged_ = false;
        w->service_ = w->asking_;
        w->running_ = active ? 1 : 0;
        return 0;
    }
    // This one does not answer: the next, until each had its turn.
    if (++w->tried_ < SERVICE_COUNT) {
        // Example: with service_ at 1, a failure asks 2, then 0; the third failure makes tried_ 3
        // and the round ends.
        w->ask((w->asking_ + 1) % SERVICE_COUNT);
        return 0;
    }
    if (!w->missing_logged_)
        log_print(0, LL_WARN,
                  "no screen saver service on the session bus: the screen saver is not "
                  "followed\n");
    w->missing_logged_ = true;
    w->running_ = -1;
    return 0;
}
