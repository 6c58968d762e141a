// Keeps a repeated refusal from flooding the log: the first of a kind is
// written, then at most one line per interval, each carrying how many there
// were in all. Events held back after the last line are told of by one
// summary line once the interval has passed, so a flood that stops is still
// counted in the log.
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr uint64_t LOG_LIMIT_INTERVAL_MS = 1000;

struct log_limit {
    uint64_t count = 0;    // events counted so far
    uint64_t held = 0;     // events since the last line that no line has told of
    uint64_t last_ms = 0;  // time of the last line written
    bool written = false;
};

inline bool log_limit_quiet(const log_limit *l, uint64_t now_ms, uint64_t interval_ms) {
    // A clock that went back lets the line through rather than mute it.
    return l->written && now_ms >= l->last_ms && now_ms - l->last_ms < interval_ms;
}

// Counts one event at now_ms; true when it should be written.
inline bool log_limit_pass(log_limit *l, uint64_t now_ms,
                           uint64_t interval_ms = LOG_LIMIT_INTERVAL_MS) {
    l->count++;
    if (log_limit_quiet(l, now_ms, interval_ms)) {
        l->held++;
        return false;
    }
    l->written = true;
    l->last_ms = now_ms;
    l->held = 0;  // the line's count in all tells of them
    return true;
}

// The number of events held back since the last line once the interval has
// passed (or at once when force): the caller writes it in one summary line,
// which counts as a line. 0 when no line is owed.
inline uint64_t log_limit_summary(log_limit *l, uint64_t now_ms, bool force = false,
                                  uint64_t interval_ms = LOG_LIMIT_INTERVAL_MS) {
    if (l->held == 0 || (!force && log_limit_quiet(l, now_ms, interval_ms))) return 0;
    uint64_t n = l->held;
    l->held = 0;
    l->last_ms = now_ms;
    return n;
}

// Milliseconds until log_limit_summary owes a line; -1 when nothing is held back.
inline int64_t log_limit_summary_wait(const log_limit *l, uint64_t now_ms,
                                      uint64_t interval_ms = LOG_LIMIT_INTERVAL_MS) {
    if (l->held == 0) return -1;
    if (!log_limit_quiet(l, now_ms, interval_ms)) return 0;
    return static_cast<int64_t>(l->last_ms + interval_ms - now_ms);
}

// The soonest log_limit_summary_wait of n limiters; -1 when none holds lines back.
inline int64_t log_limit_summary_wait_any(const log_limit *l, int n, uint64_t now_ms) {
    int64_t wait = -1;
    for (int k = 0; k < n; k++) {
        int64_t w = log_limit_summary_wait(&l[k], now_ms);
        if (w >= 0 && (wait < 0 || w < wait)) wait = w;
    }
    return wait;
}

// log_print through l: the line when log_limit_pass lets it through, ending
// with "(N so far)" once there were several. fmt ends with a newline.
void log_limited(log_limit *l, uint64_t now_ms, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_vlimited(log_limit *l, uint64_t now_ms, int level, const char *fmt, va_list ap);

// The summary line owed by l, if any: "<what>: N more not logged (M so far)".
void log_limit_flush(log_limit *l, uint64_t now_ms, int level, const char *what,
                     bool force = false);
