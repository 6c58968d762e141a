// Keeps a repeated refusal from flooding the log: the first of a kind is
// written, then at most one line per interval, each carrying how many there
// were in all.
#pragma once

#include <cstdint>

constexpr uint64_t LOG_LIMIT_INTERVAL_MS = 1000;

struct log_limit {
    uint64_t count = 0;    // events counted so far
    uint64_t last_ms = 0;  // time of the last line written
    bool written = false;
};

// Counts one event at now_ms; true when it should be written.
inline bool log_limit_pass(log_limit *l, uint64_t now_ms,
                           uint64_t interval_ms = LOG_LIMIT_INTERVAL_MS) {
    l->count++;
    // A clock that went back lets the line through rather than mute it.
    if (l->written && now_ms >= l->last_ms && now_ms - l->last_ms < interval_ms) return false;
    l->written = true;
    l->last_ms = now_ms;
    return true;
}
