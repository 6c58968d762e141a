#include "shell/qt/shell_actions.h"

// Neither the feedback dialog nor the log export is part of this build yet:
// their items stay greyed until these are connected to them.

bool shell_feedback_available() {
    return false;
}

void shell_run_feedback(CMainState &, QWidget *) {}

bool shell_export_log_available() {
    return false;
}

void shell_run_export_log(CMainState &, QWidget *) {}
