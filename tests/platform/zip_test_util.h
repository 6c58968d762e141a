// Helpers of the ZIP tests: a command runner, a reader of the central
// directory and a capture of the log lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

struct cmd_result {
    int rc = -1;
    std::string out;
};

// Runs a shell command; standard error is folded into the output unless the
// command redirects it itself.
inline cmd_result run_cmd(const std::string &cmd, bool merge_stderr = true) {
    cmd_result r;
    FILE *p = popen((merge_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct central_entry {
    std::string name;
    uint16_t made_by = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t attributes = 0;
    uint32_t offset = 0;
};

inline uint16_t le16(const std::string &s, size_t at) {
    return get_le16(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

inline uint32_t le32(const std::string &s, size_t at) {
    return get_le32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

// The central directory of an archive without a comment; empty on any fault.
inline std::vector<central_entry> read_central(const std::string &zip) {
    std::vector<central_entry> out;
    if (zip.size() < 22 || le32(zip, zip.size() - 22) != 0x06054B50) return out;
    const size_t end = zip.size() - 22;
    const uint16_t count = le16(zip, end + 10);
    size_t at = le32(zip, end + 16);
    for (uint16_t i = 0; i < count; ++i) {
        if (at + 46 > end || le32(zip, at) != 0x02014B50) return {};
        central_entry e;
        e.made_by = le16(zip, at + 4);
        e.method = le16(zip, at + 10);
        e.dos_time = le16(zip, at + 12);
        e.dos_date = le16(zip, at + 14);
        e.crc = le32(zip, at + 16);
        e.compressed = le32(zip, at + 20);
        e.size = le32(zip, at + 24);
        const uint16_t nlen = le16(zip, at + 28);
        const uint16_t xlen = le16(zip, at + 30);
        const uint16_t clen = le16(zip, at + 32);
        e.attributes = le32(zip, at + 38);
        e.offset = le32(zip, at + 42);
        e.name = zip.substr(at + 46, nlen);
        out.push_back(e);
        at += 46 + nlen + xlen + clen;
    }
    return out;
}
