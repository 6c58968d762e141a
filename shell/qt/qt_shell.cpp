/*
 * Implements CQtShell, the Qt main-window side that CDuvoCore drives: a tray icon or a standalone
 * status window, menus, modal dialogs, the pairing-code prompt and timers. run creates the core on
 * its stack, publishes the session bus and runs the event loop. SIGTERM and SIGINT arrive through
 * a signalfd; together with desktop session end and bus requests, they lead to DealWithExit.
 * Observer calls from other threads go into notifications_ for dispatch on the main thread.
 * run_pair_code_dialog blocks a worker on pc_cv_ until the main-thread dialog reports. ended_, set
 * by release_waiters or end_main_window, wakes every waiter.
 */
#include "shell/qt/qt_shell.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include "link/pair_manager.h"
#include "platform/audio_endpoint.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/version.h"
#include "shell/app_core.h"
#include "shell/qt/about_dialog.h"
#include "shell/qt/artwork.h"
#include "shell/qt/lang_text.h"
#include "shell/qt/pair_code_dialog.h"
#include "shell/qt/setting_dialog.h"
#include "shell/qt/settings_store.h"
#include "shell/qt/shell_actions.h"
#include "shell/qt/shell_bus.h"
#include "shell/qt/status_window.h"
#include "shell/qt/update_offer.h"
#include "shell/qt/zoom_setting.h"

namespace {

// How long an exit forced by the application quitting may wait for the session.
constexpr int FORCED_EXIT_WAIT_MS = 10000;

QString tray_text(const std::string &s) {
    // The table's line breaks are "\r\n"; a tip wants plain "\n".
    return QString::fromStdString(s).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

CQtShell::CQtShell() {
    // The constructing thread is taken as the main thread; send and cancel_pair_code_dialog
    // compare against it to choose between a direct call and queuing.
    main_thread_ = std::this_thread::get_id();
    // SIGTERM and SIGINT are blocked in every thread (see main); they arrive here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // If signalfd fails, signal_fd_ stays negative: no notifier is created and the destructor
    // skips the close.
    signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ >= 0) {
        signal_notifier_ = new QSocketNotifier(signal_fd_, QSocketNotifier::Read, this);
        // Each activation drains every queued signal record.
        connect(signal_notifier_, &QSocketNotifier::activated, this, &CQtShell::on_signal);
    }
}

CQtShell::~CQtShell() {
    // Waiters are released first, so a worker blocked in run_pair_code_dialog wakes with ended_
    // set before the tray and status window are deleted.
    release_waiters();
    delete tray_;
    tray_ = nullptr;
    // data() is null once the window is gone, and deleting null does nothing.
    delete status_window_.data();
    if (signal_fd_ >= 0) close(signal_fd_);
}

// ---- running ---------------------------------------------------------------

int CQtShell::run(bool no_srtp, CPcStateSource *pc_source, const session_device_ops *device) {
    // The core lives on run's stack, so core_ is valid only during run and is reset to null before
    // run returns; uses of core_ elsewhere check it for null.
    CDuvoCore core(*this, nullptr, pc_source, device);
    core_ = &core;
    // Closing the last window does not end the program; only end_main_window or an application
    // quit leaves the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(artwork_app_icon());

    bus_ = new CShellBus(this);
    bus_->publish();
    connect(bus_, &CShellBus::activate_requested, this, [this] {
        // Not from inside the bus call: the status window may run modally.
        QTimer::singleShot(0, this, &CQtShell::OnTrayLeftClick);
    });
    connect(bus_, &CShellBus::exit_requested, this, [this] {
        if (core_) core_->DealWithExit();
    });
    // commitDataRequest comes when the desktop session ends. aboutToQuit covers any quit that did
    // not pass through DealWithExit.
    connect(qApp, &QGuiApplication::commitDataRequest, this, &CQtShell::on_session_end);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &CQtShell::finish_exit_now);

    // The update prompt runs modally before Init, so the session starts only after it is answered.
    update_prompt();
    check_tray();

    int rc = 0;
    // If Init fails, run returns 1 without entering the event loop.
    if (core.Init(&CQtShell::observer, this) != 0) {
        rc = 1;
    } else {
        // The second observer feeds the status window through observer_status_window; the first
        // one was handed to Init.
        pair_manager_set_observer(core.session(), 2, &CQtShell::observer_status_window, this);
        if (no_srtp) core.ToggleEnableSrtp();
        // The loop is skipped if the exit already finished during Init.
        if (!ended_) QApplication::exec();
        finish_exit_now();
    }
    // Waiters are woken first, then the timers are deleted so on_timer can no longer run, then the
    // windows go, and core_ is cleared last, before the core leaves scope.
    release_waiters();
    for (auto &t : timers_) delete t.second;
    timers_.clear();
    delete status_window_.data();
    delete tray_;
    tray_ = nullptr;
    core_ = nullptr;
    return rc;
}

void CQtShell::finish_exit_now() {
    // The desktop or the application ended the event loop without Exit: end
    // the session in order all the same.
    if (ended_ || core_ == nullptr) return;
    // The loop waits up to FORCED_EXIT_WAIT_MS for the core to call end_main_window. It pumps
    // events and queued notifications by hand, because the main loop may already have ended.
    core_->DealWithExit();
    QElapsedTimer waited;
    waited.start();
    while (!ended_ && waited.elapsed() < FORCED_EXIT_WAIT_MS) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        pump_pending();
    }
}

void CQtShell::on_signal() {
    signalfd_siginfo si;
    // Whole signalfd_siginfo records are read until the nonblocking read comes up short, and
    // DealWithExit is called once for each one.
    while (read(signal_fd_, &si, sizeof si) == sizeof si) {
        log_print(0, LL_INFO, "signal %u: exit\n", si.ssi_signo);
        if (core_) core_->DealWithExit();
    }
}

void CQtShell::on_session_end() {
    log_print(0, LL_INFO, "ENDSESSION_LOGOFF\n");
    if (core_) core_->DealWithExit();
}

void CQtShell::update_prompt() {
    const std::string url = config_get().update_url;
    // The table text's "%s" is replaced with the offered version.
    if (!update_should_prompt(url, OSTRELLE_VERSION)) return;
    QMessageBox box(
        QMessageBox::Question, lang_text(IDS_UPDATE_INFO),
        lang_text(IDS_NEW_VERSION)
            .replace(QStringLiteral("%s"), QString::fromStdString(update_offered_version(url))));
    QPushButton *yes = box.addButton(lang_text(IDS_YES), QMessageBox::YesRole);
    QPushButton *no = box.addButton(lang_text(IDS_NO), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    run_modal(box);
    if (box.clickedButton() == yes) QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

int CQtShell::run_modal(QDialog &dlg) {
    // Modal for its own loop, but the tray (and the other windows) keep
    // their input, so a tray click can bring it forward.
    if (dlg.parentWidget() == nullptr) dlg.setWindowModality(Qt::WindowModal);
    dlg.show();
    dlg.raise();
    dlg.activateWindow();
    // exec runs a nested loop, so timers, signals and queued calls keep running while the dialog
    // is open.
    return dlg.exec();
}

// ---- tray ------------------------------------------------------------------

void CQtShell::check_tray() {
    // tray_probe_, when set, replaces the platform's tray check.
    const bool available = tray_probe_ ? tray_probe_() : QSystemTrayIcon::isSystemTrayAvailable();
    if (available && tray_ == nullptr) {
        create_tray();
        if (standalone_) {
            log_print(0, LL_INFO, "a system tray appeared: the status window gives way to it\n");
            standalone_ = false;
            // When a tray appears, the standalone window is hidden and deleted, and the tray takes
            // over from it.
            if (status_window_) {
                status_window_->set_standalone(false);
                status_window_->hide();
                delete status_window_.data();
            }
        }
    } else if (!available && tray_ == nullptr && !standalone_) {
        log_print(0, LL_INFO, "no system tray: the status window is shown instead\n");
        show_standalone_window();
    } else if (!available && tray_ != nullptr) {
        log_print(0, LL_INFO, "the system tray went away: the status window is shown instead\n");
        delete tray_;
        tray_ = nullptr;
        show_standalone_window();
    }
}

void CQtShell::create_tray() {
    // icon_ is the last icon update_tray asked for, so a tray created late starts in the current
    // state.
    tray_ = new QSystemTrayIcon(artwork_tray_icon(icon_), this);
    tray_->setToolTip(tip_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Trigger is a left click. Context is a right click, and holding Ctrl asks for the full
        // menu.
        if (r == QSystemTrayIcon::Trigger)
            OnTrayLeftClick();
        else if (r == QSystemTrayIcon::Context)
            OnTrayRightClick(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
    });
    // The tray host asks for the tip when the pointer rests on the icon.
    tray_->installEventFilter(this);
    tray_->show();
    log_print(0, LL_INFO, "tray icon shown\n");
}

void CQtShell::show_standalone_window() {
    standalone_ = true;
    if (!status_window_) {
        status_window_ = new CZoomMain(*this, true);
        // The window is kept on close, so later left clicks reuse the same one.
        status_window_->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    status_window_->set_standalone(true);
    status_window_->showNormal();
    status_window_->raise();
    status_window_->activateWindow();
}

bool CQtShell::update_tray(tray_icon icon, const std::string &tip, const std::string &balloon) {
    icon_ = icon;
    const QString text = tray_text(tip);
    // Housekeeping offers the tip again every second while no tray is
    // there; only a changed tip is worth a line in the log.
    if (text != tip_)
        log_print(
            0, LL_INFO, "tray tip: %s\n",
            QString(text).replace(QLatin1Char('\n'), QLatin1String(" | ")).toUtf8().constData());
    tip_ = text;
    // A missing tray is probed again on every update; this is how a tray that appears later is
    // picked up.
    if (tray_ == nullptr) check_tray();
    if (tray_) {
        tray_->setIcon(artwork_tray_icon(icon));
        tray_->setToolTip(tip_);
        if (!balloon.empty())
            tray_->showMessage(lang_text(IDS_BALLOON_TITLE), QString::fromStdString(balloon),
                               QSystemTrayIcon::Information);
    } else if (!balloon.empty()) {
        // Without a tray, the balloon becomes a desktop notification sent over the session bus.
        shell_bus_notify(lang_text(IDS_BALLOON_TITLE), QString::fromStdString(balloon));
    }
    return tray_ != nullptr;
}

void CQtShell::status_applied(int status, int unpair_reason) {
    (void)status;
    (void)unpair_reason;
}

void CQtShell::OnTrayLeftClick() {
    if (core_ && core_->exiting()) return;
    // While a dialog holds the open-dialog flag, a click only brings the open windows forward.
    if (message_box_flag()) {
        FocusOpenWindows();
        return;
    }
    if (standalone_) {
        show_standalone_window();
        return;
    }
    if (status_window_) {  // already open
        status_window_->raise();
        status_window_->activateWindow();
        return;
    }
    // The scope holds the flag for the modal run, so a second click goes to FocusOpenWindows
    // instead of opening another window.
    CMessageBoxScope scope(message_box_flag());
    CZoomMain *w = new CZoomMain(*this, false);
    status_window_ = w;
    run_modal(*w);
    // check_tray may already have deleted the window during the run; data() is then null, and the
    // delete does nothing.
    delete status_window_.data();
}

void CQtShell::OnTrayRightClick(bool ctrl) {
    if (message_box_flag()) {
        FocusOpenWindows();
        return;
    }
    QMenu *menu = build_menu(ctrl);
    QAction *chosen = menu->exec(QCursor::pos());
    // Each action's data is its command id; a dismissed menu gives 0, and 0 runs nothing.
    const int id = chosen ? chosen->data().toInt() : 0;
    // The menu is deleted before the command runs, so a command that opens a dialog leaves no menu
    // behind.
    delete menu;
    if (id) OnMenuCommand(id);
}

void CQtShell::popup_full_menu(const QPoint &pos) {
    QMenu *menu = build_menu(true);
    QAction *chosen = menu->exec(pos);
    const int id = chosen ? chosen->data().toInt() : 0;
    delete menu;
    if (id) OnMenuCommand(id);
}

QMenu *CQtShell::build_menu(bool full) {
    auto *menu = new QMenu;
    menu->setObjectName(full ? QStringLiteral("fullMenu") : QStringLiteral("normalMenu"));
    auto add = [menu](int text_id, int command) {
        QAction *a = menu->addAction(lang_text(text_id));
        a->setData(command);
        return a;
    };
    if (!full) {
        add(IDS_MENU_ZOOM_SETTING,
            LoadLangString(IDS_MENU_ZOOM_SETTING) == lang_string(IDS_MENU_ZOOM_SETTING, 1)
                ? ID_MENU_ZOOM_SETTING_ZH
                : ID_MENU_ZOOM_SETTING);
        add(IDS_MENU_EXIT, ID_MENU_EXIT);
        return menu;
    }
    add(IDS_MENU_SHOW_HIDE, ID_MENU_SHOW_HIDE);
    menu->addSeparator();
    const bool log_service = core_ && core_->log_service();
    // The same command is labelled as turning the log service on or cancelling it, depending on
    // its current state.
    add(log_service ? IDS_CANCEL_SYSLOG : IDS_MENU_LOG_SERVICE, ID_MENU_LOG_SERVICE);
    menu->addSeparator();
    QAction *srtp = add(IDS_MENU_ENABLE_SRTP, ID_MENU_ENABLE_SRTP);
    srtp->setCheckable(true);
    srtp->setChecked(core_ && core_->enable_srtp());
    QAction *capture = add(IDS_MENU_CAPTURE_AUDIO, ID_MENU_CAPTURE_AUDIO);
    capture->setCheckable(true);
    if (pair_status() != STATUS_PAIRED) {
        // Capture runs only while exactly paired; opening the menu otherwise stops it.
        capture->setEnabled(false);
        if (core_) core_->CaptureAudioOff();
    }
    // The check state is read after any CaptureAudioOff, so it shows off in that case.
    capture->setChecked(core_ && core_->capture_audio());
    QAction *debug = add(IDS_MENU_DEBUG_MODE, ID_MENU_DEBUG_MODE);
    debug->setCheckable(true);
    debug->setChecked(core_ && core_->debug_mode());
    menu->addSeparator();
    add(IDS_MENU_SETTING, ID_MENU_SETTING);
    // OnMenuCommand checks availability again, because the menu may have stayed open while it
    // changed.
    add(IDS_MENU_EXPORT_LOG, ID_MENU_EXPORT_LOG)->setEnabled(shell_export_log_available());
    menu->addSeparator();
    add(IDS_MENU_ABOUT, ID_MENU_ABOUT);
    add(IDS_MENU_EXIT, ID_MENU_EXIT);
    return menu;
}

void CQtShell::OnMenuCommand(int id) {
    if (core_ == nullptr) return;
    switch (id) {
        case ID_MENU_ZOOM_SETTING:
        case ID_MENU_ZOOM_SETTING_ZH: {
            // Dialog commands do nothing while another dialog holds the flag.
            if (message_box_flag()) break;
            CMessageBoxScope scope(message_box_flag());
            CZoomSetting dlg(*this);
            run_modal(dlg);
            // After the zoom setting closes, an open status window is told to reload its settings.
            if (status_window_) status_window_->OnMainNotify(STATUS_NOTIFY_SETTINGS, 0);
            core_->OnTrayMouseMove();  // the tip in the language chosen
            break;
        }
        case ID_MENU_SETTING: {
            if (message_box_flag()) break;
            CMessageBoxScope scope(message_box_flag());
            CSettingDlg dlg(*this);
            run_modal(dlg);
            break;
        }
        case ID_MENU_ABOUT: {
            log_print(0, LL_ANY, "ID_MENU_ABOUT\n");
            if (message_box_flag()) break;
            CMessageBoxScope scope(message_box_flag());
            CAboutDlg dlg(*this);
            run_modal(dlg);
            break;
        }
        case ID_MENU_EXIT:
            log_print(0, LL_INFO, "ID_MENU_EXIT m_bMessageBox=%d\n", int(message_box_flag()));
            // Exit runs even while a dialog is open; the flag is only logged.
            core_->DealWithExit();
            break;
        case ID_MENU_LOG_SERVICE:
            core_->ToggleLogService();
            break;
        case ID_MENU_DEBUG_MODE:
            core_->ToggleDebugMode();
            break;
        case ID_MENU_ENABLE_SRTP:
            core_->ToggleEnableSrtp();
            break;
        case ID_MENU_CAPTURE_AUDIO:
            core_->ToggleCaptureAudio();
            break;
        case ID_MENU_EXPORT_LOG: {
            if (!shell_export_log_available()) break;
            CMessageBoxScope scope(message_box_flag());
            shell_run_export_log(*this, status_window_);
            break;
        }
        // Show/Hide has no action here.
        case ID_MENU_SHOW_HIDE:
        default:
            break;
    }
}

void CQtShell::FocusOpenWindows() {
    // Windows are found by title: each visible top-level window whose title equals one of these
    // texts in the configured language is restored and raised, and windows with other titles are
    // left alone.
    for (int id : {IDS_APP_TITLE, IDS_CAPTION, IDS_ABOUT_TITLE, IDS_SETTING, IDS_SAVE_AS}) {
        const QString title = lang_text(id);
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || w->windowTitle() != title) continue;
            w->showNormal();
            w->raise();
            w->activateWindow();
        }
    }
}

// ---- message boxes -----------------------------------------------------------

void CQtShell::message_box(int text_id, int caption_id, box_icon icon) {
    CMessageBoxScope scope(message_box_flag());
    // Any icon other than error or exclamation shows as information.
    QMessageBox::Icon qicon = icon == BOX_ERROR         ? QMessageBox::Critical
                              : icon == BOX_EXCLAMATION ? QMessageBox::Warning
                                                        : QMessageBox::Information;
    QMessageBox box(qicon, lang_text(caption_id), lang_text(text_id));
    box.setWindowIcon(artwork_app_icon());
    // Only the init-failed box also offers Cancel; the choice is not returned.
    if (text_id == IDS_INIT_FAILED) {
        box.addButton(lang_text(IDS_OK), QMessageBox::AcceptRole);
        box.addButton(lang_text(IDS_CANCEL), QMessageBox::RejectRole);
    } else {
        box.addButton(lang_text(IDS_OK), QMessageBox::AcceptRole);
    }
    // A box the session waits on must not hold up an exit (a signal, the
    // desktop or another process may ask for one while it is open).
    close_on_exit(exit_notice(), &box, [&box] { box.done(QMessageBox::Cancel); });
    run_modal(box);
}

void CQtShell::select_default_endpoint() {
    // On a worker: the sound server must not hold up the main thread.
    select_default_endpoint_async();
}

// ---- pairing code ------------------------------------------------------------

int CQtShell::run_pair_code_dialog(std::string *code) {
    // Called on a worker thread. It takes a new request number, queues the opening onto the main
    // thread, and blocks until the dialog reports, a cancel arrives or the shell ends; in the last
    // two cases it returns -1 and leaves *code unchanged.
    std::unique_lock<std::mutex> g(pc_lock_);
    // A cancel stays in force until arm_pair_code_dialog clears it, so calls in between return -1
    // at once.
    if (pc_cancelled_ || ended_) return -1;
    const uint64_t request = ++pc_next_;
    pc_request_ = request;
    pc_done_ = false;
    QMetaObject::invokeMethod(
        this, [this, request] { open_pair_code_dialog(request); }, Qt::QueuedConnection);
    pc_cv_.wait(g, [&] { return pc_done_ || pc_cancelled_ || ended_; });
    // Clearing pc_request_ makes on_pair_code_closed ignore any later report for this request.
    pc_request_ = 0;
    if (!pc_done_) return -1;
    *code = pc_code_;
    return pc_result_;
}

void CQtShell::open_pair_code_dialog(uint64_t request) {
    {
        std::lock_guard<std::mutex> g(pc_lock_);
        // Checked under the lock, because the worker may have given up while this call was queued.
        if (request != pc_request_ || pc_cancelled_ || pc_done_) return;  // given up meanwhile
    }
    // An older dialog, if still held, is deleted; data() is null when there is none.
    delete pair_dlg_.data();
    auto *dlg = new CPairCodeDlg(settings_current().lang);
    pair_dlg_ = dlg;
    connect(dlg, &CPairCodeDlg::closed_with, this,
            [this, request](int result, const QString &code) {
                on_pair_code_closed(request, result, code);
            });
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
}

void CQtShell::on_pair_code_closed(uint64_t request, int result, const QString &code) {
    {
        std::lock_guard<std::mutex> g(pc_lock_);
        // A report from an older request whose waiter has gone is dropped.
        if (request == pc_request_) {
            pc_result_ = result;
            pc_code_ = code.toStdString();
            pc_done_ = true;
        }
    }
    pc_cv_.notify_all();
    // deleteLater is used because this runs inside the dialog's own closed_with emission in
    // finish.
    if (pair_dlg_) pair_dlg_->deleteLater();
}

void CQtShell::cancel_pair_code_dialog() {
    {
        std::lock_guard<std::mutex> g(pc_lock_);
        pc_cancelled_ = true;
    }
    pc_cv_.notify_all();
    // Only on the main thread is the dialog closed. From a worker, only the waiter is woken; the
    // dialog stays open, and its later report is ignored because pc_request_ no longer matches.
    if (std::this_thread::get_id() == main_thread_ && pair_dlg_ && pair_dlg_->open_flag())
        pair_dlg_->close_by_main();
}

void CQtShell::arm_pair_code_dialog() {
    std::lock_guard<std::mutex> g(pc_lock_);
    pc_cancelled_ = false;
}

// ---- notifications and timers --------------------------------------------------

void CQtShell::observer(void *ctx, int kind, int value) {
    static_cast<CQtShell *>(ctx)->send(1, kind, value);
}

void CQtShell::observer_status_window(void *ctx, int kind, int value) {
    static_cast<CQtShell *>(ctx)->send(2, kind, value);
}

void CQtShell::send(int which, int kind, int value) {
    // On the main thread the call is dispatched at once; calls from other threads are queued.
    if (std::this_thread::get_id() == main_thread_) {
        dispatch(which, kind, value);
        return;
    }
    // notifications_ is pumped through pump_pending, which hands each entry to dispatch.
    notifications_.send({which, kind, value});
}

void CQtShell::dispatch(int which, int kind, int value) {
    if (which == 1) {
        if (core_) core_->OnPairNotify(kind, value);
    } else if (status_window_) {
        // The second observer reaches the status window only while it exists.
        status_window_->OnMainNotify(kind, value);
    }
}

void CQtShell::pump_pending() {
    notifications_.pump(
        [this](const CNotifyQueue::notification &n) { dispatch(n.which, n.kind, n.value); });
}

void CQtShell::release_waiters() {
    // ended_ is set before the wake-up, so the wait predicate in run_pair_code_dialog holds when
    // it wakes.
    ended_ = true;
    notifications_.end();
    { std::lock_guard<std::mutex> g(pc_lock_); }
    // Taking and dropping pc_lock_ first means a waiter that tested the predicate before ended_
    // was set is already asleep in wait, so it gets this notify.
    pc_cv_.notify_all();
}

void CQtShell::set_timer(int id, int ms) {
    // Each id gets one timer, created on first use and reused; starting it again restarts its
    // interval.
    QTimer *&t = timers_[id];
    if (t == nullptr) {
        t = new QTimer(this);
        connect(t, &QTimer::timeout, this, [this, id] { on_timer(id); });
    }
    t->start(ms);
}

void CQtShell::kill_timer(int id) {
    auto it = timers_.find(id);
    // The timer is stopped, not deleted, so set_timer can restart it.
    if (it != timers_.end()) it->second->stop();
}

void CQtShell::on_timer(int id) {
    if (ended_ || core_ == nullptr) return;
    // The housekeeping timer also probes the tray again.
    if (id == TIMER_HOUSEKEEPING) check_tray();
    core_->OnTimer(id);
}

void CQtShell::exit_started() {
    exit_notice().announce();
}

void CQtShell::end_main_window() {
    // Wakes the waiters the same way release_waiters does, then stops all timers and leaves the
    // loop with 0. finish_exit_now returns at once afterwards, because ended_ is set.
    ended_ = true;
    notifications_.end();
    { std::lock_guard<std::mutex> g(pc_lock_); }
    pc_cv_.notify_all();
    for (auto &t : timers_) t.second->stop();
    QCoreApplication::exit(0);
}

// ---- main state ------------------------------------------------------------------

int CQtShell::pair_status() const {
    // Without a core, the status reads as idle.
    return core_ ? core_->pair_status() : STATUS_IDLE;
}

bool CQtShell::exiting() const {
    return core_ && core_->exiting();
}

std::atomic<int> &CQtShell::message_box_flag() {
    // Before run creates the core, and after it ends, the shell's own no_core_flag_ is used.
    return core_ ? core_->m_bMessageBox : no_core_flag_;
}

void CQtShell::post_pair_notify(int code, int value) {
    // The call is queued even on the main thread, so the notification runs after the calling
    // dialog returns to the event loop.
    QMetaObject::invokeMethod(
        this, [this, code, value] { dispatch(1, code, value); }, Qt::QueuedConnection);
}

bool CQtShell::toggle_capture_audio() {
    if (core_ == nullptr) return false;
    core_->ToggleCaptureAudio();
    return core_->capture_audio();
}

bool CQtShell::eventFilter(QObject *obj, QEvent *ev) {
    // The core is asked to refresh the tip when the pointer rests on the tray icon; the event
    // itself passes on unchanged.
    if (obj == tray_ && ev->type() == QEvent::ToolTip && core_) core_->OnTrayMouseMove();
    return QObject::eventFilter(obj, ev);
}

CZoomMain *CQtShell::status_window() const {
    return status_window_.data();
}
