// A small writer of PKZIP 2.0 archives: local headers rewritten once the data
// is known, a central directory and an end record; raw deflate at level 8 or
// stored, no ZIP64, no encryption, no comment.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Results of the writer. Stable numbers; callers only tell 0 from the rest.
enum zip_err {
    ZIP_OK = 0,
    ZIP_ERR_CREATE = -1,     // the archive file could not be created
    ZIP_ERR_CLOSED = -2,     // the writer is closed or failed earlier
    ZIP_ERR_OPEN = -3,       // the source could not be opened or is not a regular file
    ZIP_ERR_WRITE = -4,      // writing the archive failed; the writer is unusable
    ZIP_ERR_DEFLATE = -5,    // the compressor reported an error
    ZIP_ERR_TOO_LARGE = -6,  // the entry or the archive would pass 4 GiB
    ZIP_ERR_SELF = -7,       // the source is the archive being written
    ZIP_ERR_NAME = -8,       // the entry name is empty or longer than 260 bytes
    ZIP_ERR_CANCELLED = -9,  // the caller's cancel flag was set
};

// Size of the transfer and output buffers.
constexpr size_t ZIP_BUFFER_SIZE = 16 * 1024;
// Longest entry name in bytes.
constexpr size_t ZIP_MAX_NAME = 260;
// Deflate level of every compressed entry.
constexpr int ZIP_DEFLATE_LEVEL = 8;

// What an entry keeps until the central directory is written.
struct zip_entry {
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t size = 0;
    uint32_t external_attributes = 0;
    uint32_t local_offset = 0;
    uint32_t mtime = 0;  // seconds since 1970 (the central "UT" field)
    std::string name;
};

class CZipWriter {
  public:
    CZipWriter();
    ~CZipWriter();  // closes an open archive as Close does
    CZipWriter(const CZipWriter &) = delete;
    CZipWriter &operator=(const CZipWriter &) = delete;

    // Creates or truncates the archive file.
    int Create(const std::string &archive_path);
    // Adds the regular file at source_path under the entry name.
    int AddFile(const std::string &name, const std::string &source_path);
    // Adds a folder entry; a trailing '/' is added when missing.
    int AddFolder(const std::string &name);
    // Writes the central directory and the end record and closes the file.
    int Close();

    // A flag another thread may set to stop the current and every further
    // add (checked between 16 KB blocks); the entry in progress is cut back.
    void set_cancel(const std::atomic<bool> *cancel) { cancel_ = cancel; }
    int last_error() const { return last_error_; }
    size_t entry_count() const { return entries_.size(); }
    // Bytes written so far (the archive's size once closed).
    uint64_t position() const { return pos_; }

  private:
    struct state;
    int fail(int err);
    int write_all(const void *data, size_t len);
    int write_local_header(const zip_entry &e, uint32_t mtime, uint32_t atime, uint32_t ctime);
    int copy_data(int fd, zip_entry &e, uint64_t limit);
    int drop_entry_from(uint64_t offset);

    std::unique_ptr<state> st_;
    int fd_ = -1;
    bool closed_ = true;
    int last_error_ = ZIP_OK;
    uint64_t pos_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<zip_entry> entries_;
    const std::atomic<bool> *cancel_ = nullptr;
};

// Method chosen for a file name: 0 stored (already compressed kinds), 8 deflate.
uint16_t zip_method_for(const std::string &name);
// DOS time and date of a broken-down time (years outside 1980..2107 clamped).
void zip_dos_time(const struct tm &t, uint16_t *dos_time, uint16_t *dos_date);
// External attributes of a file: its stat mode, whether its name marks it
// hidden, and whether its first bytes carry the executable signature.
uint32_t zip_file_attributes(mode_t mode, bool hidden, bool executable);
// The u32 of external attributes of every folder entry.
constexpr uint32_t ZIP_FOLDER_ATTRIBUTES = 0x41C00010;
