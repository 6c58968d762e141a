// The feedback dialog: a description, pictures, a contact and (by default)
// the program's logs, sent to the feedback server as one archive. The upload
// runs on a worker thread with a progress bar and a Cancel button.
#pragma once

#include <QDialog>
#include <functional>

#include "shell/feedback_upload.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class CZoomListBox;

class CFeedback : public QDialog {
    Q_OBJECT
  public:
    // exiting: the main window's exit flag; the dialog closes itself (and
    // cancels a running upload) once it reads true.
    explicit CFeedback(std::function<bool()> exiting, QWidget *parent = nullptr);
    ~CFeedback() override;

    // What the add-picture button does with the chosen file.
    void add_picture(const QString &path);
    // What the list's "Delete" does.
    void delete_picture(const QString &path);
    // Submit (1067).
    void submit();
    bool uploading() const;

    // Shows the result box (1 success, 0 failure); tests replace it.
    std::function<void(int result)> show_result;

    QPlainTextEdit *description() const { return description_; }
    QLineEdit *contact() const { return contact_; }
    QCheckBox *upload_log() const { return upload_log_; }
    QPushButton *submit_button() const { return submit_; }
    QToolButton *add_button() const { return add_; }
    CZoomListBox *picture_list() const { return list_; }
    QProgressBar *progress_bar() const { return progress_; }
    QPushButton *cancel_button() const { return cancel_; }
    // Grey for a placeholder, black for real text.
    static QColor text_colour(const QString &text);

  public slots:
    void reject() override;

  protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;
    void keyPressEvent(QKeyEvent *ev) override;

  private:
    void on_tick();
    void update_submit();
    void recolour();
    void choose_picture();
    void finish_upload();
    void stop_upload();
    QString placeholder_for(QObject *field) const;
    QString field_text(QObject *field) const;
    void set_field_text(QObject *field, const QString &text);

    std::function<bool()> exiting_;
    int lang_;
    QPlainTextEdit *description_;
    QLineEdit *contact_;
    QToolButton *add_;
    CZoomListBox *list_;
    QCheckBox *upload_log_;
    QPushButton *submit_;
    QProgressBar *progress_;
    QPushButton *cancel_;
    QTimer *timer_;  // 1224: the exit watch and the upload's progress
    CFeedbackJob job_;
    bool job_running_ = false;
};

// The add-picture button's picture.
QIcon feedback_add_picture_icon();
