#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

struct ConfigFixture : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        setenv("APPDATA", dir.path().c_str(), 1);
        setenv("LANG", "en_US.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
    }
    std::string ini() const { return dir.path() + "/Mirelta/Ostrelle/Quellin.ini"; }
    std::unique_ptr<CConfig> load_from(const std::string &text) {
        data_folder();
        write_file(ini(), text);
        auto c = std::make_unique<CConfig>();
        EXPECT_EQ(c->load(), 0);
        return c;
    }
};

TEST_F(ConfigFixture, DataFolderFromAppdataCreatedWithBothLevels) {
    EXPECT_EQ(data_folder(), dir.path() + "/Mirelta/Ostrelle/");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/Mirelta/Ostrelle"));
    EXPECT_EQ(data_file("Quellin.log"), dir.path() + "/Mirelta/Ostrelle/Quellin.log");
    EXPECT_EQ(data_subfolder("Feedback Info"), dir.path() + "/Mirelta/Ostrelle/Feedback Info/");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/Mirelta/Ostrelle/Feedback Info"));
}

TEST_F(ConfigFixture, DataFolderFallsBackToXdg) {
    unsetenv("APPDATA");
    setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
    EXPECT_EQ(data_folder(), dir.path() + "/xdg/Mirelta/Ostrelle/");
    unsetenv("XDG_DATA_HOME");
}

// Runs data_folder() twice in a child process (its environment, its user and
// its once-only message stay there) with HOME, XDG_DATA_HOME and APPDATA as
// given (empty: unset); as the user nobody when asked and run as root. Its
// standard error.
std::string data_folder_in_child(const std::string &home, const std::string &xdg,
                                 const std::string &appdata, bool as_nobody,
                                 const std::string &err_path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::pair<const char *, const std::string *> vars[] = {
            {"HOME", &home}, {"XDG_DATA_HOME", &xdg}, {"APPDATA", &appdata}};
        for (const auto &[name, value] : vars) {
            if (value->empty())
                unsetenv(name);
            else
                setenv(name, value->c_str(), 1);
        }
        if (!freopen(err_path.c_str(), "w", stderr)) _exit(3);
        if (as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(4);
        data_folder();
        data_folder();
        fflush(stderr);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_file(err_path);
}

int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Every missing level is made, private to the user; a folder that cannot be
// made is said once on standard error (the log may be what is missing).
TEST(DataFolder, MakesEveryMissingLevelOrSaysOnceThatItCannot) {
    TempDir t;
    const std::string T = t.path();
    chmod(T.c_str(), 0755);  // the user nobody may look in
    std::filesystem::create_directories(T + "/home");
    std::filesystem::create_directories(T + "/home2");
    std::filesystem::create_directories(T + "/ro");
    chmod((T + "/ro").c_str(), 0555);
    write_file(T + "/file", "x");
    struct Case {
        const char *name;
        std::string home, xdg, appdata;
        bool as_nobody;
        std::string folder;  // the data folder without its trailing '/'
        std::string made;    // the highest level that had to be made ("": none)
    } cases[] = {
        {"APPDATA names a missing folder", T + "/home", "", T + "/gone/app", false,
         T + "/gone/app/Mirelta/Ostrelle", T + "/gone"},
        {"XDG_DATA_HOME under a missing ~/.local", T + "/home", T + "/home/.local/share", "", false,
         T + "/home/.local/share/Mirelta/Ostrelle", T + "/home/.local"},
        {"neither set and no ~/.local", T + "/home2", "", "", false,
         T + "/home2/.local/share/Mirelta/Ostrelle", T + "/home2/.local"},
        {"an unwritable parent", T + "/home", "", T + "/ro/app", true,
         T + "/ro/app/Mirelta/Ostrelle", ""},
        {"a file where a level belongs", T + "/home", "", T + "/file/app", false,
         T + "/file/app/Mirelta/Ostrelle", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err =
            data_folder_in_child(c.home, c.xdg, c.appdata, c.as_nobody, T + "/stderr.txt");
        if (!c.made.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(c.folder));
            EXPECT_EQ(err, "");
            for (std::string level = c.folder; level.size() >= c.made.size();
                 level = level.substr(0, level.rfind('/')))
                EXPECT_EQ(mode_of(level), 0700) << level;
        } else {
            EXPECT_FALSE(std::filesystem::exists(c.folder));
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("ostrelle: the data folder " + c.folder + "/ cannot be made"),
                      std::string::npos)
                << err;
        }
    }
}

TEST_F(ConfigFixture, LoadEdgeCases) {
    struct Case {
        const char *file;
        int auto_ip, auto_run, log_level, limit, trans, signal, media, multi;
    } cases[] = {
        {"", 1, 1, 6, 6, 1, 10026, 10028, 0},
        {"[common]\nSignalPort=8080\nMediaPort=8090\n", 1, 1, 6, 6, 1, 10026, 10028, 0},
        {"[common]\nSignalPort=8080\nMediaPort=8090\nDefautPort=1\n", 1, 1, 6, 6, 1, 8080, 8090, 0},
        {"[common]\nLogLevel=42\n", 1, 1, 42, 9, 1, 10026, 10028, 0},
        {"[common]\nLogLevel=-5\n", 1, 1, -5, 0, 1, 10026, 10028, 0},
        {"[common]\nAutoIP=7\nAutoRun=0\n", 1, 0, 6, 6, 1, 10026, 10028, 0},
        {"[common]\nAutoIP=-1\nAutoRun=-1\nTransType=-1\n", 1, 1, 6, 6, 1, 10026, 10028, 0},
        {"[common]\nAutoIP=0\nTransType=0\nMultiSession=3\n", 0, 1, 6, 6, 0, 10026, 10028, 0},
        {"[COMMON]\nlogLEVEL=7abc\n", 1, 1, 7, 7, 1, 10026, 10028, 0},
        {"[other]\nLogLevel=2\n", 1, 1, 6, 6, 1, 10026, 10028, 0},
    };
    for (const Case &c : cases) {
        const config_values cfg = load_from(c.file)->get();
        SCOPED_TRACE(c.file);
        EXPECT_EQ(cfg.auto_ip, c.auto_ip);
        EXPECT_EQ(cfg.auto_run, c.auto_run);
        EXPECT_EQ(cfg.log_level, c.log_level);
        EXPECT_EQ(log_get_level_limit(), c.limit);
        EXPECT_EQ(cfg.trans_type, c.trans);
        EXPECT_EQ(cfg.signal_port, c.signal);
        EXPECT_EQ(cfg.media_port, c.media);
        EXPECT_EQ(cfg.multi_session, c.multi);
        EXPECT_EQ(cfg.lang, 0);
    }
}

TEST_F(ConfigFixture, AbsentTransTypeKeepsTheValueInMemory) {
    data_folder();
    write_file(ini(), "[common]\n");
    CConfig c;
    c.change_in_memory([](config_values &v) { v.trans_type = 0; });
    c.load();
    EXPECT_EQ(c.get().trans_type, 0);
}

TEST_F(ConfigFixture, LanguageFromLocaleAndKey) {
    setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(load_from("")->get().lang, 1);
    EXPECT_EQ(load_from("[common]\nLang=0\n")->get().lang, 0);
    EXPECT_EQ(load_from("[common]\nLang=5\n")->get().lang, 0);
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(load_from("[common]\nLang=1\n")->get().lang, 1);
}

TEST_F(ConfigFixture, TextFieldsAndOwnKeys) {
    std::string conv(60, 'c');
    auto c_ = load_from("[common]\nPhoneIP=192.168.1.20\nConvId=" + conv +
                        "\nUpdateURL=http://u\nPhonePort=7100\nSyslogPort=5514\n"
                        "VbusBackend=vhci\nUsbipPort=3300\nUsbipBind=0.0.0.0\n");
    const config_values c = c_->get();
    EXPECT_EQ(c.phone_ip, 0xC0A80114u);
    EXPECT_EQ(std::string(c.conv_id), conv.substr(0, 47));
    EXPECT_EQ(c.update_url, "http://u");
    EXPECT_EQ(c.feedback_url, DEFAULT_FEEDBACK_URL);
    EXPECT_EQ(c.phone_port, 7100);
    EXPECT_EQ(c.syslog_port, 5514);
    EXPECT_EQ(c.vbus_backend, "vhci");
    EXPECT_EQ(c.usbip_port, 3300);
    EXPECT_EQ(c.usbip_bind, "0.0.0.0");

    auto bad_ = load_from("[common]\nPhoneIP=not-an-ip\nPhonePort=99999\nVbusBackend=foo\n");
    const config_values bad = bad_->get();
    EXPECT_EQ(bad.phone_ip, 0u);
    EXPECT_EQ(bad.phone_port, DEFAULT_PHONE_PORT);
    EXPECT_EQ(bad.vbus_backend, "usbip");
}

TEST_F(ConfigFixture, SaveWritesItsKeysInOrderAndKeepsEverythingElse) {
    auto c_ = load_from(
        "; a comment\n[other]\nkeep=me\n[common]\nAutoIP=7\nMultiSession=3\n"
        "AutoTestInterval=30\nFeedbackURL=https://x/upload\nPhonePort=7100\nnot a key line\n"
        "Unknown=1\n");
    EXPECT_EQ(c_->change([](config_values &v) {
        snprintf(v.conv_id, sizeof v.conv_id, "abc");
        v.phone_ip = 0x0A000001;
    }),
              0);
    std::string text = read_file(ini());
    EXPECT_EQ(text,
              "; a comment\n[other]\nkeep=me\n[common]\nAutoIP=1\nMultiSession=0\n"
              "AutoTestInterval=30\nFeedbackURL=https://x/upload\nPhonePort=7100\nnot a key line\n"
              "Unknown=1\nPhoneIP=10.0.0.1\nLang=0\nSignalPort=10026\nMediaPort=10028\n"
              "AutoRun=1\nLogLevel=6\nTransType=1\nUpdateURL=\nConvId=abc\n");
    EXPECT_FALSE(std::filesystem::exists(ini() + ".tmp"));

    CConfig again;
    EXPECT_EQ(again.load(), 0);
    EXPECT_STREQ(again.get().conv_id, "abc");
    EXPECT_EQ(again.get().phone_ip, 0x0A000001u);
}

TEST_F(ConfigFixture, SaveIntoMissingFileCreatesSection) {
    data_folder();
    CConfig c;
    c.change_in_memory([](config_values &v) {
        v.default_port = 1;
        v.signal_port = 8080;
    });
    EXPECT_EQ(c.save(), 0);
    std::string text = read_file(ini());
    EXPECT_EQ(text.rfind("[common]\nPhoneIP=0.0.0.0\nLang=0\nSignalPort=8080\n", 0), 0u) << text;
    EXPECT_NE(text.find("DefautPort=1\n"), std::string::npos);
    EXPECT_EQ(config_write_int("AutoRun", 0, ini()), 0);
    EXPECT_NE(read_file(ini()).find("AutoRun=0\n"), std::string::npos);
}

TEST_F(ConfigFixture, FailedSavesAreLoggedOncePerCauseAndLeaveTheFileAlone) {
    auto c = load_from("[common]\nLogLevel=7\nPhoneIP=10.0.0.9\n");
    const std::string original = read_file(ini());
    LogCapture log;
    const std::string gone = dir.path() + "/gone/Quellin.ini";
    const std::string folder = dir.path() + "/a-folder";
    std::filesystem::create_directories(folder);

    c->set_ini_path(gone);  // the data folder went away
    for (int i = 0; i < 3; i++) c->save();
    EXPECT_EQ(log.count("configuration not saved"), 1) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count(strerror(ENOENT)), 1);
    c->set_ini_path(folder);  // something else stands where the file goes
    for (int i = 0; i < 3; i++) c->save();
    EXPECT_EQ(log.count("configuration not saved"), 2);
    EXPECT_EQ(log.count(strerror(EISDIR)), 1);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));

    // A save that works ends the streak: the same cause is news again later.
    c->set_ini_path(ini());
    c->change_in_memory([](config_values &v) { v.phone_ip = 0x0A000001; });
    c->save();
    EXPECT_EQ(log.count("configuration saved again"), 1);
    EXPECT_NE(read_file(ini()).find("PhoneIP=10.0.0.1\n"), std::string::npos);
    EXPECT_NE(original, read_file(ini()));
    c->set_ini_path(gone);
    c->save();
    EXPECT_EQ(log.count("configuration not saved"), 3);
}

// A file that is there but cannot be read is reported, and never replaced by
// a save that would keep only our keys.
TEST_F(ConfigFixture, UnreadableFileFailsLoadAndSaveLeavesItAlone) {
    data_folder();
    std::filesystem::create_directory(ini());  // present, but not a readable file
    write_file(ini() + "/keep", "x");
    CConfig c;
    c.change_in_memory([](config_values &v) { v.log_level = 3; });
    EXPECT_EQ(c.load(), -1);
    EXPECT_EQ(c.get().log_level, 3) << "a failed load keeps the values in memory";
    EXPECT_EQ(c.save(), -1);
    EXPECT_EQ(config_write_int("AutoRun", 0, ini()), -1);
    EXPECT_EQ(read_file(ini() + "/keep"), "x");
}

// The process's configuration: setters save at once, each value on its own,
// and what one thread sets another reads back whole.
TEST_F(ConfigFixture, SettersSaveAndConcurrentWritersKeepEachOthersValues) {
    data_folder();
    write_file(ini(), "[common]\nUnknown=1\n");
    config_set_ini_path("");
    ASSERT_EQ(config_load(), 0);
    EXPECT_EQ(config_ini_path(), ini());

    std::thread a([] {
        for (int i = 0; i < 50; ++i) config_set_update_url("http://u/" + std::to_string(i));
    });
    std::thread b([] {
        for (int i = 0; i < 50; ++i) config_set_trans_type(i % 2);
    });
    a.join();
    b.join();
    EXPECT_EQ(config_set_conv_id(std::string(60, 'c').c_str()), 0);
    EXPECT_EQ(config_change([](config_values &v) {
                  v.lang = 1;
                  v.auto_run = 0;
              }),
              0);

    CConfig fresh;
    ASSERT_EQ(fresh.load(), 0);
    const config_values v = fresh.get();
    EXPECT_EQ(v.update_url, "http://u/49");
    EXPECT_EQ(v.trans_type, 1);
    EXPECT_EQ(std::string(v.conv_id), std::string(47, 'c'));
    EXPECT_EQ(v.lang, 1);
    EXPECT_EQ(v.auto_run, 0);
    EXPECT_NE(read_file(ini()).find("Unknown=1\n"), std::string::npos);
    config_set_ini_path("");
}

}  // namespace
