#include "shell/qt/exit_notice.h"

#include <QDialog>

void CExitNotice::announce() {
    if (announced_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this, [this] { emit exit_started(); }, Qt::QueuedConnection);
}

void close_on_exit(CExitNotice &notice, QObject *window, std::function<void()> close) {
    // Checked and connected on the UI thread, where the signal is delivered:
    // an announce from another thread in between still finds the connection.
    if (notice.announced())
        QMetaObject::invokeMethod(window, std::move(close), Qt::QueuedConnection);
    else
        QObject::connect(&notice, &CExitNotice::exit_started, window, std::move(close));
}

void close_on_exit(CExitNotice &notice, QDialog *dlg) {
    close_on_exit(notice, dlg, [dlg] { dlg->reject(); });
}
