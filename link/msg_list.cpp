/*
 * Implements CMsgList as a mutex-guarded std::list of fixed-size records, each holding a copy of a
 * 12-byte header, up to 1024 body bytes, a deadline, a next re-send time and a try count. Add
 * schedules a record; TakeDue hands out one overdue record per call and reschedules it; Purge
 * drops records that are out of tries or past their deadline. NextDueMs tells the caller when the
 * next of these falls due. All times come from a replaceable millisecond clock.
 */
#include "link/msg_list.h"

#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "platform/log.h"
#include "platform/os/os_time.h"

namespace {

// Offset of the body-length word in a new header.
constexpr size_t k_len_offset = 8;

uint64_t wall_clock(void *) {
    return os_wall_ms();
}

// Same message: command id and sequence number.
bool same_message(const uint8_t *a, const uint8_t *b) {
    // Compares byte 0 (command id) and bytes 4 to 7 (sequence number); kind, reserved and version
    // are ignored, so an ack header matches its data message.
    return a[0] == b[0] && std::memcmp(a + 4, b + 4, 4) == 0;
}

}  // namespace

CMsgList::CMsgList() : clock_(wall_clock), clock_ctx_(nullptr) {}

void CMsgList::SetClock(msg_list_clock clock, void *ctx) {
    std::lock_guard<std::mutex> g(lock_);
    // A null clock restores the wall clock and drops ctx.
    clock_ = clock ? clock : wall_clock;
    clock_ctx_ = clock ? ctx : nullptr;
}

void CMsgList::SetWake(msg_list_wake wake, void *ctx) {
    std::lock_guard<std::mutex> g(lock_);
    wake_ = wake;
    wake_ctx_ = ctx;
}

uint64_t CMsgList::now() const {
    return clock_(clock_ctx_);
}

int CMsgList::Add(const uint8_t *header, const uint8_t *body, size_t len) {
    size_t keep = len;
    if (keep > MSG_LIST_BODY_MAX) {
        log_print(0, LL_WARN, "message list: body of cmd 0x%x cut from %zu to %zu bytes\n",
                  header[0], len, MSG_LIST_BODY_MAX);
        keep = MSG_LIST_BODY_MAX;
    }
    // With no body nothing is stored, whatever len says.
    if (!body) keep = 0;
    msg_list_wake wake;
    void *wake_ctx;
    {
        std::lock_guard<std::mutex> g(lock_);
        try {
            // The record is built in place inside the list, so the allocation can throw; bad_alloc
            // becomes -1 and leaves the list unchanged.
            records_.emplace_back();
        } catch (const std::bad_alloc &) {
            log_print(0, LL_ERR, "message list: no memory for a record\n");
            return -1;
        }
        record &r = records_.back();
        std::memcpy(r.header, header, MSG_HEADER_SIZE);
        // The stored length is only ever lowered: a header saying 2000 with 2000 body bytes is
        // kept as 1024, matching the stored body.
        if (get_le32(r.header + k_len_offset) > keep)
            put_le32(r.header + k_len_offset, uint32_t(keep));
        uint64_t t = now();
        r.deadline = t + MSG_LIST_LIFETIME_MS;
        // First re-send 300 ms after adding; the deadline is 10 s after adding.
        r.next_send = t + MSG_LIST_FIRST_RESEND_MS;
        r.max_tries = MSG_LIST_MAX_TRIES;
        r.tries = 0;
        r.body_len = keep;
        if (keep) std::memcpy(r.body, body, keep);
        // The hook is copied under the lock and called after it is released, so it may call back
        // into the list without deadlocking on the non-recursive mutex.
        wake = wake_;
        wake_ctx = wake_ctx_;
    }
    if (wake) wake(wake_ctx);
    return 0;
}

void CMsgList::RemoveAcked(const uint8_t *header) {
    std::lock_guard<std::mutex> g(lock_);
    records_.remove_if([header](const record &r) { return same_message(r.header, header); });
}

int CMsgList::Contains(const uint8_t *header) {
    std::lock_guard<std::mutex> g(lock_);
    // A record past its deadline no longer counts, purged or not yet.
    uint64_t t = now();
    for (const record &r : records_)
        if (same_message(r.header, header) && (r.deadline == 0 || t < r.deadline)) return 1;
    return 0;
}

int CMsgList::TakeDue(uint8_t *out, size_t *out_len) {
    std::lock_guard<std::mutex> g(lock_);
    uint64_t t = now();
    for (record &r : records_) {
        // Due only once next_send is strictly before now.
        if (r.next_send >= t) continue;
        // A record re-sent its last time is removed by the purge that follows
        // in the same tick.
        if (r.tries >= r.max_tries) continue;
        // Gaps use tries before the increment: 250, then 300, then 350 ms. A record added at t0 is
        // re-sent near t0+300, t0+550 and t0+850, then is out of tries.
        r.next_send = t + uint64_t(r.tries) * MSG_LIST_RESEND_STEP_MS + MSG_LIST_RESEND_BASE_MS;
        r.tries += 1;
        std::memcpy(out, r.header, MSG_HEADER_SIZE);
        if (r.body_len) std::memcpy(out + MSG_HEADER_SIZE, r.body, r.body_len);
        *out_len = MSG_HEADER_SIZE + r.body_len;
        return 1;
    }
    return 0;
}

void CMsgList::Purge() {
    std::lock_guard<std::mutex> g(lock_);
    uint64_t t = now();
    records_.remove_if([t](const record &r) {
        // A record is dropped as soon as it reaches max_tries, even before its deadline, so an ack
        // arriving later finds nothing to remove.
        return r.tries >= r.max_tries || (r.deadline != 0 && t >= r.deadline);
    });
}

int64_t CMsgList::NextDueMs(bool resends) {
    std::lock_guard<std::mutex> g(lock_);
    if (records_.empty()) return -1;
    uint64_t t = now();
    uint64_t soonest = UINT64_MAX;
    for (const record &r : records_) {
        if (r.tries >= r.max_tries) return 0;  // purged at once
        if (r.deadline != 0 && r.deadline < soonest) soonest = r.deadline;
        // TakeDue takes a record once its time has strictly passed.
        if (resends && r.next_send + 1 < soonest) soonest = r.next_send + 1;
    }
    if (soonest == UINT64_MAX) return -1;
    // A time already passed gives 0; e.g. now 1000 and soonest 1301 gives 301.
    return soonest <= t ? 0 : int64_t(soonest - t);
}

void CMsgList::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

size_t CMsgList::Count() {
    std::lock_guard<std::mutex> g(lock_);
    return records_.size();
}
