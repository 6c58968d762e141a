// The PC state of a Linux desktop: logind on the system bus, the screen-saver
// service on the session bus (both watched by a thread of their own), and the
// input time of the X server or of Mutter (read on the main thread). The buses
// are the ones DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS name, or
// the standard ones.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "shell/desktop/input_idle.h"
#include "shell/pc_state_source.h"

class CLogindWatch;
class CScreenSaverWatch;

class CDesktopPcSource : public CPcStateSource {
  public:
    CDesktopPcSource();
    ~CDesktopPcSource() override;

    int start(pc_event_sink sink, void *ctx) override;
    void request_stop() override;
    bool stopped() const override { return done_; }
    int screen_saver_running() override;
    int64_t last_input_ms() override;

  private:
    void thread_main();
    void deliver(int event);

    pc_event_sink sink_ = nullptr;
    void *ctx_ = nullptr;
    int stop_fd_ = -1;     // eventfd: end the thread
    int refresh_fd_ = -1;  // eventfd: ask the screen saver again
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{true};
    std::atomic<bool> saver_followed_{false};
    std::thread thread_;
    std::unique_ptr<CLogindWatch> logind_;
    std::unique_ptr<CScreenSaverWatch> saver_;
    CInputIdle input_;
};
