// `ostrelle --export-log PATH` as a whole process, beside a running program.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/log_export.h"
#include "tests/platform/zip_test_util.h"

namespace fs = std::filesystem;

namespace {

class ExportLog : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = home_.path() + "/Mirelta/Ostrelle";
        fs::create_directories(data_ + "/abc");
        fs::create_directories(data_ + "/Feedback Info");
        write_file(data_ + "/Quellin.ini", "[common]\nLang=1\nPhoneIP=10.0.0.9\n");
        write_file(data_ + "/Quellin.log", std::string(100000, 'L'));
        write_file(data_ + "/abc/skipped.txt", "not exported");
        write_file(data_ + "/Feedback Info/shot.png", "png");
        // Another program holds the single-instance lock, as a running one does.
        lock_fd_ = open((data_ + "/Ostrelle.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
    }
    void TearDown() override { close(lock_fd_); }

    cmd_result export_to(const std::string &path) {
        return run_cmd("APPDATA='" + home_.path() +
                           "' " OSTRELLE_BIN_DIR "/ostrelle --export-log '" + path + "' 2>" +
                           home_.file("err.txt"),
                       false);
    }
    std::string err() { return read_file(home_.file("err.txt")); }

    TempDir home_;
    TempDir out_;
    std::string data_;
    int lock_fd_ = -1;
};

std::vector<std::string> names_in(const std::string &zip) {
    std::vector<std::string> names;
    for (const auto &e : read_central(read_file(zip))) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ExportLogName, DayFirstWithTheTime) {
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 9;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(export_log_name(t), "Quellin_log_09-12-2026_08-05-03");
    t.tm_year = 999 - 1900;  // the year is padded with spaces, not zeros
    EXPECT_EQ(export_log_name(t), "Quellin_log_09-12- 999_08-05-03");
}

// Packs while another program holds the lock, prints path and size, and
// leaves the configuration as it was.
TEST_F(ExportLog, PacksTheDataFolderBesideARunningProgram) {
    const std::string ini_before = read_file(data_ + "/Quellin.ini");
    const std::string zip = out_.file("Quellin_log_09-12-2026_08-05-03.zip");
    const cmd_result r = export_to(zip);
    ASSERT_EQ(r.rc, 0) << r.out << err();
    EXPECT_EQ(r.out, zip + " " + std::to_string(fs::file_size(zip)) + " bytes\n");
    EXPECT_EQ(names_in(zip),
              (std::vector<std::string>{"Feedback Info/", "Feedback Info/shot.png", "Ostrelle.lock",
                                        "Quellin.ini", "Quellin.log"}));
    EXPECT_EQ(run_cmd("unzip -tq '" + zip + "'").rc, 0);
    EXPECT_EQ(read_file(data_ + "/Quellin.ini"), ini_before);
}

// Exported into the data folder itself: the archive is not packed into itself.
TEST_F(ExportLog, IntoTheDataFolderItself) {
    const std::string zip = data_ + "/export.zip";
    const cmd_result r = export_to(zip);
    ASSERT_EQ(r.rc, 0) << r.out << err();
    const auto names = names_in(zip);
    EXPECT_EQ(std::count(names.begin(), names.end(), "export.zip"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Quellin.log"), 1);
    EXPECT_EQ(run_cmd("unzip -tq '" + zip + "'").rc, 0);
}

// A place that cannot be written: non-zero exit, a clear message, no file.
TEST_F(ExportLog, UnwritablePathFailsClearly) {
    const std::string zip = out_.file("missing/folder/x.zip");
    const cmd_result r = export_to(zip);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(err().find("cannot export the log to " + zip), std::string::npos) << err();
    EXPECT_FALSE(fs::exists(zip));

    const cmd_result full = export_to("/dev/full");
    EXPECT_NE(full.rc, 0);
    EXPECT_NE(err().find("writing the archive failed"), std::string::npos) << err();
}
