// Every line of the program log written while a LogCapture lives, with its
// level. One capture at a time: a new one starts from no lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"

// Collects the program log's formatted lines into one process-wide vector while an instance lives,
// by installing a static callback with log_set_callbacks and removing it on destruction. The
// vector, its mutex and an active flag are function-local statics, so all instances share them,
// and starting a capture clears whatever an earlier one kept. The callback formats each message,
// then appends it under the lock only while the flag is set. Every reader copies or scans the
// store under that same lock.
class LogCapture {
  public:
    struct line {
        int level;
        std::string text;
    };

    LogCapture() {
        {
            // Clearing and raising the flag before the callback is installed means no earlier line
            // survives and the first new line is kept.
            std::lock_guard<std::mutex> g(lock());
            store().clear();
            active() = true;
        }
        log_set_callbacks(&LogCapture::narrow, nullptr);
    }
    ~LogCapture() {
        // The flag is lowered under the lock, so a callback still running when the callbacks are
        // removed finds it false and stores nothing.
        log_clear_callbacks();
        std::lock_guard<std::mutex> g(lock());
        active() = false;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every line, in order, joined.
    std::string text() const {
        std::lock_guard<std::mutex> g(lock());
        std::string all;
        for (const line &l : store()) all += l.text;
        return all;
    }
    std::vector<line> entries() const {
        std::lock_guard<std::mutex> g(lock());
        return store();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(lock());
        std::vector<std::string> out;
        for (const line &l : store()) out.push_back(l.text);
        return out;
    }
    // Some line holds part.
    bool has(const std::string &part) const { return count(part) > 0; }
    // Lines holding part.
    int count(const std::string &part) const {
        std::lock_guard<std::mutex> g(lock());
        int n = 0;
        // A bool added to the count: a line holding part twice still counts once.
        for (const line &l : store()) n += l.text.find(part) != std::string::npos;
        return n;
    }
    // Some line is exactly text (its newline included).
    bool has_line(const std::string &text) const { return count_line(text) > 0; }
    int count_line(const std::string &text) const {
        std::lock_guard<std::mutex> g(lock());
        int n = 0;
        for (const line &l : store()) n += l.text == text;
        return n;
    }
    // The level of the first line holding part, or -1.
    int level_of(const std::string &part) const {
        std::lock_guard<std::mutex> g(lock());
        for (const line &l : store())
            if (l.text.find(part) != std::string::npos) return l.level;
        return -1;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock());
        store().clear();
    }

  private:
    // Formats in two passes. The first vsnprintf with a null buffer only measures, using a copy
    // because a va_list can be walked once. For "x=%d" with 42 the result is 4, giving a 4-char
    // string, and the second pass writes into it with size()+1 to cover the terminator. A negative
    // result still stores an empty line.
    static void narrow(int, int level, const char *fmt, va_list ap) {
        va_list again;
        va_copy(again, ap);
        const int n = vsnprintf(nullptr, 0, fmt, again);
        va_end(again);
        std::string text(n > 0 ? size_t(n) : 0, '\0');
        if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, ap);
        std::lock_guard<std::mutex> g(lock());
        if (active()) store().push_back({level, std::move(text)});
    }
    static std::mutex &lock() {
        // Function-local statics are built on first use and shared by every instance and by the
        // static callback.
        static std::mutex m;
        return m;
    }
    static std::vector<line> &store() {
        static std::vector<line> l;
        return l;
    }
    static bool &active() {
        static bool a = false;
        return a;
    }
};
