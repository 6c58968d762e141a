// The time of the last keyboard or mouse input: the X server's idle time
// (screen-saver extension), or GNOME Mutter's idle monitor over the session
// bus on Wayland. Main thread only.
#pragma once

#include <cstdint>

struct sd_bus;
struct _XDisplay;

class CInputIdle {
  public:
    CInputIdle() = default;
    ~CInputIdle();
    CInputIdle(const CInputIdle &) = delete;
    CInputIdle &operator=(const CInputIdle &) = delete;

    // Monotonic milliseconds of the last input, or -1 when nothing tells
    // (said once in the log; asked again every few seconds). Unchanged until
    // new input arrives.
    int64_t last_input_ms();

  private:
    void open();
    bool open_x();
    bool open_mutter();
    int64_t idle_ms();  // -1: no reading
    static void on_x_lost(_XDisplay *display, void *self);

    uint64_t last_open_ms_ = 0;
    bool missing_logged_ = false;
    _XDisplay *display_ = nullptr;
    bool x_lost_ = false;
    sd_bus *mutter_ = nullptr;
    int64_t last_ = -1;
};
