// The tray's Export Log: a save dialog in the user's desktop folder with the
// proposed name, then the data folder packed on a worker thread, with a
// progress dialog once it takes longer than half a second.
#pragma once

#include <QString>
#include <functional>

class CExitNotice;
class QWidget;

// Asks where to save; an empty result means the user cancelled (or the
// program began to exit, which closes the dialog; exit may be null).
QString export_log_ask_path(QWidget *parent, CExitNotice *exit = nullptr);
// Packs into path without blocking the event loop; 0 on success. A failure
// is shown in a message box (by show_failure when set, for tests).
int export_log_with_progress(const QString &path, QWidget *parent,
                             const std::function<void()> &show_failure = {});
// Runs work on a worker thread while the event loop goes on, with the
// exporting progress dialog once it has taken EXPORT_PROGRESS_DELAY_MS; its result.
int export_log_run_with_progress(const std::function<int()> &work, QWidget *parent);
// The whole command: ask, then pack.
void run_export_log_dialog(QWidget *parent, CExitNotice *exit = nullptr);

// How long packing may take before the progress dialog shows.
constexpr int EXPORT_PROGRESS_DELAY_MS = 500;
