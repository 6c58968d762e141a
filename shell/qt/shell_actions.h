// The two commands whose dialogs live in their own files: the feedback
// dialog (the status window's feedback picture) and the log export (the full
// menu's "Export Log"). The shell reaches them only through these functions;
// an action that is not available shows its item or picture greyed.
#pragma once

class CMainState;
class QWidget;

bool shell_feedback_available();
// Runs the feedback dialog modally over parent.
void shell_run_feedback(CMainState &main, QWidget *parent);

bool shell_export_log_available();
// Runs the log export (its file dialog and result box) modally.
void shell_run_export_log(CMainState &main, QWidget *parent);
