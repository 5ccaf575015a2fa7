#pragma once
// The one time seam of the application: every timer, delay and main-queue hop goes
// through a Scheduler, so that tests can drive hours of exam time in milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zelvan {

using TimerId = std::uint64_t;
using Millis = std::chrono::milliseconds;

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Scheduler() = default;

    // Runs fn on the main queue as soon as possible. Safe to call from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // One-shot timer on the main queue. Safe to call from any thread.
    virtual TimerId after(Millis delay, std::function<void()> fn) = 0;
    // Repeating timer on the main queue; the first run is one interval from now.
    virtual TimerId every(Millis interval, std::function<void()> fn) = 0;
    // Cancels a pending one-shot or repeating timer; unknown or finished ids are ignored.
    // A repeating timer may cancel itself from inside its own callback.
    virtual void cancel(TimerId id) = 0;
    // Monotonic time of this scheduler (virtual time for the virtual clock).
    virtual Clock::time_point now() const = 0;

    // The process-wide scheduler. Tests replace it with setShared().
    static Scheduler& shared();
    static void setShared(Scheduler* scheduler);  // nullptr restores the default Qt scheduler
};

// Scheduler on the Qt event loop of the thread that owns QCoreApplication.
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    void post(std::function<void()> fn) override;
    TimerId after(Millis delay, std::function<void()> fn) override;
    TimerId every(Millis interval, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    Clock::time_point now() const override;

private:
    TimerId schedule(Millis delay, bool repeating, std::function<void()> fn);
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Virtual clock: nothing runs until the test advances time or drains the queue.
// Timers due at the same instant run in the order they were scheduled.
class VirtualScheduler final : public Scheduler {
public:
    VirtualScheduler();
    void post(std::function<void()> fn) override;
    TimerId after(Millis delay, std::function<void()> fn) override;
    TimerId every(Millis interval, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    Clock::time_point now() const override;

    // Runs posted work (and work that it posts) without moving time. Returns how many ran.
    std::size_t runPending();
    // Moves time forward by d, firing every timer due on the way, in time order.
    void advance(Millis d);
    // Number of timers still pending.
    std::size_t pendingTimers() const;

private:
    struct Timer {
        TimerId id;
        Clock::time_point due;
        Millis interval;  // zero for one-shot
        std::uint64_t seq;
        std::shared_ptr<std::function<void()>> fn;
    };
    mutable std::mutex mutex_;
    Clock::time_point now_;
    std::vector<std::function<void()>> posted_;
    std::map<TimerId, Timer> timers_;
    TimerId nextId_ = 1;
    std::uint64_t seq_ = 0;
};

}  // namespace zelvan
