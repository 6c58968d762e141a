/*
 * Formats the simulator's output lines. phone_sim_print renders a printf-style line and hands it
 * to a printer's callback along with its context. The stdout printer writes each line whole under
 * a lock, and the name and body helpers turn command ids and message bodies into readable text.
 */
#include "tools/phone-sim/phone_sim_print.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bus/duvo_cmd.h"

namespace {

constexpr size_t LINE_MAX_CHARS = 8192;
constexpr const char *UNDEFINED_NAME = "undefined Duvo msg id.";

// One lock for all stdout printers, so lines from different threads do not interleave.
std::mutex g_stdout_lock;

void stdout_line(void *, const char *text) {
    std::lock_guard<std::mutex> hold(g_stdout_lock);
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// A body is shown as text when it is printable up to an optional final NUL.
bool is_text(const uint8_t *body, size_t len) {
    // A single trailing NUL is allowed; tab, newline and other control bytes make the body binary.
    if (len > 0 && body[len - 1] == 0) len--;
    if (len == 0) return false;
    for (size_t i = 0; i < len; i++) {
        if (body[i] < 0x20 || body[i] >= 0x7f) return false;
    }
    return true;
}

std::string hex_text(const uint8_t *body, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "hex:";
    for (size_t i = 0; i < len; i++) {
        out += digits[body[i] >> 4];
        out += digits[body[i] & 0xf];
    }
    return out;
}

std::string json_text(const uint8_t *body, size_t len) {
    // Only bodies starting with '{' are tried, and the output is compact on one line.
    if (len == 0 || body[0] != '{') return {};
    cJSON *root = cJSON_ParseWithLength(reinterpret_cast<const char *>(body), len);
    if (!root) return {};
    char *printed = cJSON_PrintUnformatted(root);
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(root);
    return out;
}

}  // namespace

phone_sim_printer phone_sim_stdout_printer() {
    return {stdout_line, nullptr};
}

void phone_sim_print(const phone_sim_printer *p, const char *fmt, ...) {
    char text[LINE_MAX_CHARS];
    va_list ap;
    va_start(ap, fmt);
    // Lines longer than LINE_MAX_CHARS - 1 characters are cut; a null printer or callback drops
    // the line.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (p && p->line) p->line(p->ctx, text);
}

std::string phone_sim_cmd_name(int id) {
    const char *name = duvo_cmd_name(id);
    // duvo_cmd_name reports unknown ids with UNDEFINED_NAME.
    if (strcmp(name, UNDEFINED_NAME) != 0) return name;
    // Two commands the shared name table never carried.
    if (id == DUVO_CMD_P2C_CLIENT_INACTIVE) return "DUVO_CMD_P2C_CLIENT_INACTIVE";
    if (id == DUVO_CMD_C2P_PAIR_CANCELLED) return "DUVO_CMD_C2P_PAIR_CANCELLED";
    char buf[16];
    // Unknown ids print their low byte, e.g. 0x1a3 gives CMD_0xa3.
    snprintf(buf, sizeof buf, "CMD_0x%02x", unsigned(id) & 0xffu);
    return buf;
}

std::string phone_sim_body_text(const uint8_t *body, size_t len) {
    // Tried in order: compact JSON, quoted text without its trailing NUL, then hex.
    if (!body || len == 0) return {};
    std::string json = json_text(body, len);
    if (!json.empty()) return json;
    if (is_text(body, len)) {
        size_t n = body[len - 1] == 0 ? len - 1 : len;
        return "\"" + std::string(reinterpret_cast<const char *>(body), n) + "\"";
    }
    return hex_text(body, len);
}
