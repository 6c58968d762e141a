// The dialog that asks for the six-digit code the phone shows. Only digits
// and a few editing keys reach the field, a Shift press swallows the key
// after it, OK is enabled at exactly six characters, and the field takes the
// focus each time the dialog comes to the front.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

constexpr int PAIR_CODE_LENGTH = 6;

class CPairCodeDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CPairCodeDlg(int lang, QWidget *parent = nullptr);

    // 1 accepted, -1 cancelled or closed (set to -1 when the dialog opens).
    int result_code() const { return result_; }
    // The field's text when the dialog closed.
    QString code() const { return code_; }
    bool open_flag() const { return open_; }
    QLineEdit *edit() const { return edit_; }
    QPushButton *ok_button() const { return ok_; }

    // Closed by the main window (the session went idle): the result stays -1.
    void close_by_main();

  signals:
    // Every way the dialog closes ends here once.
    void closed_with(int result, const QString &code);

  protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;
    void closeEvent(QCloseEvent *ev) override;

  private:
    void on_ok();
    void on_cancel();
    void on_text_changed();
    void keep_focus();
    void finish(int result, int dialog_code);

    QLabel *prompt_;
    QLineEdit *edit_;
    QPushButton *ok_;
    QPushButton *cancel_;
    QTimer *focus_timer_;
    int result_ = -1;
    QString code_;
    bool open_ = true;
    bool focus_flag_ = false;
    int shift_pending_ = 0;
    bool finishing_ = false;
};
