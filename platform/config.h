// Persistent settings, section [common] of Quellin.ini in the data folder.
//
// One configuration per process, behind a lock. Read it with config_get(),
// which returns a copy: hold the copy as long as you like, it never changes
// under you. Change a value with its setter: each takes the lock, sets the
// value and saves the whole file atomically (a temporary file, then rename),
// so two threads that set different values never lose each other's change.
//
//   config_values c = config_get();
//   if (c.auto_ip) ...
//   config_set_update_url(url);   // 0 saved, -1 not saved (logged)
//
// A dialog that writes several values at once changes them in one step and
// one save with config_change:
//
//   config_change([&](config_values &v) { v.lang = lang; v.auto_run = run; });
//
// Results are 0 for success and -1 for failure; the failing call logs why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

constexpr int DEFAULT_SIGNAL_PORT = 10026;
constexpr int DEFAULT_MEDIA_PORT = 10028;
constexpr int DEFAULT_PHONE_PORT = 7063;
constexpr int DEFAULT_SYSLOG_PORT = 514;
constexpr int DEFAULT_USBIP_PORT = 3240;
constexpr const char *DEFAULT_FEEDBACK_URL = "https://feedback.mirelta.com/upload";
constexpr size_t CONV_ID_SIZE = 48;  // with its terminating zero

// Every value of the configuration, as config_get() copies it out.
struct config_values {
    uint32_t phone_ip = 0;  // host order
    int auto_ip = 1;
    int multi_session = 0;
    int auto_run = 1;
    int log_level = 6;  // as read; the log's limit is this clamped to 0..9
    int auto_test_interval = 0;
    int auto_test_count = 0;
    int trans_type = 1;
    std::string update_url;
    char conv_id[CONV_ID_SIZE] = {};
    int lang = 0;
    int signal_port = DEFAULT_SIGNAL_PORT;
    int media_port = DEFAULT_MEDIA_PORT;
    int default_port = 0;
    std::string feedback_url = DEFAULT_FEEDBACK_URL;

    // Our own keys: read at load, never written (they stay as the user wrote them).
    int phone_port = DEFAULT_PHONE_PORT;
    int syslog_port = DEFAULT_SYSLOG_PORT;
    std::string vbus_backend = "usbip";
    int usbip_port = DEFAULT_USBIP_PORT;
    std::string usbip_bind = "127.0.0.1";
    // An extra CA file trusted for the feedback server, beside the system's.
    std::string feedback_ca_file;
    // 1: a phone that does not speak TLS is refused instead of being served
    // in plain TCP (older phones need the fall-back, so it stays the default).
    int require_tls = 0;
};

class CConfig {
  public:
    // Reads the file (a missing file is a file without keys). 0, or -1 when
    // the file exists but cannot be read; the values then stay as they were.
    int load();
    // Writes the values the program owns. 0, or -1 when the file could not
    // be written or the existing file could not be read first (saving then
    // would drop the user's other keys, so nothing is written).
    int save();

    config_values get() const;
    // Changes values under the lock, then saves (the setters below use it).
    int change(const std::function<void(config_values &)> &fn);
    // Changes values under the lock without saving.
    void change_in_memory(const std::function<void(config_values &)> &fn);
    void set_ini_path(const std::string &path);
    std::string ini_path() const;

  private:
    mutable std::recursive_mutex lock_;
    std::string ini_path_;
    config_values v_;
    std::string
        save_failure_;  // cause of the last failed save, logged once; empty after a good one
};

// Loads the process's configuration from Quellin.ini (see CConfig::load).
int config_load();
// Saves it (see CConfig::save).
int config_save();
// A copy of every value, taken under the lock.
config_values config_get();

// The values the program changes while it runs. Each sets one value and saves
// the file; 0, or -1 when the save failed (the value is kept in memory).
int config_set_phone_ip(uint32_t host_order);
int config_set_auto_ip(int on);
int config_set_lang(int lang);
int config_set_signal_port(int port);
int config_set_media_port(int port);
int config_set_default_port(int flag);
int config_set_auto_run(int on);
int config_set_log_level(int level);
int config_set_trans_type(int type);
int config_set_update_url(const std::string &url);
// Cut to CONV_ID_SIZE - 1 characters; null clears it.
int config_set_conv_id(const char *id);
// Kept in memory only: a save never writes the automatic-test count.
void config_set_auto_test_count(int count);
// Changes several values under the lock, then saves once. 0, or -1 when the
// save failed (the values are kept in memory). fn runs with the lock held:
// keep it to plain assignments.
int config_change(const std::function<void(config_values &)> &fn);

// Changes values in memory without saving: for tests and tools that run the
// libraries without a data folder.
void config_change_in_memory(const std::function<void(config_values &)> &fn);
// The file the next load and save use; empty means Quellin.ini in the data
// folder, found again at the next load.
void config_set_ini_path(const std::string &path);
// The file in use (empty before the first load).
std::string config_ini_path();

int config_write_int(const char *key, int value, const std::string &ini_path);

// 1 when the user's language is Chinese (PRC), from the locale variables.
int system_lang_is_chinese();
