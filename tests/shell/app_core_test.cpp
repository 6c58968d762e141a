// The main window's logic with a recording UI in place of a toolkit.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/pair_manager.h"
#include "platform/config.h"
#include "shell/app_core.h"
#include "shell/res/string_table.h"
#include "tests/support/temp_dir.h"

namespace {

// One recorded update_tray call, holding the icon, tip and balloon as the core passed them.
struct tray_write {
    tray_icon icon;
    std::string tip, balloon;
};

// Each override only records its arguments or counts its calls and returns at once, so a test
// reads back what the core asked of the UI and nothing here ever blocks.
struct RecordingUi : CShellUi {
    std::vector<int> applied;
    std::vector<tray_write> tray;
    std::vector<int> boxes;
    // Timer id to interval in ms for timers set and not yet killed: setting an id again overwrites
    // it and killing erases it, so count(id) == 0 means the timer is off. Nothing fires these;
    // tests call OnTimer themselves.
    std::map<int, int> timers;
    int endpoint_selections = 0;
    bool ended = false;
    // Returned by every run_pair_code_dialog; no test here changes the default of -1.
    int dialog_result = -1;
    std::string dialog_code;

    void status_applied(int status, int) override { applied.push_back(status); }
    bool tray_accepts = true;  // false: no tray to write to
    bool update_tray(tray_icon icon, const std::string &tip, const std::string &balloon) override {
        // The write is recorded even when tray_accepts is false, so a refused write still counts
        // in tray.size().
        tray.push_back({icon, tip, balloon});
        return tray_accepts;
    }
    void message_box(int text_id, int, box_icon) override { boxes.push_back(text_id); }
    void select_default_endpoint() override { ++endpoint_selections; }
    // Atomic because one test polls it while the core may run the pair-code dialog on another
    // thread.
    std::atomic<int> dialogs{0};
    int run_pair_code_dialog(std::string *code) override {
        ++dialogs;
        *code = dialog_code;
        return dialog_result;
    }
    void cancel_pair_code_dialog() override {}
    void arm_pair_code_dialog() override {}
    void set_timer(int id, int ms) override { timers[id] = ms; }
    void kill_timer(int id) override { timers.erase(id); }
    void pump_pending() override {}
    int exits_started = 0;
    void exit_started() override { ++exits_started; }
    void end_main_window() override { ended = true; }
};

// The core's clock, read through the lambda given at construction. Tests move it by hand and it is
// never reset, so its value carries over from one test to the next.
uint64_t fake_now = 1000;

struct Core : ::testing::Test {
    TempDir dir;
    RecordingUi ui;
    std::unique_ptr<CDuvoCore> core;

    // Writes an ini with [common] Lang=0 followed by the test's own lines, loads it, then builds
    // the core on the recording UI and this clock; Init, given a no-op callback, must return 0.
    void start(const std::string &ini) {
        // APPDATA points at the temporary directory, and the ini is written beneath it before
        // config_load reads the configuration.
        setenv("APPDATA", dir.path().c_str(), 1);
        std::filesystem::create_directories(dir.path() + "/Mirelta/Ostrelle");
        write_file(dir.path() + "/Mirelta/Ostrelle/Quellin.ini", "[common]\nLang=0\n" + ini);
        config_set_ini_path("");
        config_load();
        core = std::make_unique<CDuvoCore>(ui, [] { return fake_now; });
        ASSERT_EQ(core->Init([](void *, int, int) {}, nullptr), 0);
    }
    // A test that never called start has no core to stop. Otherwise exit is requested and
    // TIMER_EXIT_WAIT is driven by hand, up to 100 times 50 ms apart (about 5 s), until the core
    // calls end_main_window.
    void TearDown() override {
        if (!core) return;
        core->DealWithExit();
        for (int i = 0; i < 100 && !ui.ended; ++i) {
            core->OnTimer(TIMER_EXIT_WAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(ui.ended);
    }
    // Ends the session with the given reason, then delivers the idle status notification, so the
    // core sees the reason and the status together.
    void drop_to_idle(int reason) {
        StopPair(core->session(), reason);
        core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_IDLE);
    }
};

TEST_F(Core, StartsIdleWithReconnectArmedAndHousekeepingRunning) {
    start("AutoIP=0\n");
    EXPECT_EQ(ui.applied, (std::vector<int>{STATUS_IDLE}));
    ASSERT_EQ(ui.tray.size(), 1u);
    EXPECT_EQ(ui.tray[0].tip, "Ostrelle\r\nStatus: Disconnected");
    EXPECT_EQ(ui.tray[0].icon, TRAY_DISCONNECTED);
    EXPECT_EQ(ui.timers[TIMER_HOUSEKEEPING], 1000);
    EXPECT_TRUE(core->reconnect_timer().armed());
    fake_now += 1;
    core->OnTimer(TIMER_HOUSEKEEPING);  // idle and expired: asks for a new start
    EXPECT_FALSE(core->reconnect_timer().armed());
    EXPECT_STREQ(config_get().conv_id, "") << "the conversation id is cleared at idle";
}

TEST_F(Core, StatusTableAndEqualTipsLeaveTheTrayAlone) {
    start("AutoIP=0\n");
    struct {
        int status;
        size_t tray_writes;  // after this status
        tray_icon icon;
    } steps[] = {
        {STATUS_GETIP, 1, TRAY_DISCONNECTED},  // "Disconnected" again: nothing written
        {STATUS_PAIRED, 2, TRAY_PAIRED},
        {STATUS_PAIREDSIGNIN, 2, TRAY_PAIRED},  // "Connected" again: no icon, no balloon
    };
    // Tray writes are counted from start's single write: a status whose tip equals the one already
    // shown adds none.
    for (auto &s : steps) {
        core->OnPairNotify(NOTIFY_PAIR_STATUS, s.status);
        EXPECT_EQ(ui.tray.size(), s.tray_writes) << pair_status_name(s.status);
        EXPECT_EQ(ui.tray.back().icon, s.icon) << pair_status_name(s.status);
    }
    EXPECT_EQ(ui.endpoint_selections, 1);
}

TEST_F(Core, TrayReAddedByHousekeepingShowsTheLastIconAndTip) {
    start("AutoIP=0\n");
    ui.tray_accepts = false;  // the tray went away as the status changed
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
    ui.tray_accepts = true;
    core->OnTimer(TIMER_HOUSEKEEPING);
    // Three writes: start's, the refused one for PAIRED, and the housekeeping retry.
    ASSERT_GE(ui.tray.size(), 3u);
    EXPECT_EQ(ui.tray.back().icon, TRAY_PAIRED) << "not the start-up icon";
    EXPECT_EQ(ui.tray.back().tip, "Ostrelle\r\nStatus: Connected");
    EXPECT_EQ(ui.tray.back().balloon, "");
    size_t writes = ui.tray.size();
    core->OnTimer(TIMER_HOUSEKEEPING);
    EXPECT_EQ(ui.tray.size(), writes) << "once present, housekeeping leaves it alone";
}

TEST_F(Core, ConnectFailureBalloonOnlyForTheFirstOfARun) {
    start("AutoIP=0\n");
    drop_to_idle(UNPAIR_TIMEOUT);
    ASSERT_EQ(ui.tray.back().icon, TRAY_FAILED);
    EXPECT_EQ(ui.tray.back().balloon, LoadLangString(156));
    EXPECT_EQ(ui.tray.back().tip, "Ostrelle\r\n" + LoadLangString(156));
    EXPECT_EQ(core->idle_failure_count(), 1);

    // Going through CONNECTING and back to idle for the same reason raises the count to 2, and a
    // count above 1 gets no balloon.
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_CONNECTING);
    drop_to_idle(UNPAIR_TIMEOUT);
    EXPECT_EQ(ui.tray.back().balloon, "") << "second failure in a row: no balloon";
    EXPECT_EQ(core->idle_failure_count(), 2);

    // A different reason resets the count to 0, so the next timeout is again the first of a run.
    drop_to_idle(UNPAIR_CONNECT_FAILED);
    EXPECT_EQ(core->idle_failure_count(), 0);
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_CONNECTING);
    drop_to_idle(UNPAIR_TIMEOUT);
    EXPECT_EQ(ui.tray.back().balloon, LoadLangString(156)) << "re-enabled by another reason";
}

TEST_F(Core, DisabledPhoneAndUsbFailureShowBoxes) {
    start("AutoIP=0\n");
    drop_to_idle(UNPAIR_DUVO_DISABLED);
    core->OnPairNotify(NOTIFY_USB_INIT_FAIL, 0);
    // One box for the disabled reason, then one for the USB failure, in that order.
    EXPECT_EQ(ui.boxes, (std::vector<int>{125, 137}));
}

TEST_F(Core, AutomaticTestTimersCycle) {
    start("AutoIP=0\nAutoTestInterval=5\n");
    int count = config_get().auto_test_count;
    // Idle arms the pair timer and paired swaps it for the stop timer, so only one of the two is
    // set at a time; each idle also adds one to the configuration's test count.
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_IDLE);
    EXPECT_EQ(ui.timers[TIMER_AUTOTEST_PAIR], 5000);
    EXPECT_EQ(ui.timers.count(TIMER_AUTOTEST_STOP), 0u);
    EXPECT_EQ(config_get().auto_test_count, count + 1);
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
    EXPECT_EQ(ui.timers[TIMER_AUTOTEST_STOP], 5000);
    EXPECT_EQ(ui.timers.count(TIMER_AUTOTEST_PAIR), 0u);
    // Firing the stop timer unpairs as if the user asked and kills that timer.
    core->OnTimer(TIMER_AUTOTEST_STOP);
    EXPECT_EQ(pair_manager_unpair_reason(core->session()), UNPAIR_USER);
    EXPECT_EQ(ui.timers.count(TIMER_AUTOTEST_STOP), 0u);
}

TEST_F(Core, CodeRequestAfterTheSessionEndedLeavesItIdle) {
    start("AutoIP=0\n");
    // The request arrives when no session runs any more (it ended meanwhile).
    core->OnPairNotify(NOTIFY_NEED_PAIR_CODE, 0);
    // Waits up to 0.5 s for either a message box or a dialog; in a passing run neither appears, so
    // the loop runs its full length.
    for (int i = 0; i < 50 && core->m_bMessageBox == 0 && ui.dialogs == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    core->DealWithExit();  // joins nothing yet; the thread ends by itself
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ui.dialogs, 0);
    EXPECT_EQ(pair_manager_status(core->session()), STATUS_IDLE)
        << "an idle session must stay idle, or no later start would be taken";
}

TEST_F(Core, ExitRunsOnceAndWaitsForTheSession) {
    start("AutoIP=0\n");
    core->DealWithExit();
    EXPECT_TRUE(core->exiting());
    EXPECT_EQ(ui.exits_started, 1) << "the open windows are told once";
    EXPECT_EQ(ui.timers.count(TIMER_HOUSEKEEPING), 0u);
    // The housekeeping timer gives way to a 50 ms exit-wait timer, which TearDown then drives.
    EXPECT_EQ(ui.timers[TIMER_EXIT_WAIT], 50);
    core->DealWithExit();  // a second request changes nothing
    EXPECT_EQ(ui.timers[TIMER_EXIT_WAIT], 50);
    EXPECT_EQ(ui.exits_started, 1);
}

}  // namespace
