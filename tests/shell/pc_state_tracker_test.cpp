// The PC state flags and their reports, driven by injected session and power
// events, a scripted screen saver and a scripted last-input time.
#include <gtest/gtest.h>

#include <vector>

#include "link/pair_manager.h"
#include "shell/pc_state_tracker.h"

namespace {

// Scripted source: saver is what screen_saver_running answers and input is the last-input time.
// start reports success, and stopped is true from the outset.
struct FakeSource : CPcStateSource {
    int saver = 0;
    // A test sets it to -1 to stand for a source that has no input time.
    int64_t input = 1000;  // the input clock: tests move it to make input
    int start(pc_event_sink, void *) override { return 0; }
    void request_stop() override {}
    bool stopped() const override { return true; }
    int screen_saver_running() override { return saver; }
    int64_t last_input_ms() override { return input; }
};

// Records every call the tracker makes, so tests can check the reports, resumes, exits and whether
// the input watch runs. need_password and secure are the answers to the resume and saver-security
// queries.
struct FakeHost : CPcStateHost {
    std::vector<int> reports;
    int resumed = 0, exits = 0;
    bool watching = false;
    int need_password = 0, secure = 0;
    void report_pc_state(int flags) override { reports.push_back(flags); }
    void set_session_resumed() override { ++resumed; }
    void start_input_watch() override { watching = true; }
    void stop_input_watch() override { watching = false; }
    void exit_program() override { ++exits; }
    int resume_need_password() override { return need_password; }
    int screen_saver_is_secure() override { return secure; }
};

// Brings the flags to the given set through the ordinary triggers.
void reach(CPcStateTracker &t, FakeSource &s, FakeHost &h, int flags) {
    // The saver flag needs the source to report a running saver at the moment the watch ticks.
    if (flags & PC_STATE_SCREENSAVER) {
        s.saver = 1;
        t.OnScreenSaverWatch();
    }
    if (flags & PC_STATE_LOCKED) t.OnEvent(PC_EVENT_LOCK);
    // With the default input time of 1000, OnClientInactive raises WAIT_INPUT. A later test shows
    // that an input time of -1 does not.
    if (flags & PC_STATE_WAIT_INPUT) t.OnClientInactive();
    ASSERT_EQ(flags, t.pc_state());
    // Clearing the reports here means each test sees only what its own steps reported.
    h.reports.clear();
}

// host and source are declared before tracker, so both are built before the tracker that refers to
// them.
struct Tracker : ::testing::Test {
    FakeHost host;
    FakeSource source;
    CPcStateTracker tracker{host, &source};
    void reach(int flags) { ::reach(tracker, source, host, flags); }
};

// Each report carries the whole flag set, not just the change: LOCKED alone, then 0.
TEST_F(Tracker, LockThenUnlockReportsFourThenZero) {
    tracker.OnEvent(PC_EVENT_LOCK);
    tracker.OnEvent(PC_EVENT_UNLOCK);
    EXPECT_EQ((std::vector<int>{PC_STATE_LOCKED, 0}), host.reports);
}

// One row: the flags reached first, the event injected, and the single report expected after it.
struct event_case {
    int before;
    int event;
    int after;
};

// Each row gets a fresh host, source and tracker, so no flag carries over from the previous row.
// Every event must give exactly one report and no exit.
TEST_F(Tracker, SessionAndPowerEventsChangeTheirFlagsAndReportOnce) {
    const int ALL = PC_STATE_WAIT_INPUT | PC_STATE_LOCKED | PC_STATE_SCREENSAVER;
    // In these rows an unlock clears LOCKED and SCREENSAVER but keeps WAIT_INPUT. A console
    // disconnect and a suspend set LOCKED as a lock does. A console connect clears only LOCKED.
    const event_case cases[] = {
        {0, PC_EVENT_LOCK, PC_STATE_LOCKED},
        {PC_STATE_WAIT_INPUT | PC_STATE_SCREENSAVER, PC_EVENT_LOCK, ALL},
        {ALL, PC_EVENT_UNLOCK, PC_STATE_WAIT_INPUT},  // the saver's flag goes too
        {0, PC_EVENT_CONSOLE_DISCONNECT, PC_STATE_LOCKED},
        {ALL, PC_EVENT_CONSOLE_CONNECT, PC_STATE_WAIT_INPUT | PC_STATE_SCREENSAVER},
        {PC_STATE_SCREENSAVER, PC_EVENT_SUSPEND, PC_STATE_LOCKED | PC_STATE_SCREENSAVER},
    };
    for (const event_case &c : cases) {
        FakeHost h;
        FakeSource s;
        CPcStateTracker t(h, &s);
        ::reach(t, s, h, c.before);
        t.OnEvent(c.event);
        // pc_event_name turns the code into text, so a failure names the event.
        SCOPED_TRACE(pc_event_name(c.event));
        EXPECT_EQ((std::vector<int>{c.after}), h.reports) << "from " << c.before;
        EXPECT_EQ(0, h.exits);
    }
}

// One resume row: the host's two answers, whether a saver ran before the suspend, and the single
// flag set expected from the resume.
struct resume_case {
    const char *name;
    int need_password, secure;
    bool saver_since_unlock;
    int after;
};

// A resume after a suspend reports either LOCKED alone or 0. It reports LOCKED when a password is
// asked, when the setting cannot be read (-1), or when a secure saver ran since the last unlock.
TEST_F(Tracker, ResumeDecidesBetweenExactlyLockedAndNothing) {
    const resume_case cases[] = {
        {"password asked", 1, 0, false, PC_STATE_LOCKED},
        {"setting unreadable counts as asked", -1, 0, false, PC_STATE_LOCKED},
        {"secure saver ran since unlock", 0, 1, true, PC_STATE_LOCKED},
        {"insecure saver ran", 0, 0, true, 0},
        {"secure saver, none ran", 0, 1, false, 0},
    };
    for (const resume_case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        FakeSource s;
        CPcStateTracker t(h, &s);
        h.need_password = c.need_password;
        h.secure = c.secure;
        // A watch tick that sees a running saver is what records that a saver ran since the
        // unlock.
        if (c.saver_since_unlock) {
            s.saver = 1;
            t.OnScreenSaverWatch();
        }
        t.OnClientInactive();  // every other flag is dropped either way
        t.OnEvent(PC_EVENT_SUSPEND);
        h.reports.clear();
        t.OnEvent(PC_EVENT_RESUME);
        EXPECT_EQ((std::vector<int>{c.after}), h.reports);
        // set_session_resumed is called once per resume, whichever way the resume decides.
        EXPECT_EQ(1, h.resumed);
    }
}

// The record of a saver that ran is wiped by an unlock and by a resume that decided 0. After
// either, a resume with a secure saver still reports 0.
TEST_F(Tracker, UnlockOrACleanResumeForgetsTheSaverThatRan) {
    reach(PC_STATE_SCREENSAVER);
    tracker.OnEvent(PC_EVENT_UNLOCK);
    host.secure = 1;
    tracker.OnEvent(PC_EVENT_RESUME);
    EXPECT_EQ(0, tracker.pc_state()) << "forgotten by the unlock";

    // Stopping the saver while input moves clears its flag, so reach can start again from 0.
    source.saver = 0;
    source.input += 10;
    tracker.OnScreenSaverWatch();
    reach(PC_STATE_SCREENSAVER);
    host.secure = 0;
    tracker.OnEvent(PC_EVENT_RESUME);  // clean
    host.secure = 1;
    tracker.OnEvent(PC_EVENT_RESUME);
    EXPECT_EQ(0, tracker.pc_state()) << "forgotten by the clean resume";
}

// A saver that stops with no new input keeps its flag. Three ticks add no report. Once the input
// time moves by 5000, the next tick reports 0, and the tick after it adds nothing.
TEST_F(Tracker, ScreenSaverEndingWithoutInputStaysUntilInput) {
    source.saver = 1;
    tracker.OnScreenSaverWatch();
    EXPECT_EQ((std::vector<int>{PC_STATE_SCREENSAVER}), host.reports);
    source.saver = 0;  // ended, nobody touched anything
    for (int tick = 0; tick < 3; ++tick) tracker.OnScreenSaverWatch();
    EXPECT_EQ(PC_STATE_SCREENSAVER, tracker.pc_state());
    EXPECT_EQ(1u, host.reports.size());
    source.input += 5000;
    tracker.OnScreenSaverWatch();
    EXPECT_EQ((std::vector<int>{PC_STATE_SCREENSAVER, 0}), host.reports);
    tracker.OnScreenSaverWatch();
    EXPECT_EQ(2u, host.reports.size()) << "a stopped saver reports once";
}

// Here the input time moves on the same tick that sees the saver stop, so the flag clears at once.
TEST_F(Tracker, ScreenSaverEndingWithInputClearsAtOnce) {
    reach(PC_STATE_SCREENSAVER);
    source.saver = 0;
    source.input += 20;
    tracker.OnScreenSaverWatch();
    EXPECT_EQ((std::vector<int>{0}), host.reports);
}

// Client inactivity adds WAIT_INPUT and starts the input watch. Each watch tick compares the input
// time, and the first change drops the flag, reports once and stops the watch.
TEST_F(Tracker, ClientInactiveWaitsForInputOnTheWatch) {
    reach(PC_STATE_LOCKED);
    tracker.OnClientInactive();
    EXPECT_TRUE(host.watching);
    EXPECT_EQ((std::vector<int>{PC_STATE_LOCKED | PC_STATE_WAIT_INPUT}), host.reports);
    tracker.OnInputWatch();
    tracker.OnInputWatch();
    EXPECT_EQ(1u, host.reports.size()) << "no input, no report";
    source.input += 1;
    tracker.OnInputWatch();
    EXPECT_EQ(PC_STATE_LOCKED, host.reports.back());
    EXPECT_FALSE(host.watching);
    source.input += 1;
    tracker.OnInputWatch();  // a tick already queued when the watch stopped
    // A stray tick after the watch stopped changes nothing and reports nothing.
    EXPECT_EQ(2u, host.reports.size());
}

// With no input time (-1) the wait flag is not raised and no watch starts. A saver that stops then
// clears at the next tick, since there is no input to wait for.
TEST_F(Tracker, WithoutAnInputTimeTheWaitIsNotReportedAndTheSaverClearsWhenItStops) {
    source.input = -1;
    tracker.OnClientInactive();
    EXPECT_TRUE(host.reports.empty());
    EXPECT_FALSE(host.watching);
    source.saver = 1;
    tracker.OnScreenSaverWatch();
    source.saver = 0;
    tracker.OnScreenSaverWatch();
    EXPECT_EQ((std::vector<int>{PC_STATE_SCREENSAVER, 0}), host.reports);
}

// A tracker with no source sees neither a saver nor input, but session events still set flags and
// report.
TEST_F(Tracker, NoSourceTellsNoSaverAndNoInput) {
    CPcStateTracker bare(host, nullptr);
    bare.OnScreenSaverWatch();
    bare.OnClientInactive();
    EXPECT_TRUE(host.reports.empty());
    bare.OnEvent(PC_EVENT_LOCK);
    EXPECT_EQ((std::vector<int>{PC_STATE_LOCKED}), host.reports);
}

// Shutdown and session removal each call exit_program once and leave the flags unreported. An
// unknown event code changes nothing.
TEST_F(Tracker, EndOfTheDesktopSessionExitsAndKeepsTheFlags) {
    reach(PC_STATE_LOCKED);
    tracker.OnEvent(PC_EVENT_SHUTDOWN);
    tracker.OnEvent(PC_EVENT_SESSION_REMOVED);
    EXPECT_EQ(2, host.exits);
    EXPECT_TRUE(host.reports.empty());
    tracker.OnEvent(999);  // not an event: dropped
    EXPECT_EQ(PC_STATE_LOCKED, tracker.pc_state());
    EXPECT_TRUE(host.reports.empty());
}

}  // namespace
