// A child process starts the log (which installs the crash handler) and then
// crashes; the log, the report beside it, the notice and the exit status are
// checked from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "platform/crash_handler.h"
#include "platform/log.h"
#include "platform/os/os_thread.h"
#include "tests/support/temp_dir.h"

namespace {

// Named in the report's backtrace. The sanitizers would stop the write
// before it faults.
__attribute__((noinline, no_sanitize("address", "undefined"))) void crash_null_write_on_thread() {
    volatile int *volatile target = nullptr;
    *target = 42;
}

__attribute__((noinline)) void crash_by_abort() {
    abort();
}

volatile bool g_keep_recursing = true;

// Frames well under a page: the fault comes with the stack pointer inside the
// guard page, where no signal frame fits, so only an alternate stack lets the
// handler run.
__attribute__((noinline)) void crash_by_stack_overflow(int depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    if (g_keep_recursing) crash_by_stack_overflow(depth + 1);
    frame[1] = frame[0];
}

enum crash_kind { NULL_WRITE_ON_THREAD, ABORT, STACK_OVERFLOW_ON_THREAD };

struct crash_run {
    int status = 0;
    std::string log, report_name, report, notice;
};

// Runs the crash in a child whose log lives in dir; the notice program is ours.
crash_run crash_child(const TempDir &dir, crash_kind kind) {
    const std::string log_path = dir.file("Quellin.log");
    pid_t pid = fork();
    if (pid == 0) {
        rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);  // no core files from the test
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        setenv("APPDATA", dir.path().c_str(), 1);  // the notice program's configuration
        std::filesystem::create_directories(dir.file("Mirelta/Ostrelle"));
        write_file(dir.file("Mirelta/Ostrelle/Quellin.ini"), "[common]\nLang=0\n");
        if (!freopen(dir.file("stderr.txt").c_str(), "w", stderr)) _exit(3);
        crash_handler_set_notice_program(OSTRELLE_BIN_DIR "/ostrelle");
        log_init(log_path, log_path, -1);
        log_print(0, LL_INFO, "about to crash\n");
        switch (kind) {
            case NULL_WRITE_ON_THREAD:
                os_thread_start(crash_null_write_on_thread).join();
                break;
            case ABORT:
                crash_by_abort();
                break;
            case STACK_OVERFLOW_ON_THREAD:
                // A thread of the program, started as every one of them is.
                os_thread_start(crash_by_stack_overflow, 0).join();
                break;
        }
        _exit(0);
    }
    crash_run r;
    waitpid(pid, &r.status, 0);
    r.log = read_file(log_path);
    r.notice = read_file(dir.file("stderr.txt"));
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) {
            r.report_name = name;
            r.report = read_file(e.path().string());
        }
    }
    return r;
}

// The report's name carries the local time of the crash, to the second.
bool named_for_now(const std::string &name) {
    const std::regex pattern(R"(Quellin\.log_(\d\d)-(\d\d)-(\d{4})_(\d\d)-(\d\d)-(\d\d)\.dmp)");
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) return false;
    tm t = {};
    t.tm_mday = std::stoi(m[1]);
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_year = std::stoi(m[3]) - 1900;
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    t.tm_isdst = -1;
    const double age = difftime(time(nullptr), mktime(&t));
    return age >= 0 && age < 60;
}

void expect_common(const crash_run &r, int sig, const char *function) {
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
    EXPECT_EQ(sig, WTERMSIG(r.status));
    // The banner with E, after what was logged before the crash.
    const std::string rule(63, 'E');
    const std::regex banner(
        "about to crash\n"
        R"(\[[^\]]+\]EMERG: )" +
        rule + "\n" +
        R"(\[[^\]]+\]EMERG: Version : \S+ \n)"
        R"(\[[^\]]+\]EMERG: SYSTEM  : .+bit\n)"
        R"(\[[^\]]+\]EMERG: BUILD   : .+\n)"
        R"(\[\d\d/\d\d/\d{4} : \d\d:\d\d:\d\d\.\d{3}\]EMERG: )" +
        rule + "\n$");
    EXPECT_TRUE(std::regex_search(r.log, banner)) << r.log;
    EXPECT_TRUE(named_for_now(r.report_name)) << r.report_name;
    EXPECT_NE(std::string::npos, r.report.find("Signal  : " + std::to_string(sig))) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("Registers:\n")) << r.report;
    // The backtrace names the crashing function with its file and line.
    const std::regex frame(std::string(R"(#\d\d  0x[0-9a-f]{16}  [^\n]*)") + function +
                           R"([^\n]*\(\S*crash_handler_test\.cpp:\d+\))");
    EXPECT_TRUE(std::regex_search(r.report, frame)) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("Modules:\n")) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("platform_crash_test\n")) << r.report;
    EXPECT_NE(std::string::npos, r.notice.find("The Application has stopped working")) << r.notice;
    EXPECT_NE(std::string::npos, r.notice.find(r.report_name)) << r.notice;
}

TEST(CrashHandler, NullWriteOnASecondThread) {
    TempDir dir;
    crash_run r = crash_child(dir, NULL_WRITE_ON_THREAD);
    expect_common(r, SIGSEGV, "crash_null_write_on_thread");
    EXPECT_NE(std::string::npos, r.report.find("SEGV_MAPERR")) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("Address : 0x0000000000000000")) << r.report;
}

TEST(CrashHandler, Abort) {
    TempDir dir;
    crash_run r = crash_child(dir, ABORT);
    expect_common(r, SIGABRT, "crash_by_abort");
}

TEST(CrashHandler, StackOverflowIsReportedFromTheAlternateStack) {
    TempDir dir;
    crash_run r = crash_child(dir, STACK_OVERFLOW_ON_THREAD);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(r.status));
    EXPECT_TRUE(named_for_now(r.report_name)) << r.report_name;
    EXPECT_NE(std::string::npos, r.report.find("crash_by_stack_overflow")) << r.report;
}

// The notice speaks the configured language; the caption stays "Ostrelle".
TEST(CrashHandler, TheNoticeUsesTheConfiguredLanguage) {
    const struct {
        const char *lang, *text;
    } cases[] = {{"0", "Ostrelle: The Application has stopped working"},
                 {"1", "Ostrelle: \u5e94\u7528\u7a0b\u5e8f\u5df2\u505c\u6b62\u5de5\u4f5c"}};
    for (const auto &c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("Mirelta/Ostrelle"));
        write_file(dir.file("Mirelta/Ostrelle/Quellin.ini"),
                   std::string("[common]\nLang=") + c.lang + "\n");
        const std::string cmd =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM APPDATA=" + dir.path() +
            " " OSTRELLE_BIN_DIR "/ostrelle --crash-notice '' 2>&1";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(0, pclose(p));
        EXPECT_EQ(0u, out.find(std::string(c.text) + "\n")) << out;
    }
}

}  // namespace
