#include "platform/zip/zip_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/zip/zip_writer.h"

namespace {

std::atomic<int> g_last_error{0};

// Length in characters of a UTF-8 name (continuation bytes not counted).
size_t char_count(const char *name) {
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if ((*p & 0xC0) != 0x80) ++n;
    return n;
}

struct walker {
    CZipWriter &zip;
    zip_folder_result &res;
    const std::atomic<bool> *cancel;
    int depth = 0;

    void walk(const std::string &dir, const std::string &prefix) {
        DIR *d = opendir(dir.c_str());
        if (!d) {
            log_print(0, LL_WARN, "zip: cannot list %s: %s\n", dir.c_str(), strerror(errno));
            return;
        }
        while (const dirent *ent = readdir(d)) {
            if (cancel && cancel->load()) break;
            const std::string path = dir + "/" + ent->d_name;
            struct stat lst;
            if (lstat(path.c_str(), &lst) != 0) continue;  // gone since the listing
            if (S_ISDIR(lst.st_mode)) {
                // Also passes over "." and "..".
                if (char_count(ent->d_name) <= 3) continue;
                const std::string name = prefix + ent->d_name + "/";
                remember(zip.AddFolder(name));
                if (depth < MAX_DEPTH) {
                    ++depth;
                    walk(path, name);
                    --depth;
                }
                continue;
            }
            if (S_ISLNK(lst.st_mode)) {
                // Links to files are packed as the file; links to folders are
                // not followed, so a loop cannot run the walk forever.
                struct stat st;
                if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            } else if (!S_ISREG(lst.st_mode)) {
                continue;  // sockets, pipes and devices hold no log
            }
            remember(zip.AddFile(prefix + ent->d_name, path));
        }
        closedir(d);
    }

    void remember(int rc) {
        g_last_error = rc;
        if (rc == ZIP_OK)
            ++res.entries;
        else
            ++res.left_out;
    }

    static constexpr int MAX_DEPTH = 64;
};

}  // namespace

int zip_last_error() {
    return g_last_error;
}

int ZipFolder(const std::string &archive_path, const std::string &folder_path,
              zip_folder_result *result, const std::atomic<bool> *cancel) {
    zip_folder_result local;
    zip_folder_result &res = result ? *result : local;
    res = zip_folder_result{};
    CZipWriter zip;
    zip.set_cancel(cancel);
    int rc = zip.Create(archive_path);
    g_last_error = rc;
    if (rc != ZIP_OK) return rc;
    std::string folder = folder_path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    walker w{zip, res, cancel};
    w.walk(folder, "");
    rc = zip.Close();
    if (rc == ZIP_OK && cancel && cancel->load()) rc = ZIP_ERR_CANCELLED;
    if (rc != ZIP_OK) {
        g_last_error = rc;
        // A broken archive is not left behind; only ever a file of our own.
        struct stat st;
        if (stat(archive_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(archive_path.c_str());
        return rc;
    }
    res.archive_size = zip.position();
    return ZIP_OK;
}
