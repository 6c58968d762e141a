/*
 * Reports both actions as available and runs them: the feedback dialog gets a callback that reads
 * main.exiting() each time it is called, and the log export gets main's exit notice.
 */
#include "shell/qt/shell_actions.h"

#include "shell/qt/export_log.h"
#include "shell/qt/feedback_dialog.h"
#include "shell/qt/main_state.h"

bool shell_feedback_available() {
    return true;
}

void shell_run_feedback(CMainState &main, QWidget *parent) {
    CFeedback dlg([&main] { return main.exiting(); }, parent);
    dlg.exec();
}

bool shell_export_log_available() {
    return true;
}

void shell_run_export_log(CMainState &main, QWidget *parent) {
    run_export_log_dialog(parent, &main.exit_notice());
}
