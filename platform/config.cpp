/*
 * Keeps the process's settings in one CConfig, reached through free functions, and moves them
 * between memory and the [common] section of an INI file. A recursive mutex guards the values and
 * the path. change runs the caller's function and then save while holding that mutex, so save must
 * be able to lock it again. load fills each value from its key, with defaults and range checks,
 * then passes the log level and syslog port to the log. save merges only the keys it owns into the
 * file as read, and writes nothing when the read failed.
 */
#include "platform/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/clog.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

const char *const SECTION = "common";

std::string dotted(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int clamp_level(int v) {
    // 12 becomes 9 and -3 becomes 0.
    return v < 0 ? 0 : (v > 9 ? 9 : v);
}

// A port from the file, or the default when it is outside 1..65535.
int port_key(const CIniFile &ini, const char *key, int def) {
    int v = ini.get_int(SECTION, key, def);
    // A value of 0 or 70000 is logged and replaced by def.
    if (v < 1 || v > 65535) {
        log_print(0, LL_WARN, "config %s=%d is not a port, using %d\n", key, v, def);
        return def;
    }
    return v;
}

void copy_conv_id(char *dst, const char *id) {
    // strncpy copies at most 47 bytes and the last byte is forced to zero, so a 60-character id
    // keeps its first 47; null stores an empty id.
    strncpy(dst, id ? id : "", CONV_ID_SIZE - 1);
    dst[CONV_ID_SIZE - 1] = '\0';
}

// The one instance of the process.
CConfig g_config;

}  // namespace

int system_lang_is_chinese() {
    // The first variable that is set and non-empty decides alone: LC_ALL=C with LANG=zh_CN.UTF-8
    // gives 0, and zh_TW gives 0 too.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = getenv(var);
        if (v && *v) return strncmp(v, "zh_CN", 5) == 0 ? 1 : 0;
    }
    return 0;
}

int CConfig::load() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (ini_path_.empty()) ini_path_ = data_file(CONFIG_FILE_NAME);
    CIniFile ini(ini_path_);
    if (ini.read_failed()) {
        log_print(0, LL_ERR, "configuration not loaded (%s); the values stay as they were\n",
                  ini.read_error().c_str());
        return -1;
    }
    config_values &v = v_;

    v.lang = system_lang_is_chinese();
    int l = ini.get_int(SECTION, "Lang", -1);
    // The locale gives the default. A Lang key of 1 selects Chinese, and any other value except
    // -1, such as 2, selects 0.
    if (l != -1) v.lang = (l == 1) ? 1 : 0;

    v.signal_port = ini.get_int(SECTION, "SignalPort", DEFAULT_SIGNAL_PORT);
    v.media_port = ini.get_int(SECTION, "MediaPort", DEFAULT_MEDIA_PORT);
    v.default_port = ini.get_int(SECTION, "DefautPort", 0);
    // With DefautPort absent or 0, a SignalPort of 8080 or a MediaPort of 8090 read from the file
    // is replaced by the default; DefautPort 1 keeps them.
    if (v.default_port == 0) {
        if (v.signal_port == 8080) v.signal_port = DEFAULT_SIGNAL_PORT;
        if (v.media_port == 8090) v.media_port = DEFAULT_MEDIA_PORT;
    }

    std::string ip = ini.get_string(SECTION, "PhoneIP", "", 511);
    // An empty or malformed PhoneIP leaves phone_ip as it was before this load.
    if (!ip.empty()) {
        in_addr a;
        if (inet_pton(AF_INET, ip.c_str(), &a) == 1)
            v.phone_ip = ntohl(a.s_addr);
        else
            log_print(0, LL_WARN, "config PhoneIP \"%s\" is not an IPv4 address, ignored\n",
                      ip.c_str());
    }

    int n = ini.get_int(SECTION, "AutoIP", -1);
    // Absent gives 1, 0 gives 0 and any other number gives 1; AutoRun follows the same rule.
    v.auto_ip = (n == -1 || n != 0) ? 1 : 0;
    n = ini.get_int(SECTION, "AutoRun", -1);
    v.auto_run = (n == -1 || n != 0) ? 1 : 0;

    v.log_level = ini.get_int(SECTION, "LogLevel", -1);
    // Kept as read, so 12 stays 12 here while the log limit set below becomes 9.
    if (v.log_level == -1) v.log_level = 6;

    // The current value is the default here, so a missing key keeps it, while -1 from the file
    // becomes 1.
    v.trans_type = ini.get_int(SECTION, "TransType", v.trans_type);
    if (v.trans_type == -1) v.trans_type = 1;

    // Reset at every load, though save still writes MultiSession.
    v.multi_session = 0;
    v.auto_test_count = ini.get_int(SECTION, "AlreadyAutoTestCount", 0);
    v.auto_test_interval = ini.get_int(SECTION, "AutoTestInterval", 0);

    v.update_url = ini.get_string(SECTION, "UpdateURL", "", 511);
    std::string conv = ini.get_string(SECTION, "ConvId", "", CONV_ID_SIZE - 1);
    copy_conv_id(v.conv_id, conv.c_str());
    v.feedback_url = ini.get_string(SECTION, "FeedbackURL", DEFAULT_FEEDBACK_URL, 511);

    v.phone_port = port_key(ini, "PhonePort", DEFAULT_PHONE_PORT);
    v.syslog_port = port_key(ini, "SyslogPort", DEFAULT_SYSLOG_PORT);
    v.usbip_port = port_key(ini, "UsbipPort", DEFAULT_USBIP_PORT);
    v.vbus_backend = ini.get_string(SECTION, "VbusBackend", "usbip", 31);
    if (v.vbus_backend != "usbip" && v.vbus_backend != "vhci") {
        log_print(0, LL_WARN, "config VbusBackend \"%s\" unknown, using usbip\n",
                  v.vbus_backend.c_str());
        v.vbus_backend = "usbip";
    }
    v.usbip_bind = ini.get_string(SECTION, "UsbipBind", "127.0.0.1", 63);
    v.feedback_ca_file = ini.get_string(SECTION, "FeedbackCAFile", "", 1023);
    // Only exactly 1 turns this on; 2 or -1 leave it off.
    v.require_tls = ini.get_int(SECTION, "RequireTls", 0) == 1 ? 1 : 0;

    log_set_level_limit(clamp_level(v.log_level));
    the_log().set_syslog_port(v.syslog_port);
    return 0;
}

int CConfig::save() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (ini_path_.empty()) ini_path_ = data_file(CONFIG_FILE_NAME);
    CIniFile ini(ini_path_);
    // Read before any key is set, so the owned keys are merged into the file's other keys; a read
    // error becomes the cause that blocks the write.
    std::string cause = ini.read_error();
    const config_values &v = v_;
    ini.set_string(SECTION, "PhoneIP", dotted(v.phone_ip));
    ini.set_int(SECTION, "Lang", v.lang);
    ini.set_int(SECTION, "SignalPort", v.signal_port);
    ini.set_int(SECTION, "MediaPort", v.media_port);
    // Written only when 1; with 0 the key is left as the file has it.
    if (v.default_port == 1) ini.set_int(SECTION, "DefautPort", 1);
    ini.set_int(SECTION, "AutoIP", v.auto_ip);
    ini.set_int(SECTION, "AutoRun", v.auto_run);
    ini.set_int(SECTION, "LogLevel", v.log_level);
    ini.set_int(SECTION, "TransType", v.trans_type);
    ini.set_int(SECTION, "MultiSession", v.multi_session);
    ini.set_string(SECTION, "UpdateURL", v.update_url);
    ini.set_string(SECTION, "ConvId", v.conv_id);
    // A file that could not be read is never written: it would keep our keys alone.
    if (!cause.empty() || ini.save(&cause) != 0) {
        // The session saves often; one line per cause says it all.
        if (cause != save_failure_)
            log_print(0, LL_ERR, "configuration not saved (%s); the file on disk is unchanged\n",
                      cause.c_str());
        // Remembering the cause means repeated failures for the same reason log one line, while a
        // new reason logs again; the first good save afterwards logs once and clears it.
        save_failure_ = cause;
        return -1;
    }
    if (!save_failure_.empty()) {
        log_print(0, LL_INFO, "configuration saved again\n");
        save_failure_.clear();
    }
    return 0;
}

config_values CConfig::get() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return v_;
}

int CConfig::change(const std::function<void(config_values &)> &fn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // fn's changes stay in v_ even when the save that follows fails.
    fn(v_);
    return save();
}

void CConfig::change_in_memory(const std::function<void(config_values &)> &fn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    fn(v_);
}

void CConfig::set_ini_path(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    ini_path_ = path;
}

std::string CConfig::ini_path() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return ini_path_;
}

int config_load() {
    return g_config.load();
}
int config_save() {
    return g_config.save();
}
config_values config_get() {
    return g_config.get();
}

int config_set_phone_ip(uint32_t host_order) {
    return g_config.change([&](config_values &v) { v.phone_ip = host_order; });
}
int config_set_auto_ip(int on) {
    return g_config.change([&](config_values &v) { v.auto_ip = on ? 1 : 0; });
}
int config_set_lang(int lang) {
    return g_config.change([&](config_values &v) { v.lang = lang; });
}
int config_set_signal_port(int port) {
    return g_config.change([&](config_values &v) { v.signal_port = port; });
}
int config_set_media_port(int port) {
    return g_config.change([&](config_values &v) { v.media_port = port; });
}
int config_set_default_port(int flag) {
    return g_config.change([&](config_values &v) { v.default_port = flag; });
}
int config_set_auto_run(int on) {
    return g_config.change([&](config_values &v) { v.auto_run = on ? 1 : 0; });
}
int config_set_log_level(int level) {
    return g_config.change([&](config_values &v) { v.log_level = level; });
}
int config_set_trans_type(int type) {
    return g_config.change([&](config_values &v) { v.trans_type = type; });
}
int config_set_update_url(const std::string &url) {
    return g_config.change([&](config_values &v) { v.update_url = url; });
}
int config_set_conv_id(const char *id) {
    return g_config.change([&](config_values &v) { copy_conv_id(v.conv_id, id); });
}
int config_change(const std::function<void(config_values &)> &fn) {
    return g_config.change(fn);
}
void config_set_auto_test_count(int count) {
    g_config.change_in_memory([&](config_values &v) { v.auto_test_count = count; });
}

void config_change_in_memory(const std::function<void(config_values &)> &fn) {
    g_config.change_in_memory(fn);
}
void config_set_ini_path(const std::string &path) {
    g_config.set_ini_path(path);
}
std::string config_ini_path() {
    return g_config.ini_path();
}

int config_write_int(const char *key, int value, const std::string &ini_path) {
    // Works on the INI file at the given path, outside the instance's lock and without touching
    // its values; an unreadable file is left alone and gives -1. A key that save owns, such as
    // LogLevel, is overwritten with the in-memory value at the next save to the same file.
    CIniFile ini(ini_path);
    if (ini.read_failed()) return -1;
    ini.set_int(SECTION, key, value);
    return ini.save() == 0 ? 0 : -1;
}
