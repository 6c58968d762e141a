// The signal side of the crash handler. Everything here that runs inside the
// handler is async-signal-safe: raw system calls, libunwind's local unwinder
// (documented as safe in a signal handler), and text built by hand into fixed
// buffers. Paths, banner texts and the time-zone offset are prepared when the
// handler is installed.
#include "platform/crash_handler.h"

#define UNW_LOCAL_ONLY
#include <fcntl.h>
#include <libunwind.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/os/os_thread.h"
#include "platform/pc_probe.h"
#include "platform/version.h"

extern char **environ;

namespace {

// Each of these gets crash_signal as its handler, and all five are blocked while it runs.
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int MAX_FRAMES = 64;
// How long the crashed process waits for the notice program (it symbolises
// the report first); a message box it shows may stay open longer.
constexpr int NOTICE_WAIT_MS = 10000;
// At most 10000 / 20 = 500 polls before the crashed process stops waiting.
constexpr int NOTICE_POLL_MS = 20;
constexpr int BANNER_WIDTH = 63;

// What the handler needs, prepared at install.
struct crash_setup {
    // Filled by crash_handler_install and only read by the handler, so nothing is formatted after
    // the fault.
    char log_path[PATH_MAX];
    char notice_program[PATH_MAX];
    char version_line[128];
    char system_line[512];
    char build_line[128];
    long utc_offset;  // seconds east of UTC at install
};
// Zero-initialised, so notice_program stays empty, and the notice goes to stderr, until
// crash_handler_set_notice_program is called.
crash_setup g_setup;
std::atomic<bool> g_installed{false};
// 0 while no thread is reporting; otherwise the id of the first thread that entered the handler.
std::atomic<pid_t> g_crashing_tid{0};

// Cuts to cap - 1 bytes: with cap 8, a ten-character src keeps its first seven characters and the
// zero.
void copy_text(char *dst, size_t cap, const char *src) {
    size_t n = strlen(src);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A small buffered writer to a descriptor; no allocation, no locale.
class CSafeOut {
  public:
    // Nothing reaches fd until the 1024-byte buffer is full, flush is called or the object goes
    // out of scope.
    explicit CSafeOut(int fd) : fd_(fd) {}
    ~CSafeOut() { flush(); }
    CSafeOut &str(const char *s) {
        while (*s) put(*s++);
        return *this;
    }
    CSafeOut &ch(char c) {
        put(c);
        return *this;
    }
    // width pads with leading zeros after any sign: dec(5, 2) writes 05 and dec(-3, 2) writes -03.
    // Negating in unsigned arithmetic keeps the lowest long long from overflowing.
    CSafeOut &dec(long long v, int width = 0) {
        char tmp[24];
        int n = 0;
        const bool neg = v < 0;
        unsigned long long u = neg ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        do {
            tmp[n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg) put('-');
        for (int i = n; i < width; ++i) put('0');
        while (n) put(tmp[--n]);
        return *this;
    }
    CSafeOut &hex(unsigned long long v, int digits = 16) {
        static const char digit[] = "0123456789abcdef";
        put('0');
        put('x');
        // Exactly digits hex digits after 0x, highest first: hex(255, 4) writes 0x00ff.
        for (int i = digits - 1; i >= 0; --i) put(digit[(v >> (4 * i)) & 0xf]);
        return *this;
    }
    void flush() {
        size_t off = 0;
        while (off < n_) {
            ssize_t w = write(fd_, buf_ + off, n_ - off);
            // An interrupted write is retried. Any other error, or a zero-byte write, drops what
            // is left, and the buffer is emptied in every case.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += size_t(w);
        }
        n_ = 0;
    }

  private:
    void put(char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = c;
    }
    int fd_;
    char buf_[1024];
    size_t n_ = 0;
};

struct civil_time {
    long long year;
    int month, day, hour, minute, second, ms;
};

// Local time without the C library's time-zone code (it takes locks): the
// offset was taken at install.
civil_time local_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = (long long)ts.tv_sec + g_setup.utc_offset;
    // Floor division puts times before 1970 in the previous day: t = -1 gives days -1 and secs
    // 86399, that is 23:59:59.
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    civil_time c;
    c.hour = int(secs / 3600);
    c.minute = int(secs / 60 % 60);
    c.second = int(secs % 60);
    c.ms = int(ts.tv_nsec / 1000000);
    // Days since 1970-01-01 to a Gregorian date.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    c.day = int(doy - (153 * mp + 2) / 5 + 1);
    c.month = int(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
    return c;
}

// One program-log line at level 0, in the log's own line format.
void log_line(int fd, const civil_time &t, const char *text) {
    // Same prefix as CLog::write_text, with the level fixed to EMERG. No line feed is added, so
    // text must end with one.
    CSafeOut o(fd);
    o.ch('[').dec(t.day, 2).ch('/').dec(t.month, 2).ch('/').dec(t.year, 4).str(" : ");
    o.dec(t.hour, 2).ch(':').dec(t.minute, 2).ch(':').dec(t.second, 2).ch('.').dec(t.ms, 3);
    o.str("]EMERG: ").str(text);
}

// The log banner with "E" in place of "=".
void write_banner(const civil_time &t) {
    // Opened directly, without the program log's lock, which the crashed thread may hold. Without
    // O_CREAT, a missing log gets no banner.
    int fd = open(g_setup.log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    char rule[BANNER_WIDTH + 2];
    memset(rule, 'E', BANNER_WIDTH);
    rule[BANNER_WIDTH] = '\n';
    rule[BANNER_WIDTH + 1] = '\0';
    log_line(fd, t, rule);
    log_line(fd, t, g_setup.version_line);
    log_line(fd, t, g_setup.system_line);
    log_line(fd, t, g_setup.build_line);
    log_line(fd, t, rule);
    close(fd);
}

// "<log path>_DD-MM-YYYY_hh-mm-ss.dmp"
void report_path(char *out, size_t cap, const civil_time &t) {
    char stamp[64];
    size_t n = 0;
    auto two = [&](long long v) {
        stamp[n++] = char('0' + v / 10 % 10);
        stamp[n++] = char('0' + v % 10);
    };
    stamp[n++] = '_';
    two(t.day);
    stamp[n++] = '-';
    two(t.month);
    stamp[n++] = '-';
    // The year as two two-digit halves; each half keeps only its last two digits.
    two(t.year / 100);
    two(t.year % 100);
    stamp[n++] = '_';
    two(t.hour);
    stamp[n++] = '-';
    two(t.minute);
    stamp[n++] = '-';
    two(t.second);
    memcpy(stamp + n, ".dmp", 5);
    size_t base = strlen(g_setup.log_path);
    // A log path too long for cap is cut so that the 24-character stamp and its zero still fit.
    if (base + strlen(stamp) + 1 > cap) base = cap - strlen(stamp) - 1;
    memcpy(out, g_setup.log_path, base);
    memcpy(out + base, stamp, strlen(stamp) + 1);
}

const char *signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
    }
    return "?";
}

const char *code_name(int sig, int code) {
    // Codes that can come with any signal are named first. The per-signal codes number from 1, so
    // pick subtracts one: SIGSEGV with code 2 gives SEGV_ACCERR.
    switch (code) {
        case SI_USER:
            return "SI_USER";
        case SI_KERNEL:
            return "SI_KERNEL";
        case SI_QUEUE:
            return "SI_QUEUE";
        case SI_TKILL:
            return "SI_TKILL";
    }
    static const char *const segv[] = {"SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR"};
    static const char *const bus[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR"};
    static const char *const fpe[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                      "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
    static const char *const ill[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                      "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
    auto pick = [code](const char *const *names, int count) {
        return code >= 1 && code <= count ? names[code - 1] : "?";
    };
    switch (sig) {
        case SIGSEGV:
            return pick(segv, 4);
        case SIGBUS:
            return pick(bus, 3);
        case SIGFPE:
            return pick(fpe, 8);
        case SIGILL:
            return pick(ill, 8);
    }
    return "?";
}

void write_registers(CSafeOut &o, const ucontext_t *uc) {
    o.str("Registers:\n");
#if defined(__x86_64__)
    static const struct {
        const char *name;
        int index;
    } regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},        {"rcx", REG_RCX}, {"rdx", REG_RDX},
                {"rsi", REG_RSI}, {"rdi", REG_RDI},        {"rbp", REG_RBP}, {"rsp", REG_RSP},
                {"r8", REG_R8},   {"r9", REG_R9},          {"r10", REG_R10}, {"r11", REG_R11},
                {"r12", REG_R12}, {"r13", REG_R13},        {"r14", REG_R14}, {"r15", REG_R15},
                {"rip", REG_RIP}, {"eflags", REG_EFL},     {"err", REG_ERR}, {"trapno", REG_TRAPNO},
                {"cr2", REG_CR2}, {"oldmask", REG_OLDMASK}};
    // Three registers to a line, each name padded to eight columns before its 16-digit value.
    int col = 0;
    for (const auto &r : regs) {
        o.str("  ").str(r.name);
        for (size_t pad = strlen(r.name); pad < 8; ++pad) o.ch(' ');
        o.hex((unsigned long long)uc->uc_mcontext.gregs[r.index]);
        if (++col % 3 == 0) o.ch('\n');
    }
    if (col % 3) o.ch('\n');
#elif defined(__aarch64__)
    // x00 to x30, three to a line; x30 shares its line with sp, pc and pstate.
    for (int i = 0; i < 31; ++i) {
        o.str("  x").dec(i, 2).str("    ").hex(uc->uc_mcontext.regs[i]);
        if (i % 3 == 2) o.ch('\n');
    }
    o.str("  sp     ").hex(uc->uc_mcontext.sp).str("  pc     ").hex(uc->uc_mcontext.pc);
    o.str("  pstate ").hex(uc->uc_mcontext.pstate).ch('\n');
#else
    (void)uc;
    o.str("  (not decoded on this machine)\n");
#endif
}

// Frame 0 is the faulting instruction; later frames are return addresses.
void write_backtrace(CSafeOut &o, void *uctx) {
    o.str("Backtrace:\n");
    unw_cursor_t cursor;
    // The handed-over context is treated as a signal frame, so the unwind starts at the
    // interrupted code and its first address is not adjusted as a return address.
    if (unw_init_local2(&cursor, static_cast<unw_context_t *>(uctx), UNW_INIT_SIGNAL_FRAME) != 0) {
        o.str("  (no unwind information)\n");
        return;
    }
    for (int i = 0; i < MAX_FRAMES; ++i) {
        unw_word_t ip = 0;
        // Stops at a zero or unreadable instruction pointer, after 64 frames, or when unw_step
        // reports the end or an error.
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        o.str("  #").dec(i, 2).str("  ").hex(ip).ch('\n');
        if (unw_step(&cursor) <= 0) break;
    }
}

void copy_memory_map(CSafeOut &o, int fd) {
    o.str("Memory map:\n");
    // Flushed first so the buffered report text lands in the file before the raw map bytes written
    // below.
    o.flush();
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(maps, buf, sizeof buf)) > 0) {
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = write(fd, buf + off, size_t(n - off));
            if (w <= 0) break;
            off += w;
        }
    }
    close(maps);
}

// Order in the file: title and the three prepared lines, time, process, thread, signal, sender or
// fault address, registers, backtrace, memory map.
void write_report(int fd, int sig, const siginfo_t *info, void *uctx, pid_t tid,
                  const civil_time &t) {
    CSafeOut o(fd);
    o.str("Ostrelle crash report\n");
    o.str(g_setup.version_line).str(g_setup.system_line).str(g_setup.build_line);
    o.str("Time    : ").dec(t.day, 2).ch('-').dec(t.month, 2).ch('-').dec(t.year, 4).ch(' ');
    o.dec(t.hour, 2).ch(':').dec(t.minute, 2).ch(':').dec(t.second, 2).ch('\n');
    o.str("Process : ").dec(getpid()).ch('\n');
    // PR_GET_NAME fills up to 16 bytes, so the 17th stays zero.
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    o.str("Thread  : ").dec(tid).str(" \"").str(name).str("\"\n");
    o.str("Signal  : ").dec(sig).ch(' ').str(signal_name(sig)).str(", code ").dec(info->si_code);
    o.ch(' ').str(code_name(sig, info->si_code)).ch('\n');
    // A code at or below zero means a process sent the signal, so its pid is shown. A
    // kernel-raised fault shows the address instead, except for SIGABRT.
    if (info->si_code <= 0) {
        o.str("Sender  : pid ").dec(info->si_pid).ch('\n');
    } else if (sig != SIGABRT) {
        o.str("Address : ").hex((unsigned long long)(uintptr_t)info->si_addr).ch('\n');
    }
    write_registers(o, static_cast<const ucontext_t *>(uctx));
    write_backtrace(o, uctx);
    copy_memory_map(o, fd);
}

pid_t fork_for_notice() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork();  // no fork handlers: safe in a signal handler
#else
    return pid_t(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

void notice_on_stderr(const char *report) {
    CSafeOut o(STDERR_FILENO);
    o.str("Ostrelle: The Application has stopped working\n");
    if (report) o.str("crash report: ").str(report).ch('\n');
}

// Has our program tell the user (and symbolise the report); a short wait, so
// that the report is complete when this process ends.
void tell_user(const char *report) {
    if (!g_setup.notice_program[0]) {
        notice_on_stderr(report);
        return;
    }
    char option[] = "--crash-notice";
    char none[] = "";
    // argv holds the program, --crash-notice, and then the report path, or an empty string when no
    // report was written.
    char *argv[] = {g_setup.notice_program, option, report ? const_cast<char *>(report) : none,
                    nullptr};
    pid_t pid = fork_for_notice();
    if (pid == 0) {
        // The child inherits the handler's mask, with every fatal signal blocked; clearing it lets
        // the notice program start with none blocked.
        sigset_t all_open;
        sigemptyset(&all_open);
        sigprocmask(SIG_SETMASK, &all_open, nullptr);
        execve(argv[0], argv, environ);
        // Exit status 127 tells the parent that execve failed.
        _exit(127);
    }
    if (pid < 0) {
        notice_on_stderr(report);
        return;
    }
    for (int waited = 0; waited < NOTICE_WAIT_MS; waited += NOTICE_POLL_MS) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Only a failed execve falls back to stderr; any other exit counts as the user having
            // been told. After 500 polls the child is left running.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127) notice_on_stderr(report);
            return;
        }
        if (r < 0 && errno != EINTR) return;
        timespec pause_for = {0, NOTICE_POLL_MS * 1000000L};
        nanosleep(&pause_for, nullptr);
    }
}

// Back to the default action; the signal, still blocked in the handler, ends
// the process as soon as the handler returns.
void end_with_default_action(int sig, pid_t tid) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    // tgkill aims the signal at the crashing thread, where it stays pending while blocked.
    syscall(SYS_tgkill, getpid(), tid, sig);
}

void crash_signal(int sig, siginfo_t *info, void *uctx) {
    // Saved so the handler's system calls leave errno as the interrupted code saw it.
    const int saved_errno = errno;
    const pid_t tid = pid_t(syscall(SYS_gettid));
    pid_t first = 0;
    // Only the thread that swaps 0 for its own id writes a report; when the swap fails, first
    // receives the id already stored.
    if (!g_crashing_tid.compare_exchange_strong(first, tid)) {
        if (first == tid) {
            // Raised again by this thread while reporting: no second report.
            end_with_default_action(sig, tid);
            return;
        }
        // Another thread is reporting; its signal ends the whole process.
        for (;;) pause();
    }
    const civil_time t = local_now();
    // The banner reaches the program log before the report file is made, so the log shows the
    // crash even when no report can be created.
    write_banner(t);
    char report[PATH_MAX + 64];
    report_path(report, sizeof report, t);
    int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_report(fd, sig, info, uctx, tid, t);
        close(fd);
    }
    tell_user(fd >= 0 ? report : nullptr);
    end_with_default_action(sig, tid);
    errno = saved_errno;
}

}  // namespace

void crash_handler_set_notice_program(const std::string &path) {
    // Longer paths are cut to PATH_MAX - 1 bytes.
    copy_text(g_setup.notice_program, sizeof g_setup.notice_program, path.c_str());
}

int crash_handler_install(const std::string &log_path) {
    // A path this short is copied whole, and report_path's buffer of PATH_MAX + 64 then holds it
    // with the full stamp.
    if (log_path.size() >= sizeof g_setup.log_path) return -1;
    copy_text(g_setup.log_path, sizeof g_setup.log_path, log_path.c_str());
    snprintf(g_setup.version_line, sizeof g_setup.version_line, "Version : %s \n",
             OSTRELLE_VERSION);
    snprintf(g_setup.system_line, sizeof g_setup.system_line, "SYSTEM  : %s %s\n",
             os_name().c_str(), os_word_size().c_str());
    snprintf(g_setup.build_line, sizeof g_setup.build_line, "BUILD   : %s %s\n", __DATE__,
             __TIME__);
    time_t now = time(nullptr);
    tm local;
    // The offset is read once, so a later change of time zone or daylight saving does not reach
    // crash times; a failed localtime_r gives UTC.
    g_setup.utc_offset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;

    // libunwind sets itself up on first use; do that here, not in the handler.
    unw_context_t ctx;
    unw_cursor_t cursor;
    if (unw_getcontext(&ctx) == 0 && unw_init_local(&cursor, &ctx) == 0) unw_step(&cursor);

    // Called on every install, before the check that lets only the first call register handlers;
    // later calls refresh the prepared texts and return 0.
    os_thread_alt_stack();
    if (g_installed.exchange(true)) return 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_signal;
    // SA_ONSTACK runs the handler on the thread's alternate signal stack when one is set, so a
    // stack overflow can still be reported.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Every fatal signal stays blocked while the report is written: a fault in
    // the handler itself then ends the process at once instead of re-entering.
    sigemptyset(&sa.sa_mask);
    for (int sig : FATAL_SIGNALS) sigaddset(&sa.sa_mask, sig);
    int rc = 0;
    // A failed registration makes the result -1, while the other signals keep their handler.
    for (int sig : FATAL_SIGNALS)
        if (sigaction(sig, &sa, nullptr) != 0) rc = -1;
    return rc;
}
