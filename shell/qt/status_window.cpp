/*
 * Builds the status window and the picture button it uses. CBmpBtn turns a left click completed on
 * it, or Space/Enter while it has focus, into run_target followed by notify; with Ctrl+Shift held
 * it sends only notify. CZoomMain lays out the status picture and line, the settings and feedback
 * buttons, and a menu button that is visible only when standalone. It redraws the picture and
 * texts from the pair status, and OnMainNotify takes both later pair-status updates and the
 * settings button's notifications. Each dialog or box it opens runs inside a CMessageBoxScope on
 * main's message-box flag.
 */
#include "shell/qt/status_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "link/pair_manager.h"
#include "platform/log.h"
#include "shell/qt/artwork.h"
#include "shell/qt/lang_text.h"
#include "shell/qt/main_state.h"
#include "shell/qt/shell_actions.h"
#include "shell/qt/zoom_setting.h"

namespace {

// The picture label is fixed at this size, and the status artwork is requested at the same size,
// so it fills the label exactly.
const QSize PICTURE_SIZE(480, 200);
const QSize BUTTON_ICON_SIZE(48, 48);

QLabel *caption_under(QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

CBmpBtn::CBmpBtn(int notify_code, QWidget *parent)
    : QToolButton(parent), notify_code_(notify_code) {
    setIconSize(BUTTON_ICON_SIZE);
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

// This counts as a click only when the left button is released inside the button after being
// pressed on it. isDown() and the position are read before the base handler runs, because that
// handler releases the pressed state.
void CBmpBtn::mouseReleaseEvent(QMouseEvent *ev) {
    const bool inside = rect().contains(ev->position().toPoint());
    const bool was_down = isDown();
    QToolButton::mouseReleaseEvent(ev);
    if (ev->button() == Qt::LeftButton && inside && was_down) activate(ev->modifiers());
}

void CBmpBtn::keyPressEvent(QKeyEvent *ev) {
    // Space or Enter on the focused picture acts as a click with the same keys held.
    if (ev->key() == Qt::Key_Space || ev->key() == Qt::Key_Return || ev->key() == Qt::Key_Enter) {
        activate(ev->modifiers());
        return;
    }
    QToolButton::keyPressEvent(ev);
}

// Ctrl+Shift on a button with a notify code sends value 1 and skips the target. Otherwise the
// target runs first and value 0 follows. A button with code 0, like feedback, only runs its
// target, even with Ctrl+Shift held.
void CBmpBtn::activate(Qt::KeyboardModifiers mods) {
    if ((mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier) && notify_code_ != 0) {
        emit notify(notify_code_, 1);
        return;
    }
    emit run_target();
    if (notify_code_ != 0) emit notify(notify_code_, 0);
}

CZoomMain::CZoomMain(CMainState &main, bool standalone, QWidget *parent)
    : QDialog(parent), main_(main) {
    setObjectName(QStringLiteral("statusWindow"));
    setWindowTitle(lang_text(IDS_APP_TITLE));
    setWindowIcon(artwork_app_icon());
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, QColor(0x1f, 0x29, 0x37));
    setPalette(pal);

    picture_ = new QLabel(this);
    picture_->setFixedSize(PICTURE_SIZE);
    picture_->setFocusPolicy(Qt::NoFocus);
    status_text_ = new QLabel(this);
    status_text_->setAlignment(Qt::AlignCenter);
    QFont sf = status_text_->font();
    sf.setPointSizeF(sf.pointSizeF() * 1.4);
    sf.setBold(true);
    status_text_->setFont(sf);

    settings_ = new CBmpBtn(STATUS_NOTIFY_SETTINGS, this);
    settings_->setIcon(artwork_settings_button());
    settings_text_ = caption_under(this);
    feedback_ = new CBmpBtn(0, this);
    feedback_->setIcon(artwork_feedback_button());
    feedback_->setEnabled(shell_feedback_available());
    feedback_text_ = caption_under(this);
    menu_ = new QToolButton(this);
    menu_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(menu_, &QToolButton::clicked, this,
            [this] { main_.popup_full_menu(menu_->mapToGlobal(QPoint(0, menu_->height()))); });
    menu_->setVisible(standalone);

    connect(settings_, &CBmpBtn::run_target, this, &CZoomMain::open_settings);
    // Because run_target is emitted before notify, open_settings' modal exec() returns before
    // OnMainNotify is called. A plain click therefore refreshes the texts right after the dialog
    // closes, and Ctrl+Shift reaches the capture toggle.
    connect(settings_, &CBmpBtn::notify, this, &CZoomMain::OnMainNotify);
    // The feedback button has notify code 0, so only its target needs a connection.
    connect(feedback_, &CBmpBtn::run_target, this, &CZoomMain::open_feedback);

    auto *settings_col = new QVBoxLayout;
    settings_col->addWidget(settings_, 0, Qt::AlignHCenter);
    settings_col->addWidget(settings_text_);
    auto *feedback_col = new QVBoxLayout;
    feedback_col->addWidget(feedback_, 0, Qt::AlignHCenter);
    feedback_col->addWidget(feedback_text_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addLayout(settings_col);
    buttons->addSpacing(48);
    buttons->addLayout(feedback_col);
    buttons->addStretch();
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 12);
    box->addWidget(picture_);
    box->addWidget(status_text_);
    box->addSpacing(8);
    box->addLayout(buttons);
    auto *menu_row = new QHBoxLayout;
    menu_row->setContentsMargins(12, 0, 12, 0);
    menu_row->addStretch();
    menu_row->addWidget(menu_);
    box->addLayout(menu_row);
    setTabOrder(settings_, feedback_);
    setTabOrder(feedback_, menu_);

    set_picture(main_.pair_status());
    set_texts();

    close_on_exit(main_.exit_notice(), this);
    settings_->setFocus();
}

void CZoomMain::set_standalone(bool standalone) {
    menu_->setVisible(standalone);
}

void CZoomMain::set_picture(int status) {
    // Any status at or above STATUS_PAIRED shows the paired picture, while set_texts says
    // Connected only for STATUS_PAIRED itself. A status above it therefore shows the paired
    // picture with the Disconnected text.
    paired_picture_ = status >= STATUS_PAIRED;
    picture_->setPixmap(artwork_status_picture(paired_picture_, PICTURE_SIZE));
    picture_->setAccessibleName(lang_text(IDS_STATUS_PICTURE));
    // The accessible description uses the same two strings as the status line, chosen by the
    // picture's state.
    picture_->setAccessibleDescription(
        lang_text(paired_picture_ ? IDS_CONNECTED_PAIRED : IDS_DISCONNECTED_IDLE));
}

void CZoomMain::set_texts() {
    // "Connected" only for exactly paired (signed in reads "Disconnected").
    status_text_->setText(lang_text(main_.pair_status() == STATUS_PAIRED ? IDS_CONNECTED_PAIRED
                                                                         : IDS_DISCONNECTED_IDLE));
    settings_text_->setText(lang_text(IDS_SETTING));
    feedback_text_->setText(lang_text(IDS_FEEDBACK));
    settings_->setAccessibleName(settings_text_->text());
    settings_->setToolTip(settings_text_->text());
    feedback_->setAccessibleName(feedback_text_->text());
    feedback_->setToolTip(feedback_text_->text());
    menu_->setText(lang_text(IDS_MENU_BUTTON));
    // The mnemonic marker '&' is stripped for the accessible name, e.g. "Menu(&M)" becomes
    // "Menu(M)".
    menu_->setAccessibleName(lang_text(IDS_MENU_BUTTON).remove(QLatin1Char('&')));
}

// For a pair-status update, the picture uses the value passed in, while set_texts reads
// main_.pair_status() for the line.
void CZoomMain::OnMainNotify(int code, int value) {
    if (code == NOTIFY_PAIR_STATUS) {
        log_print(0, LL_INFO, "pairStatus update=%d\n", value);
        set_picture(value);
        set_texts();
        return;
    }
    if (code != STATUS_NOTIFY_SETTINGS) return;
    // Ctrl+Shift on the settings picture toggles audio capture only while the status is exactly
    // paired, and reports the new state in a warning box. Otherwise it falls through to the text
    // refresh, like a plain click.
    if (value == 1 && main_.pair_status() == STATUS_PAIRED) {
        const bool on = main_.toggle_capture_audio();
        CMessageBoxScope scope(main_.message_box_flag());
        QMessageBox::warning(this, lang_text(IDS_SETTING),
                             lang_text(on ? IDS_CAPTURE_START : IDS_CAPTURE_FINISH));
        return;
    }
    set_texts();  // the language may have changed in the settings dialog
}

void CZoomMain::open_settings() {
    CMessageBoxScope scope(main_.message_box_flag());
    CZoomSetting dlg(main_, this);
    dlg.exec();
}

void CZoomMain::open_feedback() {
    // The button's enabled state is set only at construction, so availability is checked again on
    // each run.
    if (!shell_feedback_available()) return;
    CMessageBoxScope scope(main_.message_box_flag());
    shell_run_feedback(main_, this);
}
