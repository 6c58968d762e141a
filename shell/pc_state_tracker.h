// The PC state the phone mirrors: locked, behind a screen saver, waiting for
// its user. Keeps the flags, derives them from session, power, screen-saver
// and input events, and hands every change to the session. Main thread only.
#pragma once

#include <cstdint>

#include "shell/pc_state_source.h"

// What the tracker needs from the main window.
class CPcStateHost {
  public:
    virtual ~CPcStateHost() = default;
    // Hands the flags to the session (SetPcState); without a session they are
    // only kept.
    virtual void report_pc_state(int flags) = 0;
    // A connection lost after this ends the session instead of reconnecting.
    virtual void set_session_resumed() = 0;
    // TIMER_INPUT_WATCH, every 500 ms, delivered back as OnInputWatch.
    virtual void start_input_watch() = 0;
    virtual void stop_input_watch() = 0;
    // The desktop session is ending: the orderly exit.
    virtual void exit_program() = 0;
    // The probes: non-zero means a password is asked on resume / the screen
    // saver locks the session.
    virtual int resume_need_password() = 0;
    virtual int screen_saver_is_secure() = 0;
};

class CPcStateTracker {
  public:
    // source may be null: nothing then tells screen saver or input.
    CPcStateTracker(CPcStateHost &host, CPcStateSource *source);

    // The phone reported that the conferencing client stopped answering.
    void OnClientInactive();
    // TIMER_INPUT_WATCH.
    void OnInputWatch();
    // The screen-saver step of the housekeeping tick.
    void OnScreenSaverWatch();
    // A session or power event (pc_event).
    void OnEvent(int event);

    int pc_state() const { return pc_state_; }
    bool input_watch_running() const { return input_watch_; }

  private:
    void Report();
    int64_t LastInput();

    CPcStateHost &host_;
    CPcStateSource *source_;
    int pc_state_ = 0;
    int64_t last_input_ = 0;          // when the client-inactive watch started
    int64_t screen_saver_input_ = 0;  // when the screen saver started
    int screen_saver_running_ = 0;    // last value read (1 while treated as running)
    int bLastScreenSaveRunning = 0;   // a saver started since the last unlock or clean resume
    bool input_watch_ = false;
    bool no_input_logged_ = false;
};
