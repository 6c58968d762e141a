// What the dialogs of the Qt shell read from and ask of the main window: the
// pair status, the exit flag and its notice, the open-dialog flag and a few
// requests. The tray shell implements it; the tests give the dialogs a fake.
#pragma once

#include <QPoint>
#include <atomic>

#include "shell/qt/exit_notice.h"

class QWidget;

class CMainState {
  public:
    virtual ~CMainState() = default;
    virtual int pair_status() const = 0;
    virtual bool exiting() const = 0;
    // Announced when the exit begins; every open window closes on it.
    CExitNotice &exit_notice() { return exit_notice_; }
    // The flag that keeps the tray from opening a second dialog.
    virtual std::atomic<int> &message_box_flag() = 0;
    // Posts a pair notification (NOTIFY_BUTTON_SWITCH ...) to the main window.
    virtual void post_pair_notify(int code, int value) = 0;
    // Toggles the audio capture; returns the new state.
    virtual bool toggle_capture_audio() = 0;
    // Pops up the tray's full menu at a screen position.
    virtual void popup_full_menu(const QPoint &pos) = 0;

  private:
    CExitNotice exit_notice_;
};

// Sets the open-dialog flag for the life of a modal run and puts back what
// it was (a dialog opened from an open status window leaves it set).
class CMessageBoxScope {
  public:
    explicit CMessageBoxScope(std::atomic<int> &flag) : flag_(flag), old_(flag.exchange(1)) {}
    ~CMessageBoxScope() { flag_ = old_; }
    CMessageBoxScope(const CMessageBoxScope &) = delete;
    CMessageBoxScope &operator=(const CMessageBoxScope &) = delete;

  private:
    std::atomic<int> &flag_;
    int old_;
};
