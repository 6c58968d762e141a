// Export of the data folder (logs, configuration, feedback files) as a ZIP archive.
#pragma once

#include <ctime>
#include <string>

#include "platform/zip/zip_folder.h"

// Proposed archive name (without extension) for a local time:
// "Quellin_log_DD-MM-YYYY_hh-mm-ss", the year padded with spaces to 4.
std::string export_log_name(const struct tm &local);
// The same for the present local time.
std::string export_log_name_now();

// Packs the whole data folder into the archive at path. 0 on success, else
// the negative code of the ZIP writer.
int export_log(const std::string &path, zip_folder_result *result = nullptr);

// Text of a failed export for the user (English; the command line's language).
const char *export_log_error_text(int rc);
