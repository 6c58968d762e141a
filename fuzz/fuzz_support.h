// Pieces every fuzz target shares: a silent log and a reader that cuts the
// fuzzer's bytes into the pieces a target feeds in turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/log.h"

// Log lines cost time and tell the fuzzer nothing; they are still formatted,
// so a bad format argument is still found.
inline void fuzz_quiet_log() {
    log_set_callbacks(
        [](int, int, const char *fmt, va_list ap) {
            char line[512];
            vsnprintf(line, sizeof line, fmt, ap);
        },
        nullptr);
}

struct fuzz_reader {
    const uint8_t *p;
    size_t left;

    bool empty() const { return left == 0; }
    uint8_t byte() {
        if (!left) return 0;
        left--;
        return *p++;
    }
    uint16_t u16() {
        uint16_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
    // The next n bytes (fewer at the end); *got says how many.
    const uint8_t *take(size_t n, size_t *got) {
        if (n > left) n = left;
        const uint8_t *at = p;
        p += n;
        left -= n;
        *got = n;
        return at;
    }
};
