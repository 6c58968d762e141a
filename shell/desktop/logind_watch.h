// Follows our desktop session and the machine's power through logind on the
// system bus: lock and unlock, the seat changing hands, sleep and wake-up,
// shutdown and the end of the session. Runs on the desktop source's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <systemd/sd-bus.h>

class CLogindWatch {
  public:
    typedef std::function<void(int event)> deliver_fn;

    explicit CLogindWatch(deliver_fn deliver) : deliver_(std::move(deliver)) {}
    ~CLogindWatch();
    CLogindWatch(const CLogindWatch &) = delete;
    CLogindWatch &operator=(const CLogindWatch &) = delete;

    // Connects, finds our session and subscribes; reports a session that is
    // already locked or inactive. 0, or -1 when the system bus or logind is
    // missing (logged).
    int open();
    sd_bus *bus() const { return bus_; }
    const std::string &session_path() const { return session_path_; }

    // Monotonic microseconds at which on_time wants to run, or UINT64_MAX.
    uint64_t deadline_us() const { return release_at_us_; }
    void on_time(uint64_t now_us);

  private:
    int find_session();
    int subscribe();
    void read_initial_state();
    void take_sleep_delay();
    void release_sleep_delay();
    void set_locked(int locked);
    void set_active(int active);

    static int on_lock(sd_bus_message *m, void *self, sd_bus_error *);
    static int on_unlock(sd_bus_message *m, void *self, sd_bus_error *);
    static int on_properties(sd_bus_message *m, void *self, sd_bus_error *);
    static int on_prepare_for_sleep(sd_bus_message *m, void *self, sd_bus_error *);
    static int on_prepare_for_shutdown(sd_bus_message *m, void *self, sd_bus_error *);
    static int on_session_removed(sd_bus_message *m, void *self, sd_bus_error *);

    deliver_fn deliver_;
    sd_bus *bus_ = nullptr;
    std::string session_path_;
    int locked_ = 0;  // last lock state reported
    int active_ = 1;  // last console state reported
    int sleep_delay_fd_ = -1;
    bool sleep_delay_refused_logged_ = false;
    uint64_t release_at_us_ = UINT64_MAX;
};
