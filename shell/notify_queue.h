// The session's notifications on their way to the main thread: another thread
// hands one over and waits until the main thread has handled it, as a window
// message sent across threads would. Both shells deliver through it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class CNotifyQueue {
  public:
    struct notification {
        int which;  // the shell's own tag (which observer sent it)
        int kind, value;
    };

    // wake asks the main thread to call pump soon. It is called under the
    // queue's lock, once per batch: not again until pump has started.
    explicit CNotifyQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
    CNotifyQueue(const CNotifyQueue &) = delete;
    CNotifyQueue &operator=(const CNotifyQueue &) = delete;

    // Queues n and waits until pump has handled it, or until end. After end it
    // returns at once. Never from the main thread: it would wait for itself.
    void send(const notification &n) {
        entry e{n, false};
        std::unique_lock<std::mutex> g(lock_);
        if (ended_) return;  // nobody will handle it any more
        queue_.push_back(&e);
        if (!wake_pending_) {
            wake_pending_ = true;
            wake_();
        }
        handled_.wait(g, [&] { return e.done; });
    }

    // Handles every queued notification, in order, on the calling thread.
    void pump(const std::function<void(const notification &)> &handle) {
        {
            std::lock_guard<std::mutex> g(lock_);
            wake_pending_ = false;
        }
        for (;;) {
            entry *e;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (queue_.empty()) return;
                e = queue_.front();
                queue_.pop_front();
            }
            handle(e->n);
            std::lock_guard<std::mutex> g(lock_);
            e->done = true;
            handled_.notify_all();
        }
    }

    // Nothing will be handled any more: what is queued is dropped, its senders
    // and every later one return at once.
    void end() {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = true;
        for (entry *e : queue_) e->done = true;
        queue_.clear();
        handled_.notify_all();
    }

  private:
    struct entry {
        notification n;
        bool done;
    };
    std::function<void()> wake_;
    std::mutex lock_;
    std::condition_variable handled_;
    std::deque<entry *> queue_;  // each entry lives on its sender's stack
    bool wake_pending_ = false;
    bool ended_ = false;
};
