// The hand-off of the session's notifications to the main thread, which both
// shells use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shell/notify_queue.h"

using namespace std::chrono_literals;

namespace {

// Two senders block inside send until a pump on this thread has handed their notification to the
// handler. The wake callback counts how often the queue asks the main thread to pump.
TEST(NotifyQueue, SendersWaitUntilTheMainThreadHandledTheirNotification) {
    std::atomic<int> wakes{0};
    CNotifyQueue q([&] { wakes++; });
    std::vector<int> handled;
    std::atomic<int> returned{0};
    std::thread a([&] {
        q.send({1, 10, 100});
        returned++;
    });
    std::thread b([&] {
        q.send({2, 20, 200});
        returned++;
    });
    while (wakes == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // both queued, neither handled yet
    EXPECT_EQ(0, returned.load());
    // Pumping repeats until both senders have returned, because one pump may find only one
    // notification queued.
    while (returned < 2) {
        q.pump([&](const CNotifyQueue::notification &n) {
            // Packs each notification into one number so the two can be told apart: {1, 10, 100}
            // gives 1*1000 + 10 + 100 = 1110, and {2, 20, 200} gives 2220.
            handled.push_back(n.which * 1000 + n.kind + n.value);
        });
        std::this_thread::sleep_for(1ms);
    }
    a.join();
    b.join();
    ASSERT_EQ(2u, handled.size());
    for (int h : handled) EXPECT_TRUE(h == 1110 || h == 2220) << h;
    EXPECT_LE(wakes.load(), 2) << "one wake per batch, not per notification";
}

// end frees a sender that is blocked in send, and later pumps handle nothing, neither what was
// queued before the end nor what was sent after it.
TEST(NotifyQueue, EndReleasesWaitersAndNothingQueuedIsHandledAfterwards) {
    CNotifyQueue q([] {});
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        q.send({1, 1, 1});
        returned = true;
    });
    std::this_thread::sleep_for(20ms);
    q.end();
    sender.join();
    EXPECT_TRUE(returned.load());
    int handled = 0;
    q.pump([&](const CNotifyQueue::notification &) { handled++; });
    q.send({1, 2, 2});  // after the end: returns at once
    q.pump([&](const CNotifyQueue::notification &) { handled++; });
    EXPECT_EQ(0, handled);
}

}  // namespace
