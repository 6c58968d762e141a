#include "shell/qt/settings_store.h"

#include <mutex>

#include "platform/config.h"

settings_values settings_current() {
    std::lock_guard<std::recursive_mutex> g(g_config.lock);
    settings_values v;
    v.lang = g_config.lang;
    v.auto_run = g_config.auto_run;
    v.signal_port = g_config.signal_port;
    v.media_port = g_config.media_port;
    v.default_port = g_config.default_port;
    v.phone_ip = g_config.phone_ip;
    v.auto_ip = g_config.auto_ip;
    return v;
}

void settings_reload() {
    config_load();
}

void settings_save_link(int lang, int signal_port, int media_port, int auto_run, int default_port) {
    std::lock_guard<std::recursive_mutex> g(g_config.lock);
    g_config.lang = lang;
    g_config.signal_port = signal_port;
    g_config.media_port = media_port;
    g_config.auto_run = auto_run;
    g_config.default_port = default_port;
    config_save();
}

void settings_save_address(uint32_t phone_ip, int auto_ip, int auto_run) {
    std::lock_guard<std::recursive_mutex> g(g_config.lock);
    g_config.phone_ip = phone_ip;
    g_config.auto_ip = auto_ip;
    g_config.auto_run = auto_run;
    config_save();
}
