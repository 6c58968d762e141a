// The address dialog of the full menu: the phone's address, automatic
// discovery ("Wired") and start on boot. OK saves and asks for a re-pair
// when the address or the discovery mode changed, or when not paired.
#pragma once

#include <QDialog>

class CIpAddressEdit;
class CMainState;
class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

class CSettingDlg : public QDialog {
    Q_OBJECT
  public:
    CSettingDlg(CMainState &main, QWidget *parent = nullptr);

    CIpAddressEdit *address() const { return address_; }
    QCheckBox *wired() const { return wired_; }
    QCheckBox *auto_run() const { return auto_run_; }
    QPushButton *reset_ip() const { return reset_; }
    QPushButton *ok_button() const { return ok_; }
    QLabel *message() const { return message_; }

  private:
    void apply_wired_rule();
    void on_reset_ip();
    void on_ok();

    CMainState &main_;
    int lang_id_;
    CIpAddressEdit *address_;
    QCheckBox *auto_run_;
    QCheckBox *wired_;
    QPushButton *reset_;
    QLabel *message_;
    QPushButton *ok_;
    QPushButton *cancel_;
};
