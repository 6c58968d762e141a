/*
 * Keeps software timers in one list sorted by due time. The list, the id counter and the hooks are
 * shared under a recursive mutex, so callbacks running inside timer_tick or timer_remove may add
 * or remove timers. timer_add computes a due time from the container's clock and inserts the
 * record in order; timer_next_due_ms reports the earliest due time; timer_tick fires due records
 * and re-arms periodic ones. timer_container_init must run before timers are added, and
 * timer_container_destroy removes every pending timer with a TIMER_REMOVED callback.
 */
#include "bus/timer_container.h"

#include "platform/os/os_time.h"

namespace {

// Uses the injected clock when one is set, otherwise the monotonic system clock.
uint64_t now_ms(timer_container *c) {
    return c->clock ? c->clock(c->clock_ctx) : os_mono_ms();
}

// Puts the record before the first timer due strictly later, so equal due
// times keep their insertion order.
void insert(timer_container *c, timer_record rec) {
    // The due time is taken from the clock at insertion: with records due at 100, 100 and 200, a
    // new record due at 100 is placed third, after both equal ones.
    rec.due = now_ms(c) + uint64_t(rec.interval);
    auto it = c->list.begin();
    while (it != c->list.end() && it->due <= rec.due) ++it;
    c->list.insert(it, rec);
}

}  // namespace

int timer_container_init(timer_container *c) {
    if (c == nullptr) return -1;
    // The tick thread may look at the container at any time, sessions or not.
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    // A second init without destroy is refused; resetting next_id makes the first id 1 again.
    if (c->initialised) return -1;
    c->list.clear();
    c->next_id = 0;
    c->initialised = 1;
    return 0;
}

void timer_container_set_clock(timer_container *c, timer_clock clock, void *ctx) {
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    c->clock = clock;
    c->clock_ctx = ctx;
}

void timer_container_set_wake(timer_container *c, timer_wake wake, void *ctx) {
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    c->wake = wake;
    c->wake_ctx = ctx;
}

int timer_add(timer_container *c, int interval_ms, int repeat, timer_callback cb, void *user) {
    if (c == nullptr || cb == nullptr) return -1;
    timer_wake wake;
    void *wake_ctx;
    int id;
    {
        std::lock_guard<std::recursive_mutex> g(c->mutex);
        if (!c->initialised) return -1;
        // Ids come from a pre-increment, so they start at 1; any non-zero repeat is stored as 1.
        timer_record rec{++c->next_id, repeat ? 1 : 0, user, interval_ms, 0, cb};
        insert(c, rec);
        id = rec.id;
        wake = c->wake;
        wake_ctx = c->wake_ctx;
    }
    // The hook is called after the lock scope ends; a negative interval is reported as 0.
    if (wake) wake(wake_ctx, interval_ms < 0 ? 0 : interval_ms);
    return id;
}

int64_t timer_next_due_ms(timer_container *c) {
    if (c == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (!c->initialised || c->list.empty()) return -1;
    uint64_t now = now_ms(c), due = c->list.front().due;
    // Example: due 1500, now 1200 gives 300; an overdue timer gives 0 rather than a negative
    // value.
    return due <= now ? 0 : int64_t(due - now);
}

int timer_remove(timer_container *c, int id) {
    // Ids below 1 are never issued; an id that is not found still returns 0.
    if (c == nullptr || id < 1) return -1;
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (!c->initialised) return -1;
    for (auto it = c->list.begin(); it != c->list.end(); ++it) {
        if (it->id != id) continue;
        // The record is copied before erase because the callback runs after it has left the list
        // and may change the list.
        timer_record rec = *it;
        c->list.erase(it);
        rec.callback(rec.user, rec.id, TIMER_REMOVED, rec.repeat);
        break;
    }
    return 0;
}

int timer_tick(timer_container *c) {
    if (c == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (!c->initialised) return -1;
    // Each timer due now fires once; a periodic one is re-armed from now
    // before its callback runs, so it cannot fire twice in one tick.
    uint64_t now = now_ms(c);
    // Example: 3 pending timers allow at most 7 iterations, even if callbacks keep adding 0 ms
    // timers.
    int fired_limit = int(c->list.size()) * 2 + 1;  // guards against callbacks adding 0 ms timers
    while (!c->list.empty() && fired_limit-- > 0) {
        timer_record rec = c->list.front();
        if (rec.due > now) break;
        if (rec.repeat) {
            c->list.pop_front();
            // A periodic interval below 1 is raised to 1 so that the re-armed record lands after
            // the current clock.
            rec.interval = rec.interval < 1 ? 1 : rec.interval;
            insert(c, rec);
        }
        rec.callback(rec.user, rec.id, TIMER_FIRED, rec.repeat);
        // A one-shot record stays at the front while its callback runs, so it then receives
        // TIMER_REMOVED after TIMER_FIRED; if the callback already removed it, this finds nothing.
        if (!rec.repeat) timer_remove(c, rec.id);
        // The clock is re-read so that timers falling due while callbacks ran can fire in the same
        // tick.
        now = now_ms(c);
    }
    return 0;
}

int timer_container_destroy(timer_container *c) {
    if (c == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (!c->initialised) return -1;
    while (!c->list.empty()) timer_remove(c, c->list.front().id);
    c->initialised = 0;
    return 0;
}
