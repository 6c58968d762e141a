// The lock probes read real GSettings schemas (compiled into a temporary
// folder) through the keyfile backend of a temporary HOME; the autostart
// clean-up works on a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/log.h"
#include "platform/pc_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// These key fragments build each case's screen-saver schema: a boolean lock key defaulting to
// true, the suspend-lock key, the same lock key typed as a string, and an unrelated key.
const char *const SCREENSAVER_LOCK =
    R"(<key name="lock-enabled" type="b"><default>true</default></key>)";
const char *const SUSPEND_LOCK =
    R"(<key name="ubuntu-lock-on-suspend" type="b"><default>true</default></key>)";
const char *const LOCK_AS_TEXT =
    R"(<key name="lock-enabled" type="s"><default>'yes'</default></key>)";
const char *const OTHER_KEY =
    R"(<key name="idle-activation-enabled" type="b"><default>true</default></key>)";
// A second, whole schema whose disable-lock-screen key, set true in a keyfile, turns the lock off
// for both probes.
const char *const LOCKDOWN =
    R"(<schema id="org.gnome.desktop.lockdown" path="/org/gnome/desktop/lockdown/">)"
    R"(<key name="disable-lock-screen" type="b"><default>false</default></key></schema>)";

struct probe_case {
    const char *name;
    std::string screensaver_keys;  // empty: no screen-saver schema at all
    std::string extra_schemas;
    const char *keyfile;  // the user's settings
    // The expected resume_need_password answer. Among these cases -1 appears only where the
    // screen-saver schema is missing altogether.
    int need_password;
    // The expected screen_saver_is_secure answer, which is -1 in every case where the lock key is
    // absent or is not a boolean.
    int secure;
    const char *log;  // every line the two probes logged
};

// Each case runs in a child: GLib reads the schema folders and the backend once
// per process.
struct probe_result {
    // -9 marks a result never parsed from the child's output, distinct from the probes' own -1, 0
    // and 1.
    int need_password = -9, secure = -9;
    std::string log;
};

probe_result run_probes(const TempDir &dir, const probe_case &c) {
    const std::string schemas = dir.file("schemas");
    std::filesystem::create_directories(schemas);
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("config/glib-2.0/settings"));
    std::string xml = "<schemalist>";
    if (!c.screensaver_keys.empty())
        xml +=
            R"(<schema id="org.gnome.desktop.screensaver" path="/org/gnome/desktop/screensaver/">)" +
            c.screensaver_keys + "</schema>";
    xml += c.extra_schemas + "</schemalist>";
    write_file(schemas + "/test.gschema.xml", xml);
    // Compiles the XML into a schema cache in the same folder that GSETTINGS_SCHEMA_DIR points the
    // child at.
    EXPECT_EQ(0, system(("glib-compile-schemas " + schemas).c_str()));
    // The keyfile backend reads user values from glib-2.0/settings/keyfile under XDG_CONFIG_HOME,
    // so an empty keyfile leaves every key at its schema default.
    write_file(dir.file("config/glib-2.0/settings/keyfile"), c.keyfile);

    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    pid_t pid = fork();
    // The child sets its environment before its first GSettings call, so GLib sees the temporary
    // folders and the keyfile backend.
    if (pid == 0) {
        close(fds[0]);
        setenv("HOME", dir.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        setenv("XDG_DATA_DIRS", dir.file("data").c_str(), 1);
        setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        LogCapture logs;
        const int need = resume_need_password();
        const int secure = system_pc_probes().screen_saver_is_secure();
        // The first line carries both answers and everything after it is the captured log, so the
        // parent can split at the first line feed.
        std::string out = std::to_string(need) + " " + std::to_string(secure) + "\n" + logs.text();
        if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent closes its copy of the write end, or the read loop below would never see end of
    // file after the child exits.
    close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    probe_result r;
    size_t nl = out.find('\n');
    // If the child died before writing both numbers, the fields stay at -9 and the log stays
    // empty.
    if (nl != std::string::npos && sscanf(out.c_str(), "%d %d", &r.need_password, &r.secure) == 2)
        r.log = out.substr(nl + 1);
    return r;
}

TEST(PcProbe, LockSettingsGiveThePasswordAndSecureScreenSaverAnswers) {
    const std::string both = std::string(SCREENSAVER_LOCK) + SUSPEND_LOCK;
    // When ubuntu-lock-on-suspend exists it decides need_password, while lock-enabled alone
    // decides secure. disable-lock-screen=true forces both to 0 even though lock-enabled defaults
    // to true.
    const probe_case cases[] = {
        {"lock on by default", SCREENSAVER_LOCK, "", "", 1, 1, "set:1\n"},
        {"lock off", SCREENSAVER_LOCK, "", "[org/gnome/desktop/screensaver]\nlock-enabled=false\n",
         0, 0, "set:0\n"},
        {"suspend lock decides resume", both, "",
         "[org/gnome/desktop/screensaver]\nlock-enabled=false\nubuntu-lock-on-suspend=true\n", 1, 0,
         "set:1\n"},
        {"suspend lock off, screen lock on", both, "",
         "[org/gnome/desktop/screensaver]\nubuntu-lock-on-suspend=false\n", 0, 1, "set:0\n"},
        {"lockdown turns the lock screen off", SCREENSAVER_LOCK, LOCKDOWN,
         "[org/gnome/desktop/lockdown]\ndisable-lock-screen=true\n", 0, 0, "set:0\n"},
        {"settings without a lock key", OTHER_KEY, "", "", 1, -1,
         "RegQueryValue 0e796bdb-100d-47d6-a2d5-f7d2daa51f51 Fail, the default need sign-in with "
         "password\nRegQuery ScreenSaverIsSecure Fail\n"},
        {"lock key not a switch", LOCK_AS_TEXT, "", "", 0, -1,
         "no ACSettingIndex\nRegQuery ScreenSaverIsSecure Fail\n"},
        {"no desktop lock settings", "", "", "", -1, -1,
         "Reg Open Key Fail\nReg Open lpPowerSchem_path Fail\n"},
    };
    for (const probe_case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        probe_result r = run_probes(dir, c);
        EXPECT_EQ(c.need_password, r.need_password);
        EXPECT_EQ(c.secure, r.secure);
        EXPECT_EQ(c.log, r.log);
    }
}

TEST(PcProbe, RemoveAutorunTakesOnlyAnOldEntryOfOurs) {
    struct autorun_case {
        const char *name;
        const char *file;
        const char *text;  // nullptr: no entry
        int removed;
    } cases[] = {
        {"no entry", "ostrelle.desktop", nullptr, 0},
        {"old entry", "ostrelle.desktop",
         "[Desktop Entry]\nType=Application\nName=Ostrelle\nExec=ostrelle -startup\n", 1},
        {"old entry, full path, other name", "Ostrelle.desktop",
         "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/ostrelle\" -startup\n", 1},
        {"user's override", "ostrelle.desktop",
         "[Desktop Entry]\nType=Application\nExec=ostrelle -startup\nHidden=true\n", 0},
        {"switched off in the desktop's settings", "ostrelle.desktop",
         "[Desktop Entry]\nExec=ostrelle -startup\nX-GNOME-Autostart-enabled=false\n", 0},
        {"another program under our name", "ostrelle.desktop",
         "[Desktop Entry]\nExec=/usr/bin/ostrelle-wrapper\n", 0},
        {"Exec outside the main group", "ostrelle.desktop",
         "[Desktop Entry]\nExec=other\n[Desktop Action x]\nExec=ostrelle\n", 0},
    };
    // An entry is removed only when the Exec of its [Desktop Entry] group runs ostrelle, by bare
    // name or full path, whatever the case of the file name. Hidden=true or
    // X-GNOME-Autostart-enabled=false must not mark it as turned off. An Exec in another group
    // does not count.
    for (const autorun_case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string autostart = dir.file("autostart");
        std::filesystem::create_directories(autostart);
        const std::string entry = autostart + "/" + c.file;
        if (c.text) write_file(entry, c.text);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        LogCapture logs;
        EXPECT_EQ(c.removed, remove_autorun());
        // remove_autorun logs nothing, whether or not it removes the entry.
        EXPECT_EQ("", logs.text());
        // The file must survive exactly when it existed and was not removed.
        EXPECT_EQ(c.text != nullptr && !c.removed, std::filesystem::exists(entry));
    }
    // XDG_CONFIG_HOME is process-wide, so it is cleared for the tests that follow.
    unsetenv("XDG_CONFIG_HOME");
}

TEST(PcProbe, OsNameComesFromOsRelease) {
    TempDir dir;
    const struct {
        const char *text, *name;
    } cases[] = {
        {"NAME=X\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=Bare\n", "Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"NAME=Only a name\n", ""},
    };
    // Double or single quotes are stripped and backslash escapes inside double quotes are undone.
    // A file without PRETTY_NAME, like a missing file, gives an empty string.
    for (const auto &c : cases) {
        write_file(dir.file("os-release"), c.text);
        EXPECT_EQ(c.name, os_release_pretty_name(dir.file("os-release"))) << c.text;
    }
    EXPECT_EQ("", os_release_pretty_name(dir.file("missing")));
    EXPECT_FALSE(os_name().empty());
    EXPECT_NE("unknown OperatingSystem.", os_name());
    // Any word-size text containing "bit" passes, the first alternative included.
    EXPECT_TRUE(os_word_size() == "AMD64 64bit" || os_word_size().find("bit") != std::string::npos);
}

}  // namespace
