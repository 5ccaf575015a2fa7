// The local exam server's connection threads: connections that arrive together are served
// together, also when a thread is already idle (a steered answer that waits for its siblings
// would otherwise wait behind them), and no more at once than the limit.

#include "exam-server/Connections.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using zelvan::examserver::ConnectionThreads;

namespace {

// Jobs that each hold their thread until the test lets them go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0, done = 0;
    bool open = false;

    std::function<void()> job() {
        return [this] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
            ++done;
            changed.notify_all();
        };
    }
    template <class Pred> void waitUntil(Pred pred) {
        std::unique_lock lock(mutex);
        changed.wait(lock, pred);
    }
    void letGo() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(ConnectionThreads, JobsEnqueuedTogetherRunAtOnceBesideAnIdleThread) {
    // Whether the idle thread wakes before the next connection comes is up to the machine; many
    // rounds meet both orders.
    for (int round = 0; round < 200; ++round) {
        ConnectionThreads threads(16);
        // One job first, so that one thread exists and waits idle for the next.
        Gate first;
        first.open = true;
        threads.enqueue(first.job());
        first.waitUntil([&] { return first.done == 1; });
        while (threads.idleThreads() != 1) std::this_thread::yield();

        Gate gate;
        for (int i = 0; i < 3; ++i) threads.enqueue(gate.job());
        bool together = false;
        {
            std::unique_lock lock(gate.mutex);
            together = gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.running == 3; });
        }
        gate.letGo();
        gate.waitUntil([&] { return gate.done == 3; });
        ASSERT_TRUE(together) << "round " << round << ": jobs queued behind others instead of running at once";
    }
}

TEST(ConnectionThreads, BeyondTheLimitJobsWaitForAFreeThread) {
    ConnectionThreads threads(2);
    Gate gate;
    for (int i = 0; i < 6; ++i) threads.enqueue(gate.job());
    gate.waitUntil([&] { return gate.running == 2; });
    gate.letGo();
    gate.waitUntil([&] { return gate.done == 6; });
    EXPECT_EQ(gate.most, 2);
}
