#include "platform/pc_probe.h"

#include <gio/gio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/log.h"

namespace {

constexpr const char *SCREENSAVER_SCHEMA = "org.gnome.desktop.screensaver";
constexpr const char *LOCKDOWN_SCHEMA = "org.gnome.desktop.lockdown";
constexpr const char *LOCK_ENABLED_KEY = "lock-enabled";
// Some distributions lock on suspend by a key of their own, apart from the
// screen saver's lock.
constexpr const char *LOCK_ON_SUSPEND_KEY = "ubuntu-lock-on-suspend";
constexpr const char *DISABLE_LOCK_KEY = "disable-lock-screen";

// Name of our program in an autostart entry's Exec line, and the entry names
// an older build may have used.
constexpr const char *PROGRAM_NAME = "ostrelle";
const char *const AUTOSTART_ENTRIES[] = {"ostrelle.desktop", "Ostrelle.desktop"};
// An autostart entry larger than this is not one of ours.
constexpr std::streamsize AUTOSTART_ENTRY_MAX = 64 * 1024;

// One installed settings schema, released with the object.
class CSchema {
  public:
    explicit CSchema(const char *id) {
        GSettingsSchemaSource *src = g_settings_schema_source_get_default();  // not owned
        if (src) schema_ = g_settings_schema_source_lookup(src, id, TRUE);
    }
    ~CSchema() {
        if (schema_) g_settings_schema_unref(schema_);
    }
    CSchema(const CSchema &) = delete;
    CSchema &operator=(const CSchema &) = delete;

    bool exists() const { return schema_ != nullptr; }
    bool has_key(const char *key) const {
        return schema_ && g_settings_schema_has_key(schema_, key);
    }
    // 0 or 1, or -1 when the key is missing or not a switch.
    int read_bool(const char *key) const {
        if (!has_key(key)) return -1;
        GSettingsSchemaKey *k = g_settings_schema_get_key(schema_, key);
        const bool is_bool =
            g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_BOOLEAN);
        g_settings_schema_key_unref(k);
        if (!is_bool) return -1;
        GSettings *s = g_settings_new_full(schema_, nullptr, nullptr);
        const int v = g_settings_get_boolean(s, key) ? 1 : 0;
        g_object_unref(s);
        return v;
    }

  private:
    GSettingsSchema *schema_ = nullptr;
};

// An administrator's lockdown that turns the lock screen off wins over the
// user's lock settings.
bool lock_screen_disabled() {
    CSchema lockdown(LOCKDOWN_SCHEMA);
    return lockdown.read_bool(DISABLE_LOCK_KEY) == 1;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Undoes os-release quoting: surrounding quotes and backslash escapes.
std::string unquote(const std::string &v) {
    if (v.size() < 2 || (v[0] != '"' && v[0] != '\'') || v.back() != v[0]) return v;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

std::string config_home() {
    const char *x = getenv("XDG_CONFIG_HOME");
    if (x && x[0] == '/') return x;
    const char *home = getenv("HOME");
    if (!home || !*home) return "";
    return std::string(home) + "/.config";
}

// Whether an autostart entry starts our program and is switched on: only
// such an entry is the leftover of an older build.
bool is_our_active_entry(const std::string &path) {
    std::ifstream in(path);
    if (!in) return false;
    bool in_main = false, ours = false, off = false;
    std::streamsize total = 0;
    std::string line;
    while (std::getline(in, line)) {
        total += std::streamsize(line.size()) + 1;
        if (total > AUTOSTART_ENTRY_MAX) return false;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_main = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "Exec") {
            std::string prog = value.substr(0, value.find_first_of(" \t"));
            prog = unquote(prog);
            size_t slash = prog.rfind('/');
            if (slash != std::string::npos) prog = prog.substr(slash + 1);
            ours = prog == PROGRAM_NAME;
        } else if ((key == "Hidden" && value == "true") ||
                   (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            off = true;
        }
    }
    return ours && !off;
}

}  // namespace

int resume_need_password() {
    CSchema screensaver(SCREENSAVER_SCHEMA);
    if (!screensaver.exists()) {
        log_print(0, LL_ERR, "Reg Open Key Fail\n");
        return -1;
    }
    const char *key = screensaver.has_key(LOCK_ON_SUSPEND_KEY) ? LOCK_ON_SUSPEND_KEY
                      : screensaver.has_key(LOCK_ENABLED_KEY)  ? LOCK_ENABLED_KEY
                                                               : nullptr;
    if (!key) {
        log_print(0, LL_ERR,
                  "RegQueryValue 0e796bdb-100d-47d6-a2d5-f7d2daa51f51 Fail, the default need "
                  "sign-in with password\n");
        return 1;
    }
    int v = screensaver.read_bool(key);
    if (v < 0) {
        log_print(0, LL_ERR, "no ACSettingIndex\n");
        return 0;
    }
    if (lock_screen_disabled()) v = 0;
    log_print(0, LL_ERR, "set:%d\n", v);
    return v;
}

int screen_saver_is_secure() {
    CSchema screensaver(SCREENSAVER_SCHEMA);
    if (!screensaver.exists()) {
        log_print(0, LL_ERR, "Reg Open lpPowerSchem_path Fail\n");
        return -1;
    }
    int v = screensaver.read_bool(LOCK_ENABLED_KEY);
    if (v < 0) {
        log_print(0, LL_ERR, "RegQuery ScreenSaverIsSecure Fail\n");
        return -1;
    }
    if (lock_screen_disabled()) v = 0;
    return v;
}

std::string os_release_pretty_name(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        return unquote(trim(line.substr(std::strlen("PRETTY_NAME="))));
    }
    return "";
}

std::string os_name() {
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string name = os_release_pretty_name(path);
        if (!name.empty()) return name;
    }
    utsname u;
    if (uname(&u) != 0) return "unknown OperatingSystem.";
    return std::string(u.sysname) + " " + u.release;
}

std::string os_word_size() {
    utsname u;
    if (uname(&u) != 0) return sizeof(void *) == 8 ? "64bit" : "32bit";
    if (std::strcmp(u.machine, "x86_64") == 0) return "AMD64 64bit";
    if (std::strstr(u.machine, "64") != nullptr) return std::string(u.machine) + " 64bit";
    return "32bit";
}

int remove_autorun() {
    const std::string home = config_home();
    if (home.empty()) return 0;
    int removed = 0;
    for (const char *name : AUTOSTART_ENTRIES) {
        const std::string path = home + "/autostart/" + name;
        if (is_our_active_entry(path) && unlink(path.c_str()) == 0) removed = 1;
    }
    return removed;
}

CPcProbes &system_pc_probes() {
    static CPcProbes probes;
    return probes;
}
