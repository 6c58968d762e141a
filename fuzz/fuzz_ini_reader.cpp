// The configuration file as a user, a tool or a broken disk may leave it:
// read by the INI reader and loaded into the configuration, then saved
// again (the keys we write replaced, every other line kept).
//   input: the file's bytes
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "platform/config.h"
#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string path = [] {
        fuzz_quiet_log();
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/ostrelle-fuzz-ini-" + std::to_string(getpid()) + ".ini";
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    CIniFile ini(path);
    ini.get_string("common", "PhoneIP", "", 15);
    ini.get_string("Common", "UpdateURL", "x", 511);
    ini.get_int("common", "TransType", 1);
    ini.has("other", "");
    ini.set_int("common", "LogLevel", 7);
    ini.set_string("new section", "Key", "value");
    ini.save();

    config_set_ini_path(path);
    config_load();
    config_save();
    unlink(path.c_str());
    return 0;
}
