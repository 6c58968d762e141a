/*
 * Follows one logind session and the machine's power signals on the system bus, and turns them
 * into PC events handed to the deliver callback. open connects, finds the session's object path,
 * subscribes to the signals, reports the starting lock and console state, then takes a sleep delay
 * inhibitor; the static handlers run when the bus is processed and get this object as userdata.
 * locked_ and active_ hold the last state reported, so several signals for one change give one
 * event. On suspend the inhibitor descriptor is kept until deadline_us, when on_time closes it; on
 * resume a new one is taken.
 */
#include "shell/desktop/logind_watch.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/os/os_time.h"
#include "shell/pc_state_source.h"

namespace {

constexpr const char *LOGIND = "org.freedesktop.login1";
constexpr const char *LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char *MANAGER = "org.freedesktop.login1.Manager";
constexpr const char *SESSION = "org.freedesktop.login1.Session";
constexpr const char *USER = "org.freedesktop.login1.User";
// Limit for every synchronous call on this bus: open, the lookups, the property reads and Inhibit.
constexpr uint64_t CALL_TIMEOUT_US = 2000000;
// How long the system's sleep waits after the lock has been handed to the
// session: enough for the session thread to send it to the phone.
constexpr uint64_t SLEEP_RELEASE_DELAY_US = 300000;
// Longest session id or object path taken from the bus.
constexpr size_t MAX_PATH_TEXT = 512;

// Calls a logind Manager method with one argument and reads the object path it returns; true only
// when a path shorter than MAX_PATH_TEXT ended up in *out.
bool call_path(sd_bus *bus, const char *iface, const char *member, sd_bus_error *err,
               std::string *out, const char *types, const void *arg) {
    sd_bus_message *reply = nullptr;
    // The first type letter decides how arg is passed to the variadic call: for 's' it is the C
    // string itself, for anything else it is read as a pointer to a uint32, as GetSessionByPID and
    // GetUser pass it.
    int r = (types[0] == 's')
                ? sd_bus_call_method(bus, LOGIND, LOGIND_PATH, iface, member, err, &reply, types,
                                     static_cast<const char *>(arg))
                : sd_bus_call_method(bus, LOGIND, LOGIND_PATH, iface, member, err, &reply, types,
                                     *static_cast<const uint32_t *>(arg));
    if (r < 0) return false;
    const char *path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    // A path that is too long leaves *out as it was.
    if (r >= 0 && path && strlen(path) < MAX_PATH_TEXT) *out = path;
    sd_bus_message_unref(reply);
    // With an empty *out on entry, a rejected path therefore counts as not found.
    return r >= 0 && !out->empty();
}

// These two errors mean logind itself is not on the bus, so find_session makes no further lookups
// and logs that instead of a missing session.
bool service_missing(const sd_bus_error *err) {
    return sd_bus_error_has_name(err, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(err, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

CLogindWatch::~CLogindWatch() {
    // Closing the inhibitor before the bus ends any sleep delay still held.
    release_sleep_delay();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

int CLogindWatch::open() {
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
        // bus_ stays null on failure, so bus() tells the caller there is nothing to poll.
        bus_ = nullptr;
        log_print(0, LL_WARN,
                  "system bus not reachable (%s): lock, console, suspend and shutdown are not "
                  "followed\n",
                  strerror(-r));
        return -1;
    }
    sd_bus_set_method_call_timeout(bus_, CALL_TIMEOUT_US);
    // On either failure the bus is closed, so no half-subscribed connection is left behind.
    if (find_session() < 0 || subscribe() < 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        return -1;
    }
    log_print(0, LL_INFO, "following the desktop session %s\n", session_path_.c_str());
    // Subscribing before this read means a change that comes after the read still arrives as a
    // signal.
    read_initial_state();
    take_sleep_delay();
    return 0;
}

// As a program started by the session or by the user's service manager must:
// the session named by the environment, else the one holding our process,
// else the user's graphical session.
int CLogindWatch::find_session() {
    // Each later lookup runs only when the earlier ones found nothing and logind was present; err
    // is freed before reuse so the error logged is the one from the last call.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const char *id = getenv("XDG_SESSION_ID");
    bool found = false;
    // XDG_SESSION_ID is used only when set, non-empty and shorter than the path limit.
    if (id && *id && strlen(id) < MAX_PATH_TEXT)
        found = call_path(bus_, MANAGER, "GetSession", &err, &session_path_, "s", id);
    if (!found && !service_missing(&err)) {
        sd_bus_error_free(&err);
        uint32_t pid = uint32_t(getpid());
        found = call_path(bus_, MANAGER, "GetSessionByPID", &err, &session_path_, "u", &pid);
    }
    if (!found && !service_missing(&err)) {
        sd_bus_error_free(&err);
        std::string user;
        uint32_t uid = uint32_t(getuid());
        // The user object's Display property is a (session id, session path) pair; a path of "/"
        // means the user has no graphical session.
        if (call_path(bus_, MANAGER, "GetUser", &err, &user, "u", &uid)) {
            sd_bus_message *reply = nullptr;
            if (sd_bus_get_property(bus_, LOGIND, user.c_str(), USER, "Display", &err, &reply,
                                    "(so)") >= 0) {
                const char *sid = nullptr, *path = nullptr;
                if (sd_bus_message_read(reply, "(so)", &sid, &path) >= 0 && path &&
                    strcmp(path, "/") != 0 && strlen(path) < MAX_PATH_TEXT) {
                    session_path_ = path;
                    found = true;
                }
                sd_bus_message_unref(reply);
            }
        }
    }
    if (!found) {
        if (service_missing(&err))
            log_print(0, LL_WARN,
                      "logind is not on the system bus: lock, console, suspend and shutdown are "
                      "not followed\n");
        else
            log_print(0, LL_WARN,
                      "no desktop session of ours found (%s): lock, console, suspend and "
                      "shutdown are not followed\n",
                      err.message ? err.message : "none");
        sd_bus_error_free(&err);
        return -1;
    }
    sd_bus_error_free(&err);
    return 0;
}

// Six matches, each added only when every one before it succeeded: three filtered on our session
// path, three on the Manager object. The null slot makes each match belong to the bus, so it lives
// until the bus is closed.
int CLogindWatch::subscribe() {
    const char *s = session_path_.c_str();
    int r = 0;
    if (r >= 0) r = sd_bus_match_signal(bus_, nullptr, LOGIND, s, SESSION, "Lock", on_lock, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, nullptr, LOGIND, s, SESSION, "Unlock", on_unlock, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, nullptr, LOGIND, s, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", on_properties, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, nullptr, LOGIND, LOGIND_PATH, MANAGER, "PrepareForSleep",
                                on_prepare_for_sleep, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, nullptr, LOGIND, LOGIND_PATH, MANAGER, "PrepareForShutdown",
                                on_prepare_for_shutdown, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, nullptr, LOGIND, LOGIND_PATH, MANAGER, "SessionRemoved",
                                on_session_removed, this);
    if (r < 0) log_print(0, LL_ERR, "logind signals not subscribed: %s\n", strerror(-r));
    return r < 0 ? -1 : 0;
}

void CLogindWatch::read_initial_state() {
    // A program started behind the lock screen or on an inactive seat says so at once.
    int locked = 0, active = 1;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // On a failed read the defaults equal the fields' starting values (unlocked, active), so
    // set_active and set_locked send nothing.
    if (sd_bus_get_property_trivial(bus_, LOGIND, session_path_.c_str(), SESSION, "LockedHint",
                                    &err, 'b', &locked) < 0)
        locked = 0;
    sd_bus_error_free(&err);
    if (sd_bus_get_property_trivial(bus_, LOGIND, session_path_.c_str(), SESSION, "Active", &err,
                                    'b', &active) < 0)
        active = 1;
    sd_bus_error_free(&err);
    // Console state is reported before lock state, as on_properties also does.
    set_active(active);
    set_locked(locked);
}

// A delay lock: the system waits (up to logind's limit) before sleeping until
// the phone has been told that the PC is going away.
void CLogindWatch::take_sleep_delay() {
    // At most one inhibitor is held; a second call while holding one does nothing.
    if (sleep_delay_fd_ >= 0) return;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r =
        sd_bus_call_method(bus_, LOGIND, LOGIND_PATH, MANAGER, "Inhibit", &err, &reply, "ssss",
                           "sleep", "Ostrelle", "Telling the phone that the PC sleeps", "delay");
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
        sleep_delay_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The refusal is logged once for the life of this watch, even though each resume asks again.
    if (sleep_delay_fd_ < 0 && !sleep_delay_refused_logged_) {
        log_print(0, LL_WARN,
                  "no sleep delay from logind (%s): the phone may learn of a suspend only after "
                  "the resume\n",
                  err.message ? err.message : "no descriptor");
        sleep_delay_refused_logged_ = true;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
}

void CLogindWatch::release_sleep_delay() {
    if (sleep_delay_fd_ >= 0) close(sleep_delay_fd_);
    sleep_delay_fd_ = -1;
    // Resetting the deadline to UINT64_MAX keeps on_time from acting until the next suspend sets
    // it.
    release_at_us_ = UINT64_MAX;
}

void CLogindWatch::on_time(uint64_t now_us) {
    // Example: suspend seen at 10 000 000 us sets the deadline to 10 300 000; on_time at 10 300
    // 000 or later closes the descriptor.
    if (now_us >= release_at_us_) release_sleep_delay();
}

void CLogindWatch::set_locked(int locked) {
    // Any non-zero value counts as locked, so 1 and true compare equal against locked_.
    locked = locked ? 1 : 0;
    if (locked == locked_) return;  // the request and the hint both say it
    locked_ = locked;
    deliver_(locked ? PC_EVENT_LOCK : PC_EVENT_UNLOCK);
}

void CLogindWatch::set_active(int active) {
    active = active ? 1 : 0;
    if (active == active_) return;
    active_ = active;
    deliver_(active ? PC_EVENT_CONSOLE_CONNECT : PC_EVENT_CONSOLE_DISCONNECT);
}

int CLogindWatch::on_lock(sd_bus_message *, void *self, sd_bus_error *) {
    static_cast<CLogindWatch *>(self)->set_locked(1);
    return 0;
}

int CLogindWatch::on_unlock(sd_bus_message *, void *self, sd_bus_error *) {
    static_cast<CLogindWatch *>(self)->set_locked(0);
    return 0;
}

// A PropertiesChanged body is the interface name, a dictionary of changed values and a list of
// invalidated names; only the Session interface is read. -1 marks a property not mentioned, so
// only mentioned ones reach the setters.
int CLogindWatch::on_properties(sd_bus_message *m, void *self, sd_bus_error *) {
    auto *w = static_cast<CLogindWatch *>(self);
    const char *iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || strcmp(iface, SESSION) != 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    int locked = -1, active = -1;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char *name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0) break;
        int *want = (name && strcmp(name, "LockedHint") == 0) ? &locked
                    : (name && strcmp(name, "Active") == 0)   ? &active
                                                              : nullptr;
        int value = 0;
        // LockedHint and Active are read as boolean variants; any other entry's variant is skipped
        // so the loop can reach the next entry.
        if (want && sd_bus_message_read(m, "v", "b", &value) >= 0)
            *want = value;
        else if (sd_bus_message_skip(m, "v") < 0)
            break;
        if (sd_bus_message_exit_container(m) < 0) break;
    }
    // Leaves the dictionary so the invalidated-names array after it can be entered.
    sd_bus_message_exit_container(m);
    // A property named only as changed is read afresh.
    if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
        const char *name = nullptr;
        while (sd_bus_message_read(m, "s", &name) > 0) {
            int *want = (strcmp(name, "LockedHint") == 0) ? &locked
                        : (strcmp(name, "Active") == 0)   ? &active
                                                          : nullptr;
            int value = 0;
            // Invalidated names carry no value, so each is fetched with a blocking property call
            // from inside this handler.
            if (want && sd_bus_get_property_trivial(w->bus_, LOGIND, w->session_path_.c_str(),
                                                    SESSION, name, nullptr, 'b', &value) >= 0)
                *want = value;
        }
    }
    if (active >= 0) w->set_active(active);
    if (locked >= 0) w->set_locked(locked);
    return 0;
}

// true means sleep is about to start, false that the system woke up.
int CLogindWatch::on_prepare_for_sleep(sd_bus_message *m, void *self, sd_bus_error *) {
    auto *w = static_cast<CLogindWatch *>(self);
    int going = 0;
    if (sd_bus_message_read(m, "b", &going) < 0) return 0;
    if (going) {
        w->deliver_(PC_EVENT_SUSPEND);
        // The delay is kept SLEEP_RELEASE_DELAY_US longer so the suspend event can go out before
        // the system sleeps.
        w->release_at_us_ = os_mono_us() + SLEEP_RELEASE_DELAY_US;
    } else {
        // A wake-up before the deadline still closes the old descriptor, and a fresh delay is
        // taken for the next sleep only after resume is reported.
        w->release_sleep_delay();
        w->deliver_(PC_EVENT_RESUME);
        w->take_sleep_delay();
    }
    return 0;
}

int CLogindWatch::on_prepare_for_shutdown(sd_bus_message *m, void *self, sd_bus_error *) {
    int going = 0;
    if (sd_bus_message_read(m, "b", &going) < 0) return 0;
    // A false value, a cancelled shutdown, sends no event.
    if (going) static_cast<CLogindWatch *>(self)->deliver_(PC_EVENT_SHUTDOWN);
    return 0;
}

int CLogindWatch::on_session_removed(sd_bus_message *m, void *self, sd_bus_error *) {
    auto *w = static_cast<CLogindWatch *>(self);
    const char *id = nullptr, *path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) < 0 || !path) return 0;
    // SessionRemoved comes for every session on the machine; only our own path gives an event.
    if (w->session_path_ == path) w->deliver_(PC_EVENT_SESSION_REMOVED);
    return 0;
}
