// The Qt UI's rules on the offscreen platform: the pairing-code key filter
// and outcomes, the port fields and the saving/re-pair table of the Setting
// dialog, the address dialog's Wired/ResetIP rules, the menus for each
// status, the status window following the status, the session's second
// notification never reaching a closed status window, the open-dialog rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "link/pair_manager.h"
#include "platform/config.h"
#include "shell/app_core.h"
#include "shell/qt/about_dialog.h"
#include "shell/qt/artwork.h"
#include "shell/qt/ip_address_edit.h"
#include "shell/qt/pair_code_dialog.h"
#include "shell/qt/qt_shell.h"
#include "shell/qt/setting_dialog.h"
#include "shell/qt/status_window.h"
#include "shell/qt/update_offer.h"
#include "shell/qt/zoom_setting.h"
#include "shell/res/string_table.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// fontconfig keeps its caches for the life of the process and never frees
// them (Qt's font database reads them); that is no leak of ours.
extern "C" const char *__lsan_default_suppressions() {
    // One LeakSanitizer suppression per line, in its leak:<module> form.
    return "leak:libfontconfig.so\n";
}

namespace {

// Creates the single QApplication on first use and returns the same one after that. argc and argv
// are static because QApplication needs them to stay valid for its whole lifetime.
QApplication *app() {
    static int argc = 1;
    static char name[] = "shell_qt_test";
    static char *argv[] = {name, nullptr};
    static QApplication *a = [] {
        // With overwrite set to 0, a platform already chosen in the environment wins over
        // offscreen.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto *created = new QApplication(argc, argv);
        // Keeps the application's event loop alive when a test closes its last dialog.
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return a;
}

// The main window as the dialogs see it.
struct FakeMain : CMainState {
    // Stands in for the main window. status and exit_flag are set by tests, posted collects every
    // re-pair code, and toggle_capture_audio flips capture and returns the new value.
    int status = STATUS_IDLE;
    bool exit_flag = false;
    // The open-dialog counter that the code under test reaches through message_box_flag. Tests
    // expect it back at 0 once a box is gone.
    std::atomic<int> flag{0};
    std::vector<int> posted;
    bool capture = false;
    int pair_status() const override { return status; }
    bool exiting() const override { return exit_flag; }
    std::atomic<int> &message_box_flag() override { return flag; }
    void post_pair_notify(int code, int) override { posted.push_back(code); }
    bool toggle_capture_audio() override { return capture = !capture; }
    void popup_full_menu(const QPoint &) override {}
};

// Closes the next modal box that opens (a message box shown by the code under test)
// and records its text.
struct BoxCloser {
    QString text;
    int seen = 0;
    std::function<void(QMessageBox *)> on_open;
    // A modal box runs its own event loop inside the call that opened it, so only a timer can
    // reach it. This one retries every 30 ms until a QMessageBox is the active modal widget, then
    // records it, calls on_open and closes it.
    void arm() {
        QTimer::singleShot(30, [this] {
            QWidget *w = QApplication::activeModalWidget();
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                text = box->text();
                ++seen;
                if (on_open) on_open(box);
                box->done(0);
            } else {
                arm();  // not open yet
            }
        });
    }
};

// Each test gets a fresh temporary directory as APPDATA and a freshly written and loaded ini.
struct QtShellTest : ::testing::Test {
    TempDir dir;
    FakeMain main;

    void SetUp() override {
        app();
        load("");
    }
    void load(const std::string &ini) {
        // Overwrites APPDATA on every load, so the config is read from this test's directory.
        setenv("APPDATA", dir.path().c_str(), 1);
        std::filesystem::create_directories(dir.path() + "/Mirelta/Ostrelle");
        // SyslogPort is derived from the process id and falls in 40000..59999. For example, pid
        // 123456 gives 40000 + 3456 = 43456.
        write_file(dir.path() + "/Mirelta/Ostrelle/Quellin.ini",
                   // The first of a repeated key counts: the case's own come first.
                   "[common]\n" + ini + "Lang=0\nAutoIP=0\nSyslogPort=" +
                       std::to_string(40000 + getpid() % 20000) + "\n");
        config_set_ini_path("");
        config_change_in_memory([&](config_values &v) { v.phone_ip = 0; });
        config_load();
    }
    // Returns the ini file's current text, so tests can search it for the lines a save wrote.
    std::string ini() const { return read_file(dir.path() + "/Mirelta/Ostrelle/Quellin.ini"); }
};

// ---- pairing-code dialog ---------------------------------------------------------

TEST_F(QtShellTest, PairCodeKeyFilterTakesDigitsOnlyAndShiftSwallowsTheNextKey) {
    // Each key is typed separately. The ok-button check below expects OK to be enabled exactly
    // when the field holds six characters.
    struct {
        const char *keys;  // 'S' = Shift press, others typed as themselves
        const char *text;
    } cases[] = {
        {"12ab34", "1234"},
        {"1S23", "13"},         // Shift, then the digit after it is swallowed
        {"1234567", "123456"},  // a seventh digit is refused
        {"-+ ./", ""},
    };
    // A fresh dialog for every case, so text left from the previous case cannot count.
    for (auto &c : cases) {
        CPairCodeDlg dlg(0);
        dlg.show();
        for (const char *k = c.keys; *k; ++k) {
            if (*k == 'S')
                QTest::keyClick(dlg.edit(), Qt::Key_Shift);
            else
                QTest::keyClicks(dlg.edit(), QString(QChar(*k)));
        }
        EXPECT_EQ(dlg.edit()->text().toStdString(), c.text) << c.keys;
        EXPECT_EQ(dlg.ok_button()->isEnabled(), strlen(c.text) == 6) << c.keys;
    }
    // Keypad digits and the editing keys pass.
    CPairCodeDlg dlg(0);
    dlg.show();
    // Digits from the keypad pass the filter. The backspace then removes the 8.
    QTest::keyClicks(dlg.edit(), QStringLiteral("98"), Qt::KeypadModifier);
    QTest::keyClick(dlg.edit(), Qt::Key_Backspace);
    EXPECT_EQ(dlg.edit()->text(), QStringLiteral("9"));
    // Tab still moves on, so the dialog can be used from the keyboard alone.
    QApplication::setActiveWindow(&dlg);
    dlg.edit()->setFocus();
    QTest::keyClick(dlg.edit(), Qt::Key_Tab);
    EXPECT_FALSE(dlg.edit()->hasFocus());
}

// Accepting gives result 1. Every way of cancelling gives -1, and open_flag stays true while the
// dialog is up.
TEST_F(QtShellTest, PairCodeOutcomes) {
    {  // Enter with five digits does nothing; with six it accepts.
        CPairCodeDlg dlg(0);
        dlg.show();
        QTest::keyClicks(dlg.edit(), QStringLiteral("12345"));
        QTest::keyClick(dlg.edit(), Qt::Key_Return);
        // Five digits: Return is ignored and the dialog stays open.
        EXPECT_TRUE(dlg.open_flag());
        QTest::keyClicks(dlg.edit(), QStringLiteral("6"));
        QTest::keyClick(dlg.edit(), Qt::Key_Return);
        EXPECT_FALSE(dlg.open_flag());
        EXPECT_EQ(dlg.result_code(), 1);
        EXPECT_EQ(dlg.code(), QStringLiteral("123456"));
    }
    {  // Pasted letters: six characters enable OK (the filter sees only keys).
        CPairCodeDlg dlg(0);
        dlg.show();
        dlg.edit()->setText(QStringLiteral("12ab56"));
        EXPECT_TRUE(dlg.ok_button()->isEnabled());
        QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
        EXPECT_EQ(dlg.result_code(), 1);
    }
    struct {
        const char *how;
        std::function<void(CPairCodeDlg &)> close;
    } cancels[] = {
        {"escape", [](CPairCodeDlg &d) { QTest::keyClick(d.edit(), Qt::Key_Escape); }},
        {"cancel button",
         [](CPairCodeDlg &d) {
             // The last QPushButton child is taken to be Cancel.
             auto *b = d.findChildren<QPushButton *>().last();
             QTest::mouseClick(b, Qt::LeftButton);
         }},
        {"close box", [](CPairCodeDlg &d) { d.close(); }},
        {"main window", [](CPairCodeDlg &d) { d.close_by_main(); }},
    };
    // Each cancel path starts with a full six-digit code, so a -1 result can only come from the
    // way the dialog was closed. The connect counts how many times closed_with is emitted.
    for (auto &c : cancels) {
        CPairCodeDlg dlg(0);
        int signalled = 0;
        QObject::connect(&dlg, &CPairCodeDlg::closed_with, [&](int r, const QString &) {
            ++signalled;
            EXPECT_EQ(r, -1);
        });
        dlg.show();
        QTest::keyClicks(dlg.edit(), QStringLiteral("123456"));
        c.close(dlg);
        EXPECT_FALSE(dlg.open_flag()) << c.how;
        EXPECT_EQ(dlg.result_code(), -1) << c.how;
        EXPECT_EQ(signalled, 1) << c.how << ": one outcome per dialog";
        EXPECT_FALSE(dlg.isVisible()) << c.how;
    }
}

// ---- the "Setting" dialog ------------------------------------------------------------

TEST_F(QtShellTest, PortFieldsPlaceholderAndDigitRules) {
    // The signal port field: a placeholder when left empty, an empty field on return, and digits
    // only for typed and set text.
    CZoomSetting dlg(main);
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    QLineEdit *sig = dlg.signal_port();
    const QString placeholder = QString::fromStdString(lang_string(IDS_PORT_PLACEHOLDER, 0));
    sig->setFocus();
    sig->clear();
    dlg.media_port()->setFocus();  // leaving empty puts the placeholder in
    EXPECT_EQ(sig->text(), placeholder);
    // port_value reads the placeholder as 0, so an untouched field counts as no port.
    EXPECT_EQ(CZoomSetting::port_value(sig->text()), 0);
    sig->setFocus();  // coming back empties it
    EXPECT_EQ(sig->text(), QString());
    QTest::keyClicks(sig, QStringLiteral("10x"));
    EXPECT_EQ(sig->text(), QStringLiteral("10"));
    sig->setText(QStringLiteral("1a2b3"));  // a letter between digits goes, repeatedly
    EXPECT_EQ(sig->text(), QStringLiteral("123"));
    EXPECT_EQ(sig->cursorPosition(), 3) << "the caret goes to the end";
    dlg.media_port()->setText(QString::fromStdString(lang_string(IDS_PORT_PLACEHOLDER, 1)));
    EXPECT_TRUE(CZoomSetting::is_placeholder(dlg.media_port()->text())) << "either language's";
}

// Closing saves only when both ports are within 1025..65535. Changing a port posts exactly one
// re-pair, even when both changed. Autorun or language alone posts none. Signal port 8080 writes
// DefautPort=1.
TEST_F(QtShellTest, SettingSavesOnlyValidPortsAndAsksForOneRepairWhenAPortChanged) {
    struct {
        const char *sig, *med;
        bool toggle_autorun, chinese;
        bool saved;
        size_t repairs;
        const char *expect_in_ini;
    } cases[] = {
        {"10026", "10028", true, false, true, 0, "AutoRun=0"},  // autorun only: no re-pair
        {"10026", "10028", false, true, true, 0, "Lang=1"},     // language only: no re-pair
        {"1025", "65535", false, false, true, 1, "SignalPort=1025"},
        {"20000", "30000", false, false, true, 1, "MediaPort=30000"},  // both: asked once
        {"1024", "10028", false, false, false, 0, nullptr},
        {"10026", "65536", false, false, false, 0, nullptr},
        {"", "10028", false, false, false, 0, nullptr},
        {"8080", "10028", false, false, true, 1, "DefautPort=1"},
    };
    // Reloading before each case keeps one case's save from leaking into the next.
    for (auto &c : cases) {
        load("");
        main.posted.clear();
        CZoomSetting dlg(main);
        dlg.show();
        dlg.signal_port()->setText(QString::fromLatin1(c.sig));
        dlg.media_port()->setText(QString::fromLatin1(c.med));
        if (c.toggle_autorun) dlg.start_on_boot()->setChecked(!dlg.start_on_boot()->isChecked());
        if (c.chinese) dlg.language()->setCurrentIndex(1);
        BoxCloser boxes;
        // Only rejected cases show a box. It is armed before close because close returns only
        // after the box has been closed.
        if (!c.saved) boxes.arm();
        dlg.close();  // the close box
        EXPECT_EQ(dlg.saved(), c.saved) << c.sig << "/" << c.med;
        EXPECT_EQ(dlg.isVisible(), !c.saved) << "an invalid port keeps the dialog open";
        EXPECT_EQ(main.posted.size(), c.repairs) << c.sig << "/" << c.med;
        if (!c.saved) {
            EXPECT_EQ(boxes.seen, 1);
            EXPECT_EQ(boxes.text.toStdString(), "Port is Invalid!");
            // Rejected cases must leave the ini without the refused port.
            EXPECT_EQ(ini().find("SignalPort=1024"), std::string::npos);
        }
        if (c.expect_in_ini) {
            EXPECT_NE(ini().find(c.expect_in_ini), std::string::npos) << ini();
        }
        // Closes the dialogs that an invalid port kept open, before the next case.
        dlg.reject();
    }
    // 8090 as media port does not set DefautPort.
    load("");
    CZoomSetting dlg(main);
    dlg.show();
    dlg.media_port()->setText(QStringLiteral("8090"));
    dlg.close();
    EXPECT_EQ(ini().find("DefautPort"), std::string::npos);
}

// Escape, Return and an exit announcement each close the dialog without saving. how 2 sets the
// exit flag first, and processEvents delivers the close that the announcement queued.
TEST_F(QtShellTest, SettingEscapeEnterAndExitDiscard) {
    for (int how = 0; how < 3; ++how) {
        load("");
        FakeMain m;
        CZoomSetting dlg(m);
        dlg.show();
        dlg.signal_port()->setText(QStringLiteral("20000"));
        if (how == 0) QTest::keyClick(&dlg, Qt::Key_Escape);
        if (how == 1) QTest::keyClick(&dlg, Qt::Key_Return);
        if (how == 2) {
            m.exit_flag = true;
            m.exit_notice().announce();
            QCoreApplication::processEvents();
        }
        EXPECT_FALSE(dlg.isVisible()) << how;
        EXPECT_FALSE(dlg.saved()) << how;
        EXPECT_EQ(ini().find("SignalPort=20000"), std::string::npos) << how;
    }
}

// One announcement of the exit, from whichever thread, closes every open
// window once, on the UI thread and without saving; a window opened after it
// closes as soon as it shows. Nothing polls: until the UI thread runs its
// events, every window stays as it was.
TEST_F(QtShellTest, TheExitClosesEveryOpenWindowOnceWithoutSaving) {
    // Four dialogs of different kinds are opened at once. finished is counted per dialog, so a
    // double close would show as 2.
    FakeMain m;
    CZoomMain status(m, true);
    CAboutDlg about(m);
    CSettingDlg address(m);
    CZoomSetting setting(m);
    std::vector<QDialog *> windows{&status, &about, &address, &setting};
    std::map<QDialog *, int> closed;
    for (QDialog *w : windows) {
        QObject::connect(w, &QDialog::finished, [&closed, w](int r) {
            EXPECT_EQ(r, QDialog::Rejected);
            ++closed[w];
        });
        w->show();
    }
    setting.signal_port()->setText(QStringLiteral("20000"));
    // A snapshot taken before the exit, to prove the exit wrote nothing.
    const std::string before = ini();

    m.exit_flag = true;
    // The announcement comes from another thread, and the join finishes before any check, so any
    // close can only come through events the UI thread has not run yet.
    std::thread([&] {
        m.exit_notice().announce();
        m.exit_notice().announce();  // only the first counts
    }).join();
    for (QDialog *w : windows) EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
    // qWait runs the event loop for 50 ms, which delivers the queued closes.
    QTest::qWait(50);
    for (QDialog *w : windows) {
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
        EXPECT_EQ(closed[w], 1) << w->objectName().toStdString();
    }
    EXPECT_FALSE(setting.saved());
    EXPECT_EQ(ini(), before);

    // Shown after the announcement, so it has to close by itself once it appears.
    CAboutDlg late(m);
    late.show();
    QTest::qWait(50);
    EXPECT_FALSE(late.isVisible()) << "a window opened during the exit closes too";
}

// ---- the address dialog -------------------------------------------------------------------

TEST_F(QtShellTest, AddressDialogWiredAndResetIpRules) {
    // Wired (AutoIP=1) disables both the address and Reset IP. Paired without Wired disables only
    // the address. Reset IP blanks the address and enables it.
    struct {
        int status;
        const char *wired;
        bool address_enabled, reset_enabled;
    } cases[] = {
        {STATUS_IDLE, "0", true, true},
        {STATUS_IDLE, "1", false, false},
        {STATUS_PIN_SUCCEED, "0", false, true},  // paired: disabled until ResetIP
        {STATUS_PAIRED, "1", false, false},
    };
    for (auto &c : cases) {
        // The case's AutoIP comes before load's own AutoIP=0, so it is the one that is read.
        load(std::string("PhoneIP=10.1.2.3\nAutoIP=") + c.wired + "\n");
        main.status = c.status;
        CSettingDlg dlg(main);
        EXPECT_EQ(dlg.address()->isEnabled(), c.address_enabled) << c.status << c.wired;
        EXPECT_EQ(dlg.reset_ip()->isEnabled(), c.reset_enabled) << c.status << c.wired;
        if (c.reset_enabled) {
            QTest::mouseClick(dlg.reset_ip(), Qt::LeftButton);
            EXPECT_TRUE(dlg.address()->is_blank());
            EXPECT_TRUE(dlg.address()->isEnabled());
        }
    }
    main.status = STATUS_IDLE;
}

TEST_F(QtShellTest, AddressOctetsStayInTheirRanges) {
    // Out-of-range octets are pulled into range: the first 0 becomes 1 and 999 becomes 255, while
    // the unset third octet reads as 0. The packed result is 0x01FF0007.
    CIpAddressEdit ip(QStringLiteral("ip"));
    ip.octet(0)->setText(QStringLiteral("0"));
    ip.octet(1)->setText(QStringLiteral("999"));
    ip.octet(3)->setText(QStringLiteral("7"));
    EXPECT_FALSE(ip.is_blank());
    EXPECT_EQ(ip.address(), (1u << 24) | (255u << 16) | 7u);
    // Splits the address into octets from the high byte down: 0xC0 is 192, and 0x01 lands in the
    // last octet.
    ip.set_address(0xC0A80001);
    EXPECT_EQ(ip.octet(0)->text(), QStringLiteral("192"));
    EXPECT_EQ(ip.octet(3)->text(), QStringLiteral("1"));
    ip.clear();
    EXPECT_TRUE(ip.is_blank());
    EXPECT_EQ(ip.address(), 0u);
}

// What OK does for each status and edit: whether the dialog closes, whether a re-pair is posted,
// and which line the ini holds afterwards.
TEST_F(QtShellTest, AddressDialogSavingAndRepairTable) {
    struct {
        int status;
        const char *ini;
        std::function<void(CSettingDlg &)> edit;
        bool closes;
        bool repair;
        const char *expect_in_ini;
    } cases[] = {
        // Paired and nothing changed: closes without re-pairing.
        {STATUS_PAIRED, "PhoneIP=10.1.2.3\nAutoIP=0\n", [](CSettingDlg &) {}, true, false,
         "PhoneIP=10.1.2.3"},
        // Not paired: the same OK re-pairs.
        {STATUS_IDLE, "PhoneIP=10.1.2.3\nAutoIP=0\n", [](CSettingDlg &) {}, true, true,
         "PhoneIP=10.1.2.3"},
        // A new address re-pairs.
        {STATUS_PAIRED, "PhoneIP=10.1.2.3\nAutoIP=0\n",
         [](CSettingDlg &d) {
             QTest::mouseClick(d.reset_ip(), Qt::LeftButton);
             d.address()->set_address(0x0A010204);
         },
         true, true, "PhoneIP=10.1.2.4"},
        // Blank without Wired: a red line, nothing saved.
        {STATUS_IDLE, "PhoneIP=10.1.2.3\nAutoIP=0\n",
         [](CSettingDlg &d) { QTest::mouseClick(d.reset_ip(), Qt::LeftButton); }, false, false,
         "PhoneIP=10.1.2.3"},
        // Blank with Wired: saves address 0.
        {STATUS_IDLE, "PhoneIP=10.1.2.3\nAutoIP=0\n",
         [](CSettingDlg &d) {
             QTest::mouseClick(d.reset_ip(), Qt::LeftButton);
             d.wired()->click();
         },
         true, true, "AutoIP=1"},
    };
    for (auto &c : cases) {
        load(c.ini);
        main.status = c.status;
        main.posted.clear();
        CSettingDlg dlg(main);
        dlg.show();
        c.edit(dlg);
        // OK either saves and closes, or keeps the dialog open with a red message line.
        QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
        EXPECT_EQ(!dlg.isVisible(), c.closes) << c.ini << " status " << c.status;
        EXPECT_EQ(!main.posted.empty(), c.repair) << c.ini << " status " << c.status;
        // In the blank-without-Wired case nothing is saved, so the PhoneIP line written by load is
        // still found.
        EXPECT_NE(ini().find(c.expect_in_ini), std::string::npos) << ini();
        if (!c.closes) {
            EXPECT_EQ(dlg.message()->text().toStdString(), "Please enter your phone IP!");
        }
    }
    // Wired with a blank address stores 0.
    EXPECT_NE(ini().find("PhoneIP=0.0.0.0"), std::string::npos) << ini();
    main.status = STATUS_IDLE;
}

// ---- status window ----------------------------------------------------------------------

TEST_F(QtShellTest, StatusWindowFollowsTheStatus) {
    CZoomMain w(main, false);
    struct {
        int status;
        bool paired_picture;
        const char *text;
    } steps[] = {
        {STATUS_CONNECTING, false, "Disconnected"},
        {STATUS_PAIRED, true, "Connected"},
        {STATUS_PAIREDSIGNIN, true, "Disconnected"},  // "Connected" only for exactly paired
        {STATUS_IDLE, false, "Disconnected"},
    };
    // Each step sets the status and then sends the notification. The picture and the text must
    // both follow it.
    for (auto &s : steps) {
        main.status = s.status;
        w.OnMainNotify(NOTIFY_PAIR_STATUS, s.status);
        EXPECT_EQ(w.shows_paired_picture(), s.paired_picture) << s.status;
        EXPECT_EQ(w.status_text()->text().toStdString(), s.text) << s.status;
    }
    // Accessible names are checked, so the buttons have names even though they show pictures.
    EXPECT_EQ(w.settings_button()->accessibleName().toStdString(), "Setting");
    EXPECT_EQ(w.feedback_button()->accessibleName().toStdString(), "Feedback");
    EXPECT_FALSE(w.picture()->accessibleName().isEmpty());
}

TEST_F(QtShellTest, CtrlShiftOnTheSettingsPictureTogglesCaptureOnlyWhenPaired) {
    CZoomMain w(main, false);
    w.show();
    // Not paired: only refreshes the texts, no box, no capture.
    main.status = STATUS_PAIREDSIGNIN;
    QTest::mouseClick(w.settings_button(), Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(main.capture);
    // Paired: toggles and says so, without opening the settings dialog.
    main.status = STATUS_PAIRED;
    // The box is armed before the click, because the click returns only after the box is closed.
    BoxCloser boxes;
    boxes.arm();
    QTest::mouseClick(w.settings_button(), Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(main.capture);
    EXPECT_EQ(boxes.text.toStdString(), "Capture audio data start!");
    EXPECT_EQ(main.flag, 0) << "the open-dialog flag is put back";
    main.status = STATUS_IDLE;
}

// ---- the shell: menus, the status window's notifications, the open-dialog rule ---------

bool tray_present() {
    return true;
}

// The shell and the core point at each other. TearDown detaches the shell before the core is
// destroyed, so the shell never holds a pointer to a freed core.
struct ShellTest : QtShellTest {
    CQtShell shell;
    std::unique_ptr<CDuvoCore> core;
    void SetUp() override {
        QtShellTest::SetUp();
        shell.set_tray_probe(&tray_present);
        core = std::make_unique<CDuvoCore>(shell);
        shell.attach(core.get());
    }
    CMainState *shell_state() { return &shell; }
    void TearDown() override {
        shell.attach(nullptr);
        core.reset();
    }
    struct item {
        bool enabled, checked;
        std::string text;
    };
    // Builds the menu and maps each action's data id to its enabled state, checked state and text,
    // skipping separators. unique_ptr deletes the menu afterwards.
    std::map<int, item> menu(bool full) {
        std::unique_ptr<QMenu> m(shell.build_menu(full));
        std::map<int, item> items;
        for (QAction *a : m->actions())
            if (!a->isSeparator())
                items[a->data().toInt()] = {a->isEnabled(), a->isChecked(),
                                            a->text().toStdString()};
        return items;
    }
};

// The normal menu has two items and the full one has nine in every status. Capture audio is
// enabled only while exactly paired.
TEST_F(ShellTest, MenusForEachStatus) {
    auto normal = menu(false);
    EXPECT_EQ(normal.size(), 2u);
    EXPECT_EQ(normal[ID_MENU_ZOOM_SETTING].text, "Setting(&S)");
    EXPECT_EQ(normal[ID_MENU_EXIT].text, "Exit(&E)");

    struct {
        int status;
        bool capture_enabled;
    } cases[] = {{STATUS_IDLE, false},
                 {STATUS_PAIRING, false},
                 {STATUS_PAIRED, true},
                 {STATUS_PAIREDSIGNIN, false}};
    for (auto &c : cases) {
        core->OnPairNotify(NOTIFY_PAIR_STATUS, c.status);
        auto full = menu(true);
        EXPECT_EQ(full.size(), 9u);
        EXPECT_EQ(full[ID_MENU_CAPTURE_AUDIO].enabled, c.capture_enabled) << c.status;
        EXPECT_TRUE(full[ID_MENU_ENABLE_SRTP].checked) << "SRTP is on at start";
        EXPECT_FALSE(full[ID_MENU_DEBUG_MODE].checked);
        EXPECT_EQ(full[ID_MENU_LOG_SERVICE].text, "Start Log Service(&K)");
        EXPECT_EQ(full[ID_MENU_EXPORT_LOG].text, "Export Log(&O)");
    }
    // Capture on while paired, then the menu opened in another status turns it off.
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
    shell.OnMenuCommand(ID_MENU_CAPTURE_AUDIO);
    EXPECT_TRUE(menu(true)[ID_MENU_CAPTURE_AUDIO].checked);
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIREDSIGNIN);
    auto full = menu(true);
    EXPECT_FALSE(full[ID_MENU_CAPTURE_AUDIO].checked);
    EXPECT_FALSE(core->capture_audio());

    // Log service and debug mode are toggled back below, but SRTP stays off for the rest of this
    // test.
    shell.OnMenuCommand(ID_MENU_DEBUG_MODE);
    shell.OnMenuCommand(ID_MENU_ENABLE_SRTP);
    shell.OnMenuCommand(ID_MENU_LOG_SERVICE);
    full = menu(true);
    EXPECT_TRUE(full[ID_MENU_DEBUG_MODE].checked);
    EXPECT_FALSE(full[ID_MENU_ENABLE_SRTP].checked);
    EXPECT_EQ(full[ID_MENU_LOG_SERVICE].text, "Cancel Phone Syslog(&C)");
    shell.OnMenuCommand(ID_MENU_LOG_SERVICE);
    shell.OnMenuCommand(ID_MENU_DEBUG_MODE);

    // With Lang=1 the setting item has its own id, ID_MENU_ZOOM_SETTING_ZH, and the texts change
    // language.
    load("Lang=1\n");
    EXPECT_EQ(menu(false)[ID_MENU_ZOOM_SETTING_ZH].text, "设置(&S)");
    EXPECT_EQ(menu(true)[ID_MENU_ABOUT].text, "关于(&A)");
}

TEST_F(ShellTest, TrayTipFollowsTheStatus) {
    core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
    EXPECT_EQ(shell.tip().toStdString(), "Ostrelle\nStatus: Connected");
    EXPECT_TRUE(shell.has_tray());
    // The language changed meanwhile: resting the pointer on the icon rewrites the tip.
    load("Lang=1\n");
    // A ToolTip help event sent to the tray icon stands in for resting the pointer on it, which
    // rebuilds the tip in the current language.
    QHelpEvent hover(QEvent::ToolTip, QPoint(1, 1), QPoint(1, 1));
    QList<QSystemTrayIcon *> icons = shell.findChildren<QSystemTrayIcon *>();
    ASSERT_EQ(icons.size(), 1);
    QApplication::sendEvent(icons[0], &hover);
    EXPECT_EQ(shell.tip().toStdString(), "Ostrelle\n状态： 连接成功");
}

bool no_tray() {
    return false;
}

// Without a tray, housekeeping logs the tip instead of showing it. Five ticks in one status give
// one line, and a status change gives a second.
TEST_F(QtShellTest, WithoutATrayHousekeepingLogsTheTipOnlyWhenItChanges) {
    CQtShell shell;
    shell.set_tray_probe(&no_tray);
    CDuvoCore core(shell);
    shell.attach(&core);
    LogCapture log;
    core.OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
    for (int i = 0; i < 5; i++) core.OnTimer(TIMER_HOUSEKEEPING);
    EXPECT_FALSE(shell.has_tray());
    EXPECT_EQ(1, log.count("tray tip:")) << log.text();
    core.OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_IDLE);
    core.OnTimer(TIMER_HOUSEKEEPING);
    EXPECT_EQ(2, log.count("tray tip:")) << log.text();
    shell.attach(nullptr);
}

TEST_F(ShellTest, SecondNotificationReachesTheStatusWindowOnlyWhileItIsOpen) {
    // Calls the second observer from a worker thread while this thread pumps events, so a call
    // that waits for the UI thread can finish. The 2 s limit keeps a call that never returns from
    // hanging the test.
    auto from_thread = [&](int status) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            CQtShell::observer_status_window(&shell, NOTIFY_PAIR_STATUS, status);
            done = true;
        });
        QElapsedTimer waited;
        waited.start();
        while (!done && waited.elapsed() < 2000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        t.join();
        EXPECT_TRUE(done);
    };
    bool checked = false;
    // The outer timer fires once the loop runs. The inner one fires 20 ms later, inside the modal
    // loop of the status window that OnTrayLeftClick starts.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(20, [&] {
            ASSERT_NE(shell.status_window(), nullptr);
            EXPECT_EQ(shell.message_box_flag(), 1) << "the status window counts as an open dialog";
            // The core's status is set first, then the observer is called from a thread. Events
            // are pumped until the window shows the paired picture.
            core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
            std::thread t([&] {
                CQtShell::observer_status_window(&shell, NOTIFY_PAIR_STATUS, STATUS_PAIRED);
            });
            QElapsedTimer waited;
            waited.start();
            while (!shell.status_window()->shows_paired_picture() && waited.elapsed() < 2000)
                QApplication::processEvents(QEventLoop::AllEvents, 10);
            t.join();
            EXPECT_TRUE(shell.status_window()->shows_paired_picture());
            // A second click while it is open opens nothing new.
            shell.OnTrayLeftClick();
            checked = true;
            // Ending the modal loop lets OnTrayLeftClick return.
            shell.status_window()->reject();
        });
        shell.OnTrayLeftClick();  // runs the status window modally
    });
    QElapsedTimer waited;
    waited.start();
    while (!checked && waited.elapsed() < 3000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    // Gives the closed window time to be removed before the checks.
    QTest::qWait(50);
    ASSERT_TRUE(checked);
    EXPECT_EQ(shell.status_window(), nullptr) << "the window is gone once closed";
    EXPECT_EQ(shell.message_box_flag(), 0);
    // The session keeps calling its second observer: nothing is reached, nothing waits forever.
    from_thread(STATUS_IDLE);
}

// The request comes from a worker thread, while the dialog has to appear on this thread. The loop
// finds it among the top-level widgets.
TEST_F(ShellTest, PairCodeRequestRunsTheDialogOnTheMainThreadAndCancelReleasesIt) {
    std::string code;
    std::atomic<int> result{0};
    std::thread t([&] { result = shell.run_pair_code_dialog(&code); });
    CPairCodeDlg *dlg = nullptr;
    QElapsedTimer waited;
    waited.start();
    while (!dlg && waited.elapsed() < 2000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<CPairCodeDlg *>(w); d && d->isVisible() && d->open_flag())
                dlg = d;
    }
    ASSERT_NE(dlg, nullptr);
    QTest::keyClicks(dlg->edit(), QStringLiteral("654321"));
    QTest::keyClick(dlg->edit(), Qt::Key_Return);
    t.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(code, "654321");

    // A cancel from the main thread closes an open dialog and releases the thread.
    shell.arm_pair_code_dialog();
    std::thread t2([&] { result = shell.run_pair_code_dialog(&code); });
    waited.restart();
    dlg = nullptr;
    while (!dlg && waited.elapsed() < 2000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<CPairCodeDlg *>(w); d && d->isVisible() && d->open_flag())
                dlg = d;
    }
    ASSERT_NE(dlg, nullptr);
    // Cancelling on the main thread closes the open dialog, and the waiting thread returns -1.
    shell.cancel_pair_code_dialog();
    t2.join();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(dlg->open_flag());

    // A cancel that came before the request holds: the request returns at once.
    std::thread t3([&] { result = shell.run_pair_code_dialog(&code); });
    t3.join();
    EXPECT_EQ(result, -1);
    shell.arm_pair_code_dialog();
}

TEST_F(ShellTest, WhileADialogIsOpenTheTrayOpensNothingElse) {
    // A nonzero open-dialog flag is what keeps the tray click and the menu commands from opening
    // anything.
    core->m_bMessageBox = 1;
    shell.OnTrayLeftClick();
    EXPECT_EQ(shell.status_window(), nullptr);
    shell.OnMenuCommand(ID_MENU_ABOUT);  // returns at once: nothing opened
    shell.OnMenuCommand(ID_MENU_ZOOM_SETTING);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    core->m_bMessageBox = 0;
}

// ---- pictures of every window, in both languages -------------------------------------------

void save(QWidget &w, const std::string &name) {
    // Sizes the widget to its contents before grabbing, so the picture shows it at its natural
    // size.
    w.adjustSize();
    const QString path =
        QStringLiteral(OSTRELLE_SCREENSHOT_DIR "/%1.png").arg(QString::fromStdString(name));
    QPixmap pm = w.grab();
    EXPECT_FALSE(pm.isNull()) << name;
    EXPECT_TRUE(pm.save(path)) << path.toStdString();
}

TEST_F(ShellTest, ScreenshotsOfEveryWindow) {
    std::filesystem::create_directories(OSTRELLE_SCREENSHOT_DIR);
    for (int lang : {0, 1}) {
        load("Lang=" + std::to_string(lang) + "\nPhoneIP=192.168.1.20\n");
        const std::string sfx = lang == 1 ? "_zh" : "_en";
        {
            // shell_state hands the shell to the dialogs as the CMainState they take.
            CZoomMain w(*this->shell_state(), false);
            save(w, "status_window_not_paired" + sfx);
            core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_PAIRED);
            CZoomMain paired(*this->shell_state(), true);
            save(paired, "status_window_paired_no_tray" + sfx);
            core->OnPairNotify(NOTIFY_PAIR_STATUS, STATUS_IDLE);
        }
        {
            CPairCodeDlg dlg(lang);
            dlg.edit()->setText(QStringLiteral("123"));
            save(dlg, "pair_code_dialog" + sfx);
        }
        {
            CZoomSetting dlg(*this->shell_state());
            save(dlg, "setting_dialog" + sfx);
        }
        {
            CSettingDlg dlg(*this->shell_state());
            QTest::mouseClick(dlg.reset_ip(), Qt::LeftButton);
            QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);  // shows the red line
            save(dlg, "address_dialog" + sfx);
        }
        {
            CAboutDlg dlg(*this->shell_state());
            save(dlg, "about_box" + sfx);
        }
        for (bool full : {false, true}) {
            std::unique_ptr<QMenu> m(shell.build_menu(full));
            save(*m, std::string(full ? "menu_full" : "menu_normal") + sfx);
        }
        // message_box returns only after the box is closed. on_open saves the box while it is
        // still open.
        for (int text : {IDS_WRONG_CODE, IDS_CONNECT_FAILED_DISABLED, IDS_USB_INIT_FAIL}) {
            BoxCloser boxes;
            boxes.on_open = [&](QMessageBox *b) {
                save(*b, "message_box_" + std::to_string(text) + sfx);
            };
            boxes.arm();
            shell.message_box(text, IDS_CAPTION,
                              text == IDS_USB_INIT_FAIL ? BOX_EXCLAMATION : BOX_ERROR);
            EXPECT_EQ(boxes.seen, 1);
        }
    }
    // The tray icons at the panel sizes, on a light and on a dark panel.
    const int sizes[] = {16, 22, 24, 32};
    // Five icons of 40 px give a width of 200, and eight rows of 36 px a height of 288. Rows 0 to
    // 3 are light and rows 4 to 7 dark, and row 5, for example, draws at 22 px.
    QImage sheet(5 * 40, 2 * 4 * 36, QImage::Format_ARGB32);
    QPainter p(&sheet);
    for (int row = 0; row < 8; ++row) {
        const bool dark = row >= 4;
        const int size = sizes[row % 4];
        p.fillRect(0, row * 36, sheet.width(), 36,
                   dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0));
        // Each icon is drawn 4 px into its 40 px cell and 2 px into its 36 px row, so even the 32
        // px size fits.
        for (int i = 0; i < 5; ++i)
            p.drawPixmap(i * 40 + 4, row * 36 + 2,
                         artwork_tray_icon(tray_icon(i)).pixmap(size, size));
    }
    // Painting ends before the sheet is saved.
    p.end();
    EXPECT_TRUE(sheet.save(QStringLiteral(OSTRELLE_SCREENSHOT_DIR "/tray_icons.png")));
}

// ---- update prompt -----------------------------------------------------------------------

TEST(UpdateOffer, VersionBetweenParenthesesAndAnyDifferencePrompts) {
    // The offered version is the text between the parentheses. Any difference from the program's
    // own version prompts, even an older one, and an empty own version never prompts. Missing,
    // unclosed or empty parentheses give an empty version.
    struct {
        const char *url, *own;
        const char *offered;
        bool prompt;
    } cases[] = {
        {"https://x/app(1.2.3.4).zip", "0.1.0.0", "1.2.3.4", true},
        {"https://x/app(0.0.9.0).zip", "0.1.0.0", "0.0.9.0", true},  // older ones too
        {"https://x/app(0.1.0.0).zip", "0.1.0.0", "0.1.0.0", false},
        {"https://x/app.zip", "0.1.0.0", "", false},
        {"https://x/app(1.2", "0.1.0.0", "", false},
        {"https://x/app()", "0.1.0.0", "", false},
        {"", "0.1.0.0", "", false},
        {"https://x/app(1.0)", "", "1.0", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(update_offered_version(c.url), c.offered) << c.url;
        EXPECT_EQ(update_should_prompt(c.url, c.own), c.prompt) << c.url;
    }
    // Two hundred digits between the parentheses give an empty version.
    EXPECT_EQ(update_offered_version("x(" + std::string(200, '9') + ")"), "") << "bounded";
}

}  // namespace
