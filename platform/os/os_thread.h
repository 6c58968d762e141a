// Threads of the program. Every thread it starts goes through os_thread_start,
// which gives the thread an alternate signal stack before it runs anything, so
// that the crash handler still runs (and leaves its report) when the thread
// overflows its stack.
#pragma once

#include <functional>
#include <thread>
#include <utility>

// Gives the calling thread an alternate signal stack of its own (with a guard
// page below it), released when the thread ends. A stack the thread already
// has (a sanitizer's, say) stays. Harmless when called twice.
void os_thread_alt_stack();

// std::thread(f, args...) whose thread first takes its alternate signal stack.
// Throws std::system_error as std::thread does when no thread can be made.
template <class F, class... Args>
std::thread os_thread_start(F &&f, Args &&...args) {
    return std::thread([fn = std::forward<F>(f), ... params = std::forward<Args>(args)]() mutable {
        os_thread_alt_stack();
        std::invoke(std::move(fn), std::move(params)...);
    });
}

// Names the calling thread, as /proc, debuggers and the call-cost benchmark
// show it; the OS keeps at most 15 characters. A failure is ignored: a name
// is only a label.
void os_thread_name(const char *name);
