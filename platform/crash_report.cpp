// The notice program's side of a crash: names the functions, files and lines
// of the report's raw backtrace from the modules it lists, then tells the user.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crash_handler.h"

namespace {

// Larger reports are not ours to rewrite.
constexpr std::streamsize REPORT_MAX = 16 * 1024 * 1024;

// One file's span in the crashed process; base starts at UINT64_MAX so the lowest mapping with
// file offset 0 sets it, and end starts at 0 so the highest mapping end wins.
struct module_range {
    uint64_t base = UINT64_MAX;  // where the file's first byte is mapped
    uint64_t end = 0;
};

// Modules from the memory map's lines: "start-end perms offset dev inode path".
std::map<std::string, module_range> modules_of(const std::vector<std::string> &map_lines) {
    std::map<std::string, module_range> mods;
    for (const std::string &line : map_lines) {
        unsigned long long start = 0, end = 0, offset = 0;
        char perms[8] = {};
        int path_at = 0;
        // %n records where the path begins after the unread device and inode fields. A line is
        // skipped when it has fewer than four fields, has no path, or has a path not starting with
        // '/' (anonymous or bracketed mappings). Example: "7f00-7f10 r-xp 00000000 08:01 12
        // /lib/a.so" gives path "/lib/a.so", start 0x7f00 and offset 0.
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
                   &path_at) < 4 ||
            path_at <= 0 || size_t(path_at) >= line.size() || line[size_t(path_at)] != '/')
            continue;
        const std::string path = line.substr(size_t(path_at));
        // A file marked deleted is no longer the one that was mapped, so it is left out.
        if (path.find(" (deleted)") != std::string::npos) continue;
        module_range &m = mods[path];
        if (offset == 0 && start < m.base) m.base = start;
        if (end > m.end) m.end = end;
    }
    // A module never mapped at file offset 0 has no known load base, so addresses in it cannot be
    // looked up and it is dropped.
    for (auto it = mods.begin(); it != mods.end();)
        it = it->second.base == UINT64_MAX ? mods.erase(it) : std::next(it);
    return mods;
}

// Returns the name unchanged when it is not a mangled C++ name; the demangled copy comes from
// malloc and is freed here.
std::string demangle(const char *name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string out = d;
    free(d);
    return out;
}

class CSymboliser {
  public:
    explicit CSymboliser(const std::map<std::string, module_range> &mods) {
        dwfl_ = dwfl_begin(&callbacks_);
        if (!dwfl_) return;
        dwfl_report_begin(dwfl_);
        for (const auto &[path, range] : mods) {
            const char *slash = strrchr(path.c_str(), '/');
            dwfl_report_elf(dwfl_, slash ? slash + 1 : path.c_str(), path.c_str(), -1, range.base,
                            false);
        }
        dwfl_report_end(dwfl_, nullptr, nullptr);
    }
    ~CSymboliser() {
        if (dwfl_) dwfl_end(dwfl_);
    }
    CSymboliser(const CSymboliser &) = delete;
    CSymboliser &operator=(const CSymboliser &) = delete;

    // "function+0xoff (file:line) in module" for one code address.
    std::string describe(uint64_t addr) {
        std::string out;
        Dwfl_Module *m = dwfl_ ? dwfl_addrmodule(dwfl_, addr) : nullptr;
        if (!m) return "??";
        GElf_Off off = 0;
        GElf_Sym sym;
        const char *name = dwfl_module_addrinfo(m, addr, &off, &sym, nullptr, nullptr, nullptr);
        char offset[32];
        snprintf(offset, sizeof offset, "+0x%" PRIx64, uint64_t(off));
        out = name ? demangle(name) + offset : "??";
        if (Dwfl_Line *line = dwfl_module_getsrc(m, addr)) {
            int lineno = 0;
            if (const char *src = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr))
                out += " (" + std::string(src) + ":" + std::to_string(lineno) + ")";
        }
        const char *mainfile = nullptr;
        const char *modname =
            dwfl_module_info(m, nullptr, nullptr, nullptr, nullptr, nullptr, &mainfile, nullptr);
        // The module's main file path is preferred, with its reported name as the fallback.
        if (mainfile || modname) out += " in " + std::string(mainfile ? mainfile : modname);
        return out;
    }

  private:
    Dwfl *dwfl_ = nullptr;
    char *debuginfo_path_ = nullptr;
    Dwfl_Callbacks callbacks_ = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                 dwfl_offline_section_address, &debuginfo_path_};
};

}  // namespace

// Splits the report at its "Backtrace:" and "Memory map:" lines, then writes back the head, the
// named frames, a new "Modules:" list and the map. A "Modules:" line means this was done before,
// so a second run returns 0 and leaves the file untouched.
int crash_report_symbolise(const std::string &report_path) {
    std::ifstream in(report_path, std::ios::binary);
    if (!in) return -1;
    std::vector<std::string> head, frames, map_lines;
    std::vector<std::string> *part = &head;
    // Each line counts with its newline; once past REPORT_MAX the rewrite is refused before the
    // rest is read.
    std::streamsize total = 0;
    std::string line;
    while (std::getline(in, line)) {
        total += std::streamsize(line.size()) + 1;
        if (total > REPORT_MAX) return -1;
        if (line == "Backtrace:") {
            part = &frames;
            continue;
        }
        if (line == "Memory map:") {
            part = &map_lines;
            continue;
        }
        if (line == "Modules:") return 0;  // already done
        part->push_back(line);
    }
    in.close();

    const auto mods = modules_of(map_lines);
    CSymboliser sym(mods);
    std::ostringstream out;
    for (const std::string &l : head) out << l << "\n";
    out << "Backtrace:\n";
    for (const std::string &l : frames) {
        int n = -1;
        unsigned long long ip = 0;
        // Lines that are not "#n address" are copied as they are.
        if (sscanf(l.c_str(), " #%d %llx", &n, &ip) != 2) {
            out << l << "\n";
            continue;
        }
        // A return address points after its call: look up the call itself.
        const uint64_t at = n > 0 ? ip - 1 : ip;
        char head_text[48];
        snprintf(head_text, sizeof head_text, "  #%02d  0x%016llx  ", n, ip);
        out << head_text << sym.describe(at) << "\n";
    }
    out << "Modules:\n";
    for (const auto &[path, range] : mods) {
        char range_text[64];
        snprintf(range_text, sizeof range_text, "  0x%016" PRIx64 "-0x%016" PRIx64 "  ", range.base,
                 range.end);
        out << range_text << path << "\n";
    }
    out << "Memory map:\n";
    for (const std::string &l : map_lines) out << l << "\n";

    // Written beside and renamed, so the raw report survives a failure.
    const std::string tmp = report_path + ".tmp";
    {
        // On a failed write the temporary file is removed and the raw report stays.
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << out.str();
        if (!o.flush()) {
            unlink(tmp.c_str());
            return -1;
        }
    }
    // The rename replaces the report in one step.
    if (rename(tmp.c_str(), report_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int crash_notice_main(const char *report_path, const std::string &caption, const std::string &text,
                      crash_notice_ui ui) {
    // A null or empty path means there is no report. The symbolising result is ignored, so the
    // user is told even when it fails.
    const bool have_report = report_path && *report_path;
    if (have_report) crash_report_symbolise(report_path);
    if (ui) {
        ui(caption, text);
        return 0;
    }
    fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (have_report) fprintf(stderr, "crash report: %s\n", report_path);
    return 0;
}
