// Packs a whole folder into a ZIP archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct zip_folder_result {
    uint64_t archive_size = 0;  // bytes of the finished archive
    size_t entries = 0;         // files and folders in it
    size_t left_out = 0;        // files that could not be added
};

// Creates the archive, walks the folder into it and closes it. 0 when the
// archive was written completely, else a negative zip_err; a partly written
// archive is removed. Subfolders named with 1 to 3 characters are passed over
// with their contents; files that cannot be read are left out and counted.
// A set cancel flag stops the walk and fails the run with ZIP_ERR_CANCELLED.
int ZipFolder(const std::string &archive_path, const std::string &folder_path,
              zip_folder_result *result = nullptr, const std::atomic<bool> *cancel = nullptr);

// Result of the last add of the last ZipFolder run in this process.
int zip_last_error();
