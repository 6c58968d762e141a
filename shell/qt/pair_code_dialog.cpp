/*
 * Implements the pairing-code prompt: a label, a large centred line edit limited to
 * PAIR_CODE_LENGTH characters, and OK and Cancel buttons. One event filter on the dialog and on
 * all its focusable children handles Escape and Enter wherever the focus is, and screens the keys
 * that reach the edit. A half-second timer moves the focus between the edit and the label as the
 * window gains or loses activation. Every way out goes through finish, which records the result
 * and text, calls done and emits closed_with once.
 */
#include "shell/qt/pair_code_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/log.h"
#include "shell/qt/artwork.h"
#include "shell/qt/lang_text.h"

namespace {

// Period of the focus-keeper timer, so focus follows an activation change within about half a
// second.
constexpr int FOCUS_KEEPER_MS = 500;

// Keys that may reach the code field (besides Tab, which moves the focus).
bool key_allowed_in_code(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return true;  // keypad digits too
    // Letters, punctuation, Home and other keys not listed here are swallowed by the filter.
    switch (key) {
        case Qt::Key_Backspace:
        case Qt::Key_End:
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
        case Qt::Key_Delete:
        case Qt::Key_Print:
            return true;
        default:
            return false;
    }
}

}  // namespace

CPairCodeDlg::CPairCodeDlg(int lang, QWidget *parent) : QDialog(parent) {
    setWindowTitle(lang_text(IDS_APP_TITLE, lang));
    setWindowIcon(artwork_app_icon());
    setObjectName(QStringLiteral("pairCodeDialog"));

    prompt_ = new QLabel(lang_text(IDS_ENTER_PAIR_CODE, lang), this);
    prompt_->setAlignment(Qt::AlignCenter);
    prompt_->setWordWrap(true);
    prompt_->setFocusPolicy(Qt::StrongFocus);  // the focus rests here while in the back
    edit_ = new QLineEdit(this);
    edit_->setMaxLength(PAIR_CODE_LENGTH);
    edit_->setAlignment(Qt::AlignCenter);
    edit_->setAccessibleName(lang_text(IDS_ENTER_PAIR_CODE, lang));
    QFont f = edit_->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    edit_->setFont(f);
    prompt_->setBuddy(edit_);
    ok_ = new QPushButton(lang_text(IDS_OK, lang), this);
    cancel_ = new QPushButton(lang_text(IDS_CANCEL, lang), this);
    // OK starts disabled and is enabled only by on_text_changed. No button is auto-default, so
    // Enter is handled solely by the event filter.
    ok_->setEnabled(false);
    ok_->setAutoDefault(false);
    cancel_->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto *box = new QVBoxLayout(this);
    box->addWidget(prompt_);
    box->addWidget(edit_);
    box->addLayout(buttons);
    setMinimumWidth(340);

    connect(ok_, &QPushButton::clicked, this, &CPairCodeDlg::on_ok);
    connect(cancel_, &QPushButton::clicked, this, &CPairCodeDlg::on_cancel);
    connect(edit_, &QLineEdit::textChanged, this, &CPairCodeDlg::on_text_changed);
    // The filter sits on the dialog itself and on each child that can hold the focus, so Escape
    // and Enter are caught wherever the focus rests.
    for (QWidget *w :
         {static_cast<QWidget *>(this), static_cast<QWidget *>(edit_), static_cast<QWidget *>(ok_),
          static_cast<QWidget *>(cancel_), static_cast<QWidget *>(prompt_)})
        w->installEventFilter(this);

    focus_timer_ = new QTimer(this);
    connect(focus_timer_, &QTimer::timeout, this, &CPairCodeDlg::keep_focus);
    focus_timer_->start(FOCUS_KEEPER_MS);
    edit_->setFocus();
}

bool CPairCodeDlg::eventFilter(QObject *obj, QEvent *ev) {
    if (ev->type() != QEvent::KeyPress) return QDialog::eventFilter(obj, ev);
    auto *k = static_cast<QKeyEvent *>(ev);
    const int key = k->key();
    if (key == Qt::Key_Escape) {
        log_print(0, LL_INFO, "user press ESC\n");
        on_cancel();
        return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Enter never closes the dialog otherwise.
        if (edit_->text().size() == PAIR_CODE_LENGTH) on_ok();
        return true;
    }
    if (obj != edit_) return QDialog::eventFilter(obj, ev);
    // Returning false lets Tab and Backtab take their normal path and move the focus on.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) return false;  // keyboard navigation
    // Shift alone sets shift_pending_ and is swallowed. The next key on the edit, whatever it is,
    // clears the flag and is swallowed too, so Shift then 3 enters nothing.
    if (key == Qt::Key_Shift) {
        shift_pending_ = Qt::Key_Shift;
        return true;
    }
    if (shift_pending_ != 0) {  // a Shift combination never enters a character
        shift_pending_ = 0;
        return true;
    }
    // Any other key reaches the edit only if key_allowed_in_code accepts it.
    return !key_allowed_in_code(key);
}

void CPairCodeDlg::on_text_changed() {
    ok_->setEnabled(edit_->text().size() == PAIR_CODE_LENGTH);
}

// focus_flag_ records whether the edit has been focused for the current activation. The edit is
// therefore focused once per activation and the user can still Tab away while the window is
// active. On deactivation the focus is parked on the prompt.
void CPairCodeDlg::keep_focus() {
    if (isActiveWindow()) {
        if (!focus_flag_) {
            focus_flag_ = true;
            edit_->setFocus();
        }
    } else if (focus_flag_) {
        focus_flag_ = false;
        prompt_->setFocus();
    }
}

void CPairCodeDlg::on_ok() {
    // Fewer than PAIR_CODE_LENGTH characters does nothing, whether OK is reached by click or by
    // Enter.
    if (edit_->text().size() != PAIR_CODE_LENGTH) return;
    finish(1, QDialog::Accepted);
}

void CPairCodeDlg::on_cancel() {
    log_print(0, LL_DEBUG, "user cancel enter pair code\n");
    finish(-1, QDialog::Rejected);
}

void CPairCodeDlg::closeEvent(QCloseEvent *ev) {
    // A window-manager close while still open counts as a cancel. A close raised by finish's own
    // done() is skipped, because open_ is already false and finishing_ is set.
    if (open_ && !finishing_) {
        log_print(0, LL_DEBUG, "user exit enter pair code\n");
        finish(-1, QDialog::Rejected);
    }
    ev->accept();
}

void CPairCodeDlg::close_by_main() {
    if (!open_) return;
    finish(-1, QDialog::Rejected);
}

// open_ lets finish run only once, so closed_with is emitted at most once whichever path comes
// first.
void CPairCodeDlg::finish(int result, int dialog_code) {
    if (!open_) return;
    focus_timer_->stop();
    open_ = false;
    result_ = result;
    // The text is captured before done(), so code_ holds what was typed even after a cancel.
    code_ = edit_->text();
    finishing_ = true;
    // finishing_ marks the span of done(), so a closeEvent raised inside it does not finish again.
    done(dialog_code);
    finishing_ = false;
    // Emitted after done() returns, so receivers find the dialog already closed, with result_code
    // and code set.
    emit closed_with(result_, code_);
}
