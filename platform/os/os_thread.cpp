#include "platform/os/os_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

// Room for the crash handler and its unwinder's cursor.
constexpr size_t ALT_STACK_SIZE = 64 * 1024;

// An alternate signal stack of the calling thread, released with the thread.
struct alt_stack {
    void *base = nullptr;
    size_t size = 0;
    ~alt_stack() {
        if (!base) return;
        stack_t off;
        memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, size);
    }
};
thread_local alt_stack t_alt_stack;

}  // namespace

void os_thread_alt_stack() {
    if (t_alt_stack.base) return;
    stack_t current;
    // One the thread has already (a sanitizer's, say) stays: its owner frees it.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t size = ALT_STACK_SIZE + page;
    void *mem =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, page, PROT_NONE);  // a guard page below the stack
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = static_cast<char *>(mem) + page;
    ss.ss_size = ALT_STACK_SIZE;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
        return;
    }
    t_alt_stack.base = mem;
    t_alt_stack.size = size;
}

void os_thread_name(const char *name) {
    char cut[16];
    strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}
