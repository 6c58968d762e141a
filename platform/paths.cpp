#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

// mkdir -p: every missing level of path is made, private to the user. 0, or
// the errno of the level that could not be made.
int make_dirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string level = path.substr(0, at);
        if (level.back() == '/') continue;  // a doubled slash
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (access(path.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
}

// Said once per process, on standard error: when the folder is missing the
// program log may be what cannot be written.
void report_unusable(const std::string &folder, int err) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    fprintf(stderr,
            "ostrelle: the data folder %s cannot be made or written (%s): no log, crash "
            "report, saved settings or single-instance lock this run\n",
            folder.c_str(), strerror(err));
}

}  // namespace

std::string data_folder() {
    std::string base = env("APPDATA");
    if (base.empty()) {
        base = env("XDG_DATA_HOME");
        if (base.empty()) {
            const std::string home = env("HOME");
            base = (home.empty() ? std::string(".") : home) + "/.local/share";
        }
    }
    const std::string folder = base + "/Mirelta/Ostrelle/";
    if (const int err = make_dirs(folder.substr(0, folder.size() - 1)))
        report_unusable(folder, err);
    return folder;
}

std::string data_file(const std::string &name) {
    return data_folder() + name;
}

std::string data_subfolder(const std::string &name) {
    std::string path = data_folder() + name;
    mkdir(path.c_str(), 0700);
    if (path.back() != '/') path += '/';
    return path;
}
