// The status window: a picture and a line saying whether the phone is
// paired, and two picture buttons for the settings and the feedback dialogs.
// It follows the pair status while open. Without a tray it is the program's
// window, with a menu button offering the tray's full menu.
#pragma once

#include <QDialog>
#include <QToolButton>

class CMainState;
class QLabel;

// Notify code of the settings picture (its value: 0 click, 1 Ctrl+Shift click).
constexpr int STATUS_NOTIFY_SETTINGS = 1225;

// A picture that acts as a button. A click runs its target, then tells the
// owner (when it has a notify code); Ctrl+Shift only tells the owner.
class CBmpBtn : public QToolButton {
    Q_OBJECT
  public:
    CBmpBtn(int notify_code, QWidget *parent);
    int notify_code() const { return notify_code_; }

  signals:
    void run_target();
    void notify(int code, int value);

  protected:
    void mouseReleaseEvent(QMouseEvent *ev) override;
    void keyPressEvent(QKeyEvent *ev) override;

  private:
    void activate(Qt::KeyboardModifiers mods);
    int notify_code_;
};

class CZoomMain : public QDialog {
    Q_OBJECT
  public:
    // standalone: shown at start when there is no tray (close hides it).
    CZoomMain(CMainState &main, bool standalone, QWidget *parent = nullptr);

    // The session's second notification, and the settings picture's.
    void OnMainNotify(int code, int value);
    void set_standalone(bool standalone);

    QLabel *status_text() const { return status_text_; }
    QLabel *picture() const { return picture_; }
    CBmpBtn *settings_button() const { return settings_; }
    CBmpBtn *feedback_button() const { return feedback_; }
    QToolButton *menu_button() const { return menu_; }
    bool shows_paired_picture() const { return paired_picture_; }

  private:
    void set_picture(int status);
    void set_texts();
    void open_settings();
    void open_feedback();

    CMainState &main_;
    QLabel *picture_;
    QLabel *status_text_;
    CBmpBtn *settings_;
    QLabel *settings_text_;
    CBmpBtn *feedback_;
    QLabel *feedback_text_;
    QToolButton *menu_;
    bool paired_picture_ = false;
};
