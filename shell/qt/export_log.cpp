/*
 * Implements Export Log in two steps. First, a save dialog proposes the name export_log_name_now
 * gives. Then export_log runs on a worker thread while a local event loop keeps the UI responsive.
 * One timer, ticking every POLL_MS, both shows the progress dialog after EXPORT_PROGRESS_DELAY_MS
 * and ends the loop once the work is done.
 */
#include "shell/qt/export_log.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <thread>

#include "platform/os/os_thread.h"
#include "shell/log_export.h"
#include "shell/qt/exit_notice.h"
#include "shell/res/string_table.h"

namespace {

constexpr int POLL_MS = 30;

QString text(int id) {
    return QString::fromStdString(LoadLangString(id));
}

}  // namespace

QString export_log_ask_path(QWidget *parent, CExitNotice *exit) {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    QFileDialog dlg(parent, text(IDS_SAVE_AS), desktop,
                    QStringLiteral("(*.zip; *.rar) (*.zip *.rar)"));
    dlg.setObjectName(QStringLiteral("exportLogSave"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    // A name typed without extension becomes a .zip (and is checked for
    // overwriting as such).
    dlg.setDefaultSuffix(QStringLiteral("zip"));
    dlg.selectFile(QString::fromStdString(export_log_name_now()));
    // The program's exit closes the dialog, as it does every other one.
    if (exit) close_on_exit(*exit, &dlg);
    // A Cancel, or the exit closing the dialog through reject, both give an empty path.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
    return dlg.selectedFiles().first();
}

int export_log_run_with_progress(const std::function<int()> &work, QWidget *parent) {
    // These are atomics because the worker writes them while the poll on the UI thread reads them.
    // They live on this stack, which outlives the worker because of the join below.
    std::atomic<bool> done{false};
    std::atomic<int> rc{0};
    std::thread worker = os_thread_start([&] {
        rc = work();
        done = true;
    });

    // A range of 0 to 0 gives a busy indicator, and empty cancel text gives no Cancel button.
    QProgressDialog progress(text(IDS_EXPORTING_LOG), QString(), 0, 0, parent);
    progress.setObjectName(QStringLiteral("exportLogProgress"));
    // Blocks input to the parent window while the local loop keeps events flowing.
    progress.setWindowModality(Qt::WindowModal);
    // Shown by the poll below; Qt's own timer would show it on its own clock.
    progress.setMinimumDuration(24 * 3600 * 1000);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.hide();
    QElapsedTimer since;
    since.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done) {
            loop.quit();
            return;
        }
        if (!progress.isVisible() && since.elapsed() >= EXPORT_PROGRESS_DELAY_MS) progress.show();
    });
    poll.start(POLL_MS);
    // The loop is skipped if the work finished before it could start. Otherwise the first tick
    // after done quits it, so the return can lag the work by up to POLL_MS.
    if (!done) loop.exec();
    // done is set as the worker's last step, so the join only waits for the thread to exit.
    worker.join();
    progress.hide();
    return rc;
}

int export_log_with_progress(const QString &path, QWidget *parent,
                             const std::function<void()> &show_failure) {
    const std::string target = path.toStdString();
    const int rc = export_log_run_with_progress([&target] { return export_log(target); }, parent);
    // Any non-zero result counts as a failure and is returned unchanged after it is shown.
    if (rc != 0) {
        if (show_failure)
            show_failure();
        else
            QMessageBox::warning(parent, text(IDS_APP_TITLE), text(IDS_EXPORT_LOG_FAILED));
    }
    return rc;
}

void run_export_log_dialog(QWidget *parent, CExitNotice *exit) {
    const QString path = export_log_ask_path(parent, exit);
    if (path.isEmpty()) return;
    export_log_with_progress(path, parent);
}
