#include "shell/log_export.h"

#include <cstdio>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/zip/zip_writer.h"

std::string export_log_name(const struct tm &local) {
    char name[64];
    snprintf(name, sizeof name, "Quellin_log_%02d-%02d-%4d_%02d-%02d-%02d", local.tm_mday,
             local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

std::string export_log_name_now() {
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return export_log_name(t);
}

int export_log(const std::string &path, zip_folder_result *result) {
    log_print(0, LL_INFO, "Export log to %s\n", path.c_str());
    zip_folder_result local;
    zip_folder_result &res = result ? *result : local;
    const int rc = ZipFolder(path, data_folder(), &res);
    // A failure has been logged by the writer.
    if (rc == ZIP_OK)
        log_print(0, LL_INFO, "Export log done: %zu entries, %zu left out, %llu bytes\n",
                  res.entries, res.left_out, static_cast<unsigned long long>(res.archive_size));
    return rc;
}

const char *export_log_error_text(int rc) {
    switch (rc) {
        case ZIP_OK:
            return "done";
        case ZIP_ERR_CREATE:
            return "the archive file cannot be created there";
        case ZIP_ERR_WRITE:
            return "writing the archive failed (is the disk full?)";
        case ZIP_ERR_TOO_LARGE:
            return "the archive would pass 4 GiB";
        default:
            return "the archive could not be written";
    }
}
