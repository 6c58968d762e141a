// The main window's logic without a UI toolkit: applying pair statuses,
// returning to idle and reconnecting, the housekeeping tick, the automatic
// test timers, the session's notifications and the orderly exit. Everything
// here runs on the main thread; the UI delivers timers and notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "link/pair_manager.h"
#include "shell/pc_state_tracker.h"
#include "shell/reconnect_timer.h"
#include "shell/shell_ui.h"

class CDuvoCore : private CPcStateHost {
  public:
    typedef uint64_t (*clock_fn)();

    // pc_source (owned by the caller, outliving the core) tells the PC's
    // lock, power, screen-saver and input state; null follows none of it.
    // device is the virtual device each session creates (null: none, every
    // session then reports that it could not be created).
    CDuvoCore(CShellUi &ui, clock_fn clock = nullptr, CPcStateSource *pc_source = nullptr,
              const session_device_ops *device = nullptr);
    ~CDuvoCore();

    // Dialog initialisation: fields, status idle, housekeeping, the session,
    // the PC state source. observer/ctx forward the session's notifications
    // (and the PC state source's events, as NOTIFY_PC_EVENT) synchronously to
    // the main thread, where they arrive at OnPairNotify. 0, or -1 when the
    // session could not be created (the main window has then been ended).
    int Init(pair_observer observer, void *observer_ctx);

    void OnPairNotify(int code, int value);
    void OnTimer(int id);
    void DealWithExit();
    // The pointer over the tray icon: its entry is written again for the
    // current status (in the current language), without a balloon and
    // without repeating the status's other effects.
    void OnTrayMouseMove();

    // Menu toggles.
    void ToggleLogService();
    void ToggleDebugMode();
    void ToggleEnableSrtp();
    void ToggleCaptureAudio();
    // The full menu turns capture off whenever it opens while not paired.
    void CaptureAudioOff();
    bool debug_mode() const { return debug_mode_; }
    bool enable_srtp() const { return enable_srtp_; }
    bool capture_audio() const { return capture_audio_; }
    bool log_service() const { return log_service_; }

    // The pairing-code thread's body (public for the UIs that run it).
    void PairCodeThreadMain(pair_manager *pm);

    int pair_status() const { return pair_status_; }
    bool exiting() const { return exiting_; }
    pair_manager *session() const { return session_; }
    int idle_failure_count() const { return idle_failure_count_; }
    const CReconnectTimer &reconnect_timer() const { return reconnect_; }
    int pc_state() const { return tracker_.pc_state(); }
    std::atomic<int> m_bMessageBox{0};

  private:
    void OnPairStatus(int status, int last);
    void SwitchToIdle(int reason);
    void UpdateTray(int tip_id, tray_icon icon, int balloon_id, bool show_balloon);
    void Housekeeping();
    void StartPairCodeThread();
    void JoinPairCodeThread();
    uint64_t now() const;
    static void PcEventSink(void *self, int event);
    void StopPcSource();

    // CPcStateHost
    void report_pc_state(int flags) override;
    void set_session_resumed() override;
    void start_input_watch() override;
    void stop_input_watch() override;
    void exit_program() override;
    int resume_need_password() override;
    int screen_saver_is_secure() override;

    CShellUi &ui_;
    clock_fn clock_;
    pair_manager *session_ = nullptr;
    int pair_status_ = STATUS_IDLE;
    bool exiting_ = false;
    bool debug_mode_ = false;
    bool capture_audio_ = false;
    bool enable_srtp_ = true;
    bool log_service_ = false;
    bool tray_present_ = true;
    bool srtp_ready_ = false;
    int idle_failure_count_ = 0;
    std::string last_tip_;
    tray_icon last_icon_ = TRAY_DISCONNECTED;
    CReconnectTimer reconnect_;
    pair_observer observer_ = nullptr;
    void *observer_ctx_ = nullptr;
    CPcStateSource *pc_source_;
    const session_device_ops *device_;
    CPcStateTracker tracker_;

    std::thread pair_code_thread_;
    std::atomic<bool> pair_code_done_{true};
    std::atomic<bool> pair_code_open_{false};
};
