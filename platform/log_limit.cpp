/*
 * Formats and writes, through log_print at the caller's level, the lines that the log_limit
 * counters let through.
 */
#include "platform/log_limit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace {
constexpr size_t kLineMax = 512;
}

void log_limited(log_limit *l, uint64_t now_ms, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vlimited(l, now_ms, level, fmt, ap);
    va_end(ap);
}

void log_vlimited(log_limit *l, uint64_t now_ms, int level, const char *fmt, va_list ap) {
    if (!log_limit_pass(l, now_ms)) return;
    char text[kLineMax];
    if (vsnprintf(text, sizeof text, fmt, ap) < 0) return;
    size_t len = strnlen(text, sizeof text);
    // The format's own newline is dropped so the "(N so far)" suffix stays on the same line; with
    // count 3 it reads "text (3 so far)". Longer text is cut to 511 characters.
    if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
    if (l->count > 1)
        log_print(0, level, "%s (%llu so far)\n", text, static_cast<unsigned long long>(l->count));
    else
        log_print(0, level, "%s\n", text);
}

void log_limit_flush(log_limit *l, uint64_t now_ms, int level, const char *what, bool force) {
    uint64_t n = log_limit_summary(l, now_ms, force);
    if (n == 0) return;
    log_print(0, level, "%s: %llu more not logged (%llu so far)\n", what,
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(l->count));
}
