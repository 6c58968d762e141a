// The feedback dialog's rules on the offscreen platform, a submission to a
// local HTTPS server through the dialog, the Qt log export, and pictures of
// the dialog and both result boxes in both languages.
#include <curl/curl.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/config.h"
#include "shell/feedback_info.h"
#include "shell/qt/export_log.h"
#include "shell/qt/feedback_dialog.h"
#include "shell/qt/feedback_result.h"
#include "shell/qt/main_state.h"
#include "shell/qt/shell_actions.h"
#include "shell/qt/zoom_list_box.h"
#include "shell/res/string_table.h"
#include "tests/shell/feedback_test_server.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own APPDATA in a temporary folder, holding a data folder with one log file.
// It also gets a picture file in a second temporary folder, and the in-memory language is set to 0
// before and after the test.
class FeedbackDialog : public ::testing::Test {
  protected:
    // curl's global state is set up once for the whole suite, before any upload in these tests
    // runs, and torn down after the last one.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override {
        // APPDATA points at the temporary folder, so the data folder and the working folder that
        // the tests inspect live under this path.
        setenv("APPDATA", appdata_.path().c_str(), 1);
        data_ = appdata_.path() + "/Mirelta/Ostrelle/";
        fs::create_directories(data_);
        // A log file in the data folder gives the log export and the uploads with logs something
        // to pack.
        write_file(data_ + "Quellin.log", "[09/12/2026 : 08:05:03.000] INFO: start_up 0\n");
        // Language 0 is the one whose placeholders and button texts the tests compare against;
        // Screenshots switches to 1, so TearDown sets it back.
        config_change_in_memory([&](config_values &v) { v.lang = 0; });
        picture_ = pictures_.file("shot.png");
        // These bytes are compared with the copy that add_picture makes in the working folder.
        write_file(picture_, "\x89PNG first picture");
    }
    void TearDown() override {
        unsetenv("APPDATA");
        // The language is reset even when a test fails partway, so a Screenshots failure cannot
        // leave language 1 for the next test.
        config_change_in_memory([&](config_values &v) { v.lang = 0; });
    }
    // The working folder where add_picture puts its copies; whether it still exists after a
    // submission tells success from failure.
    std::string folder() const { return data_ + "Feedback Info/"; }

    TempDir appdata_;
    TempDir pictures_;
    std::string data_;
    std::string picture_;
};

// Gets the placeholder of the given language as a QString (the description one when description is
// true, else the contact one) for comparison with the widgets' texts.
QString placeholder(int lang, bool description) {
    const feedback_placeholders p = feedback_placeholder_texts(lang);
    return QString::fromStdString(description ? p.description : p.contact);
}

}  // namespace

// Placeholders are put in and taken out with the focus, are grey, and count
// as empty in either language; Submit follows content and the log box.
TEST_F(FeedbackDialog, PlaceholdersAndSubmitEnabling) {
    // The callback answers whether the program is exiting; returning false keeps the dialog open
    // for the whole test.
    CFeedback dlg([] { return false; });
    dlg.show();
    // Focus events go only to widgets of the active window, so the placeholder switching on focus
    // in and out below depends on this call.
    QApplication::setActiveWindow(&dlg);
    EXPECT_EQ(dlg.description()->toPlainText(), placeholder(0, true));
    EXPECT_EQ(dlg.contact()->text(), placeholder(0, false));
    // Placeholder text is drawn grey (192, 192, 192); real text turns black, as checked further
    // down.
    EXPECT_EQ(dlg.contact()->palette().color(QPalette::Text), QColor(192, 192, 192));
    EXPECT_TRUE(dlg.upload_log()->isChecked());
    // With the log box checked, Submit is on even though both fields hold only placeholders,
    // because the logs alone count as content.
    EXPECT_TRUE(dlg.submit_button()->isEnabled());

    dlg.contact()->setFocus();
    // Delivers the focus-in event that clears the contact placeholder.
    QApplication::processEvents();
    EXPECT_EQ(dlg.contact()->text(), "");
    dlg.description()->setFocus();  // contact loses the focus while empty
    QApplication::processEvents();
    EXPECT_EQ(dlg.contact()->text(), placeholder(0, false));
    EXPECT_EQ(dlg.description()->toPlainText(), "");

    // Without the logs, only content enables Submit; the other language's
    // placeholder is no content either.
    dlg.upload_log()->click();
    EXPECT_FALSE(dlg.submit_button()->isEnabled());
    // The language 1 contact placeholder still counts as empty while language 0 is active: Submit
    // stays off and the text stays grey.
    dlg.contact()->setText(placeholder(1, false));
    EXPECT_FALSE(dlg.submit_button()->isEnabled());
    EXPECT_EQ(dlg.contact()->palette().color(QPalette::Text), QColor(192, 192, 192));
    dlg.contact()->setText("me@example.com");
    EXPECT_TRUE(dlg.submit_button()->isEnabled());
    EXPECT_EQ(dlg.contact()->palette().color(QPalette::Text), QColor(Qt::black));
    // Clearing the contact again, with the log box unchecked, turns Submit off.
    dlg.contact()->setText("");
    EXPECT_FALSE(dlg.submit_button()->isEnabled());
    // Checking the log box again turns Submit back on with no typed content at all.
    dlg.upload_log()->click();
    EXPECT_TRUE(dlg.submit_button()->isEnabled());
}

// Enter in the description adds a line break at the end; anywhere else it
// does nothing, and it never submits.
TEST_F(FeedbackDialog, EnterKey) {
    CFeedback dlg([] { return false; });
    int results = 0;
    // Counts result boxes; a submission would end in show_result, so a count of 0 after the Enter
    // presses shows nothing was submitted.
    dlg.show_result = [&](int) { ++results; };
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    dlg.description()->setFocus();
    QApplication::processEvents();
    dlg.description()->setPlainText("crackle");
    QTextCursor start = dlg.description()->textCursor();
    start.movePosition(QTextCursor::Start);
    // The cursor is placed at the start, so the check below proves the break goes to the end and
    // not to the cursor: "crackle" is 7 characters, the newline takes position 7, and the cursor
    // lands at 8.
    dlg.description()->setTextCursor(start);
    QTest::keyClick(dlg.description(), Qt::Key_Return);
    EXPECT_EQ(dlg.description()->toPlainText(), "crackle\n");
    EXPECT_EQ(dlg.description()->textCursor().position(), 8);

    dlg.contact()->setFocus();
    dlg.contact()->setText("me");
    QTest::keyClick(dlg.contact(), Qt::Key_Return);
    // Enter is also sent to the dialog itself, where a default button would otherwise submit.
    QTest::keyClick(&dlg, Qt::Key_Enter);
    EXPECT_EQ(dlg.contact()->text(), "me");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.uploading());
    EXPECT_EQ(results, 0);
}

// The same picture twice is one entry; two pictures of one name share one
// copy (the later wins); Delete removes the copy and the entry.
TEST_F(FeedbackDialog, PicturesAddAndDelete) {
    CFeedback dlg([] { return false; });
    dlg.show();
    // The picture list stays hidden until it holds an entry and hides again once it is empty.
    EXPECT_FALSE(dlg.picture_list()->isVisible());
    const QString first = QString::fromStdString(picture_);
    dlg.add_picture(first);
    // The same path added twice gives one list entry.
    dlg.add_picture(first);
    EXPECT_EQ(dlg.picture_list()->count(), 1);
    EXPECT_TRUE(dlg.picture_list()->isVisible());
    // The copy in the working folder keeps the source's file name.
    EXPECT_EQ(read_file(folder() + "shot.png"), "\x89PNG first picture");

    TempDir other;
    write_file(other.file("shot.png"), "\x89PNG second picture");
    // A different file with the same name gets a second list entry, but both entries share one
    // copy in the working folder, and the later bytes overwrite it.
    dlg.add_picture(QString::fromStdString(other.file("shot.png")));
    EXPECT_EQ(dlg.picture_list()->count(), 2);
    EXPECT_EQ(read_file(folder() + "shot.png"), "\x89PNG second picture");

    // No menu without a selected item; with one, "Delete" removes it.
    EXPECT_EQ(dlg.picture_list()->make_menu(), nullptr);
    dlg.picture_list()->setCurrentRow(0);
    QMenu *menu = dlg.picture_list()->make_menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Delete");
    // Deleting one of the two entries removes the single shared copy at once, while the other
    // entry stays in the list.
    menu->actions()[0]->trigger();
    delete menu;
    EXPECT_EQ(dlg.picture_list()->count(), 1);
    EXPECT_FALSE(fs::exists(folder() + "shot.png"));
    // The remaining entry can still be deleted even though its copy is already gone, and that
    // empties and hides the list.
    dlg.picture_list()->setCurrentRow(0);
    menu = dlg.picture_list()->make_menu();
    menu->actions()[0]->trigger();
    delete menu;
    EXPECT_EQ(dlg.picture_list()->count(), 0);
    EXPECT_FALSE(dlg.picture_list()->isVisible());
}

// A submission through the dialog: success closes it and removes the working
// folder; a refused one keeps the dialog, its texts and the pictures.
TEST_F(FeedbackDialog, SubmitToAnHttpsServer) {
    // pki() makes the certificates once per run; if openssl failed, there is no CA to trust.
    ASSERT_TRUE(pki().ok());
    // The test CA file lets the upload accept the local server's certificate.
    config_change_in_memory([&](config_values &v) { v.feedback_ca_file = pki().file("ca.pem"); });
    // Each status gets a fresh server and a fresh dialog: 500 must leave everything in place, and
    // 200 must close the dialog and clear the folder.
    for (const int status : {500, 200}) {
        SCOPED_TRACE(status);
        FeedbackServer server("good", status);
        ASSERT_TRUE(server.up());
        config_change_in_memory([&](config_values &v) { v.feedback_url = server.url(); });
        CFeedback dlg([] { return false; });
        std::vector<int> results;
        dlg.show_result = [&](int r) { results.push_back(r); };
        dlg.show();
        dlg.description()->setPlainText("No sound\nafter the call");
        dlg.add_picture(QString::fromStdString(picture_));
        // The click starts the upload in the background; right after it, the dialog reports
        // uploading, Submit is disabled with its busy label, and the progress bar is shown.
        QTest::mouseClick(dlg.submit_button(), Qt::LeftButton);
        EXPECT_TRUE(dlg.uploading());
        EXPECT_FALSE(dlg.submit_button()->isEnabled());
        EXPECT_EQ(dlg.submit_button()->text(), "Submitting...");
        EXPECT_TRUE(dlg.progress_bar()->isVisible());
        // QTRY_VERIFY keeps the event loop running while it polls for up to 20 s, so the upload's
        // end can reach the dialog.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.uploading(), 20000);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(dlg.submit_button()->text(), "Submit");
        EXPECT_FALSE(dlg.progress_bar()->isVisible());
        // The "submit" part is the form's last part, so finding it shows the server got the whole
        // body.
        EXPECT_NE(server.request().find("\"name\": \"submit\""), std::string::npos);
        if (status == 200) {
            // show_result receives 1 for success and 0 for failure.
            EXPECT_EQ(results[0], 1);
            // Accepted shows the dialog closed itself on success, as opposed to the Rejected seen
            // when the program exits.
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_FALSE(fs::exists(folder()));
        } else {
            EXPECT_EQ(results[0], 0);
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(dlg.description()->toPlainText(), "No sound\nafter the call");
            // After a refused submission, the picture copy stays in the working folder for a
            // retry.
            EXPECT_TRUE(fs::exists(folder() + "shot.png"));
            EXPECT_TRUE(dlg.submit_button()->isEnabled());
        }
    }
    // Config changes live in memory and would carry into later tests, so the CA file and the URL
    // are both reset.
    config_change_in_memory([&](config_values &v) { v.feedback_ca_file.clear(); });
    config_change_in_memory([&](config_values &v) { v.feedback_url = DEFAULT_FEEDBACK_URL; });
}

// The program's exit closes the dialog, cancelling an upload in progress.
TEST_F(FeedbackDialog, ExitClosesTheDialog) {
    bool exiting = false;
    // The callback reads exiting by reference, so the dialog sees the change that the timer makes
    // later.
    CFeedback dlg([&] { return exiting; });
    dlg.show();
    // The result box closes too.
    QTimer::singleShot(200, [&] { exiting = true; });
    dlg.show_result(1);
    EXPECT_TRUE(exiting);
    // The dialog closes after its result box, as Rejected.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 2000);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

// The program's exit during an upload cancels it: the dialog closes promptly,
// no result box appears and the pictures stay for the next run.
TEST_F(FeedbackDialog, ExitDuringAnUploadCancelsIt) {
    ASSERT_TRUE(pki().ok());
    FeedbackServer server("good", 200, /*slow=*/true);
    ASSERT_TRUE(server.up());
    config_change_in_memory([&](config_values &v) { v.feedback_url = server.url(); });
    config_change_in_memory([&](config_values &v) { v.feedback_ca_file = pki().file("ca.pem"); });
    // Seed 11 makes the 16 MiB of noise (16 << 20 = 16,777,216 bytes) repeatable; random bytes
    // barely compress, so the archive stays large and the slow server is still receiving when the
    // exit comes.
    std::mt19937 rng(11);
    std::string noise(16 << 20, '\0');
    for (char &c : noise) c = static_cast<char>(rng());
    write_file(data_ + "capture.pcm", noise);

    std::atomic<bool> exiting{false};
    CFeedback dlg([&] { return exiting.load(); });
    int results = 0;
    dlg.show_result = [&](int) { ++results; };
    dlg.show();
    dlg.add_picture(QString::fromStdString(picture_));
    dlg.submit();
    // Waiting for progress above 0 makes the exit land mid-upload rather than before the transfer
    // starts.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.progress_bar()->value() > 0, 20000);
    ASSERT_TRUE(dlg.uploading());
    QElapsedTimer t;
    t.start();
    exiting = true;
    // The dialog has to close within 5 s of the exit, far less than the slow server would need to
    // take 16 MiB.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 5000);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(dlg.uploading());
    // A cancelled upload shows no result box, and the picture copy stays.
    EXPECT_EQ(results, 0);
    EXPECT_TRUE(fs::exists(folder() + "shot.png"));
    config_change_in_memory([&](config_values &v) { v.feedback_ca_file.clear(); });
    config_change_in_memory([&](config_values &v) { v.feedback_url = DEFAULT_FEEDBACK_URL; });
}

// export_log_with_progress returns 0 and leaves a zip that unzip accepts. A target in a missing
// folder makes it return non-zero and call the failure callback exactly once.
TEST_F(FeedbackDialog, ExportLogOnAWorker) {
    TempDir out;
    int failures = 0;
    const auto count = [&] { ++failures; };
    EXPECT_EQ(export_log_with_progress(QString::fromStdString(out.file("log.zip")), nullptr, count),
              0);
    // unzip -tq checks every entry of the archive; exit code 0 means the archive is intact.
    EXPECT_EQ(run_cmd("unzip -tq " + out.file("log.zip")).rc, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_NE(export_log_with_progress(QString::fromStdString(out.file("no/dir/log.zip")), nullptr,
                                       count),
              0);
    EXPECT_EQ(failures, 1);
}

// The progress dialog shows only once packing has taken half a second, and
// the event loop runs meanwhile.
TEST_F(FeedbackDialog, ExportProgressAfterHalfASecond) {
    struct row {
        int work_ms;
        bool shown;
    };
    // 100 ms of work ends before the half-second mark, so no progress window appears; 1500 ms goes
    // past it.
    for (const row r : {row{100, false}, row{1500, true}}) {
        SCOPED_TRACE(r.work_ms);
        bool seen = false;
        int ticks = 0;
        QTimer watch;
        // The 50 ms timer fires only while the event loop runs during the work, and it looks for
        // the progress window by its object name.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            ++ticks;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == "exportLogProgress" && w->isVisible()) seen = true;
        });
        watch.start(50);
        // The work returns 7, and the call must pass that value through as its result.
        const int rc = export_log_run_with_progress(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(r.work_ms));
                return 7;
            },
            nullptr);
        EXPECT_EQ(rc, 7);
        EXPECT_EQ(seen, r.shown);
        if (r.shown) {
            // At 50 ms per tick, 1500 ms of work allows about 30 ticks; at least 5 shows the
            // sleeping work did not block the event loop.
            EXPECT_GE(ticks, 5) << "the event loop stood still";
        }
    }
}

// Pictures of the dialog and of both result boxes, in both languages.
TEST_F(FeedbackDialog, Screenshots) {
    // The output folder comes from the OSTRELLE_SCREENSHOT_DIR macro and is created if it is
    // missing.
    const QString dir = QStringLiteral(OSTRELLE_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    for (const int lang : {0, 1}) {
        // The language is set before each dialog is made, so each picture shows that language;
        // suffix "zh" goes with 1 and "en" with 0.
        config_change_in_memory([&](config_values &v) { v.lang = lang; });
        const QString suffix = lang == 1 ? QStringLiteral("zh") : QStringLiteral("en");
        CFeedback dlg([] { return false; });
        dlg.show();
        dlg.add_picture(QString::fromStdString(picture_));
        QApplication::processEvents();
        EXPECT_TRUE(dlg.grab().save(dir + "/feedback_dialog_" + suffix + ".png"));
        for (const int result : {1, 0}) {
            // The result box takes the result and the language directly: 1 gives
            // IDS_FEEDBACK_THANKS and 0 gives IDS_SUBMIT_FAILED, as the string table comparison
            // checks.
            CFbRstDlg box(result, lang);
            box.show();
            QApplication::processEvents();
            const QString name = result ? QStringLiteral("success") : QStringLiteral("failure");
            EXPECT_TRUE(box.grab().save(dir + "/feedback_result_" + name + "_" + suffix + ".png"));
            EXPECT_EQ(box.text().toStdString(),
                      lang_string(result ? IDS_FEEDBACK_THANKS : IDS_SUBMIT_FAILED, lang));
        }
    }
}

namespace {

// A CMainState with no pairing, no capture and no menu; tests end the shell's dialogs by setting
// exiting_ from a timer.
class FakeMain : public CMainState {
  public:
    int pair_status() const override { return 0; }
    bool exiting() const override { return exiting_; }
    std::atomic<int> &message_box_flag() override { return flag_; }
    void post_pair_notify(int, int) override {}
    bool toggle_capture_audio() override { return false; }
    void popup_full_menu(const QPoint &) override {}
    std::atomic<bool> exiting_{false};
    std::atomic<int> flag_{0};
};

// The dialog open from the menu or the status window, of the given class.
template <class T>
T *open_dialog() {
    // Returns the first visible top-level widget of type T, or nullptr.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<T *>(w); d && d->isVisible()) return d;
    return nullptr;
}

}  // namespace

// The status window's button and the menu's Export Log reach these dialogs,
// and the program's exit closes them.
TEST_F(FeedbackDialog, MenuEntriesOpenTheDialogs) {
    EXPECT_TRUE(shell_feedback_available());
    EXPECT_TRUE(shell_export_log_available());
    FakeMain main;
    bool seen_feedback = false;
    // shell_run_feedback blocks while the dialog is open. The timer fires inside it, records
    // whether a visible CFeedback exists, then sets exiting so the dialog closes and the call
    // returns.
    QTimer::singleShot(200, [&] {
        seen_feedback = open_dialog<CFeedback>() != nullptr;
        main.exiting_ = true;
    });
    shell_run_feedback(main, nullptr);
    EXPECT_TRUE(seen_feedback);

    FakeMain main2;
    QString proposed;
    // The timer runs inside the blocking export, reads the file name the file dialog proposes,
    // then sets exiting and announces the exit notice.
    QTimer::singleShot(300, [&] {
        if (auto *d = open_dialog<QFileDialog>()) {
            if (!d->selectedFiles().isEmpty())
                proposed = QFileInfo(d->selectedFiles()[0]).fileName();
        }
        main2.exiting_ = true;
        main2.exit_notice().announce();
    });
    shell_run_export_log(main2, nullptr);
    // The proposed name starts with the log file's base name followed by "_log_".
    EXPECT_TRUE(proposed.startsWith("Quellin_log_")) << proposed.toStdString();
}

int main(int argc, char **argv) {
    // The offscreen platform is chosen before QApplication is built, so the dialogs need no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
