// The program's exit closes every window and dialog of the shell that is
// open, without saving, as Cancel would. The exit is announced once, from
// whichever thread begins it, and reaches the windows as a signal on the UI
// thread: nothing polls for it.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>

class QDialog;

class CExitNotice : public QObject {
    Q_OBJECT
  public:
    // The exit has begun. Any thread; only the first call counts. The signal
    // follows, queued, on the thread this object lives in (the UI thread).
    void announce();
    bool announced() const { return announced_; }

  signals:
    void exit_started();

  private:
    std::atomic<bool> announced_{false};
};

// Runs close on the UI thread when the exit begins, for as long as window
// lives; soon (queued) when it has already begun. Call on the UI thread.
void close_on_exit(CExitNotice &notice, QObject *window, std::function<void()> close);
// The usual close: the dialog is rejected.
void close_on_exit(CExitNotice &notice, QDialog *dlg);
