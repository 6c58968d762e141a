/*
 * The feedback dialog holds a description, attached pictures, a contact field and an upload-log
 * checkbox; Submit sends them through a background job. While empty and unfocused, both text
 * fields hold their placeholder as real text. An event filter swaps it in and out on focus, and
 * recolour greys it. A timer every TIMER_1224_MS moves the progress bar, calls finish_upload once
 * the job reports finished, and closes everything when exiting_ turns true. Submit, Cancel, the
 * close box and the timer all lead to finish_upload, which collects the result and either accepts
 * the dialog or keeps it open for another try.
 */
#include "shell/qt/feedback_dialog.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/config.h"
#include "platform/log.h"
#include "platform/version.h"
#include "shell/feedback_info.h"
#include "shell/qt/feedback_result.h"
#include "shell/qt/zoom_list_box.h"
#include "shell/res/string_table.h"

namespace {

constexpr int TIMER_1224_MS = 100;
const QSize DIALOG_SIZE(440, 450);  // about 283 x 275 dialog units
const QSize ADD_ICON_SIZE(56, 56);
const QColor PLACEHOLDER_GREY(192, 192, 192);
// The bar's range: sent over total is scaled to 0..1000, so the bar moves in tenths of a percent.
constexpr int PROGRESS_STEPS = 1000;

int config_lang() {
    return config_get().lang;
}

}  // namespace

// Drawn at run time: a dashed rounded frame 2 px inside the 56 by 56 pixmap, with a blue plus 24
// px across at its centre.
QIcon feedback_add_picture_icon() {
    QPixmap pm(ADD_ICON_SIZE);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(2, 2, pm.width() - 4, pm.height() - 4);
    p.setPen(QPen(QColor(0x9a, 0xa5, 0xb1), 2, Qt::DashLine));
    p.setBrush(QColor(0xf4, 0xf6, 0xf8));
    p.drawRoundedRect(frame, 6, 6);
    p.setPen(QPen(QColor(0x4a, 0x78, 0xc2), 4, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = frame.center();
    p.drawLine(QPointF(c.x() - 12, c.y()), QPointF(c.x() + 12, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - 12), QPointF(c.x(), c.y() + 12));
    return QIcon(pm);
}

// Grey only for non-empty text that feedback_is_placeholder_or_empty accepts; an empty string
// stays black.
QColor CFeedback::text_colour(const QString &text) {
    return !text.isEmpty() && feedback_is_placeholder_or_empty(text.toStdString())
               ? PLACEHOLDER_GREY
               : QColor(Qt::black);
}

CFeedback::CFeedback(std::function<bool()> exiting, QWidget *parent)
    : QDialog(parent), exiting_(std::move(exiting)), lang_(config_lang() == 1 ? 1 : 0) {
    auto text = [this](int id) { return QString::fromStdString(lang_string(id, lang_)); };
    setObjectName(QStringLiteral("feedbackDialog"));
    setWindowTitle(text(IDS_FEEDBACK));
    setFixedSize(DIALOG_SIZE);
    log_print(0, LL_INFO, "Open Feedback Dialog\n");

    auto *desc_label = new QLabel(text(IDS_FB_DESCRIPTION_LABEL), this);
    description_ = new QPlainTextEdit(this);
    description_->setObjectName(QStringLiteral("description"));
    description_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab moves the focus out of the description instead of inserting a tab.
    description_->setTabChangesFocus(true);
    auto *pictures_label = new QLabel(text(IDS_FB_PICTURES_LABEL), this);
    pictures_label->setWordWrap(true);
    add_ = new QToolButton(this);
    add_->setObjectName(QStringLiteral("addPicture"));
    add_->setIcon(feedback_add_picture_icon());
    add_->setIconSize(ADD_ICON_SIZE);
    add_->setAutoRaise(true);
    add_->setToolTip(text(IDS_FB_ADD_PICTURE));
    add_->setAccessibleName(text(IDS_FB_ADD_PICTURE));
    list_ = new CZoomListBox(lang_, this);
    list_->setAccessibleName(text(IDS_FB_PICTURE_LIST));
    list_->setMaximumHeight(70);
    // Hidden until the first picture is attached.
    list_->hide();
    auto *contact_label = new QLabel(text(IDS_FB_CONTACT_LABEL), this);
    contact_ = new QLineEdit(this);
    contact_->setObjectName(QStringLiteral("contact"));
    upload_log_ = new QCheckBox(text(IDS_FB_UPLOAD_LOG), this);
    // Checked by default, so update_submit enables Submit even when the fields are empty.
    upload_log_->setChecked(true);
    submit_ = new QPushButton(text(IDS_SUBMIT), this);
    submit_->setObjectName(QStringLiteral("submit"));
    // Not auto-default, so Enter can never press Submit; keyPressEvent and the event filter drop
    // Enter as well.
    submit_->setAutoDefault(false);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, PROGRESS_STEPS);
    progress_->hide();
    cancel_ = new QPushButton(text(IDS_CANCEL), this);
    cancel_->setAutoDefault(false);
    cancel_->hide();

    auto *col = new QVBoxLayout(this);
    col->addWidget(desc_label);
    col->addWidget(description_, 1);
    col->addWidget(pictures_label);
    auto *pictures = new QHBoxLayout;
    pictures->addWidget(add_, 0, Qt::AlignTop);
    pictures->addWidget(list_, 1);
    pictures->addStretch();
    col->addLayout(pictures);
    col->addWidget(contact_label);
    col->addWidget(contact_);
    col->addWidget(upload_log_);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(progress_, 1);
    bottom->addWidget(cancel_);
    bottom->addStretch();
    bottom->addWidget(submit_);
    col->addLayout(bottom);

    // Fields white, placeholders grey.
    for (QWidget *w : {static_cast<QWidget *>(description_), static_cast<QWidget *>(contact_)}) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Base, Qt::white);
        w->setPalette(pal);
        w->installEventFilter(this);
    }
    // Events on the description's viewport are mapped to the description itself in eventFilter.
    description_->viewport()->installEventFilter(this);
    // The placeholders are set before the textChanged connections below, which is why recolour is
    // called explicitly next.
    set_field_text(description_, placeholder_for(description_));
    set_field_text(contact_, placeholder_for(contact_));
    recolour();

    // Every change recolours the fields and rechecks Submit, including the filter's own
    // placeholder swaps.
    connect(description_, &QPlainTextEdit::textChanged, this, [this] {
        recolour();
        update_submit();
    });
    connect(contact_, &QLineEdit::textChanged, this, [this] {
        recolour();
        update_submit();
    });
    connect(upload_log_, &QCheckBox::clicked, this, &CFeedback::update_submit);
    // Deleting from the picture list goes through delete_picture, which removes the copy as well.
    connect(list_, &CZoomListBox::focus_lost, this, &CFeedback::update_submit);
    connect(list_, &CZoomListBox::delete_requested, this, &CFeedback::delete_picture);
    connect(add_, &QToolButton::clicked, this, &CFeedback::choose_picture);
    connect(submit_, &QPushButton::clicked, this, &CFeedback::submit);
    connect(cancel_, &QPushButton::clicked, this, &CFeedback::stop_upload);

    // Called with 1 after feedback is sent, and with 0 when there is nothing to send or the upload
    // failed. The exit watch timer lives on this stack for as long as exec runs.
    show_result = [this](int result) {
        CFbRstDlg box(result, lang_, this);
        // The box, too, never holds up the program's exit.
        QTimer exit_watch;
        connect(&exit_watch, &QTimer::timeout, &box, [&] {
            // exiting_ may be empty, so it is tested before it is called.
            if (exiting_ && exiting_()) box.reject();
        });
        exit_watch.start(TIMER_1224_MS);
        box.exec();
    };
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CFeedback::on_tick);
    // The same timer drives both the progress bar and the exit check, so it runs from construction
    // onward, not only during an upload.
    timer_->start(TIMER_1224_MS);
    // The fields open showing their placeholders; the focus starts elsewhere.
    add_->setFocus();
    // With the log box checked, this call enables Submit.
    update_submit();
}

CFeedback::~CFeedback() = default;  // the job cancels and waits for its thread

// The field is picked by identity: any field other than the description gets the contact
// placeholder.
QString CFeedback::placeholder_for(QObject *field) const {
    const feedback_placeholders p = feedback_placeholder_texts(lang_);
    return QString::fromStdString(field == description_ ? p.description : p.contact);
}

// Same rule as placeholder_for: anything other than the description is treated as the contact
// field.
QString CFeedback::field_text(QObject *field) const {
    return field == description_ ? description_->toPlainText() : contact_->text();
}

void CFeedback::set_field_text(QObject *field, const QString &text) {
    if (field == description_)
        description_->setPlainText(text);
    else
        contact_->setText(text);
}

void CFeedback::recolour() {
    for (QWidget *w : {static_cast<QWidget *>(description_), static_cast<QWidget *>(contact_)}) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Text, text_colour(field_text(w)));
        w->setPalette(pal);
    }
}

bool CFeedback::eventFilter(QObject *obj, QEvent *ev) {
    // Viewport events count as events of the description.
    QObject *field = obj == description_->viewport() ? description_ : obj;
    if (field == description_ || field == contact_) {
        // The field is cleared on focus only while it holds exactly the placeholder, so text the
        // user typed stays.
        if (ev->type() == QEvent::FocusIn && field_text(field) == placeholder_for(field)) {
            set_field_text(field, QString());
        } else if (ev->type() == QEvent::FocusOut && field_text(field).isEmpty()) {
            set_field_text(field, placeholder_for(field));
        } else if (ev->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(ev);
            // Enter does nothing in the contact field. In the description it appends a newline at
            // the end of the text, wherever the caret was.
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                if (field == description_) {
                    // A line break at the end, and the caret after it.
                    QTextCursor c = description_->textCursor();
                    c.movePosition(QTextCursor::End);
                    c.insertText(QStringLiteral("\n"));
                    description_->setTextCursor(c);
                }
                return true;  // never submits
            }
        }
    }
    // Every other event goes on to the default handling.
    return QDialog::eventFilter(obj, ev);
}

void CFeedback::keyPressEvent(QKeyEvent *ev) {
    // Enter that reaches the dialog itself is also dropped, so QDialog's default-button handling
    // never runs.
    if (ev->key() == Qt::Key_Return || ev->key() == Qt::Key_Enter) return;  // swallowed
    QDialog::keyPressEvent(ev);
}

void CFeedback::update_submit() {
    // Left alone during an upload; finish_upload calls it again once the job is over.
    if (job_running_) return;
    // Submit is enabled with content in either field or with the log box checked. For example, no
    // content and the log box unchecked disables it.
    const bool content = feedback_has_content(description_->toPlainText().toStdString(),
                                              contact_->text().toStdString());
    submit_->setEnabled(content || upload_log_->isChecked());
}

void CFeedback::choose_picture() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QString path = QFileDialog::getOpenFileName(
        this, QString::fromStdString(lang_string(IDS_FB_ADD_PICTURE, lang_)), desktop,
        QStringLiteral("(*.png;*.jpg;*.bmp) (*.png *.jpg *.bmp)"));
    // A cancelled file dialog gives an empty path, which add_picture ignores.
    add_picture(path);
}

void CFeedback::add_picture(const QString &path) {
    if (path.isEmpty()) return;
    // Duplicates are matched on the full source path that the list shows.
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->text() == path) return;  // already attached
    // The copy takes only the file's last name component and goes in the folder feedback_folder
    // gives.
    const QString copy = QString::fromStdString(feedback_folder(true)) + QFileInfo(path).fileName();
    QFile::remove(copy);  // a copy of the same name is replaced
    if (!QFile::copy(path, copy)) {
        log_print(0, LL_ERR, "cannot copy picture %s into the feedback folder\n",
                  path.toUtf8().constData());
        return;
    }
    submit_->setEnabled(true);
    // The list shows the source path; delete_picture uses it to find both the item and the copy.
    list_->addItem(path);
    list_->show();
}

void CFeedback::delete_picture(const QString &path) {
    const QString copy =
        QString::fromStdString(feedback_folder(false)) + QFileInfo(path).fileName();
    QFile::remove(copy);
    // Walks backward so that takeItem does not shift indices still to be visited. Every item with
    // that path is removed.
    for (int i = list_->count() - 1; i >= 0; --i)
        if (list_->item(i)->text() == path) delete list_->takeItem(i);
    // The list hides again once it is empty.
    if (list_->count() == 0) list_->hide();
    update_submit();
}

void CFeedback::submit() {
    // A second Submit during an upload does nothing.
    if (job_running_) return;
    log_print(0, LL_INFO, "OnBnClickedOk closing Feedback Dialog\n");
    submit_->setEnabled(false);
    submit_->setText(QString::fromStdString(lang_string(IDS_SUBMITTING, lang_)));

    feedback_submission s;
    s.description = description_->toPlainText().toStdString();
    s.contact = contact_->text().toStdString();
    s.with_logs = upload_log_->isChecked();
    s.ip = feedback_local_address();
    // With nothing to send, the failure box is shown and the dialog stays open with its Submit
    // label restored.
    if (!feedback_has_content(s.description, s.contact) && !s.with_logs) {
        show_result(0);
        log_print(0, LL_INFO, "Don't Close Feedback Dialog\n");
        submit_->setText(QString::fromStdString(lang_string(IDS_SUBMIT, lang_)));
        return;
    }
    {
        // Only the feedback address and the CA file come from the configuration, both taken from
        // one config_get snapshot.
        const config_values cfg = config_get();
        s.url = cfg.feedback_url;
        s.ca_file = cfg.feedback_ca_file;
    }
    s.version = OSTRELLE_VERSION;
    s.user = feedback_user_name();
    s.lang_id = system_lang_id();
    const time_t now = time(nullptr);
    localtime_r(&now, &s.local);

    // Nothing below runs when Start returns non-zero.
    if (job_.Start(s) != 0) return;
    // From here on, on_tick moves the bar and calls finish_upload once the job says it has
    // finished.
    job_running_ = true;
    progress_->setValue(0);
    progress_->show();
    cancel_->show();
    cancel_->setEnabled(true);
}

bool CFeedback::uploading() const {
    return job_running_;
}

// Only asks the job to stop; the next tick's finish_upload collects the result. Cancel is disabled
// so the stop is asked only once.
void CFeedback::stop_upload() {
    if (!job_running_) return;
    cancel_->setEnabled(false);
    job_.Cancel();
}

void CFeedback::finish_upload() {
    // Wait gives the job's result code, which is compared below with FEEDBACK_OK and
    // FEEDBACK_ERR_CANCELLED.
    const int rc = job_.Wait();
    job_running_ = false;
    progress_->hide();
    cancel_->hide();
    submit_->setText(QString::fromStdString(lang_string(IDS_SUBMIT, lang_)));
    if (rc == FEEDBACK_OK) {
        // Stopped before the modal success box, so no tick runs while the box is open or after
        // accept.
        timer_->stop();
        show_result(1);
        log_print(0, LL_INFO, "Close Feedback Dialog\n");
        accept();
        return;
    }
    log_print(0, LL_INFO, "Feedback not sent: %s\n", feedback_result_text(rc));
    // A failure keeps the dialog with everything the user wrote and attached,
    // so it can be sent again; a cancel is the user's own choice.
    if (rc != FEEDBACK_ERR_CANCELLED && !exiting_()) show_result(0);
    log_print(0, LL_INFO, "Don't Close Feedback Dialog\n");
    // Re-enables Submit according to the fields now that job_running_ is false.
    update_submit();
}

void CFeedback::on_tick() {
    // The exit overrides everything else. The upload is cancelled and collected, then the dialog
    // closes through QDialog::reject, bypassing this class's reject.
    if (exiting_ && exiting_()) {
        timer_->stop();
        if (job_running_) {
            job_.Cancel();
            finish_upload();
        }
        QDialog::reject();
        return;
    }
    if (!job_running_) return;
    const feedback_progress &p = job_.progress();
    const uint64_t total = p.total.load();
    // For example, 300 of 1200 sent gives 300 * 1000 / 1200 = 250 on the bar. A total of 0 leaves
    // the bar at 0.
    progress_->setValue(total ? static_cast<int>(p.sent.load() * PROGRESS_STEPS / total) : 0);
    // Checked after the bar update, so the last reading shows before any result box.
    if (job_.Finished()) finish_upload();
}

void CFeedback::reject() {
    // Closed without submitting (close box or Escape): nothing is deleted; a
    // running upload is cancelled first.
    if (job_running_) {
        job_.Cancel();
        finish_upload();
    }
    // Stopped on every close, so no tick reaches the dialog afterwards.
    timer_->stop();
    log_print(0, LL_INFO, "onClose Feedback Dialog\n");
    QDialog::reject();
}
