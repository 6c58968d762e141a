#include "platform/zip/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/log.h"

namespace {

constexpr uint32_t LOCAL_SIGNATURE = 0x04034B50;
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014B50;
constexpr uint32_t END_SIGNATURE = 0x06054B50;
constexpr uint16_t VERSION_MADE_BY = 0x0B17;
constexpr uint16_t VERSION_NEEDED = 20;
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATE = 8;
constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr size_t CENTRAL_HEADER_SIZE = 46;
constexpr size_t END_RECORD_SIZE = 22;
constexpr uint16_t LOCAL_EXTRA_SIZE = 17;   // "UT", 13, flags, mtime, atime, ctime
constexpr uint16_t CENTRAL_EXTRA_SIZE = 9;  // "UT", 5, flags, mtime
constexpr uint8_t UT_FLAGS = 7;             // modification, access and creation time
constexpr uint64_t U32_LIMIT = 0xFFFFFFFFull;
constexpr size_t MAX_ENTRIES = 0xFFFF;  // the end record counts in 16 bits

// Little-endian appenders: the one place byte order is handled.
void put16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Seconds since 1970 as the u32 of the "UT" field; outside its range it is clamped.
uint32_t unix_u32(int64_t seconds) {
    if (seconds < 0) return 0;
    if (static_cast<uint64_t>(seconds) > U32_LIMIT) return static_cast<uint32_t>(U32_LIMIT);
    return static_cast<uint32_t>(seconds);
}

std::string local_header(const zip_entry &e, uint32_t mtime, uint32_t atime, uint32_t ctime) {
    std::string h;
    h.reserve(LOCAL_HEADER_SIZE + e.name.size() + LOCAL_EXTRA_SIZE);
    put32(h, LOCAL_SIGNATURE);
    put16(h, VERSION_NEEDED);
    put16(h, 0);  // flags: no data descriptor, names not marked UTF-8
    put16(h, e.method);
    put16(h, e.dos_time);
    put16(h, e.dos_date);
    put32(h, e.crc);
    put32(h, e.compressed_size);
    put32(h, e.size);
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, LOCAL_EXTRA_SIZE);
    h += e.name;
    h += "UT";
    put16(h, LOCAL_EXTRA_SIZE - 4);
    h.push_back(static_cast<char>(UT_FLAGS));
    put32(h, mtime);
    put32(h, atime);
    put32(h, ctime);
    return h;
}

void central_header(std::string &h, const zip_entry &e) {
    put32(h, CENTRAL_SIGNATURE);
    put16(h, VERSION_MADE_BY);
    put16(h, VERSION_NEEDED);
    put16(h, 0);
    put16(h, e.method);
    put16(h, e.dos_time);
    put16(h, e.dos_date);
    put32(h, e.crc);
    put32(h, e.compressed_size);
    put32(h, e.size);
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, CENTRAL_EXTRA_SIZE);
    put16(h, 0);  // comment length
    put16(h, 0);  // disk number start
    put16(h, 0);  // internal attributes
    put32(h, e.external_attributes);
    put32(h, e.local_offset);
    h += e.name;
    h += "UT";
    put16(h, CENTRAL_EXTRA_SIZE - 4);
    h.push_back(static_cast<char>(UT_FLAGS));
    put32(h, e.mtime);
}

// The signature test of the executable bit: the file's first u16 and the u32
// it points at through offset 36, exactly as earlier versions judged it.
bool has_exe_signature(int fd, uint64_t size) {
    if (size <= 40) return false;
    unsigned char head[40];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
    if ((head[0] | (head[1] << 8)) != 0x54AD) return false;
    const uint64_t off = get32(head + 36);
    if (off + 52 >= size) return false;
    unsigned char sig[4];
    if (pread(fd, sig, sizeof sig, static_cast<off_t>(off)) != 4) return false;
    const uint32_t v = get32(sig);
    return v == 0x4550 || v == 0x454E || v == 0x454C || v == 0x5A4D;
}

// Creation time where the file system keeps one, else the change time.
int64_t birth_time(int fd, const struct stat &st) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return sx.stx_btime.tv_sec;
    return st.st_ctim.tv_sec;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct CZipWriter::state {
    z_stream z{};
    bool z_ready = false;
    unsigned char in[ZIP_BUFFER_SIZE];
    unsigned char out[ZIP_BUFFER_SIZE];
};

uint16_t zip_method_for(const std::string &name) {
    static const char *const stored[] = {".z",   ".zip", ".zoo", ".arc",
                                         ".lzh", ".arj", ".gz",  ".tgz"};
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return METHOD_DEFLATE;
    const std::string ext = name.substr(dot);
    for (const char *s : stored)
        if (strcasecmp(ext.c_str(), s) == 0) return METHOD_STORED;
    return METHOD_DEFLATE;
}

void zip_dos_time(const struct tm &t, uint16_t *dos_time, uint16_t *dos_date) {
    int year = t.tm_year + 1900;
    if (year < 1980) {
        *dos_time = 0;
        *dos_date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the earliest a DOS date holds
        return;
    }
    if (year > 2107) {
        *dos_time = (23 << 11) | (59 << 5) | (58 / 2);
        *dos_date = ((2107 - 1980) << 9) | (12 << 5) | 31;
        return;
    }
    *dos_time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    *dos_date = static_cast<uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

uint32_t zip_file_attributes(mode_t mode, bool hidden, bool executable) {
    const bool read_only = (mode & S_IWUSR) == 0;
    uint32_t low = 0;
    if (read_only) low |= 0x01;
    if (hidden) low |= 0x02;
    uint32_t unix_mode = 0x8000 | 0400;
    if (!read_only) unix_mode |= 0200;
    if (executable) unix_mode |= 0100;
    return (unix_mode << 16) | low;
}

CZipWriter::CZipWriter() : st_(std::make_unique<state>()) {}

CZipWriter::~CZipWriter() {
    if (fd_ >= 0) Close();
    if (st_->z_ready) deflateEnd(&st_->z);
}

int CZipWriter::fail(int err) {
    last_error_ = err;
    return err;
}

int CZipWriter::Create(const std::string &archive_path) {
    if (fd_ >= 0) Close();
    entries_.clear();
    pos_ = 0;
    last_error_ = ZIP_OK;
    fd_ = open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        log_print(0, LL_ERR, "zip: cannot create %s: %s\n", archive_path.c_str(), strerror(errno));
        closed_ = true;
        return fail(ZIP_ERR_CREATE);
    }
    // Linux has no exclusive open: the walk recognises the archive by its identity.
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    if (!st_->z_ready) {
        // Raw deflate (no zlib header), one state reused for every entry.
        if (deflateInit2(&st_->z, ZIP_DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            log_print(0, LL_ERR, "zip: deflate init failed\n");
            close(fd_);
            fd_ = -1;
            return fail(ZIP_ERR_DEFLATE);
        }
        st_->z_ready = true;
    }
    closed_ = false;
    return ZIP_OK;
}

int CZipWriter::write_all(const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = write(fd_, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log_print(0, LL_ERR, "zip: write failed: %s\n", n < 0 ? strerror(errno) : "no space");
            return fail(ZIP_ERR_WRITE);
        }
        p += n;
        len -= static_cast<size_t>(n);
        pos_ += static_cast<uint64_t>(n);
    }
    return ZIP_OK;
}

// Removes a partly written entry, so the archive ends with the last good one.
int CZipWriter::drop_entry_from(uint64_t offset) {
    if (ftruncate(fd_, static_cast<off_t>(offset)) != 0 ||
        lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        log_print(0, LL_ERR, "zip: cannot cut the archive back: %s\n", strerror(errno));
        return fail(ZIP_ERR_WRITE);
    }
    pos_ = offset;
    return ZIP_OK;
}

// Streams the source into the archive, filling in CRC and sizes. Stops at
// `limit` bytes read; a read error ends the data where it happened.
int CZipWriter::copy_data(int fd, zip_entry &e, uint64_t limit) {
    state &s = *st_;
    uint64_t total_in = 0;
    uint64_t total_out = 0;
    uint32_t crc = crc32(0, nullptr, 0);
    if (e.method == METHOD_DEFLATE && deflateReset(&s.z) != Z_OK) return ZIP_ERR_DEFLATE;
    bool eof = false;
    while (!eof) {
        if (cancel_ && cancel_->load()) return ZIP_ERR_CANCELLED;
        ssize_t n = read(fd, s.in, sizeof s.in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_print(0, LL_WARN, "zip: read of %s stopped: %s\n", e.name.c_str(), strerror(errno));
            n = 0;
        }
        if (n == 0) eof = true;
        total_in += static_cast<uint64_t>(n);
        if (total_in > limit) return ZIP_ERR_TOO_LARGE;
        crc = crc32(crc, s.in, static_cast<uInt>(n));
        if (e.method == METHOD_STORED) {
            if (n > 0 && write_all(s.in, static_cast<size_t>(n)) != ZIP_OK) return ZIP_ERR_WRITE;
            total_out += static_cast<uint64_t>(n);
            continue;
        }
        s.z.next_in = s.in;
        s.z.avail_in = static_cast<uInt>(n);
        const int flush = eof ? Z_FINISH : Z_NO_FLUSH;
        int zr;
        do {
            s.z.next_out = s.out;
            s.z.avail_out = sizeof s.out;
            zr = deflate(&s.z, flush);
            if (zr == Z_STREAM_ERROR) {
                log_print(0, LL_ERR, "zip: deflate failed for %s\n", e.name.c_str());
                return ZIP_ERR_DEFLATE;
            }
            const size_t have = sizeof s.out - s.z.avail_out;
            if (have > 0 && write_all(s.out, have) != ZIP_OK) return ZIP_ERR_WRITE;
            total_out += have;
        } while (s.z.avail_out == 0 || (flush == Z_FINISH && zr != Z_STREAM_END));
    }
    if (total_out > U32_LIMIT) return ZIP_ERR_TOO_LARGE;
    e.crc = crc;
    e.size = static_cast<uint32_t>(total_in);
    e.compressed_size = static_cast<uint32_t>(total_out);
    return ZIP_OK;
}

int CZipWriter::AddFile(const std::string &name, const std::string &source_path) {
    if (closed_ || fd_ < 0 || last_error_ != ZIP_OK) return ZIP_ERR_CLOSED;
    if (cancel_ && cancel_->load()) return ZIP_ERR_CANCELLED;
    if (name.empty() || name.size() > ZIP_MAX_NAME) {
        log_print(0, LL_WARN, "zip: name of %s is empty or longer than %zu bytes, left out\n",
                  source_path.c_str(), ZIP_MAX_NAME);
        return ZIP_ERR_NAME;
    }
    if (entries_.size() >= MAX_ENTRIES) {
        log_print(0, LL_WARN, "zip: archive is full (%zu entries), %s left out\n", MAX_ENTRIES,
                  source_path.c_str());
        return ZIP_ERR_TOO_LARGE;
    }
    // Non-blocking, so a FIFO in the folder never holds up the walk.
    const int fd = open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_print(0, LL_WARN, "zip: cannot open %s: %s\n", source_path.c_str(), strerror(errno));
        return ZIP_ERR_OPEN;
    }
    struct stat st;
    int rc = ZIP_OK;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_print(0, LL_WARN, "zip: %s is not a regular file, left out\n", source_path.c_str());
        rc = ZIP_ERR_OPEN;
    } else if (st.st_dev == dev_ && st.st_ino == ino_) {
        log_print(0, LL_INFO, "zip: %s is the archive being written, left out\n",
                  source_path.c_str());
        rc = ZIP_ERR_SELF;
    } else if (static_cast<uint64_t>(st.st_size) > U32_LIMIT) {
        log_print(0, LL_WARN, "zip: %s is 4 GiB or larger, left out\n", source_path.c_str());
        rc = ZIP_ERR_TOO_LARGE;
    } else if (pos_ > U32_LIMIT) {
        log_print(0, LL_WARN, "zip: archive has reached 4 GiB, %s left out\n", source_path.c_str());
        rc = ZIP_ERR_TOO_LARGE;
    }
    if (rc != ZIP_OK) {
        close(fd);
        return rc;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    zip_entry e;
    e.name = name;
    e.method = zip_method_for(base_name(name));
    struct tm t;
    gmtime_r(&st.st_mtim.tv_sec, &t);  // UTC, as earlier versions stored it
    zip_dos_time(t, &e.dos_time, &e.dos_date);
    e.mtime = unix_u32(st.st_mtim.tv_sec);
    const uint32_t atime = unix_u32(st.st_atim.tv_sec);
    const uint32_t ctime = unix_u32(birth_time(fd, st));
    e.external_attributes =
        zip_file_attributes(st.st_mode, base_name(name)[0] == '.', has_exe_signature(fd, size));
    e.local_offset = static_cast<uint32_t>(pos_);
    e.size = static_cast<uint32_t>(size);
    e.compressed_size = e.method == METHOD_STORED ? e.size : 0;

    const uint64_t start = pos_;
    const std::string first = local_header(e, e.mtime, atime, ctime);
    if (write_all(first.data(), first.size()) != ZIP_OK) {
        close(fd);
        drop_entry_from(start);
        return fail(ZIP_ERR_WRITE);
    }
    rc = copy_data(fd, e, U32_LIMIT);
    close(fd);
    if (rc == ZIP_OK && pos_ > U32_LIMIT) rc = ZIP_ERR_TOO_LARGE;
    if (rc != ZIP_OK) {
        if (rc == ZIP_ERR_TOO_LARGE)
            log_print(0, LL_WARN, "zip: %s would take the archive past 4 GiB, left out\n",
                      source_path.c_str());
        if (drop_entry_from(start) != ZIP_OK || rc == ZIP_ERR_WRITE) return fail(ZIP_ERR_WRITE);
        return rc;
    }
    const std::string final_header = local_header(e, e.mtime, atime, ctime);
    if (pwrite(fd_, final_header.data(), final_header.size(), static_cast<off_t>(start)) !=
        static_cast<ssize_t>(final_header.size())) {
        log_print(0, LL_ERR, "zip: cannot rewrite the header of %s: %s\n", name.c_str(),
                  strerror(errno));
        drop_entry_from(start);
        return fail(ZIP_ERR_WRITE);
    }
    entries_.push_back(std::move(e));
    return ZIP_OK;
}

int CZipWriter::AddFolder(const std::string &folder_name) {
    if (closed_ || fd_ < 0 || last_error_ != ZIP_OK) return ZIP_ERR_CLOSED;
    if (cancel_ && cancel_->load()) return ZIP_ERR_CANCELLED;
    std::string name = folder_name;
    if (name.empty() || name.back() != '/') name += '/';
    if (name.size() > ZIP_MAX_NAME) {
        log_print(0, LL_WARN, "zip: folder name %s is longer than %zu bytes, left out\n",
                  name.c_str(), ZIP_MAX_NAME);
        return ZIP_ERR_NAME;
    }
    if (entries_.size() >= MAX_ENTRIES || pos_ > U32_LIMIT) {
        log_print(0, LL_WARN, "zip: archive is full, folder %s left out\n", name.c_str());
        return ZIP_ERR_TOO_LARGE;
    }
    // A folder carries the local time now, in the DOS fields and (read as
    // if it were UTC) in the "UT" field, as earlier versions wrote it.
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    zip_entry e;
    e.name = name;
    e.method = METHOD_STORED;
    zip_dos_time(t, &e.dos_time, &e.dos_date);
    struct tm copy = t;
    e.mtime = unix_u32(timegm(&copy));
    e.external_attributes = ZIP_FOLDER_ATTRIBUTES;
    e.local_offset = static_cast<uint32_t>(pos_);
    const uint64_t start = pos_;
    const std::string h = local_header(e, e.mtime, e.mtime, e.mtime);
    if (write_all(h.data(), h.size()) != ZIP_OK) {
        drop_entry_from(start);
        return fail(ZIP_ERR_WRITE);
    }
    entries_.push_back(std::move(e));
    return ZIP_OK;
}

int CZipWriter::Close() {
    if (fd_ < 0) return closed_ ? ZIP_ERR_CLOSED : last_error_;
    int rc = last_error_ == ZIP_ERR_WRITE ? ZIP_ERR_WRITE : ZIP_OK;
    if (rc == ZIP_OK) {
        std::string cd;
        for (const zip_entry &e : entries_) central_header(cd, e);
        const uint64_t cd_offset = pos_;
        std::string end;
        put32(end, END_SIGNATURE);
        put16(end, 0);  // this disk
        put16(end, 0);  // disk of the central directory
        put16(end, static_cast<uint16_t>(entries_.size()));
        put16(end, static_cast<uint16_t>(entries_.size()));
        put32(end, static_cast<uint32_t>(cd.size()));
        put32(end, static_cast<uint32_t>(cd_offset));
        put16(end, 0);  // comment length
        cd += end;
        if (cd_offset > U32_LIMIT || cd.size() > U32_LIMIT) {
            log_print(0, LL_ERR, "zip: central directory does not fit below 4 GiB\n");
            rc = fail(ZIP_ERR_TOO_LARGE);
        } else {
            rc = write_all(cd.data(), cd.size());
        }
    }
    if (close(fd_) != 0 && rc == ZIP_OK) {
        log_print(0, LL_ERR, "zip: closing the archive failed: %s\n", strerror(errno));
        rc = fail(ZIP_ERR_WRITE);
    }
    fd_ = -1;
    closed_ = true;
    entries_.clear();
    entries_.shrink_to_fit();
    return rc;
}
