/*
 * Prepares a feedback submission: decides whether there is anything to send, writes the issue text
 * as issue_info.txt, and builds the parts of the archive name. The description and contact texts
 * count as empty when they equal a placeholder of either language. The issue file gets CRLF line
 * breaks and GBK bytes, and the name parts come from the locale, a network address, the user and a
 * filtered, length-limited description.
 */
#include "shell/feedback_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <iconv.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"
#include "shell/res/string_table.h"

namespace {

// Longest desc part of the archive name, in bytes.
constexpr size_t DESC_MAX_BYTES = 30;

// Bytes of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t utf8_len(unsigned char lead) {
    // Example: 0xE4 starts a 3-byte sequence, 0xC3 a 2-byte one; a continuation byte (0x80 to
    // 0xBF) or a byte from 0xF8 up counts as 1.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Line breaks as a Windows edit control holds them: "\r\n".
std::string edit_line_breaks(const std::string &s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size(); ++i) {
        // A CR already followed by LF is dropped here, so "a\r\nb" and "a\nb" both come out as
        // "a\r\nb".
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        if (s[i] == '\n')
            out += "\r\n";
        else
            out += s[i];
    }
    return out;
}

// UTF-8 to GBK; a character GBK cannot hold becomes '?'.
std::string to_gbk(const std::string &utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // Without a converter the text is returned unchanged, still UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        log_print(0, LL_ERR, "iconv to GBK unavailable, issue_info.txt kept in UTF-8\n");
        return utf8;
    }
    std::string out;
    out.reserve(utf8.size() + 16);
    char *in = const_cast<char *>(utf8.data());
    size_t in_left = utf8.size();
    char buf[1024];
    while (in_left > 0) {
        char *o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        // E2BIG only means buf was full: its bytes were appended and the loop converts the rest.
        // Any other error puts '?' in place of one UTF-8 sequence, cut short at the end of the
        // input.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += '?';
            const size_t skip = std::min(in_left, utf8_len(static_cast<unsigned char>(*in)));
            in += skip;
            in_left -= skip;
        }
    }
    iconv_close(cd);
    return out;
}

// Path separators, the asterisk, the pipe, the space and several full-width punctuation marks,
// each dropped from the desc part.
const char *const REMOVED_FROM_DESC[] = {"\\", "/",  "：", "*", "？", "“",
                                         "”",  "《", "》", "|", " "};

}  // namespace

feedback_placeholders feedback_placeholder_texts(int lang) {
    return {lang_string(IDS_FB_DESCRIPTION_PLACEHOLDER, lang),
            lang_string(IDS_FB_CONTACT_PLACEHOLDER, lang)};
}

bool feedback_is_placeholder_or_empty(const std::string &text) {
    if (text.empty()) return true;
    // Placeholders of both languages are compared, so a text left from another language still
    // counts as empty.
    for (int lang : {0, 1}) {
        const feedback_placeholders p = feedback_placeholder_texts(lang);
        if (text == p.description || text == p.contact) return true;
    }
    return false;
}

std::string feedback_folder(bool create) {
    // Only the create case goes through data_subfolder; the other builds the path alone, ending in
    // a slash.
    return create ? data_subfolder(FEEDBACK_FOLDER_NAME)
                  : data_folder() + FEEDBACK_FOLDER_NAME + "/";
}

bool feedback_has_content(const std::string &description, const std::string &contact) {
    const std::string folder = feedback_folder(false);
    bool holds_files = false;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                holds_files = true;
                break;
            }
        }
        closedir(d);
    }
    if (holds_files || !feedback_is_placeholder_or_empty(description) ||
        !feedback_is_placeholder_or_empty(contact))
        return true;
    // Reached only when the folder holds no entry (or cannot be opened) and both texts are empty.
    rmdir(folder.c_str());  // empty: nothing is lost
    return false;
}

std::string feedback_issue_info_bytes(const std::string &description, const std::string &contact) {
    const std::string text = "Issue Description:\r\n" + edit_line_breaks(description) +
                             "\r\nContact Info:\r\n" + edit_line_breaks(contact);
    // Stored as a text-mode write would: every LF gets a CR before it.
    std::string crlf;
    crlf.reserve(text.size() + 16);
    // Each LF gets a CR in front, so a pair from edit_line_breaks ends as CR CR LF.
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return to_gbk(crlf);
}

int feedback_write_issue_info(const std::string &description, const std::string &contact) {
    const std::string path = feedback_folder(true) + ISSUE_INFO_NAME;
    // Written whole each time: the folder outlives a failed upload, and a
    // second submission must not repeat the first one's text.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        log_print(0, LL_ERR, "cannot write %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    const std::string bytes = feedback_issue_info_bytes(description, contact);
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, so the file is always closed.
    if (fclose(f) != 0 || !ok) {
        log_print(0, LL_ERR, "cannot write %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int lang_id_of_locale(const std::string &locale) {
    struct row {
        const char *name;
        int id;
    };
    static const row full[] = {
        {"zh_CN", 2052}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_SG", 4100}, {"en_US", 1033},
        {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"de_DE", 1031}, {"fr_FR", 1036},
        {"es_ES", 3082}, {"it_IT", 1040}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"pt_BR", 1046},
        {"pt_PT", 2070}, {"ru_RU", 1049}, {"nl_NL", 1043}, {"sv_SE", 1053}, {"pl_PL", 1045},
        {"tr_TR", 1055},
    };
    // The main region of each language when only the language is known.
    static const row language[] = {
        {"zh", 2052}, {"en", 1033}, {"de", 1031}, {"fr", 1036}, {"es", 3082},
        {"it", 1040}, {"ja", 1041}, {"ko", 1042}, {"pt", 1046}, {"ru", 1049},
        {"nl", 1043}, {"sv", 1053}, {"pl", 1045}, {"tr", 1055},
    };
    // The codeset and modifier are cut first: "zh_CN.UTF-8" gives "zh_CN", which the first table
    // matches.
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    for (const row &r : full)
        if (name == r.name) return r.id;
    // A region not in the first table falls back to its language: "pt_AO" gives "pt" and the
    // second table's id; "C" matches neither and gives the default.
    const std::string lang = name.substr(0, name.find('_'));
    for (const row &r : language)
        if (lang == r.name) return r.id;
    return 1033;
}

int system_lang_id() {
    // The first non-empty variable wins, in the order the C library gives them priority.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = getenv(var);
        if (v && *v) return lang_id_of_locale(v);
    }
    return 1033;
}

std::string feedback_local_address() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_print(0, LL_WARN, "getifaddrs failed: %s\n", strerror(errno));
        return "";
    }
    std::string found;
    for (const ifaddrs *a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        // Loopback, bridges, tunnels and container links live here.
        const std::string sys = std::string("/sys/devices/virtual/net/") + a->ifa_name;
        if (access(sys.c_str(), F_OK) == 0) continue;
        const in_addr addr = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr;
        if (addr.s_addr == 0) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr, text, sizeof text)) found = text;
    }
    freeifaddrs(list);
    if (!found.empty()) log_print(0, LL_INFO, "IP address: %s\n", found.c_str());
    return found;
}

std::string feedback_user_name() {
    // The password database comes first; USER is used only when it has no entry.
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    const char *env = getenv("USER");
    return env ? env : "";
}

std::string feedback_desc_part(const std::string &description, int lang_id) {
    // Only the ZH_CN language puts description text into the name; every other language gives its
    // id instead.
    if (lang_id != LANG_ID_ZH_CN) return "system lang " + std::to_string(lang_id);
    if (feedback_is_placeholder_or_empty(description)) return "no description";
    std::string out;
    for (size_t i = 0; i < description.size();) {
        const unsigned char c = static_cast<unsigned char>(description[i]);
        bool removed = c < 0x20 || c == 0x7F;  // line breaks and tabs have no place in a name
        size_t len = utf8_len(c);
        for (const char *r : REMOVED_FROM_DESC) {
            // A listed mark is dropped whole, whatever its length, before the byte-by-byte rule
            // applies.
            if (description.compare(i, strlen(r), r) == 0) {
                removed = true;
                len = strlen(r);
                break;
            }
        }
        // Keeps a sequence cut short by the end of the text from reading past it.
        len = std::min(len, description.size() - i);
        if (!removed) {
            // Stops at the first piece that would pass 30 bytes: ten 3-byte characters fill it
            // exactly.
            if (out.size() + len > DESC_MAX_BYTES) break;  // never cut inside a character
            out.append(description, i, len);
        }
        i += len;
    }
    return out;
}

std::string feedback_archive_name(const std::string &version, const std::string &user,
                                  const std::string &ip, const std::string &desc,
                                  const struct tm &local) {
    char tail[64];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted before printing.
    snprintf(tail, sizeof tail, "_%04d-%02d-%02d_%02d-%02d-%02d.zip", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return version + "_" + user + "_" + ip + "_" + desc + tail;
}
