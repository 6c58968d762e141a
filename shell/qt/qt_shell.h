// The desktop face of the program: the tray icon with its tip, balloon and
// two menus, the status window (the program's window when there is no tray),
// the pairing-code dialog, the settings dialogs, the About box and the
// message boxes. The application logic (CDuvoCore) drives it through
// CShellUi; the session's notifications reach the main thread synchronously.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shell/notify_queue.h"
#include "shell/qt/main_state.h"
#include "shell/shell_ui.h"

class CDuvoCore;
class CPcStateSource;
class CPairCodeDlg;
class CShellBus;
class CZoomMain;
struct session_device_ops;
class QDialog;
class QMenu;
class QSocketNotifier;
class QTimer;

// Menu command ids (the Chinese menu's settings item has its own id).
constexpr int ID_MENU_SHOW_HIDE = 32773;
constexpr int ID_MENU_SETTING = 32782;
constexpr int ID_MENU_ABOUT = 32783;
constexpr int ID_MENU_EXIT = 32785;
constexpr int ID_MENU_LOG_SERVICE = 32798;
constexpr int ID_MENU_DEBUG_MODE = 32805;
constexpr int ID_MENU_ENABLE_SRTP = 32806;
constexpr int ID_MENU_EXPORT_LOG = 32807;
constexpr int ID_MENU_ZOOM_SETTING_ZH = 32809;
constexpr int ID_MENU_ZOOM_SETTING = 32810;
constexpr int ID_MENU_CAPTURE_AUDIO = 32814;

class CQtShell : public QObject, public CShellUi, public CMainState {
    Q_OBJECT
  public:
    CQtShell();
    ~CQtShell() override;

    // Runs the program until its main window ends; the process exit code.
    int run(bool no_srtp, CPcStateSource *pc_source, const session_device_ops *device);
    // The core this shell serves (tests attach one without running).
    void attach(CDuvoCore *core) { core_ = core; }
    // Whether a system tray exists (tests stand in for the desktop).
    void set_tray_probe(bool (*probe)()) { tray_probe_ = probe; }

    // The session's observers: forwarded to the main thread, waited for.
    static void observer(void *ctx, int kind, int value);
    static void observer_status_window(void *ctx, int kind, int value);

    // The menu for the current status and toggles (full: the Ctrl menu).
    QMenu *build_menu(bool full);
    void OnMenuCommand(int id);
    // Raises the dialogs of the shell that are open.
    void FocusOpenWindows();
    // Left click on the tray icon (or a session-bus activation).
    void OnTrayLeftClick();
    void OnTrayRightClick(bool ctrl);
    bool has_tray() const { return tray_ != nullptr; }
    CZoomMain *status_window() const;
    QString tip() const { return tip_; }

    // CShellUi
    void status_applied(int status, int unpair_reason) override;
    bool update_tray(tray_icon icon, const std::string &tip, const std::string &balloon) override;
    void message_box(int text_id, int caption_id, box_icon icon) override;
    void select_default_endpoint() override;
    int run_pair_code_dialog(std::string *code) override;
    void cancel_pair_code_dialog() override;
    void arm_pair_code_dialog() override;
    void set_timer(int id, int ms) override;
    void kill_timer(int id) override;
    void pump_pending() override;
    void exit_started() override;
    void end_main_window() override;

    // CMainState
    int pair_status() const override;
    bool exiting() const override;
    std::atomic<int> &message_box_flag() override;
    void post_pair_notify(int code, int value) override;
    bool toggle_capture_audio() override;
    void popup_full_menu(const QPoint &pos) override;

    // Runs a dialog modally without blocking the tray (which must still bring
    // it forward); returns its result.
    static int run_modal(QDialog &dlg);

  protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

  private:
    void send(int which, int kind, int value);
    void dispatch(int which, int kind, int value);
    void on_timer(int id);
    void check_tray();
    void create_tray();
    void show_standalone_window();
    void open_pair_code_dialog(uint64_t request);
    void on_pair_code_closed(uint64_t request, int result, const QString &code);
    void update_prompt();
    void on_signal();
    void on_session_end();
    void finish_exit_now();
    void release_waiters();

    CDuvoCore *core_ = nullptr;
    bool (*tray_probe_)() = nullptr;
    std::atomic<int> no_core_flag_{0};
    std::thread::id main_thread_;
    std::atomic<bool> ended_{false};

    QSystemTrayIcon *tray_ = nullptr;
    QPointer<CZoomMain> status_window_;
    bool standalone_ = false;  // the status window stands in for the tray
    tray_icon icon_ = TRAY_DISCONNECTED;
    QString tip_;
    std::map<int, QTimer *> timers_;
    CShellBus *bus_ = nullptr;
    QSocketNotifier *signal_notifier_ = nullptr;
    int signal_fd_ = -1;

    // Notifications from other threads, waiting for the main thread.
    CNotifyQueue notifications_{[this] {
        QMetaObject::invokeMethod(
            this, [this] { pump_pending(); }, Qt::QueuedConnection);
    }};

    // The pairing-code request of the pairing-code thread.
    std::mutex pc_lock_;
    std::condition_variable pc_cv_;
    uint64_t pc_request_ = 0;  // the request being waited for (0: none)
    uint64_t pc_next_ = 0;
    bool pc_cancelled_ = false;  // holds until the next arm
    bool pc_done_ = false;
    int pc_result_ = -1;
    std::string pc_code_;
    QPointer<CPairCodeDlg> pair_dlg_;
};
