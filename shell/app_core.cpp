/*
 * Drives the main window from the session's notifications and the UI's timers. OnPairNotify and
 * OnTimer are the entry points. OnPairStatus maps each status through view_of to the tray's tip,
 * icon and balloon, and the idle status restarts the reconnect timer that Housekeeping later uses
 * to start a new pair. Two other threads feed the main thread: the PC state source posts events
 * through PcEventSink, and the pairing-code thread runs the code dialog and sends its result to
 * the session. Exit is staged: DealWithExit quits the session and arms TIMER_EXIT_WAIT, which ends
 * the window only once the code thread is done and ReleasePairManager returns 1.
 */
#include "shell/app_core.h"

#include <cstring>

#include "media/srtp_log.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/os/os_thread.h"
#include "platform/os/os_time.h"
#include "platform/pc_probe.h"
#include "shell/res/string_table.h"

namespace {

// Tip, icon and balloon of each status (the idle failure case is special).
struct status_view {
    int tip_id;
    tray_icon icon;
    int balloon_id;  // 0: none
};

// Idle gets two views: after UNPAIR_TIMEOUT the failure text is both tip and balloon, any other
// reason gives the plain disconnected tip with no balloon. Every status not listed falls to the
// default and is shown as pairing.
status_view view_of(int status, int unpair_reason) {
    switch (status) {
        case STATUS_IDLE:
            if (unpair_reason == UNPAIR_TIMEOUT)
                return {IDS_CONNECT_FAILED, TRAY_FAILED, IDS_CONNECT_FAILED};
            return {IDS_DISCONNECTED_IDLE, TRAY_DISCONNECTED, 0};
        case STATUS_GETIP:
            return {IDS_DISCONNECTED_GETIP, TRAY_WORKING, 0};
        case STATUS_CONNECTING:
            return {IDS_DISCONNECTED_CONNECTING, TRAY_WORKING, 0};
        case STATUS_UNPAIRING:
            return {IDS_DISCONNECTED_UNPAIRING, TRAY_WORKING, 0};
        case STATUS_PAIRED:
            return {IDS_CONNECTED_PAIRED, TRAY_PAIRED, 0};
        case STATUS_PAIREDSIGNIN:
            return {IDS_CONNECTED_SIGNIN, TRAY_SIGNED_IN, IDS_CONNECTED_SIGNIN};
        default:  // PIN check, PIN succeeded, pairing
            return {IDS_DISCONNECTED_PAIRING, TRAY_WORKING, 0};
    }
}

}  // namespace

// The tracker is given this core as its CPcStateHost, so its calls come back through the private
// overrides below.
CDuvoCore::CDuvoCore(CShellUi &ui, clock_fn clock, CPcStateSource *pc_source,
                     const session_device_ops *device)
    : ui_(ui), clock_(clock), pc_source_(pc_source), device_(device), tracker_(*this, pc_source) {}

// The source is stopped first so its thread delivers nothing more. The dialog is cancelled before
// the join so a running code thread can return. The SRTP log is shut only if Init set it up.
CDuvoCore::~CDuvoCore() {
    StopPcSource();
    ui_.cancel_pair_code_dialog();
    if (pair_code_thread_.joinable()) pair_code_thread_.join();
    if (srtp_ready_) srtp_log_shutdown();
}

// With no injected clock the monotonic milliseconds of the OS are used, so tests can drive the
// reconnect timer.
uint64_t CDuvoCore::now() const {
    return clock_ ? clock_() : os_mono_ms();
}

int CDuvoCore::Init(pair_observer observer, void *observer_ctx) {
    pair_status_ = STATUS_IDLE;
    m_bMessageBox = 0;
    enable_srtp_ = true;
    log_service_ = debug_mode_ = capture_audio_ = false;
    session_ = nullptr;
    observer_ = observer;
    observer_ctx_ = observer_ctx;

    // Runs while session_ is still null, so the unpair reason is 0 and the plain idle view is
    // shown; through SwitchToIdle it also restarts the reconnect timer and zeroes the failure
    // count.
    OnPairStatus(STATUS_IDLE, STATUS_IDLE);
    ui_.set_timer(TIMER_HOUSEKEEPING, 1000);
    srtp_log_setup(config_get().log_level, srtp_log_to_program);
    srtp_ready_ = true;

    // A session that was partly created is quit before the window is ended, and -1 tells the
    // caller that nothing further was started.
    if (pair_manager_init(&session_, device_) < 0) {
        log_print(0, LL_ERR, "pair_manager_init fail\n");
        if (session_) {
            log_print(0, LL_INFO, "StopPair\n");
            pair_manager_quit(session_);
        }
        ui_.message_box(IDS_INIT_FAILED, IDS_CAPTION, BOX_EXCLAMATION);
        ui_.end_main_window();
        return -1;
    }
    pair_manager_set_observer(session_, 1, observer, observer_ctx);
    pair_manager_set_srtp_enable(session_, enable_srtp_);
    const config_values cfg = config_get();
    // An immediate pair starts only with auto IP on or a phone IP set; otherwise the start comes
    // later from Housekeeping once the reconnect timer expires.
    if (cfg.auto_ip == 1 || cfg.phone_ip != 0) StartPair(session_);
    // The source starts last, after the session exists, so the events it sends to OnPairNotify
    // find a session to act on.
    if (pc_source_) pc_source_->start(&CDuvoCore::PcEventSink, this);
    return 0;
}

// The source's thread: the event goes the way the session's notifications
// go, so it is handled on the main thread before this returns.
void CDuvoCore::PcEventSink(void *self, int event) {
    auto *core = static_cast<CDuvoCore *>(self);
    // With no observer the event is dropped.
    if (core->observer_) core->observer_(core->observer_ctx_, NOTIFY_PC_EVENT, event);
}

// The source's thread may be waiting for the main thread to take an event:
// keep taking them until it has ended.
void CDuvoCore::StopPcSource() {
    if (!pc_source_) return;
    pc_source_->request_stop();
    // Polls every 5 ms, pumping pending UI work so that a source thread blocked in delivering an
    // event can return and finish.
    while (!pc_source_->stopped()) {
        ui_.pump_pending();
        os_sleep_ms(5);
    }
}

// The host callbacks of the tracker; each forwards straight to the session, the UI timers or the
// exit path.
void CDuvoCore::report_pc_state(int flags) {
    SetPcState(session_, flags);
}

void CDuvoCore::set_session_resumed() {
    pair_manager_set_resumed(session_, 1);
}

void CDuvoCore::start_input_watch() {
    ui_.set_timer(TIMER_INPUT_WATCH, 500);
}

void CDuvoCore::stop_input_watch() {
    ui_.kill_timer(TIMER_INPUT_WATCH);
}

void CDuvoCore::exit_program() {
    DealWithExit();
}

int CDuvoCore::resume_need_password() {
    return ::resume_need_password();
}

int CDuvoCore::screen_saver_is_secure() {
    return ::screen_saver_is_secure();
}

void CDuvoCore::OnPairStatus(int status, int last) {
    log_print(0, LL_INFO, "last pair status: %s, current pair status: %s\n", pair_status_name(last),
              pair_status_name(status));
    pair_status_ = status;
    // Without a session the reason is 0, which view_of and the idle handling treat as an ordinary,
    // non-timeout idle.
    const int reason = session_ ? pair_manager_unpair_reason(session_) : 0;
    ui_.status_applied(status, reason);
    status_view v = view_of(status, reason);

    switch (status) {
        case STATUS_IDLE: {
            // Read before SwitchToIdle updates the count, so only the first timeout in a row gets
            // a balloon. First timeout: count 0, balloon shown, count becomes 1. Second: count 1,
            // no balloon, count 2. Any other idle reason resets it to 0.
            bool show_balloon = (idle_failure_count_ == 0);
            SwitchToIdle(reason);
            // A code request that raced the session's end may have been taken
            // while waiting for its thread; the session is idle all the same.
            pair_status_ = STATUS_IDLE;
            UpdateTray(v.tip_id, v.icon, v.balloon_id, show_balloon && v.balloon_id != 0);
            if (reason == UNPAIR_DUVO_DISABLED)
                ui_.message_box(IDS_CONNECT_FAILED_DISABLED, IDS_CAPTION, BOX_ERROR);
            break;
        }
        case STATUS_PIN_FAILED:
            // The tray keeps what it showed: this status has no text of its own.
            m_bMessageBox = 1;
            ui_.message_box(IDS_WRONG_CODE, IDS_APP_TITLE, BOX_ERROR);
            m_bMessageBox = 0;
            StartPairCodeThread();
            break;
        case STATUS_PAIREDSIGNIN:
            // The default endpoint is selected before the tray update, and signing in always asks
            // for its balloon.
            ui_.select_default_endpoint();
            UpdateTray(v.tip_id, v.icon, v.balloon_id, true);
            break;
        default:
            UpdateTray(v.tip_id, v.icon, v.balloon_id, false);
            break;
    }
}

void CDuvoCore::UpdateTray(int tip_id, tray_icon icon, int balloon_id, bool show_balloon) {
    std::string tip = (tip_id == IDS_CONNECT_FAILED)
                          ? LoadLangString(IDS_TIP_PREFIX_FAILED) + LoadLangString(tip_id)
                          : LoadLangString(IDS_TIP_PREFIX) + LoadLangString(tip_id);
    // An unchanged tip returns here, so the icon and balloon are not sent again either and
    // tray_present_ keeps its last value.
    if (tip == last_tip_) return;
    last_tip_ = tip;
    last_icon_ = icon;
    std::string balloon = (show_balloon && balloon_id) ? LoadLangString(balloon_id) : "";
    // tray_present_ records whether the UI accepted the entry; when it is false, Housekeeping
    // re-adds the entry on its next tick.
    tray_present_ = ui_.update_tray(icon, tip, balloon);
}

void CDuvoCore::OnTrayMouseMove() {
    if (pair_status_ == STATUS_PIN_FAILED) return;  // no text of its own
    const int reason = session_ ? pair_manager_unpair_reason(session_) : 0;
    status_view v = view_of(pair_status_, reason);
    UpdateTray(v.tip_id, v.icon, v.balloon_id, false);
}

void CDuvoCore::SwitchToIdle(int reason) {
    if (log_service_) syslog_receiver_stop();
    if (pair_code_open_) log_print(0, LL_DEBUG, "user SetExit pair code\n");
    // Blocks, pumping the UI, until any pairing-code thread has ended, so no code is sent into a
    // session that has gone idle.
    JoinPairCodeThread();
    reconnect_.restart(now());
    // Counts consecutive timeout failures only; that count gates the idle balloon in OnPairStatus.
    idle_failure_count_ = (reason == UNPAIR_TIMEOUT) ? idle_failure_count_ + 1 : 0;
    config_set_conv_id("");
    reconnect_.set_delay(1);
    log_print(0, LL_INFO, "Switch to idle, unpair reason:%d\n", reason);
}

void CDuvoCore::OnPairNotify(int code, int value) {
    switch (code) {
        case NOTIFY_START_PAIR:
            StartPair(session_);
            break;
        case NOTIFY_BUTTON_SWITCH:
            log_print(0, LL_INFO, "button switch\n");
            // Stops the session unless it is already unpairing. If the status is still idle, the
            // idle view is applied again so the tray and reconnect timer are refreshed.
            if (pair_status_ != STATUS_UNPAIRING) StopPair(session_, UNPAIR_SETTINGS_CHANGED);
            if (pair_status_ == STATUS_IDLE) OnPairStatus(STATUS_IDLE, STATUS_IDLE);
            break;
        case NOTIFY_PAIR_STATUS: {
            // The previous status is passed as last before OnPairStatus overwrites pair_status_.
            OnPairStatus(value, pair_status_);
            const config_values cfg = config_get();
            // Automatic test cycle: idle arms a pair timer and counts and saves one more round,
            // paired arms a stop timer. Each arming cancels the other timer. With an interval of
            // 30 both wait 30000 ms.
            if (cfg.auto_test_interval > 0) {
                const int ms = cfg.auto_test_interval * 1000;
                if (value == STATUS_IDLE) {
                    ui_.set_timer(TIMER_AUTOTEST_PAIR, ms);
                    ui_.kill_timer(TIMER_AUTOTEST_STOP);
                    config_set_auto_test_count(cfg.auto_test_count + 1);
                    config_save();
                } else if (value == STATUS_PAIRED || value == STATUS_PAIREDSIGNIN) {
                    ui_.set_timer(TIMER_AUTOTEST_STOP, ms);
                    ui_.kill_timer(TIMER_AUTOTEST_PAIR);
                }
            }
            break;
        }
        case NOTIFY_USB_INIT_FAIL:
            ui_.message_box(IDS_USB_INIT_FAIL, IDS_CAPTION, BOX_EXCLAMATION);
            break;
        case NOTIFY_CLIENT_INACTIVE:
            tracker_.OnClientInactive();
            break;
        case NOTIFY_PC_EVENT:
            // PC events that arrive after the exit has started are ignored.
            if (!exiting_) tracker_.OnEvent(value);
            break;
        case NOTIFY_NEED_PAIR_CODE:
            StartPairCodeThread();
            break;
        case NOTIFY_SYSLOG_ON:
            log_service_ = true;
            syslog_receiver_start();
            SetPhoneSyslog(session_, 1);
            break;
        default:
            break;
    }
}

void CDuvoCore::Housekeeping() {
    // Re-added as it was last written, not with the start-up icon.
    if (!tray_present_) tray_present_ = ui_.update_tray(last_icon_, last_tip_, "");
    tracker_.OnScreenSaverWatch();
    // Disarmed before the start so one expiry leads to exactly one start request.
    if (pair_status_ == STATUS_IDLE && reconnect_.expired(now())) {
        reconnect_.disarm();
        OnPairNotify(NOTIFY_START_PAIR, 0);
    }
}

void CDuvoCore::OnTimer(int id) {
    switch (id) {
        case TIMER_HOUSEKEEPING:
            Housekeeping();
            break;
        case TIMER_INPUT_WATCH:
            tracker_.OnInputWatch();
            break;
        case TIMER_AUTOTEST_PAIR:
            StartPair(session_);
            // Killed right after firing, which makes the automatic test timers one-shot.
            ui_.kill_timer(TIMER_AUTOTEST_PAIR);
            break;
        case TIMER_AUTOTEST_STOP:
            StopPair(session_, UNPAIR_USER);  // logs "StopPair"
            ui_.kill_timer(TIMER_AUTOTEST_STOP);
            break;
        case TIMER_EXIT_WAIT:
            if (!pair_code_done_) {  // the code thread still holds the session
                ui_.cancel_pair_code_dialog();
                ui_.pump_pending();
                break;
            }
            // Any result other than 1 leaves the timer running, and the release is tried again on
            // the next 50 ms tick.
            if (ReleasePairManager(session_) != 1) break;
            session_ = nullptr;
            // The blocking stop waits to this point because DealWithExit could only ask for it.
            StopPcSource();
            ui_.kill_timer(TIMER_EXIT_WAIT);
            ui_.end_main_window();
            break;
        default:
            break;
    }
}

void CDuvoCore::DealWithExit() {
    // exiting_ makes a second call a no-op, whether it comes from the menu or from the tracker's
    // exit_program.
    if (exiting_) return;
    exiting_ = true;
    ui_.exit_started();
    ui_.kill_timer(TIMER_HOUSEKEEPING);
    ui_.kill_timer(TIMER_INPUT_WATCH);
    // Only asked here: this may run inside the delivery of the source's event.
    if (pc_source_) pc_source_->request_stop();
    syslog_receiver_stop();
    ui_.cancel_pair_code_dialog();
    if (session_) {
        log_print(0, LL_INFO, "DealWithExit StopPair\n");
        log_print(0, LL_INFO, "StopPair\n");
        pair_manager_quit(session_);
        // The window stays up while the session quits; TIMER_EXIT_WAIT finishes the exit in
        // OnTimer.
        ui_.set_timer(TIMER_EXIT_WAIT, 50);
    } else {
        log_print(0, LL_INFO, "duvo exit!\n");
        ui_.end_main_window();
    }
}

void CDuvoCore::ToggleLogService() {
    log_service_ = !log_service_;
    if (log_service_)
        syslog_receiver_start();
    else
        syslog_receiver_stop();
    SetPhoneSyslog(session_, log_service_ ? 1 : 0);
}

void CDuvoCore::ToggleDebugMode() {
    debug_mode_ = !debug_mode_;
    // The global log switch changes even without a session; the session gets the new mode only if
    // it exists.
    log_set_debug(debug_mode_);
    if (session_) pair_manager_set_debug_mode(session_, debug_mode_);
}

void CDuvoCore::ToggleEnableSrtp() {
    enable_srtp_ = !enable_srtp_;
    if (session_) pair_manager_set_srtp_enable(session_, enable_srtp_);
}

void CDuvoCore::ToggleCaptureAudio() {
    capture_audio_ = !capture_audio_;
    SetAudioCapture(session_, capture_audio_ ? 1 : 0);
}

void CDuvoCore::CaptureAudioOff() {
    capture_audio_ = false;
    SetAudioCapture(session_, 0);
}

void CDuvoCore::StartPairCodeThread() {
    // One request at a time. A previous thread whose dialog has closed is
    // finishing (posting its code): wait for it rather than drop this request.
    if (!pair_code_done_ && pair_code_open_) return;
    JoinPairCodeThread();
    ui_.arm_pair_code_dialog();
    // Cleared before the thread starts so a JoinPairCodeThread from now on waits for this thread.
    pair_code_done_ = false;
    // The thread receives the session pointer as it is now, not a later value of session_.
    pair_code_thread_ = os_thread_start(&CDuvoCore::PairCodeThreadMain, this, session_);
}

void CDuvoCore::JoinPairCodeThread() {
    // The thread may be waiting for the main thread to take its notification,
    // or about to open its dialog: keep both moving until it ends.
    while (!pair_code_done_) {
        ui_.cancel_pair_code_dialog();
        ui_.pump_pending();
        os_sleep_ms(5);
    }
    // The join is reached only after done is set, so it does not wait for a dialog still open.
    if (pair_code_thread_.joinable()) pair_code_thread_.join();
}

void CDuvoCore::PairCodeThreadMain(pair_manager *pm) {
    // Each early return sets done so joins and the exit wait can go on. The exchange both tests
    // and sets the open flag, so a second thread arriving while a dialog is open turns back.
    if (pm == nullptr || pair_manager_stopping(pm) || !pair_manager_enter_pin_check(pm) ||
        pair_manager_status(pm) != STATUS_PIN_CHECK || pair_code_open_.exchange(true)) {
        pair_code_done_ = true;
        return;
    }
    log_print(0, LL_INFO, "Dodal\n");
    m_bMessageBox = 1;
    std::string code;
    int result = ui_.run_pair_code_dialog(&code);
    m_bMessageBox = 0;
    // Cleared before sending, so StartPairCodeThread then waits for this thread to finish instead
    // of dropping a new request.
    pair_code_open_ = false;
    // The session outlives this thread: the exit waits for it before releasing.
    SendPairCode(pm, result, code.c_str(), int(code.size()));
    // Set last, after SendPairCode, so TIMER_EXIT_WAIT does not release the session while this
    // thread still uses it.
    pair_code_done_ = true;
}
