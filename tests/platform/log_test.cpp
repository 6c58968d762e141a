/*
 * Exercises the log at two levels: CLog and CLogFile directly on files in a temporary folder, and
 * the global entry points with the log_limit flood control. The tests cover line format and level
 * names, which levels pass for a given limit and debug flag, and the per-phone file. They also
 * cover cutting long lines at LOG_LINE_MAX, wide-to-UTF-8 conversion and trimming a file above
 * LOG_TRIM_THRESHOLD. The variadic helpers turn test arguments into the va_list that the
 * write_line methods take.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <regex>

#include "platform/clog.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "tests/support/temp_dir.h"

namespace {

// phone picks the target: 0 writes the program log, and the phone-log test passes 1 to reach the
// per-phone file.
void write(CLog &log, int phone, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log.write_line(phone, level, fmt, ap);
    va_end(ap);
}

void wwrite(CLog &log, int level, const wchar_t *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log.write_wline(0, level, fmt, ap);
    va_end(ap);
}

struct LogFixture : ::testing::Test {
    TempDir dir;
    CLog log;
    std::string path = dir.file("Quellin.log");
    // init takes the log path, the prefix to which per-phone file names are appended, and the
    // level limit 6.
    void SetUp() override { log.init(path, dir.path() + "/Quellin.log", 6); }
};

TEST_F(LogFixture, LineFormatAndLevelNames) {
    write(log, 0, LL_INFO, "hello %d\n", 42);
    write(log, 0, LL_NOTICE, "notice\n");
    write(log, 0, LL_ERR, "err\n");
    std::string text = read_file(path);
    // Level names are right-aligned to one width (" INFO", "NOTICE", "  ERR") after a bracketed
    // timestamp with milliseconds.
    std::regex line(R"(\[\d\d/\d\d/\d{4} : \d\d:\d\d:\d\d\.\d{3}\] INFO: hello 42\n)"
                    R"(\[[^\]]+\]NOTICE: notice\n)"
                    R"(\[[^\]]+\]  ERR: err\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogFixture, LevelLimitAndDebugFlag) {
    // A level passes when it is at most the limit, or whenever debug is set. With limit 6, level 7
    // is dropped unless debug is 1. Limit 0 lets only level 0 through.
    struct Case {
        int limit, debug, level;
        bool written;
    } cases[] = {
        {6, 0, 6, true},  {6, 0, 7, false}, {6, 1, 7, true}, {6, 1, 9, true},
        {3, 0, 4, false}, {3, 0, 3, true},  {0, 0, 0, true}, {0, 0, 1, false},
    };
    for (const Case &c : cases) {
        log.level_limit = c.limit;
        log.debug = c.debug;
        // Growth of the file size, not its content, tells whether the line was written.
        off_t before = std::filesystem::file_size(path);
        write(log, 0, c.level, "x\n");
        off_t after = std::filesystem::file_size(path);
        EXPECT_EQ(after > before, c.written)
            << "limit " << c.limit << " debug " << c.debug << " level " << c.level;
    }
}

TEST_F(LogFixture, PhoneLogTakesEveryLevelWithoutPrefix) {
    log.level_limit = 0;
    // The colons are dropped from the address and the rest is appended to the prefix with ".log".
    // An empty name falls back to "phone_syslog".
    log.set_phone_file("02:00:5E:AA:BB:CC");
    EXPECT_EQ(log.phone_file(), dir.path() + "/Quellin.log02005EAABBCC.log");
    // Phone lines keep the raw text with no timestamp or level prefix, and LL_ANY passes even with
    // limit 0.
    write(log, 1, LL_ANY, "<13>raw line %s\n", "from phone");
    EXPECT_EQ(read_file(log.phone_file()), "<13>raw line from phone\n");
    log.set_phone_file("");
    EXPECT_EQ(log.phone_file(), dir.path() + "/Quellin.logphone_syslog.log");
}

TEST_F(LogFixture, LongLinesAreCutNotOverrun) {
    std::string big(10000, 'a');
    write(log, 0, LL_INFO, "%s\n", big.c_str());
    std::string text = read_file(path);
    // The body is everything after "INFO: " (6 characters), line feed included. A 10000-character
    // line must come out as exactly LOG_LINE_MAX bytes that still end in a line feed.
    size_t body = text.size() - text.find("INFO: ") - 6;
    EXPECT_EQ(body, size_t(LOG_LINE_MAX));
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogFixture, WideLinesBecomeUtf8) {
    wwrite(log, LL_INFO, L"name %ls %d\n", L"\u8bdd\u673a caf\u00e9", 7);
    std::string text = read_file(path);
    // Each wide character of the argument is encoded as its UTF-8 bytes, so the accented letter
    // becomes two bytes.
    EXPECT_NE(text.find("name \xe8\xaf\x9d\xe6\x9c\xba caf\xc3\xa9 7\n"), std::string::npos)
        << text;
}

TEST(LogFile, UnopenableFileDropsTheLine) {
    CLog log;
    log.init("/nonexistent-dir/x/Quellin.log", "/nonexistent-dir/x/", 6);
    write(log, 0, LL_INFO, "dropped\n");  // must not crash or throw
    SUCCEED();
}

// A sparse file of the given size whose last bytes and some line feeds are known.
void make_sparse_log(const std::string &path, off_t size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file with a hole that reads as zeros, so even the largest size needs
    // no real writes.
    ASSERT_EQ(ftruncate(fd, size), 0);
    // A line feed a little way into the newer half, and a recognisable tail.
    const char mark[] = "\nfirst kept line\n";
    // The mark's line feed sits 100 bytes into the last LOG_TRIM_KEEP bytes. A trim that keeps
    // that tail must skip those 100 zeros and the feed, and begin at "first kept line".
    pwrite(fd, mark, sizeof mark - 1, size - LOG_TRIM_KEEP + 100);
    const char tail[] = "newest line\n";
    pwrite(fd, tail, sizeof tail - 1, size - (sizeof tail - 1));
    close(fd);
}

TEST(LogFile, TrimsOnlyAboveThresholdKeepingNewerHalfFromLineBoundary) {
    TempDir dir;
    const std::string path = dir.file("big.log");
    struct Case {
        off_t size;
        bool trimmed;
    } cases[] = {{LOG_TRIM_THRESHOLD, false},
                 {LOG_TRIM_THRESHOLD + 1, true},
                 {LOG_TRIM_THRESHOLD + 4000, true}};
    for (const Case &c : cases) {
        make_sparse_log(path, c.size);
        CLogFile f;
        ASSERT_EQ(f.open_or_trim(path), 0);  // first open never trims
        ASSERT_EQ(f.open_or_trim(path), 0);  // the check before a write
        f.write("appended\n", 9);
        f.close();
        std::string text = read_file(path);
        if (!c.trimmed) {
            // At exactly the threshold nothing is cut, and the file only grows by the 9 appended
            // bytes.
            EXPECT_EQ(off_t(text.size()), c.size + 9);
            continue;
        }
        // Starts right after the first line feed of the newer half and keeps
        // everything after it, the newest lines included.
        EXPECT_EQ(text.rfind("first kept line\n", 0), 0u) << "size " << c.size;
        // The kept tail is LOG_TRIM_KEEP bytes. Its first 101 bytes (100 zeros and the line feed)
        // are dropped, then the 9 appended bytes are added.
        EXPECT_EQ(off_t(text.size()), LOG_TRIM_KEEP - 101 + 9);
        EXPECT_EQ(text.substr(text.size() - 21), "newest line\nappended\n");
    }
}

TEST(LogEntryPoints, StandardOutputBeforeInitAndAfterClear) {
    // With no callbacks set, both entry points write the bare formatted text to standard output,
    // with no timestamp or level.
    log_clear_callbacks();
    testing::internal::CaptureStdout();
    log_print(0, LL_DEBUG, "before %s\n", "init");
    log_wprint(0, LL_DEBUG, L"wide %d\n", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before init\nwide 5\n");
}

// A flood is written as its first line, then held back; once a second has
// passed one summary tells how many were held, and counts as a line itself.
TEST(LogLimit, HeldBackEventsAreToldOfOnceByASummary) {
    log_limit l;
    EXPECT_TRUE(log_limit_pass(&l, 1000));
    EXPECT_EQ(-1, log_limit_summary_wait(&l, 1000));  // nothing held back
    for (int i = 1; i <= 9; i++) EXPECT_FALSE(log_limit_pass(&l, 1000 + i));
    // The window opened by the line at 1000 closes at 2000, so the wait left at 1009 is 2000 -
    // 1009 = 991.
    EXPECT_EQ(991, log_limit_summary_wait(&l, 1009));
    EXPECT_EQ(0u, log_limit_summary(&l, 1999));
    // At 2000 a full second has passed since the written line, so the nine held events are
    // reported; at 1999 it has not.
    EXPECT_EQ(9u, log_limit_summary(&l, 2000));
    EXPECT_EQ(0u, log_limit_summary(&l, 9000));  // told once
    EXPECT_FALSE(log_limit_pass(&l, 2500));      // the summary was a line
    // With true the summary is given at 2600, only 600 after the previous one, and reports the
    // single event held at 2500.
    EXPECT_EQ(1u, log_limit_summary(&l, 2600, true));
    // A line written after held events tells of them with its own count.
    EXPECT_FALSE(log_limit_pass(&l, 2700));
    EXPECT_TRUE(log_limit_pass(&l, 3700));
    EXPECT_EQ(-1, log_limit_summary_wait(&l, 3700));
    // count totals every event passed to log_limit_pass: 1000, the nine at 1001-1009, 2500, 2700
    // and 3700 make 13.
    EXPECT_EQ(13u, l.count);
    // A clock that went back lets the line through rather than mute it.
    EXPECT_TRUE(log_limit_pass(&l, 100));
}

TEST(LogLimit, LinesCarryTheCountOnceThereWereSeveral) {
    testing::internal::CaptureStdout();
    log_clear_callbacks();
    log_limit l;
    // The first event at 10 is printed plainly and the four at 11-14 are held.
    for (int i = 0; i < 5; i++) log_limited(&l, 10 + i, LL_WARN, "bad pdu %d\n", i);
    // At 500 less than a second has passed, so this flush prints nothing. The four held events are
    // folded into the "(6 so far)" of the line at 2000.
    log_limit_flush(&l, 500, LL_WARN, "bad pdus");
    log_limited(&l, 2000, LL_WARN, "bad pdu %d\n", 5);
    log_limited(&l, 2001, LL_WARN, "bad pdu %d\n", 6);
    log_limit_flush(&l, 3001, LL_WARN, "bad pdus");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "bad pdu 0\n"
              "bad pdu 5 (6 so far)\n"
              "bad pdus: 1 more not logged (7 so far)\n");
}

TEST(LogEntryPoints, InitWritesBannerAndRunsCrashHook) {
    TempDir dir;
    static int hook_calls = 0;
    log_set_crash_hook([] { ++hook_calls; });
    log_init(dir.file("Quellin.log"), dir.path() + "/Quellin.log", 6);
    log_print(0, LL_INFO, "after banner\n");
    log_clear_callbacks();
    log_set_crash_hook(nullptr);
    // log_init ran the crash hook exactly once.
    EXPECT_EQ(hook_calls, 1);
    std::string text = read_file(dir.file("Quellin.log"));
    // Before any other line, log_init writes a banner of Version, SYSTEM and BUILD lines between
    // two rules of 63 '='.
    std::regex banner(R"(\[[^\]]+\]EMERG: ={63}\n)"
                      R"(\[[^\]]+\]EMERG: Version : \d+\.\d+\.\d+\.\d+ \n)"
                      R"(\[[^\]]+\]EMERG: SYSTEM  : .+ .*bit\n)"
                      R"(\[[^\]]+\]EMERG: BUILD   : \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\n)"
                      R"(\[[^\]]+\]EMERG: ={63}\n)"
                      R"(\[[^\]]+\] INFO: after banner\n)");
    EXPECT_TRUE(std::regex_match(text, banner)) << text;
}

}  // namespace
