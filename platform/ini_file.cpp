/*
 * Holds the file as its list of lines, read once by the constructor, and edits that list in place.
 * find is the single scan behind every getter and setter, locating a section header and a key
 * without regard to case. Setters replace, insert or append whole lines, so save writes back every
 * line they do not touch exactly as it was read, apart from stripped carriage returns.
 */
#include "platform/ini_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool same(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// "[name]" -> name; anything else -> false.
bool section_name(const std::string &line, std::string *name) {
    // Text after the first ']' is ignored: "  [ Net ] ; x" gives "Net", and "[]" gives an empty
    // name.
    std::string t = trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// "key = value" -> key, value; comments and lines without '=' -> false.
bool key_value(const std::string &line, std::string *key, std::string *value) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') return false;
    size_t eq = t.find('=');
    // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c"; "=x" has no key
    // and is rejected.
    if (eq == std::string::npos || eq == 0) return false;
    *key = trim(t.substr(0, eq));
    if (value) *value = trim(t.substr(eq + 1));
    return true;
}

}  // namespace

CIniFile::CIniFile(const std::string &path) : path_(path) {
    // Absent is a file without keys; present but unreadable (or not a file)
    // is a failure.
    auto failed = [&](int err) { read_error_ = "cannot read " + path + ": " + strerror(err); };
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A missing file leaves no lines and no error.
        if (errno != ENOENT) failed(errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        failed(EISDIR);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A failed stream open may leave errno unset, so EIO is reported then.
        failed(errno ? errno : EIO);
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
    }
    // Lines read before a stream error are kept, but the file is marked as failed.
    if (in.bad()) failed(EIO);
}

// Example: with lines "[a]", "x=1", "", "[b]", a search for a/y returns -1 with section_end 2, so
// the new key lands before the blank line. A section repeated later in the file is searched too,
// and section_end follows its last occurrence.
int CIniFile::find(const std::string &section, const std::string &key, int *section_end) const {
    bool inside = false;
    int end = -1;
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string name, k;
        if (section_name(lines_[i], &name)) {
            inside = same(name, section);
            if (inside) end = int(i) + 1;
            continue;
        }
        if (!inside) continue;
        if (key_value(lines_[i], &k, nullptr)) {
            if (same(k, key)) {
                if (section_end) *section_end = end;
                return int(i);
            }
        }
        // New keys go after the section's last non-blank line.
        if (!trim(lines_[i]).empty()) end = int(i) + 1;
    }
    if (section_end) *section_end = end;
    return -1;
}

bool CIniFile::has(const std::string &section, const std::string &key) const {
    return find(section, key, nullptr) >= 0;
}

std::string CIniFile::get_string(const std::string &section, const std::string &key,
                                 const std::string &def, size_t max_len) const {
    int i = find(section, key, nullptr);
    if (i < 0) return def.substr(0, max_len);
    std::string k, v;
    key_value(lines_[size_t(i)], &k, &v);
    // One matching pair of single or double quotes around the value is removed; "'a" stays as it
    // is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v.substr(0, max_len);
}

int CIniFile::get_int(const std::string &section, const std::string &key, int def) const {
    // has() keeps an absent key at def. A present one is read by strtol, so "12abc" gives 12, and
    // "" or "abc" give 0.
    if (!has(section, key)) return def;
    std::string v = get_string(section, key, "");
    return int(std::strtol(v.c_str(), nullptr, 10));
}

void CIniFile::set_string(const std::string &section, const std::string &key,
                          const std::string &value) {
    int end = -1;
    int i = find(section, key, &end);
    // Written as key=value without spaces. An existing line is replaced whole, and a missing
    // section is appended at the end with its header.
    std::string line = key + "=" + value;
    if (i >= 0) {
        lines_[size_t(i)] = line;
    } else if (end >= 0) {
        lines_.insert(lines_.begin() + end, line);
    } else {
        lines_.push_back("[" + section + "]");
        lines_.push_back(line);
    }
}

void CIniFile::set_int(const std::string &section, const std::string &key, int value) {
    set_string(section, key, std::to_string(value));
}

int CIniFile::save(std::string *cause) const {
    std::string tmp = path_ + ".tmp";
    auto fail = [&](const char *step, const std::string &file, int err) {
        if (cause) *cause = std::string(step) + " " + file + ": " + strerror(err);
        return -1;
    };
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return fail("cannot create", tmp, errno);
    int err = 0;
    for (const std::string &l : lines_) {
        // Only the first error is kept; writes after it are skipped.
        if (!err && (fputs(l.c_str(), f) < 0 || fputc('\n', f) == EOF)) err = errno;
    }
    // fsync makes the data durable before the rename exposes it.
    if (!err && (fflush(f) != 0 || fsync(fileno(f)) != 0)) err = errno;
    if (fclose(f) != 0 && !err) err = errno;
    if (err) {
        unlink(tmp.c_str());
        return fail("cannot write", tmp, err);
    }
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
        err = errno;
        unlink(tmp.c_str());
        return fail("cannot replace", path_, err);
    }
    return 0;
}
