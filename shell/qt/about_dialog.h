// The About box: the product picture and the program's version.
#pragma once

#include <QDialog>

class CMainState;

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    CAboutDlg(CMainState &main, QWidget *parent = nullptr);

  private:
    CMainState &main_;
};
