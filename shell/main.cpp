// Ostrelle: pairs this PC with a Mirelta phone and serves it as a USB speakerphone.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/config.h"
#include "platform/crash_handler.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/pc_probe.h"
#include "platform/version.h"
#include "shell/app_core.h"
#include "shell/desktop/desktop_source.h"
#include "shell/headless/headless_shell.h"
#include "shell/log_export.h"
#include "shell/qt/crash_notice_box.h"
#include "shell/qt/qt_program.h"
#include "shell/res/string_table.h"
#include "usb/usb_session_ops.h"

namespace {

constexpr const char *INSTANCE_LOCK_NAME = "Ostrelle.lock";
constexpr const char *OLD_LOG_FOLDER_NAME = "Mirelta Phone log";

void usage() {
    printf(
        "usage: ostrelle [--headless] [--no-srtp] [--version] [-startup]\n"
        "       ostrelle --export-log PATH\n"
        "  --headless        run without the tray UI; status on standard output,\n"
        "                    the pairing code read from standard input\n"
        "  --no-srtp         start with SRTP off (the tray's \"Enable Srtp\" item)\n"
        "  --export-log PATH pack the data folder (logs, configuration) into the ZIP\n"
        "                    archive PATH and exit; works beside a running program\n"
        "  -startup          started with the desktop session: ends at once when\n"
        "                    starting with the desktop is turned off\n"
        "Without --headless the program shows a tray icon (or, with no tray, its\n"
        "status window); with no display it runs headless.\n");
}

void log_to_stderr(int, int level, const char *fmt, va_list ap) {
    if (level > LL_WARN) return;
    fputs("ostrelle: ", stderr);
    vfprintf(stderr, fmt, ap);
}

// The tray's Export Log from the command line. Takes no instance lock and
// never touches the configuration or the program log, so it can run while
// the program itself does.
int export_log_command(const char *path) {
    log_set_callbacks(&log_to_stderr, nullptr);
    std::error_code ec;
    const std::string full = std::filesystem::absolute(path, ec).string();
    zip_folder_result res;
    const int rc = export_log(ec ? std::string(path) : full, &res);
    log_clear_callbacks();
    if (rc != 0) {
        fprintf(stderr, "ostrelle: cannot export the log to %s: %s\n", path,
                export_log_error_text(rc));
        return 1;
    }
    printf("%s %llu bytes\n", ec ? path : full.c_str(),
           static_cast<unsigned long long>(res.archive_size));
    if (res.left_out > 0) fprintf(stderr, "ostrelle: %zu file(s) left out\n", res.left_out);
    return 0;
}

// Held for the life of the process; the kernel drops it when the process ends.
bool take_instance_lock() {
    int fd = open(data_file(INSTANCE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock file: do not refuse to run over it
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// An old log folder of earlier versions; removed at start with what it holds.
void remove_old_log_folder() {
    std::error_code ec;
    std::filesystem::remove_all(data_file(OLD_LOG_FOLDER_NAME), ec);
}

}  // namespace

int main(int argc, char **argv) {
    bool headless = false;
    bool startup = false;
    bool no_srtp = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("Ostrelle %s\n", OSTRELLE_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--crash-notice") == 0) {
            // Started by the crash handler of a program that just crashed.
            config_load();
            const char *report = i + 1 < argc ? argv[i + 1] : "";
            return crash_notice_main(report, LoadLangString(IDS_APP_TITLE),
                                     LoadLangString(IDS_APP_STOPPED),
                                     qt_display_available() ? &qt_crash_notice_box : nullptr);
        }
        if (strcmp(argv[i], "--export-log") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "ostrelle: --export-log needs the archive's path\n");
                return 2;
            }
            return export_log_command(argv[i + 1]);
        }
        if (strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else if (strcmp(argv[i], "--no-srtp") == 0) {
            no_srtp = true;
        } else if (strstr(argv[i], "-startup") != nullptr) {
            startup = true;
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            usage();
            return 2;
        }
    }
    // A phone that vanishes mid-write must not end the program.
    signal(SIGPIPE, SIG_IGN);
    headless_block_signals();
    config_load();
    // Started with the desktop session although the user turned that off.
    if (startup && config_get().auto_run == 0) return 0;
    if (!headless && !qt_display_available()) {
        fprintf(stderr, "ostrelle: no display available, running headless\n");
        headless = true;
    }
    // One program per user: a second would share the log, the configuration,
    // the syslog port and the USB/IP port with the first.
    if (!take_instance_lock()) {
        if (headless)
            printf("%s\n", LoadLangString(IDS_ALREADY_RUNNING).c_str());
        else
            qt_already_running(argc, argv);  // brings the running one forward
        return 0;
    }
    remove_old_log_folder();
    const std::string log_path = data_file(LOG_FILE_NAME);
    // After a crash this program, started anew, symbolises the report and
    // tells the user.
    crash_handler_set_notice_program("/proc/self/exe");
    log_init(log_path, log_path, -1);
    log_print(0, LL_INFO, "start_up %d, wired %d, language_id:%x\n", startup ? 1 : 0,
              config_get().auto_ip, system_lang_is_chinese() ? 0x804 : 0x409);
    // The feedback upload's library, once for the process.
    const CURLcode curl_rc = curl_global_init(CURL_GLOBAL_ALL);
    log_print(0, LL_INFO, "curl_global_init ret=%d\n", static_cast<int>(curl_rc));
    // The start-up entry is installed for the whole desktop now; an older
    // build's per-user one is removed.
    remove_autorun();

    int rc;
    {
        // The lock screen, sleep and the user at the keyboard exist for a
        // headless program in a desktop session too.
        CDesktopPcSource pc_source;
        if (!headless) {
            rc = qt_run_program(argc, argv, no_srtp, &pc_source, usb_session_ops());
        } else {
            CHeadlessShell shell;
            // The sessions create the virtual speakerphone through these operations.
            CDuvoCore core(shell, nullptr, &pc_source, usb_session_ops());
            if (core.Init(&CHeadlessShell::observer, &shell) != 0) {
                rc = 1;
            } else {
                if (no_srtp) core.ToggleEnableSrtp();
                rc = shell.run(core);
            }
        }
    }
    log_clear_callbacks();
    curl_global_cleanup();
    return rc;
}
