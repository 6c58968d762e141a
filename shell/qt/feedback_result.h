// The small borderless box that tells how a feedback submission ended.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CFbRstDlg : public QDialog {
    Q_OBJECT
  public:
    // result: 1 success, 0 failure. lang: 1 Chinese, else English.
    CFbRstDlg(int result, int lang, QWidget *parent = nullptr);
    QString text() const;

  private:
    QLabel *picture_;
    QLabel *text_;
    QPushButton *ok_;
};

// The picture of the box: a tick in a green disc or a cross in a red one.
QPixmap feedback_result_picture(int result, int size);
