/*
 * Tests VirtualScheduler, whose clock moves only by advance() and runs due work in time order,
 * with equal times in scheduling order, and QtScheduler, which runs callbacks on the main thread's
 * Qt event loop. Both return a TimerId that cancel accepts, even from inside the timer's own
 * callback or from another thread.
 */
#include "core/Scheduler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <thread>

using namespace zelvan;
using namespace std::chrono_literals;

TEST(VirtualScheduler, FiresInTimeOrderThenScheduleOrder) {
    VirtualScheduler s;
    std::vector<std::string> order;
    s.after(3000ms, [&] { order.push_back("c@3"); });
    s.after(1000ms, [&] { order.push_back("a@1"); });
    s.after(1000ms, [&] { order.push_back("b@1"); });
    // Posted work runs on the next advance, ahead of every timer.
    s.post([&] { order.push_back("posted"); });
    s.advance(999ms);
    EXPECT_EQ(order, (std::vector<std::string>{"posted"}));
    // At exactly 1000 ms both one-second timers fire, a before b as they were scheduled.
    s.advance(1ms);
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "a@1", "b@1"}));
    s.advance(10s);
    EXPECT_EQ(order.back(), "c@3");
    EXPECT_EQ(s.pendingTimers(), 0u);
}

TEST(VirtualScheduler, RepeatingTimerRunsAnHourInMillisecondsAndCancelsItself) {
    VirtualScheduler s;
    int ticks = 0;
    TimerId id = 0;
    // The lambda captures id by reference and first runs inside advance, after every has returned
    // and id is set.
    id = s.every(60s, [&] {
        if (++ticks == 45) s.cancel(id);
    });
    auto start = s.now();
    // 60 ticks would fit in the hour; the cancel at the 45th stops the rest, while the clock still
    // moves the full hour.
    s.advance(1h);
    EXPECT_EQ(ticks, 45);
    EXPECT_EQ(s.now() - start, std::chrono::steady_clock::duration(1h));
    EXPECT_EQ(s.pendingTimers(), 0u);
}

TEST(VirtualScheduler, WorkScheduledFromCallbacksAndOtherThreadsRuns) {
    VirtualScheduler s;
    int hits = 0;
    // A timer set from a callback at 1 s is due at 2 s and runs within the same advance.
    s.after(1s, [&] { s.after(1s, [&] { ++hits; }); });
    std::thread t([&] { s.post([&] { ++hits; }); });
    t.join();
    s.advance(2s);
    EXPECT_EQ(hits, 2);
    TimerId never = s.after(1s, [&] { hits = 100; });
    s.cancel(never);
    s.cancel(12345);  // unknown ids are ignored
    s.advance(5s);
    EXPECT_EQ(hits, 2);
}

TEST(QtScheduler, DeliversOnTheMainThreadInOrder) {
    int argc = 0;
    // QtScheduler's callbacks need this application's event loop.
    QCoreApplication app(argc, nullptr);
    QtScheduler s;
    std::vector<int> order;
    auto mainThread = std::this_thread::get_id();
    bool offThreadRanOnMain = false;
    s.after(30ms, [&] { order.push_back(2); });
    TimerId cancelled = s.after(10ms, [&] { order.push_back(99); });
    s.cancel(cancelled);
    int repeats = 0;
    TimerId rep = 0;
    // Three ticks at 5 ms take about 15 ms, well before the quit at 60 ms.
    rep = s.every(5ms, [&] {
        if (++repeats == 3) s.cancel(rep);
    });
    bool cancelledFromWorkerRan = false;
    std::thread t([&] {
        // Scheduled and cancelled off the main thread before the timer exists: it never runs.
        TimerId early = s.after(1ms, [&] { cancelledFromWorkerRan = true; });
        s.cancel(early);
        s.post([&] {
            offThreadRanOnMain = std::this_thread::get_id() == mainThread;
            order.push_back(1);
        });
    });
    t.join();
    // Quitting at 60 ms leaves time for the 30 ms timer; the expected order puts the posted 1
    // before it.
    s.after(60ms, [&] { app.quit(); });
    app.exec();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(offThreadRanOnMain);
    EXPECT_EQ(repeats, 3);
    EXPECT_FALSE(cancelledFromWorkerRan);
}
