// The PC's state reaching the phone: ostrelle --headless paired with
// phone-sim, logind and the GNOME screen saver imitated by python-dbusmock on
// two private buses (one standing in for the system bus), an Xvfb display
// whose input xdotool makes, and the desktop's lock settings in a GSettings
// keyfile. Every check is on what phone-sim received.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <thread>

#include "child_process.h"
#include "dbus_mock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using namespace dbus_mock;

const std::string BIN = OSTRELLE_BIN_DIR;
// The session Desktop adds to the imitated logind as c1; the program is pointed at it through
// XDG_SESSION_ID=c1.
const std::string SESSION_PATH = "/org/freedesktop/login1/session/c1";

// A private bus, logind and the screen saver on them, and an X display: set
// up once for all cases.
struct Desktop {
    TempDir dir;
    // Computed before the constructor body runs; when a tool is missing nothing is started, every
    // pointer stays null and SetUp skips each case before using them.
    std::string missing =
        missing_tool({"dbus-daemon", "gdbus", "Xvfb", "xdotool", "glib-compile-schemas"});
    // Two private daemons: the program receives the first as DBUS_SYSTEM_BUS_ADDRESS and the
    // second as DBUS_SESSION_BUS_ADDRESS.
    std::unique_ptr<PrivateBus> system_bus, session_bus;
    std::unique_ptr<ChildProcess> logind, saver, xvfb;
    std::string display;

    Desktop() {
        if (!missing.empty()) return;
        system_bus = std::make_unique<PrivateBus>();
        session_bus = std::make_unique<PrivateBus>();
        // For "--template" arguments mock() adds no --system or --session flag, so the bus reaches
        // the service only through its environment variable.
        logind = system_bus->mock({"--template", "logind"}, true);
        saver = session_bus->mock({"--template", "gnome_screensaver"}, false);
        // Our desktop session, once logind answers.
        system_bus->wait_for_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.DBus.Mock.AddSession",
                                  "c1 seat0 " + std::to_string(getuid()) + " user true");
        // Waits until the screen saver answers, so SetUp's first SetActive does not race its
        // start; a timeout here is caught by SetUp's assertions, not here.
        session_bus->wait_for_call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                   "org.gnome.ScreenSaver.GetActive");
        // Empty when Xvfb printed no display number; SetUp then fails each case with Xvfb's
        // output.
        display = start_xvfb(xvfb);
        // Schemas of the desktop's lock settings, ours alone.
        std::filesystem::create_directories(dir.file("schemas"));
        // Only lock-enabled is defined, defaulting to true; each case's keyfile sets it, and the
        // program finds this schema through GSETTINGS_SCHEMA_DIR.
        write_file(dir.file("schemas/lock.gschema.xml"),
                   R"(<schemalist><schema id="org.gnome.desktop.screensaver" )"
                   R"(path="/org/gnome/desktop/screensaver/"><key name="lock-enabled" type="b">)"
                   R"(<default>true</default></key></schema></schemalist>)");
        // The compiled schema is written into the same folder; a failure here shows up only as
        // cases failing.
        run("glib-compile-schemas " + dir.file("schemas"));
    }

    // Members are destroyed after this body in reverse order, so the two PrivateBus daemons end
    // only after the services on them were stopped here.
    ~Desktop() {
        // Xvfb removes its lock and socket files only when it ends by itself.
        for (auto *p : {&xvfb, &saver, &logind})
            if (*p) (*p)->stop(SIGTERM, 3s);
    }

    bool login1(const std::string &path, const std::string &method, const std::string &args) {
        return system_bus->call("org.freedesktop.login1", path, method, args);
    }
    bool screen_saver(const std::string &method, const std::string &args) {
        return session_bus->call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                 "org.gnome.ScreenSaver." + method, args);
    }
    // Has the logind imitation emit a Manager signal through its EmitSignal method; args is a
    // gdbus variant list, quoted for the shell, e.g. sig "b" with "[<true>]" for PrepareForSleep.
    bool manager_signal(const std::string &name, const std::string &sig, const std::string &args) {
        return login1("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
                      "org.freedesktop.login1.Manager " + name + " " + sig + " " + quote(args));
    }
    // The X server turns a connection away now and then while another
    // client comes or goes: xdotool is given a few tries.
    bool move_mouse(int x) {
        // At most five tries 50 ms apart, about a quarter of a second in all.
        for (int i = 0; i < 5; ++i) {
            if (run("DISPLAY=" + display + " xdotool mousemove " + std::to_string(x) + " 40"))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The raw gdbus reply text; cases look for "Ostrelle" in it to tell whether the program holds
    // an inhibitor.
    std::string inhibitors() {
        return system_bus->call_output("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager.ListInhibitors");
    }
};

// Built once in SetUpTestSuite and shared by every case; a plain pointer because the suite hooks
// are static.
Desktop *desktop = nullptr;

struct PcState : ::testing::Test {
    static void SetUpTestSuite() { desktop = new Desktop; }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }

    TempDir dir;
    int phone_port = free_port();
    std::unique_ptr<ChildProcess> sim, pc;

    // The shared imitations keep their state between cases, so each case starts with the saver off
    // and the session unlocked.
    void SetUp() override {
        if (!desktop->missing.empty())
            GTEST_SKIP() << "needs " << desktop->missing << " on this machine";
        ASSERT_FALSE(desktop->system_bus->address.empty()) << desktop->system_bus->daemon->output();
        ASSERT_FALSE(desktop->session_bus->address.empty());
        ASSERT_FALSE(desktop->display.empty()) << desktop->xvfb->output();
        ASSERT_TRUE(desktop->screen_saver("SetActive", "false"));
        ASSERT_TRUE(
            desktop->login1(SESSION_PATH, "org.freedesktop.login1.Session.SetLockedHint", "false"));
    }
    // Either pointer is null when start() failed before creating it.
    void TearDown() override {
        if (pc) pc->stop(SIGTERM, 5s);
        if (sim) sim->stop(SIGTERM, 5s);
    }

    std::string log() const { return read_file(dir.file("Mirelta/Ostrelle/Quellin.log")); }

    // Starts the phone and the program (headless, or the tray program on
    // Qt's offscreen platform) with the user's lock-on-suspend setting, and
    // waits until the program's first report.
    void start(bool lock_enabled, bool tray = false) {
        // Same layout the Headless tests write, always in the plain old framing (TransType=0) to
        // match the simulator's --plain.
        std::filesystem::create_directories(dir.file("Mirelta/Ostrelle"));
        write_file(dir.file("Mirelta/Ostrelle/Quellin.ini"),
                   "[common]\nAutoIP=0\nPhoneIP=127.0.0.1\nTransType=0\nPhonePort=" +
                       std::to_string(phone_port) + "\nUsbipPort=" + std::to_string(free_port()) +
                       "\nSyslogPort=" + std::to_string(free_port(true)) + "\n");
        std::filesystem::create_directories(dir.file("config/glib-2.0/settings"));
        // Read by GSettings' keyfile backend under XDG_CONFIG_HOME; the suspend cases show its
        // effect: false gives resume_need_password:0, true gives 1.
        write_file(dir.file("config/glib-2.0/settings/keyfile"),
                   std::string("[org/gnome/desktop/screensaver]\nlock-enabled=") +
                       (lock_enabled ? "true" : "false") + "\n");
        sim = std::make_unique<ChildProcess>(std::vector<std::string>{
            BIN + "/phone-sim", "--port", std::to_string(phone_port), "--plain"});
        ASSERT_TRUE(sim->wait_for("listening", 5s)) << sim->output();
        std::vector<std::string> argv{BIN + "/ostrelle"};
        if (!tray) argv.push_back("--headless");
        // The environment ties the program to the private buses, session c1, the Xvfb display and
        // this case's keyfile; the same variables serve both the headless and the tray program.
        pc = std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{
                      "QT_QPA_PLATFORM=offscreen",
                      "APPDATA=" + dir.path(),
                      "DBUS_SYSTEM_BUS_ADDRESS=" + desktop->system_bus->address,
                      "DBUS_SESSION_BUS_ADDRESS=" + desktop->session_bus->address,
                      "XDG_SESSION_ID=c1",
                      "DISPLAY=" + desktop->display,
                      "WAYLAND_DISPLAY=",
                      "GSETTINGS_BACKEND=keyfile",
                      "GSETTINGS_SCHEMA_DIR=" + desktop->dir.file("schemas"),
                      "XDG_DATA_DIRS=" + dir.path(),
                      "XDG_CONFIG_HOME=" + dir.file("config"),
                  });
        // The first report (number 0) must say 0 before a case acts; this consumes it, leaving
        // seen_ at 1.
        ASSERT_TRUE(expect(0, 10s)) << pc->output() << log();
        if (!tray) {
            ASSERT_TRUE(pc->wait_for("status: STATUS_PAIREDSIGNIN", 10s)) << pc->output();
        }
    }

    // The phone's next PC state report has this value.
    bool expect(int pc_status, std::chrono::milliseconds timeout = 5s) {
        // Looks only at report number seen_: once its line is complete it is consumed and
        // compared, so a wrong value still moves on to the next report; false without consuming
        // only after the timeout.
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int value = report(seen_);
            if (value != NO_REPORT) {
                ++seen_;
                return value == pc_status;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            // Used as a bounded wait that lets new output arrive; its result does not matter
            // because the loop checks again.
            sim->wait_for(REPORT, 100ms);
        }
    }
    // No report beyond those checked arrives within the time given.
    bool quiet_for(std::chrono::milliseconds settle) { return sim->count(REPORT, settle) == seen_; }

    static constexpr const char *REPORT = "<- DUVO_CMD_C2P_UPDATE_PC_STATUS";
    // A sentinel that no pc_status in these cases takes; NO_REPORT + 1 marks a complete line with
    // no pc_status, which expect consumes and fails instead of waiting.
    static constexpr int NO_REPORT = -1000;
    size_t seen_ = 0;
    // The value of the n-th report (from 0) phone-sim printed.
    int report(size_t n) {
        const std::string &out = sim->output();
        size_t at = out.find(REPORT);
        for (size_t i = 0; i < n && at != std::string::npos; ++i) at = out.find(REPORT, at + 1);
        if (at == std::string::npos) return NO_REPORT;
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) return NO_REPORT;  // still arriving
        // Searched from the report's start; a match past the newline belongs to a later line. The
        // 12 skipped is the length of "\"pc_status\":", so atoi starts at the number.
        size_t v = out.find("\"pc_status\":", at);
        return (v == std::string::npos || v > nl) ? NO_REPORT + 1 : atoi(out.c_str() + v + 12);
    }
};

TEST_F(PcState, LockAndTheSeatChangingHandsReachThePhone) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    // logind's lock request, then the lock screen's own hint: one report.
    ASSERT_TRUE(desktop->login1(SESSION_PATH, "org.freedesktop.login1.Session.Lock", ""));
    EXPECT_TRUE(expect(4)) << sim->output() << log();
    // Since the next report after both hints must be 0, the hint set to true after Lock must bring
    // no report of its own.
    ASSERT_TRUE(
        desktop->login1(SESSION_PATH, "org.freedesktop.login1.Session.SetLockedHint", "true"));
    ASSERT_TRUE(
        desktop->login1(SESSION_PATH, "org.freedesktop.login1.Session.SetLockedHint", "false"));
    EXPECT_TRUE(expect(0)) << sim->output();

    // The session turning inactive, as when another user takes the seat, must report 4 like a
    // lock, and turning active again 0.
    ASSERT_TRUE(desktop->login1(SESSION_PATH, "org.freedesktop.DBus.Mock.UpdateProperties",
                                "org.freedesktop.login1.Session \"{'Active': <false>}\""));
    EXPECT_TRUE(expect(4)) << sim->output();
    ASSERT_TRUE(desktop->login1(SESSION_PATH, "org.freedesktop.DBus.Mock.UpdateProperties",
                                "org.freedesktop.login1.Session \"{'Active': <true>}\""));
    EXPECT_TRUE(expect(0)) << sim->output();
    std::string l = log();
    // The program logs these changes under these event names; each of the four must appear.
    for (const char *line : {"WTS_SESSION_LOCK", "WTS_SESSION_UNLOCK", "WTS_CONSOLE_DISCONNECT",
                             "WTS_CONSOLE_CONNECT"})
        EXPECT_NE(l.find(line), std::string::npos) << line;
}

TEST_F(PcState, TheTrayProgramReportsTheLockToo) {
    ASSERT_NO_FATAL_FAILURE(start(true, true));
    ASSERT_TRUE(desktop->login1(SESSION_PATH, "org.freedesktop.login1.Session.Lock", ""));
    EXPECT_TRUE(expect(4)) << sim->output() << log();
    ASSERT_TRUE(desktop->login1(SESSION_PATH, "org.freedesktop.login1.Session.Unlock", ""));
    EXPECT_TRUE(expect(0)) << sim->output() << log();
    // The tray program must also end with exit code 0 on SIGTERM.
    EXPECT_EQ(0, pc->stop(SIGTERM, 5s)) << pc->output() << log();
}

TEST_F(PcState, SuspendHoldsTheSleepUntilToldAndAResumeWithoutPasswordUnlocks) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // A delay inhibitor must be held while running, so the sleep waits for the phone to be told.
    EXPECT_NE(desktop->inhibitors().find("Ostrelle"), std::string::npos) << "a delay lock on sleep";
    ASSERT_TRUE(desktop->manager_signal("PrepareForSleep", "b", "[<true>]"));
    EXPECT_TRUE(expect(4)) << sim->output() << log();
    bool released = false;
    // Polls up to 30 times 100 ms, 3 s, for the inhibitor to be released after the report of 4.
    for (int i = 0; i < 30 && !released; ++i) {
        released = desktop->inhibitors().find("Ostrelle") == std::string::npos;
        if (!released) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(released) << "the sleep goes on once the phone was told";
    ASSERT_TRUE(desktop->manager_signal("PrepareForSleep", "b", "[<false>]"));
    EXPECT_TRUE(expect(0)) << sim->output() << log();
    EXPECT_NE(log().find("resume_need_password:0"), std::string::npos) << log();
    EXPECT_NE(desktop->inhibitors().find("Ostrelle"), std::string::npos) << "taken again";
}

// With lock-enabled true the resume report stays 4 instead of going to 0.
TEST_F(PcState, ResumeThatAsksForThePasswordStaysLocked) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(desktop->manager_signal("PrepareForSleep", "b", "[<true>]"));
    EXPECT_TRUE(expect(4)) << sim->output();
    ASSERT_TRUE(desktop->manager_signal("PrepareForSleep", "b", "[<false>]"));
    EXPECT_TRUE(expect(4)) << sim->output() << log();
    EXPECT_NE(log().find("resume_need_password:1"), std::string::npos) << log();
}

TEST_F(PcState, ScreenSaverEndingWithoutInputStaysUntilTheMouseMoves) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(desktop->screen_saver("SetActive", "true"));
    // An active screen saver reports 8.
    EXPECT_TRUE(expect(8)) << sim->output() << log();
    ASSERT_TRUE(desktop->screen_saver("SetActive", "false"));
    // Two housekeeping ticks see the saver stopped with no input since it started.
    EXPECT_TRUE(quiet_for(2500ms)) << sim->output();
    ASSERT_TRUE(desktop->move_mouse(100));
    EXPECT_TRUE(expect(0)) << sim->output() << log();
    EXPECT_NE(log().find("exit screen saver"), std::string::npos);
}

TEST_F(PcState, ClientInactiveWaitsForInputThenClears) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(desktop->move_mouse(10));
    // Sent by the simulator as if the phone reported its client inactive; the program must report
    // 2 and then stay quiet until there is input.
    sim->write_line("send DUVO_CMD_P2C_CLIENT_INACTIVE {}");
    EXPECT_TRUE(expect(2)) << sim->output() << log();
    EXPECT_TRUE(quiet_for(1200ms)) << sim->output();
    // A position other than the earlier 10, so the pointer really moves.
    ASSERT_TRUE(desktop->move_mouse(200));
    EXPECT_TRUE(expect(0, 3s)) << sim->output() << log();
    EXPECT_NE(log().find("pc mouse or keyboard has input something"), std::string::npos);
}

TEST_F(PcState, EndOfTheDesktopSessionEndsTheProgramInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    // logind's signal that session c1 is gone, with signature "so"; the program must end by itself
    // with exit code 0 within 5 s and close its connection to the phone first.
    ASSERT_TRUE(desktop->manager_signal("SessionRemoved", "so",
                                        "[<'c1'>, <objectpath '" + SESSION_PATH + "'>]"));
    EXPECT_EQ(0, pc->wait(5s)) << pc->output() << log();
    EXPECT_TRUE(sim->wait_for("DUVO_CMD_COM_CLOSE_FD", 3s)) << sim->output();
    EXPECT_NE(log().find("DealWithExit StopPair"), std::string::npos) << log();
}

}  // namespace
