/*
 * Keeps the PC state flags the phone mirrors and changes them on session and power events, on the
 * housekeeping screen-saver poll, on the input-watch timer and on the phone's client-inactive
 * report. Every change goes to the host through Report, which sends the whole flag set rather than
 * a difference. The input watch works as a pair: OnClientInactive records the last input time and
 * asks the host for the timer, and OnInputWatch stops the timer once that time moves. A screen
 * saver that ends without new input keeps its flag until input arrives or an unlock or resume
 * clears it.
 */
#include "shell/pc_state_tracker.h"

#include "link/pair_manager.h"
#include "platform/log.h"

// Used only for log text. Any value outside the enum, 0 included, reads as unknown.
const char *pc_event_name(int event) {
    switch (event) {
        case PC_EVENT_LOCK:
            return "lock";
        case PC_EVENT_UNLOCK:
            return "unlock";
        case PC_EVENT_CONSOLE_CONNECT:
            return "console connect";
        case PC_EVENT_CONSOLE_DISCONNECT:
            return "console disconnect";
        case PC_EVENT_SUSPEND:
            return "suspend";
        case PC_EVENT_RESUME:
            return "resume";
        case PC_EVENT_SHUTDOWN:
            return "shutdown";
        case PC_EVENT_SESSION_REMOVED:
            return "session removed";
        default:
            return "unknown";
    }
}

CPcStateTracker::CPcStateTracker(CPcStateHost &host, CPcStateSource *source)
    : host_(host), source_(source) {}

void CPcStateTracker::Report() {
    host_.report_pc_state(pc_state_);
}

// -1 means nothing tells. This covers both a null source and a source that has no input time.
int64_t CPcStateTracker::LastInput() {
    return source_ ? source_->last_input_ms() : -1;
}

void CPcStateTracker::OnClientInactive() {
    int64_t now = LastInput();
    if (now < 0) {
        // Nothing would ever clear the flag: the phone is better left unaware.
        if (!no_input_logged_)
            log_print(0, LL_WARN,
                      "client inactive: no keyboard or mouse input time on this desktop, "
                      "the wait for input is not reported\n");
        // Set on every call so the warning appears only once per tracker.
        no_input_logged_ = true;
        return;
    }
    // This is the baseline OnInputWatch compares against. The source keeps the value exactly the
    // same until new input, so any later difference means input.
    last_input_ = now;
    host_.start_input_watch();
    input_watch_ = true;
    pc_state_ |= PC_STATE_WAIT_INPUT;
    Report();
}

void CPcStateTracker::OnInputWatch() {
    // Ticks that arrive after the watch has stopped are ignored.
    if (!input_watch_) return;
    // Only equality is tested. For example, a baseline of 5000 and a reading of 5000 means no
    // input yet, while 5230 ends the watch.
    if (LastInput() == last_input_) return;
    log_print(0, LL_INFO, "pc mouse or keyboard has input something\n");
    // Clears only the waiting flag; the locked and screen-saver flags stay.
    pc_state_ &= ~PC_STATE_WAIT_INPUT;
    Report();
    host_.stop_input_watch();
    input_watch_ = false;
}

void CPcStateTracker::OnScreenSaverWatch() {
    int running = source_ ? source_->screen_saver_running() : -1;
    if (running < 0) running = 0;  // nothing tells: none is running
    // Only a change in the reading acts; a steady reading is just stored below.
    if (running != screen_saver_running_) {
        if (running) {
            log_print(0, LL_INFO, "enter screen saver\n");
            // Remembered so the exit branch can tell whether input ended the saver.
            screen_saver_input_ = LastInput();
            pc_state_ |= PC_STATE_SCREENSAVER;
            // Read on resume to decide whether a secure saver left the session locked.
            bLastScreenSaveRunning = 1;
            Report();
        } else {
            int64_t input = LastInput();
            // Without any input time there is nothing to wait for.
            if (input != screen_saver_input_ || input < 0) {
                log_print(0, LL_INFO, "exit screen saver\n");
                pc_state_ &= ~PC_STATE_SCREENSAVER;
                Report();
            } else {
                // Kept at 1 so the next tick sees the saver end again and retests. For example,
                // the saver starts at input 7000 and stops with input still at 7000: the flag
                // stays until a reading differs.
                running = 1;  // ended without input: still treated as running
            }
        }
    }
    screen_saver_running_ = running;
}

void CPcStateTracker::OnEvent(int event) {
    switch (event) {
        case PC_EVENT_CONSOLE_CONNECT:
            log_print(0, LL_INFO, "WTS_CONSOLE_CONNECT\n");
            // Regaining the seat clears only the locked flag; a screen-saver flag stays set.
            pc_state_ &= ~PC_STATE_LOCKED;
            Report();
            break;
        case PC_EVENT_CONSOLE_DISCONNECT:
            log_print(0, LL_INFO, "WTS_CONSOLE_DISCONNECT\n");
            pc_state_ |= PC_STATE_LOCKED;
            Report();
            break;
        case PC_EVENT_LOCK:
            log_print(0, LL_INFO, "WTS_SESSION_LOCK\n");
            pc_state_ |= PC_STATE_LOCKED;
            Report();
            break;
        case PC_EVENT_UNLOCK:
            log_print(0, LL_INFO, "WTS_SESSION_UNLOCK\n");
            // Unlocking also clears the screen-saver flag and forgets the saver for the next
            // resume.
            pc_state_ &= ~(PC_STATE_LOCKED | PC_STATE_SCREENSAVER);
            bLastScreenSaveRunning = 0;
            Report();
            break;
        case PC_EVENT_SUSPEND:
            log_print(0, LL_INFO, "WM_POWERBROADCAST  PBT_APMQUERYSUSPEND\n");
            // The PC is treated as locked from the moment sleep begins.
            pc_state_ |= PC_STATE_LOCKED;
            Report();
            break;
        case PC_EVENT_RESUME: {
            int secure = host_.screen_saver_is_secure();
            int need_password = host_.resume_need_password();
            log_print(0, LL_INFO,
                      "WM_POWERBROADCAST  PBT_APMRESUMESUSPEND, bLastScreenSaveRunning:%d "
                      "resume_need_password:%d screen_is_secure:%d\n",
                      bLastScreenSaveRunning, need_password, secure);
            // Both branches replace the whole flag set instead of editing it. If a password is
            // asked, the set is PC_STATE_LOCKED alone, dropping WAIT_INPUT and SCREENSAVER. If
            // there is no password and the saver was not secure, the set is 0.
            if (need_password != 0 || (bLastScreenSaveRunning != 0 && secure != 0)) {
                pc_state_ = PC_STATE_LOCKED;
            } else {
                pc_state_ = 0;
                bLastScreenSaveRunning = 0;
            }
            host_.set_session_resumed();
            Report();
            break;
        }
        case PC_EVENT_SHUTDOWN:
        case PC_EVENT_SESSION_REMOVED:
            log_print(0, LL_INFO, "desktop session ends (%s): exit\n", pc_event_name(event));
            // Nothing is reported here; the host carries out the exit.
            host_.exit_program();
            break;
        default:
            log_print(0, LL_WARN, "unknown PC event %d dropped\n", event);
            break;
    }
}
