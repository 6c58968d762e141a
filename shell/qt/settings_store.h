// The settings dialogs' view of the configuration: a copy to show, and the
// few values each dialog writes, saved at once.
#pragma once

#include <cstdint>

struct settings_values {
    int lang = 0;
    int auto_run = 1;
    int signal_port = 0;
    int media_port = 0;
    int default_port = 0;
    uint32_t phone_ip = 0;
    int auto_ip = 1;
};

settings_values settings_current();
// Re-reads the configuration file (the address dialog does so when it opens).
void settings_reload();
// What the "Setting" dialog writes: language, ports, start on boot, and the
// flag that keeps a chosen 8080 from being replaced.
void settings_save_link(int lang, int signal_port, int media_port, int auto_run, int default_port);
// What the address dialog writes.
void settings_save_address(uint32_t phone_ip, int auto_ip, int auto_run);
