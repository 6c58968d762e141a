// The feedback upload against a local HTTPS server with certificates made
// by a test CA at test time, and the submission's clean-up rules.
#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/zip/zip_folder.h"
#include "shell/feedback_info.h"
#include "shell/feedback_upload.h"
#include "tests/platform/zip_test_util.h"
#include "tests/shell/feedback_test_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// SetUp asserts the certificates exist, so a missing openssl fails each test with one clear
// message.
class FeedbackUpload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override {
        ASSERT_TRUE(pki().ok()) << "openssl could not make the test certificates";
        setenv("APPDATA", appdata_.path().c_str(), 1);
        data_ = appdata_.path() + "/Mirelta/Ostrelle/";
        fs::create_directories(data_);
        write_file(data_ + "Quellin.log", "[09/12/2026 : 08:05:03.000] INFO: start_up 0\n");
    }
    void TearDown() override { unsetenv("APPDATA"); }

    // Every field is fixed so the archive name is predictable; lang_id 1033 makes the desc part
    // "system lang 1033" whatever the description says. tm_year counts from 1900 and tm_mon from
    // 0.
    feedback_submission submission(const std::string &url) {
        feedback_submission s;
        s.description = "Echo on the far end\nsince 9 o'clock";
        s.contact = "it@example.com";
        s.url = url;
        s.ca_file = pki().file("ca.pem");
        s.version = "0.1.0.0";
        s.user = "alice";
        s.ip = "192.168.1.20";
        s.lang_id = 1033;
        s.local.tm_year = 2026 - 1900;
        s.local.tm_mon = 11;
        s.local.tm_mday = 9;
        s.local.tm_hour = 8;
        s.local.tm_min = 5;
        s.local.tm_sec = 3;
        return s;
    }
    // The name feedback_archive_name builds from submission()'s fields, placed in the data folder.
    std::string archive_path() const {
        return data_ + "0.1.0.0_alice_192.168.1.20_system lang 1033_2026-12-09_08-05-03.zip";
    }
    // A picture in the working folder gives content beyond the texts, and failure cases check that
    // it survives.
    void attach_picture() {
        fs::create_directories(data_ + "Feedback Info");
        write_file(data_ + "Feedback Info/screen.png", "\x89PNG picture bytes");
    }

    TempDir appdata_;
    std::string data_;
};

}  // namespace

// The form's fields arrive in order and the archive's bytes unzip; a success
// removes the working folder and the archive.
TEST_F(FeedbackUpload, FieldsInOrderAndTheArchiveUnzips) {
    FeedbackServer server("good", 200);
    ASSERT_TRUE(server.up());
    attach_picture();
    feedback_progress progress;
    // LogCapture collects log output, so a failing submit shows its messages in the assertion.
    LogCapture logs;
    ASSERT_EQ(feedback_submit(submission(server.url()), &progress), FEEDBACK_OK) << logs.text();

    const std::string req = server.request();
    const std::string file = archive_path();
    // The server's record lists the parts in order: project, action, subAction, file, submit. Each
    // size is the byte length of the part, for example "Submit" gives 6, and the file part's
    // filename is the archive's full path.
    const std::string expected =
        "{\"path\": \"/upload\", \"expect\": null, \"parts\": ["
        "{\"name\": \"project\", \"filename\": null, \"size\": 4, \"value\": \"Zoom\"}, "
        "{\"name\": \"action\", \"filename\": null, \"size\": 7, \"value\": \"Windows\"}, "
        "{\"name\": \"subAction\", \"filename\": null, \"size\": 7, \"value\": \"Problem\"}, "
        "{\"name\": \"file\", \"filename\": \"" +
        file + "\", \"size\": " + std::to_string(fs::file_size(server.received_file())) +
        "}, "
        "{\"name\": \"submit\", \"filename\": null, \"size\": 6, \"value\": \"Submit\"}]}";
    EXPECT_EQ(req, expected);
    EXPECT_GT(progress.sent.load(), 0u);
    // sent equal to total shows the progress counted the whole body.
    EXPECT_EQ(progress.sent.load(), progress.total.load());

    const cmd_result t = run_cmd("unzip -t '" + server.received_file() + "'");
    EXPECT_EQ(t.rc, 0) << t.out;
    // read_central lists the zip's central directory entries; the names are sorted, so their order
    // in the archive is not checked.
    const auto entries = read_central(read_file(server.received_file()));
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Feedback Info/", "Feedback Info/issue_info.txt",
                                               "Feedback Info/screen.png", "Quellin.log"}));
    EXPECT_FALSE(fs::exists(data_ + "Feedback Info"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(data_ + "log.txt"));
}

// Every failure is reported as one, and keeps what the user wrote: only the
// archive is removed.
TEST_F(FeedbackUpload, FailuresKeepTheWorkingFolder) {
    struct row {
        const char *what;
        const char *cert;
        int status;
        bool with_ca_file;
        int expected;
        const char *log;
    };
    // Non-2xx statuses give FEEDBACK_ERR_HTTP and refused TLS gives FEEDBACK_ERR_TRANSFER. In the
    // last row, no CA file leaves only the system store, which does not contain the test CA.
    const row rows[] = {
        {"server answers 500", "good", 500, true, FEEDBACK_ERR_HTTP, "HTTP status 500"},
        {"server answers 404", "good", 404, true, FEEDBACK_ERR_HTTP, "HTTP status 404"},
        {"certificate from an untrusted CA", "rogue", 200, true, FEEDBACK_ERR_TRANSFER,
         "Feedback upload failed"},
        {"certificate for another host", "wronghost", 200, true, FEEDBACK_ERR_TRANSFER,
         "Feedback upload failed"},
        {"test CA not configured: the system store alone", "good", 200, false,
         FEEDBACK_ERR_TRANSFER, "Feedback upload failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        FeedbackServer server(r.cert, r.status);
        ASSERT_TRUE(server.up());
        // The picture is written again for each row, so every case starts from the same working
        // folder.
        attach_picture();
        feedback_submission s = submission(server.url());
        if (!r.with_ca_file) s.ca_file.clear();
        LogCapture logs;
        EXPECT_EQ(feedback_submit(s, nullptr), r.expected);
        EXPECT_NE(logs.text().find(r.log), std::string::npos) << logs.text();
        EXPECT_EQ(read_file(data_ + "Feedback Info/screen.png"), "\x89PNG picture bytes");
        EXPECT_TRUE(fs::exists(data_ + "Feedback Info/issue_info.txt"));
        // Every failure removes the archive but keeps issue_info.txt and the picture.
        EXPECT_FALSE(fs::exists(archive_path()));
        EXPECT_FALSE(fs::exists(data_ + "log.txt"));
        // Untrusted servers never see the data.
        if (r.expected == FEEDBACK_ERR_TRANSFER) {
            // A refused handshake means no request reaches the server, so it records nothing.
            EXPECT_EQ(server.request(), "");
        }
    }
    // A retry after a failure sends the text once, not once per attempt.
    const std::string info = read_file(data_ + "Feedback Info/issue_info.txt");
    // After five failed attempts, issue_info.txt holds the texts exactly once, so each attempt
    // rewrites the file instead of appending to it.
    EXPECT_EQ(info, feedback_issue_info_bytes(submission("").description, "it@example.com"));
}

// Without the logs and with only a contact, the archive holds just issue_info.txt;
// with nothing at all and no logs, nothing is sent.
TEST_F(FeedbackUpload, WhatIsPackedWithoutTheLogs) {
    FeedbackServer server("good", 200);
    ASSERT_TRUE(server.up());
    feedback_submission s = submission(server.url());
    // With no logs and a placeholder description, only the contact is content, and the archive
    // holds issue_info.txt alone, at its root.
    s.with_logs = false;
    s.description = feedback_placeholder_texts(0).description;
    ASSERT_EQ(feedback_submit(s, nullptr), FEEDBACK_OK);
    const auto entries = read_central(read_file(server.received_file()));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "issue_info.txt");

    s.contact = feedback_placeholder_texts(1).contact;
    // With placeholders in both fields and no logs, nothing counts as content: submit returns
    // FEEDBACK_ERR_NO_CONTENT and the empty working folder is removed.
    EXPECT_EQ(feedback_submit(s, nullptr), FEEDBACK_ERR_NO_CONTENT);
    EXPECT_FALSE(fs::exists(data_ + "Feedback Info"));
}

// An archive that cannot be written is never sent, and nothing is lost.
TEST_F(FeedbackUpload, NoArchiveNoUpload) {
    FeedbackServer server("good", 200);
    ASSERT_TRUE(server.up());
    attach_picture();
    // A folder at the archive's path makes writing the archive fail.
    fs::create_directories(archive_path());  // a folder where the archive should go
    EXPECT_EQ(feedback_submit(submission(server.url()), nullptr), FEEDBACK_ERR_ARCHIVE);
    EXPECT_EQ(server.request(), "");
    EXPECT_TRUE(fs::exists(data_ + "Feedback Info/screen.png"));
}

// Cancel while the body is on its way: the worker ends promptly and keeps the folder.
TEST_F(FeedbackUpload, CancelMidUpload) {
    FeedbackServer server("good", 200, /*slow=*/true);
    ASSERT_TRUE(server.up());
    attach_picture();
    // Incompressible, so the archive is large and the slow server takes seconds.
    std::mt19937 rng(7);
    // Seed 7 gives repeatable noise of 16 MiB (16,777,216 bytes) that barely compresses.
    std::string noise(16 << 20, '\0');
    for (char &c : noise) c = static_cast<char>(rng());
    write_file(data_ + "capture.pcm", noise);

    CFeedbackJob job;
    ASSERT_EQ(job.Start(submission(server.url())), 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits until 256 KiB (262,144 bytes) have been sent, the job has finished, or 20 s have
    // passed.
    while (job.progress().sent.load() < (256u << 10) && !job.Finished() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(job.Finished()) << "the upload ended before it could be cancelled";
    const auto t0 = std::chrono::steady_clock::now();
    job.Cancel();
    // Wait returns the job's result; the cancel has to take effect within 5 s.
    EXPECT_EQ(job.Wait(), FEEDBACK_ERR_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // sent below total shows the transfer stopped partway through the body.
    EXPECT_LT(job.progress().sent.load(), job.progress().total.load());
    EXPECT_TRUE(fs::exists(data_ + "Feedback Info/screen.png"));
    EXPECT_FALSE(fs::exists(archive_path()));
}
