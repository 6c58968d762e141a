/*
 * Runs the settings dialog. fill() loads the stored settings into the controls, the two port
 * fields are kept to digits, and a grey placeholder is shown while a field is empty. Enter becomes
 * reject(), and only closeEvent on a visible dialog reaches try_save; an invalid port keeps the
 * dialog open with a warning. Texts use the language stored when the dialog opened, not the one
 * picked in the combo box.
 */
#include "shell/qt/zoom_setting.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "link/pair_manager.h"
#include "platform/log.h"
#include "platform/version.h"
#include "shell/qt/artwork.h"
#include "shell/qt/lang_text.h"
#include "shell/qt/main_state.h"
#include "shell/qt/settings_store.h"

namespace {

// Both ends are inclusive: 1025 and 65535 pass, 1024 and 65536 are refused.
constexpr int PORT_MIN = 1025;
constexpr int PORT_MAX = 65535;
constexpr int OLD_DEFAULT_SIGNAL_PORT = 8080;

// An empty string passes too, so an emptied field is not changed by on_port_changed.
bool all_digits(const QString &s) {
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

}  // namespace

bool CZoomSetting::is_placeholder(const QString &text) {
    return text == lang_text(IDS_PORT_PLACEHOLDER, 0) || text == lang_text(IDS_PORT_PLACEHOLDER, 1);
}

// For example, "8080x" gives 8080, and "x1" or a placeholder gives 0, which fails the range check.
// A long run of digits stops once past 1000000, so "99999999" gives 9999999 and the long cannot
// overflow.
int CZoomSetting::port_value(const QString &text) {
    long v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        v = v * 10 + (c.unicode() - '0');
        if (v > 1000000) break;  // far out of range already
    }
    return int(v);
}

CZoomSetting::CZoomSetting(CMainState &main, QWidget *parent)
    : QDialog(parent), main_(main), lang_id_(settings_current().lang) {
    log_print(0, LL_INFO, "Open Setting Dialog\n");
    setObjectName(QStringLiteral("zoomSetting"));
    setWindowTitle(lang_text(IDS_SETTING, lang_id_));
    setWindowIcon(artwork_app_icon());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    lang_ = new QComboBox(this);
    auto_run_ = new QCheckBox(lang_text(IDS_START_ON_BOOT, lang_id_), this);
    signal_ = new QLineEdit(this);
    media_ = new QLineEdit(this);
    // Both port fields share one setup: at most 16 characters, focus events filtered by this
    // dialog, and each text change passed to on_port_changed along with the field that changed.
    for (QLineEdit *f : {signal_, media_}) {
        f->setMaxLength(16);
        f->installEventFilter(this);
        connect(f, &QLineEdit::textChanged, this, [this, f] { on_port_changed(f); });
    }
    auto *lang_label = new QLabel(lang_text(IDS_LANGUAGE, lang_id_), this);
    auto *signal_label = new QLabel(lang_text(IDS_SIGNAL_PORT, lang_id_), this);
    auto *media_label = new QLabel(lang_text(IDS_MEDIA_PORT, lang_id_), this);
    lang_label->setBuddy(lang_);
    signal_label->setBuddy(signal_);
    media_label->setBuddy(media_);
    lang_->setAccessibleName(lang_label->text());
    signal_->setAccessibleName(signal_label->text());
    media_->setAccessibleName(media_label->text());

    auto *about_label = new QLabel(lang_text(IDS_ABOUT_LABEL, lang_id_), this);
    auto *product = new QLabel(QStringLiteral("Ostrelle"), this);
    QFont pf = product->font();
    pf.setBold(true);
    product->setFont(pf);
    auto *picture = new QLabel(this);
    picture->setPixmap(artwork_app_icon().pixmap(48, 48));
    picture->setAccessibleName(QStringLiteral("Ostrelle"));
    version_ =
        new QLabel(lang_text(IDS_VERSION, lang_id_) + QStringLiteral(OSTRELLE_VERSION), this);

    auto *form = new QFormLayout;
    form->addRow(lang_label, lang_);
    form->addRow(QString(), auto_run_);
    form->addRow(signal_label, signal_);
    form->addRow(media_label, media_);
    auto *about = new QHBoxLayout;
    about->addWidget(picture);
    auto *about_text = new QVBoxLayout;
    about_text->addWidget(product);
    about_text->addWidget(version_);
    about->addLayout(about_text);
    about->addStretch();
    auto *box = new QVBoxLayout(this);
    box->addLayout(form);
    box->addSpacing(12);
    box->addWidget(about_label);
    box->addLayout(about);
    setMinimumWidth(380);
    setTabOrder(lang_, auto_run_);
    setTabOrder(auto_run_, signal_);
    setTabOrder(signal_, media_);

    // fill() runs after the textChanged connections are made, so the stored ports also pass
    // through on_port_changed and get their text colour.
    fill();
    close_on_exit(main_.exit_notice(), this);
}

void CZoomSetting::fill() {
    const settings_values cfg = settings_current();
    lang_->addItem(lang_text(IDS_LANG_ENGLISH, lang_id_));
    lang_->addItem(lang_text(IDS_LANG_CHINESE, lang_id_));
    // Stored language 1 selects the second item (Chinese); any other value shows English.
    lang_->setCurrentIndex(cfg.lang == 1 ? 1 : 0);
    auto_run_->setChecked(cfg.auto_run != 0);
    signal_->setText(QString::number(cfg.signal_port));
    media_->setText(QString::number(cfg.media_port));
}

// Placeholder text is drawn light grey; real text uses the dialog's window text colour.
void CZoomSetting::paint_placeholder(QLineEdit *field) {
    QPalette pal = field->palette();
    pal.setColor(QPalette::Text, is_placeholder(field->text())
                                     ? QColor(192, 192, 192)
                                     : palette().color(QPalette::WindowText));
    field->setPalette(pal);
}

void CZoomSetting::on_port_changed(QLineEdit *field) {
    const QString text = field->text();
    // Removing a character calls setText, which fires textChanged and re-enters this method. So
    // "1a2b" loses 'a', then 'b' in a nested call, and the clean "12" reaches paint_placeholder
    // inside that nested call.
    if (!is_placeholder(text) && !all_digits(text)) {
        // Drop the first non-digit; the change this makes repeats the rule.
        QString cleaned = text;
        for (int i = 0; i < cleaned.size(); ++i) {
            if (cleaned[i] < QLatin1Char('0') || cleaned[i] > QLatin1Char('9')) {
                cleaned.remove(i, 1);
                break;
            }
        }
        field->setText(cleaned);
        // The cursor goes to the end and focus returns to the field after each removal.
        field->setCursorPosition(int(field->text().size()));
        field->setFocus();
        return;
    }
    paint_placeholder(field);
}

bool CZoomSetting::eventFilter(QObject *obj, QEvent *ev) {
    auto *field = qobject_cast<QLineEdit *>(obj);
    // The placeholder is set only when a field loses focus while empty. It is cleared on focus-in
    // only if it matches this dialog's language exactly.
    if (field && (field == signal_ || field == media_)) {
        if (ev->type() == QEvent::FocusOut && field->text().isEmpty())
            field->setText(lang_text(IDS_PORT_PLACEHOLDER, lang_id_));
        else if (ev->type() == QEvent::FocusIn &&
                 field->text() == lang_text(IDS_PORT_PLACEHOLDER, lang_id_))
            field->clear();
    }
    // The base result is returned, so the events still reach the fields.
    return QDialog::eventFilter(obj, ev);
}

void CZoomSetting::keyPressEvent(QKeyEvent *ev) {
    // Enter closes without saving, as Escape does.
    if (ev->key() == Qt::Key_Return || ev->key() == Qt::Key_Enter) {
        reject();
        return;
    }
    QDialog::keyPressEvent(ev);
}

// Both ports must be in range before anything is written; on failure, a warning is shown and the
// stored settings stay as they were.
bool CZoomSetting::try_save() {
    const settings_values old = settings_current();
    const int sig = port_value(signal_->text());
    const int med = port_value(media_->text());
    if (sig < PORT_MIN || sig > PORT_MAX || med < PORT_MIN || med > PORT_MAX) {
        CMessageBoxScope scope(main_.message_box_flag());
        QMessageBox::warning(this, lang_text(IDS_SETTING), lang_text(IDS_PORT_INVALID));
        return false;
    }
    int default_port = old.default_port;
    // The mark is set only when the signal port moves to 8080 from another value; keeping an
    // already stored 8080 leaves the old mark.
    if (sig == OLD_DEFAULT_SIGNAL_PORT && old.signal_port != OLD_DEFAULT_SIGNAL_PORT)
        default_port = 1;  // a chosen 8080 is no longer replaced at load
    // The combo index is saved as the language: 0 English, 1 Chinese.
    settings_save_link(lang_->currentIndex(), sig, med, auto_run_->isChecked() ? 1 : 0,
                       default_port);
    // The pair side is told only when a port actually changed; a change of language or start on
    // boot alone posts nothing.
    if (sig != old.signal_port || med != old.media_port)
        main_.post_pair_notify(NOTIFY_BUTTON_SWITCH, 0);
    log_print(0, LL_INFO, "Close Setting dialog\n");
    saved_ = true;
    return true;
}

void CZoomSetting::closeEvent(QCloseEvent *ev) {
    // The close box is the one way that saves.
    if (!isVisible()) {
        ev->accept();
        return;
    }
    if (try_save()) {
        // done(Accepted) ends exec(). A failed save instead ignores the event, so the dialog stays
        // open for correction.
        done(QDialog::Accepted);
        ev->accept();
        return;
    }
    ev->ignore();
}
