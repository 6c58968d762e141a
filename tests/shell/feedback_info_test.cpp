// The parts of a feedback submission: issue_info.txt's bytes, the archive
// name and its desc part, the language id, the working folder's content rule.
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/feedback_info.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// GBK through iconv, and every line break stored as CR CR LF.
TEST(FeedbackIssueInfo, GbkWithDoubledCarriageReturns) {
    struct row {
        const char *description;
        const char *contact;
        std::string bytes;
    };
    const row rows[] = {
        {"", "", "Issue Description:\r\r\n\r\r\nContact Info:\r\r\n"},
        {"line one\nline two", "me@example.com",
         "Issue Description:\r\r\nline one\r\r\nline two\r\r\nContact Info:\r\r\nme@example.com"},
        // The edit control's own "\r\n" is one break, not two.
        {"a\r\nb", "c", "Issue Description:\r\r\na\r\r\nb\r\r\nContact Info:\r\r\nc"},
        // 中文 in GBK is D6 D0 CE C4; a character GBK lacks becomes '?'.
        {"中文", "\xF0\x9F\x98\x80 ok",
         "Issue Description:\r\r\n\xD6\xD0\xCE\xC4\r\r\nContact Info:\r\r\n? ok"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.description);
        EXPECT_EQ(feedback_issue_info_bytes(r.description, r.contact), r.bytes);
    }
}

TEST(FeedbackArchiveName, DescPartAndName) {
    const auto ph = feedback_placeholder_texts(1);
    struct row {
        const char *what;
        std::string description;
        int lang_id;
        std::string desc;
    };
    const row rows[] = {
        {"not a Chinese system: the language id", "whatever was typed", 1033, "system lang 1033"},
        {"Chinese system, empty", "", 2052, "no description"},
        {"Chinese system, a placeholder", ph.description, 2052, "no description"},
        {"English placeholder counts too", feedback_placeholder_texts(0).description, 2052,
         "no description"},
        {"a slash between two letters", "a/b", 2052, "ab"},
        {"only removed characters: empty, not 'no description'", "\\ / ： * ？ “ ” 《 》 |", 2052,
         ""},
        {"line breaks never reach a file name", "one\r\ntwo", 2052, "onetwo"},
        {"cut to 30 bytes between characters", "声音断断续续而且有回声问题很严重", 2052,
         "声音断断续续而且有回"},  // 10 characters of 3 bytes
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(feedback_desc_part(r.description, r.lang_id), r.desc);
    }
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 9;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(feedback_archive_name("0.1.0.0", "alice", "192.168.1.20", "no description", t),
              "0.1.0.0_alice_192.168.1.20_no description_2026-12-09_08-05-03.zip");
    // No usable interface: two underscores follow the user name.
    EXPECT_EQ(feedback_archive_name("0.1.0.0", "alice", "", "system lang 1033", t),
              "0.1.0.0_alice__system lang 1033_2026-12-09_08-05-03.zip");
}

TEST(FeedbackArchiveName, LanguageIdOfLocale) {
    const std::pair<const char *, int> rows[] = {
        {"zh_CN.UTF-8", 2052}, {"zh_CN", 2052},      {"en_US.UTF-8", 1033},
        {"en_GB.UTF-8", 2057}, {"de_DE@euro", 1031}, {"zh_TW.UTF-8", 1028},
        {"fr", 1036},          {"C", 1033},          {"POSIX", 1033},
    };
    for (const auto &[locale, id] : rows) EXPECT_EQ(lang_id_of_locale(locale), id) << locale;
}

TEST(FeedbackAddress, NeverAVirtualInterface) {
    const std::string ip = feedback_local_address();
    EXPECT_NE(ip, "127.0.0.1");  // loopback lives under /sys/devices/virtual/net
    EXPECT_NE(ip, "0.0.0.0");
    EXPECT_FALSE(feedback_user_name().empty());
}

// Content: anything in the working folder, or a real text in either field.
TEST(FeedbackContent, FolderOrRealText) {
    TempDir appdata;
    setenv("APPDATA", appdata.path().c_str(), 1);
    const std::string folder = feedback_folder(true);
    const auto en = feedback_placeholder_texts(0);
    const auto zh = feedback_placeholder_texts(1);
    EXPECT_FALSE(feedback_has_content(en.description, zh.contact));
    EXPECT_FALSE(fs::exists(folder)) << "an empty working folder is removed";
    EXPECT_TRUE(feedback_has_content("", "me@example.com"));
    EXPECT_TRUE(feedback_has_content("it crackles", ""));
    fs::create_directories(folder);
    write_file(folder + "shot.png", "p");
    EXPECT_TRUE(feedback_has_content("", ""));
    EXPECT_TRUE(fs::exists(folder + "shot.png"));
    unsetenv("APPDATA");
}
