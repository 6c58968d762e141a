/*
 * Copies between the configuration and the settings dialogs' view. A read takes a snapshot through
 * config_get, and each save changes only its own fields inside a single config_change call.
 */
#include "shell/qt/settings_store.h"

#include <mutex>

#include "platform/config.h"

settings_values settings_current() {
    const config_values c = config_get();
    settings_values v;
    v.lang = c.lang;
    v.auto_run = c.auto_run;
    v.signal_port = c.signal_port;
    v.media_port = c.media_port;
    v.default_port = c.default_port;
    v.phone_ip = c.phone_ip;
    v.auto_ip = c.auto_ip;
    return v;
}

void settings_reload() {
    config_load();
}

// Both savers write auto_run, so the later save decides its value.
void settings_save_link(int lang, int signal_port, int media_port, int auto_run, int default_port) {
    config_change([&](config_values &v) {
        v.lang = lang;
        v.signal_port = signal_port;
        v.media_port = media_port;
        v.auto_run = auto_run;
        v.default_port = default_port;
    });
}

void settings_save_address(uint32_t phone_ip, int auto_ip, int auto_run) {
    config_change([&](config_values &v) {
        v.phone_ip = phone_ip;
        v.auto_ip = auto_ip;
        v.auto_run = auto_run;
    });
}
