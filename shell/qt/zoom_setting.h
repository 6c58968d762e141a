// The user's "Setting" dialog: language, start on boot, the signal and media
// ports, and the version. Only its close box saves, and only valid ports
// (1025-65535); Escape, Enter and the program's exit close it unsaved.
#pragma once

#include <QDialog>

class CMainState;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class CZoomSetting : public QDialog {
    Q_OBJECT
  public:
    CZoomSetting(CMainState &main, QWidget *parent = nullptr);

    QComboBox *language() const { return lang_; }
    QCheckBox *start_on_boot() const { return auto_run_; }
    QLineEdit *signal_port() const { return signal_; }
    QLineEdit *media_port() const { return media_; }
    // Either language's placeholder counts as an empty field.
    static bool is_placeholder(const QString &text);
    // Leading decimal digits as a number, 0 for none (as a C conversion).
    static int port_value(const QString &text);
    // Whether the dialog saved when it closed.
    bool saved() const { return saved_; }

  protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;
    void closeEvent(QCloseEvent *ev) override;
    void keyPressEvent(QKeyEvent *ev) override;

  private:
    void fill();
    void on_port_changed(QLineEdit *field);
    void paint_placeholder(QLineEdit *field);
    bool try_save();

    CMainState &main_;
    int lang_id_;
    QComboBox *lang_;
    QCheckBox *auto_run_;
    QLineEdit *signal_;
    QLineEdit *media_;
    QLabel *version_;
    bool saved_ = false;
};
