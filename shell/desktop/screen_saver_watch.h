// Whether the desktop's screen saver is running, from the screen-saver
// service on the session bus: its ActiveChanged signal, and GetActive asked
// whenever the main thread polls. Runs on the desktop source's thread; the
// value is read from any thread.
#pragma once

#include <atomic>

#include <systemd/sd-bus.h>

class CScreenSaverWatch {
  public:
    CScreenSaverWatch() = default;
    ~CScreenSaverWatch();
    CScreenSaverWatch(const CScreenSaverWatch &) = delete;
    CScreenSaverWatch &operator=(const CScreenSaverWatch &) = delete;

    // Connects to the session bus and subscribes. 0, or -1 when there is no
    // session bus (logged).
    int open();
    sd_bus *bus() const { return bus_; }
    // Asks the service for its state (unless an answer is still awaited).
    void refresh();
    // 1 running, 0 not, -1 no service answers.
    int running() const { return running_; }

  private:
    void ask(int service);
    static int on_active_changed(sd_bus_message *m, void *self, sd_bus_error *);
    static int on_reply(sd_bus_message *m, void *self, sd_bus_error *);

    sd_bus *bus_ = nullptr;
    sd_bus_slot *pending_ = nullptr;
    int service_ = 0;  // the service asked first
    int asking_ = 0;   // the service asked now
    int tried_ = 0;    // services that failed in this round
    bool missing_logged_ = false;
    std::atomic<int> running_{-1};
};
