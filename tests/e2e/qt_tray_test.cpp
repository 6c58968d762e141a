// The desktop program as a user meets it: ostrelle (the Qt UI) on an Xvfb
// display with a real system-tray host (trayer), a private session bus and
// phone-sim. xdotool clicks the tray icon and types the pairing code; ImageMagick
// takes a picture of the screen at each step (build/screenshots/e2e_*.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "dbus_mock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using dbus_mock::output_of;
using dbus_mock::quote;
using dbus_mock::run;

// Build-time paths: BIN holds the ostrelle and phone-sim binaries, and SHOTS receives one PNG per
// shot() call.
const std::string BIN = OSTRELLE_BIN_DIR;
const std::string SHOTS = OSTRELLE_SCREENSHOT_DIR;

// One program window as xdotool reports it; fields whose geometry cannot be parsed stay 0.
struct window {
    long id;
    int x, y, w, h;
};

// An X display, a session bus and (when asked) a tray host, for one case.
struct Desk {
    // Holds run/ and the program's APPDATA tree, so each case starts with no ini or log from an
    // earlier case.
    TempDir dir;
    // Name of the last required tool not found on PATH; when it is set, the constructor starts
    // nothing and SetUp skips the case.
    std::string missing;
    std::unique_ptr<ChildProcess> xvfb, tray;
    std::unique_ptr<dbus_mock::PrivateBus> bus;
    // Xvfb's display as ":N", or empty when no number was read, which SetUp turns into a failure.
    std::string display;

    // Tools are checked before anything starts, so a machine without them never launches Xvfb or
    // dbus-daemon; -displayfd 1 has Xvfb print its chosen display number on stdout.
    Desk() {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "import", "dbus-daemon", "dbus-send"})
            if (!run(std::string("command -v ") + tool)) missing = tool;
        if (!missing.empty()) return;
        xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
        // Its display number, once written (warnings may come first on the same pipe).
        std::string n;
        // Up to 100 tries of about 100 ms, roughly 10 s in all; only a line made only of digits
        // counts, so output "warning: x\n1\n" gives n = "1" and display ":1".
        for (int i = 0; i < 100 && n.empty(); ++i) {
            xvfb->wait_for("\n", 100ms);
            std::istringstream lines(xvfb->output());
            for (std::string l; std::getline(lines, l);)
                if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) n = l;
        }
        display = n.empty() ? "" : ":" + n;
        bus = std::make_unique<dbus_mock::PrivateBus>();
        // XDG_RUNTIME_DIR is pointed here, so it is made owner-only before the program runs.
        std::filesystem::create_directories(dir.file("run"));
        std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
    }
    // Teardown runs in reverse: the tray host, an X client, ends before the bus and Xvfb, and Xvfb
    // ends last.
    ~Desk() {
        if (tray) tray->stop(SIGTERM, 3s);
        bus.reset();
        if (xvfb) xvfb->stop(SIGTERM, 3s);  // Xvfb removes its lock files when it ends by itself
    }
    void start_tray() {
        tray = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "bottom", "--align", "right",
                                     "--widthtype", "request", "--height", "32", "--SetDockType",
                                     "false"},
            std::vector<std::string>{"DISPLAY=" + display});
    }
    // Environment for the program under test: the private bus, the test display, and APPDATA in
    // the temp dir, so data() resolves below it; LC_ALL and QT_QPA_PLATFORM are passed with empty
    // values.
    std::vector<std::string> env() const {
        return {"DISPLAY=" + display,
                "DBUS_SESSION_BUS_ADDRESS=" + bus->address,
                "XDG_RUNTIME_DIR=" + dir.file("run"),
                "APPDATA=" + dir.path(),
                "LANG=C.UTF-8",
                "LC_ALL=",
                "QT_QPA_PLATFORM="};
    }
    // Runs a shell command against the test display and returns its output; every xdotool and
    // import call goes through here.
    std::string x(const std::string &cmd) const {
        return output_of("DISPLAY=" + display + " " + cmd);
    }
    // Visible windows of the program: id and geometry.
    std::vector<window> windows() const {
        std::vector<window> out;
        // xdotool prints one id per line; each id is then asked for its geometry in --shell form,
        // which sscanf reads after skipping the WINDOW= line.
        std::istringstream ids(x("xdotool search --onlyvisible --class ostrelle"));
        long id;
        while (ids >> id) {
            std::string g = x("xdotool getwindowgeometry --shell " + std::to_string(id));
            window w{id, 0, 0, 0, 0};
            sscanf(g.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &w.x, &w.y, &w.w,
                   &w.h);
            out.push_back(w);
        }
        return out;
    }
    // The tray icon: the program's small window docked in the panel.
    bool tray_icon(window *icon) const {
        // Picks the first visible window 1 to 48 pixels wide and at most 48 high, e.g. a 24x24
        // icon; a window left at 0x0 by a failed parse never matches.
        for (const window &w : windows())
            if (w.w > 0 && w.w <= 48 && w.h <= 48) {
                *icon = w;
                return true;
            }
        return false;
    }
    // A window of the program at least this wide (a dialog or the status window).
    bool window_wider_than(int width, window *found = nullptr) const {
        // Callers use 200 for the code dialog, 400 for the status window and 60 for the tray menu;
        // the first window at least that wide wins.
        for (const window &w : windows())
            if (w.w >= width) {
                if (found) *found = w;
                return true;
            }
        return false;
    }
    void shot(const std::string &name) const {
        std::filesystem::create_directories(SHOTS);
        // import -window root captures the whole screen, so the tray panel and any dialog appear
        // in the same picture.
        x("import -window root " + quote(SHOTS + "/e2e_" + name + ".png"));
    }
};

// Polls every 100 ms until f holds or the limit passes, then tries f once more so a condition that
// becomes true right at the deadline still counts.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return f();
}

struct QtTray : ::testing::Test {
    Desk desk;
    // Port phone-sim listens on; write_ini puts the same number in PhonePort so the program
    // connects to it.
    int phone_port = free_port();

    void SetUp() override {
        // A missing tool skips the case, while an Xvfb or bus that failed to start is a failure.
        if (!desk.missing.empty()) GTEST_SKIP() << "needs " << desk.missing << " on this machine";
        ASSERT_FALSE(desk.display.empty()) << "Xvfb did not start";
        ASSERT_FALSE(desk.bus->address.empty()) << "dbus-daemon did not start";
    }
    std::string data() const { return desk.dir.path() + "/Mirelta/Ostrelle"; }
    std::string log() const { return read_file(data() + "/Quellin.log"); }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    // extra goes straight after the [common] header, so each line in it must end in "\n", as in
    // "AutoRun=0\n"; every call rewrites the whole file.
    void write_ini(const std::string &extra) {
        std::filesystem::create_directories(data());
        write_file(data() + "/Quellin.ini",
                   "[common]\n" + extra +
                       "Lang=0\nAutoIP=0\nPhoneIP=127.0.0.1\nTransType=0\nPhonePort=" +
                       std::to_string(phone_port) + "\nUsbipPort=" + std::to_string(free_port()) +
                       "\nSyslogPort=" + std::to_string(free_port(true)) + "\n");
    }
    // phone-sim in pairing mode expecting the given code; EXPECT rather than ASSERT lets the case
    // continue and show the program's side if it never prints "listening".
    std::unique_ptr<ChildProcess> phone(const std::string &code) {
        auto p = std::make_unique<ChildProcess>(
            std::vector<std::string>{BIN + "/phone-sim", "--port", std::to_string(phone_port),
                                     "--plain", "--pair-mode", "1", "--code", code});
        EXPECT_TRUE(p->wait_for("listening", 5s)) << p->output();
        return p;
    }
    std::unique_ptr<ChildProcess> ostrelle(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv{BIN + "/ostrelle"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, desk.env());
    }
    // Moves to the window's centre before clicking; an icon at x = 760 and 24 wide is clicked at x
    // = 772.
    void click(const window &w, int button) {
        desk.x("xdotool mousemove " + std::to_string(w.x + w.w / 2) + " " +
               std::to_string(w.y + w.h / 2) + " click " + std::to_string(button));
    }
};

TEST_F(QtTray, TrayIconTipStatusWindowPairingCodeAndExitFromTheMenu) {
    // The tray host must own the tray before ostrelle starts, otherwise the program falls back to
    // the status window as in the next case.
    desk.start_tray();
    ASSERT_TRUE(eventually([&] { return !desk.x("xdotool search --class trayer").empty(); }))
        << "trayer did not come up";
    write_ini("");
    auto sim = phone("246810");
    // Measured from just before launch, so the printed time covers start-up until the icon is
    // docked.
    const auto t0 = std::chrono::steady_clock::now();
    auto pc = ostrelle();

    window icon{};
    ASSERT_TRUE(eventually([&] { return desk.tray_icon(&icon); })) << pc->output() << log();
    const auto tray_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    printf("start to tray icon: %lld ms\n", static_cast<long long>(tray_ms.count()));
    EXPECT_TRUE(logged("tray icon shown"));

    // The phone asks for a code: the dialog comes up with the focus in its field.
    ASSERT_TRUE(eventually([&] { return logged("Dodal"); })) << log();
    ASSERT_TRUE(eventually([&] { return desk.window_wider_than(200); }));
    std::this_thread::sleep_for(700ms);  // the focus keeper's first tick
    desk.shot("pair_code_dialog");
    desk.x("xdotool type --delay 40 246810");
    desk.x("xdotool key Return");
    // The code typed on the dialog must reach phone-sim inside the verification command.
    ASSERT_TRUE(sim->wait_for("DUVO_CMD_C2P_PIN_VERIFICATION", 10s)) << sim->output() << log();
    EXPECT_NE(sim->output().find("\"pair_code\":\"246810\""), std::string::npos) << sim->output();
    ASSERT_TRUE(eventually([&] { return logged("current pair status: STATUS_PAIRED"); })) << log();

    // The tip reads the status; hovering shows it.
    EXPECT_TRUE(eventually([&] { return logged("tray tip: Ostrelle | Status: Connected"); }))
        << log();
    ASSERT_TRUE(desk.tray_icon(&icon));
    // Hover only, no click; the 1.5 s wait lets the tooltip appear before the shot.
    desk.x("xdotool mousemove " + std::to_string(icon.x + icon.w / 2) + " " +
           std::to_string(icon.y + icon.h / 2));
    std::this_thread::sleep_for(1500ms);
    desk.shot("tray_tip");

    // A click opens the status window.
    click(icon, 1);
    window status{};
    ASSERT_TRUE(eventually([&] { return desk.window_wider_than(400, &status); })) << log();
    EXPECT_GE(status.h, 200);
    desk.shot("status_window");
    desk.x("xdotool key Escape");
    ASSERT_TRUE(eventually([&] { return !desk.window_wider_than(400); })) << "Escape closes it";

    // Right click: the normal menu; its second item is Exit.
    click(icon, 3);
    ASSERT_TRUE(eventually([&] { return desk.window_wider_than(60); }));
    std::this_thread::sleep_for(300ms);
    desk.shot("tray_menu");
    desk.x("xdotool key Down Down Return");
    // Choosing Exit must end the program with status 0, and the phone must see the connection
    // closed.
    EXPECT_EQ(pc->wait(10s), 0) << log();
    EXPECT_TRUE(logged("ID_MENU_EXIT m_bMessageBox=0"));
    EXPECT_TRUE(logged("DealWithExit StopPair"));
    EXPECT_TRUE(sim->wait_for("DUVO_CMD_COM_CLOSE_FD", 5s)) << sim->output();
}

TEST_F(QtTray, WithoutATrayTheStatusWindowStandsInUntilATrayAppears) {
    // No start_tray here, so the program starts with no tray host and shows its status window
    // instead.
    write_ini("");
    auto sim = phone("135790");
    auto pc = ostrelle();
    window status{};
    ASSERT_TRUE(eventually([&] { return desk.window_wider_than(400, &status); })) << log();
    EXPECT_TRUE(logged("no system tray: the status window is shown instead"));
    std::this_thread::sleep_for(500ms);  // painted
    desk.shot("no_tray_status_window");

    // A second start is refused, brings the running one forward and says so.
    auto second = ostrelle();
    ASSERT_TRUE(eventually([&] { return logged("activate request on the session bus"); })) << log();
    std::string box;
    ASSERT_TRUE(eventually([&] {
        box = desk.x("xdotool search --onlyvisible --pid " + std::to_string(second->pid()));
        return !box.empty();
    })) << "the second start says it is already running";
    desk.shot("second_start");
    // Only the first window id of the second process is used; Return on its box should end it with
    // status 0.
    desk.x("xdotool windowfocus --sync " + box.substr(0, box.find('\n')) + " key Return");
    EXPECT_EQ(second->wait(5s), 0) << "OK ends the second start";

    // A tray host appears: the tray icon takes over from the window.
    desk.start_tray();
    window icon{};
    ASSERT_TRUE(eventually([&] { return desk.tray_icon(&icon); }, 10s)) << log();
    EXPECT_TRUE(logged("a system tray appeared"));
    ASSERT_TRUE(eventually([&] { return !desk.window_wider_than(400); })) << "the window gives way";

    // Another process asks it to end over the session bus.
    ASSERT_TRUE(run("DBUS_SESSION_BUS_ADDRESS=" + quote(desk.bus->address) +
                    " dbus-send --session --print-reply --dest=com.mirelta.Ostrelle "
                    "/com/mirelta/Ostrelle com.mirelta.Ostrelle.Shell.Exit"));
    EXPECT_EQ(pc->wait(10s), 0) << log();
    EXPECT_TRUE(logged("application exit"));
    EXPECT_TRUE(logged("Switch to idle, unpair reason:-2"));
}

TEST_F(QtTray, SigtermEndsInOrderOverAnOpenBoxAndStartupWithAutoRunOffEndsQuietly) {
    desk.start_tray();
    // AutoRun=0 with -startup must end at once, before any log file is created.
    write_ini("AutoRun=0\n");
    auto quiet = ostrelle({"-startup"});
    EXPECT_EQ(quiet->wait(5s), 0);
    EXPECT_FALSE(std::filesystem::exists(data() + "/Quellin.log")) << "nothing logged";

    // Rewrites the ini without AutoRun so the second -startup run does not end at once.
    write_ini("");
    auto sim = phone("112233");
    auto pc = ostrelle({"-startup"});
    ASSERT_TRUE(eventually([&] { return logged("Dodal"); })) << log();
    // A wrong code: the session waits while its box is open, and SIGTERM
    // still ends the program in order.
    ASSERT_TRUE(eventually([&] { return desk.window_wider_than(200); }));
    std::this_thread::sleep_for(700ms);
    // 000000 differs from the code 112233 that phone-sim expects, so pairing fails and the failure
    // box stays open.
    desk.x("xdotool type --delay 40 000000");
    desk.x("xdotool key Return");
    ASSERT_TRUE(eventually([&] { return logged("current pair status: STATUS_PIN_FAILED"); }))
        << log();
    std::this_thread::sleep_for(500ms);
    desk.shot("wrong_code_box");
    // stop() returns the exit status; SIGTERM must still lead to an orderly exit with status 0
    // while the box is open.
    EXPECT_EQ(pc->stop(SIGTERM, 5s), 0) << log();
    EXPECT_TRUE(logged("signal 15: exit"));
    EXPECT_TRUE(logged("DealWithExit StopPair"));
    EXPECT_TRUE(sim->wait_for("DUVO_CMD_COM_CLOSE_FD", 5s)) << sim->output();
}

TEST_F(QtTray, WithNoDisplayItSaysSoAndRunsHeadless) {
    write_ini("");
    // Display and Wayland variables are emptied so no display is reachable; the program's messages
    // are read from its own output since no UI exists.
    auto pc = std::make_unique<ChildProcess>(
        std::vector<std::string>{BIN + "/ostrelle"},
        std::vector<std::string>{
            "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "APPDATA=" + desk.dir.path(),
            "DBUS_SESSION_BUS_ADDRESS=" + desk.bus->address});
    EXPECT_TRUE(pc->wait_for("no display available, running headless", 5s)) << pc->output();
    EXPECT_TRUE(pc->wait_for("status: STATUS_IDLE", 5s)) << pc->output();
    EXPECT_EQ(pc->stop(SIGTERM, 5s), 0) << pc->output();
}

// Both desktop files must pass desktop-file-validate, and the autostart entry must run the program
// with -startup, the flag the earlier case checks.
TEST(DesktopEntries, ValidAndStartingWithTheDesktop) {
    if (!run("command -v desktop-file-validate")) GTEST_SKIP() << "needs desktop-file-validate";
    const std::string res = OSTRELLE_SOURCE_DIR "/shell/res/";
    for (const char *f : {"ostrelle.desktop", "ostrelle-autostart.desktop"})
        EXPECT_TRUE(run("desktop-file-validate " + res + f))
            << output_of("desktop-file-validate " + res + f);
    // The search includes the newlines on both sides, so Exec must be a whole line with nothing
    // after -startup.
    EXPECT_NE(read_file(res + "ostrelle-autostart.desktop").find("\nExec=ostrelle -startup\n"),
              std::string::npos);
}

}  // namespace
