/*
 * Provides two Scheduler implementations behind one process-wide accessor. QtScheduler turns posts
 * and timers into queued calls and QTimer objects on the QCoreApplication thread. VirtualScheduler
 * keeps posted work and timers in memory and runs them only when a test calls runPending or
 * advance. QtScheduler hands out ids through a mutex-guarded map, so any thread may schedule or
 * cancel while the timers themselves live on the main thread. VirtualScheduler orders timers by
 * due time, then by a sequence number, and releases its mutex while a callback runs, so callbacks
 * may post, schedule or cancel.
 */
#include "Scheduler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace zelvan {

namespace {
std::atomic<Scheduler*> g_override{nullptr};
}

Scheduler& Scheduler::shared() {
    // An override set by setShared wins. Otherwise the default is created on the first call.
    if (auto* s = g_override.load()) return *s;
    // Never destroyed: objects with static lifetime (the shared devices) stop their timers
    // through the scheduler when the program ends, whatever order they were made in.
    static QtScheduler* const instance = new QtScheduler();
    return *instance;
}

void Scheduler::setShared(Scheduler* scheduler) { g_override.store(scheduler); }

// ---------------------------------------------------------------- QtScheduler

struct QtScheduler::Impl {
    std::mutex mutex;
    // A null QPointer marks an id that is reserved but whose QTimer is not made yet. A missing
    // entry means the timer was cancelled or has fired.
    std::unordered_map<TimerId, QPointer<QTimer>> timers;
    std::atomic<TimerId> nextId{1};
    QObject* context() {
        // Work is delivered on the application (main) thread.
        return QCoreApplication::instance();
    }
};

QtScheduler::QtScheduler() : d(std::make_unique<Impl>()) {}
QtScheduler::~QtScheduler() = default;

void QtScheduler::post(std::function<void()> fn) {
    QObject* ctx = d->context();
    if (!ctx) return;
    // Without an application object the work is dropped. QueuedConnection delivers it on the
    // application's thread.
    QMetaObject::invokeMethod(ctx, std::move(fn), Qt::QueuedConnection);
}

// Creates the QTimer on the main thread. The id is reserved at once, so that a cancel() that
// comes before the timer exists (from any thread) still stops it.
TimerId QtScheduler::schedule(Millis delay, bool repeating, std::function<void()> fn) {
    TimerId id = d->nextId++;
    {
        std::lock_guard lock(d->mutex);
        d->timers[id] = QPointer<QTimer>();
    }
    auto create = [this, id, delay, repeating, fn = std::move(fn)]() {
        // Parented to the application, so timers still alive are deleted with it.
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(!repeating);
        timer->setTimerType(Qt::PreciseTimer);
        {
            std::lock_guard lock(d->mutex);
            auto it = d->timers.find(id);
            if (it == d->timers.end()) {  // cancelled before it was created
                delete timer;
                return;
            }
            it->second = timer;
        }
        if (repeating) {
            // The timer is the connection context, so deleting it in cancel also disconnects fn.
            QObject::connect(timer, &QTimer::timeout, timer, fn);
        } else {
            // A one-shot forgets its id before fn runs, so a cancel from inside fn finds an
            // unknown id.
            QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn]() {
                {
                    std::lock_guard lock(d->mutex);
                    d->timers.erase(id);
                }
                timer->deleteLater();
                fn();
            });
        }
        // The delay is narrowed to int milliseconds.
        timer->start(static_cast<int>(delay.count()));
    };
    // With no application object the id stays reserved in the map, but no timer is ever made.
    if (!QCoreApplication::instance()) return id;
    // On the main thread the timer is made now; from any other thread its creation is queued
    // there.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) create();
    else post(std::move(create));
    return id;
}

TimerId QtScheduler::after(Millis delay, std::function<void()> fn) {
    return schedule(delay, false, std::move(fn));
}

TimerId QtScheduler::every(Millis interval, std::function<void()> fn) {
    return schedule(interval, true, std::move(fn));
}

void QtScheduler::cancel(TimerId id) {
    QPointer<QTimer> timer;
    {
        std::lock_guard lock(d->mutex);
        auto it = d->timers.find(id);
        if (it == d->timers.end()) return;
        timer = it->second;
        d->timers.erase(it);
    }
    // A null pointer means the timer is not made yet or is already deleted. Erasing the entry is
    // then enough, because create() will find the entry missing.
    if (!timer) return;
    // The timer is stopped on its own thread. The queued lambda checks the pointer again because
    // the timer may be gone by then.
    if (QThread::currentThread() == timer->thread()) {
        timer->stop();
        timer->deleteLater();
    } else {
        QMetaObject::invokeMethod(
            timer,
            [timer]() {
                if (timer) {
                    timer->stop();
                    timer->deleteLater();
                }
            },
            Qt::QueuedConnection);
    }
}

Scheduler::Clock::time_point QtScheduler::now() const { return Clock::now(); }

// ----------------------------------------------------------- VirtualScheduler

VirtualScheduler::VirtualScheduler() : now_(Clock::time_point{} + std::chrono::hours(1)) {}

void VirtualScheduler::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
}

TimerId VirtualScheduler::after(Millis delay, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    // A zero interval marks a one-shot. A negative delay is kept as it is, so the timer falls due
    // on the next advance, even advance(0).
    timers_[id] =
        Timer{id, now_ + delay, Millis(0), seq_++, std::make_shared<std::function<void()>>(std::move(fn))};
    return id;
}

TimerId VirtualScheduler::every(Millis interval, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    // A non-positive interval becomes 1 ms, so advance cannot keep firing the same timer at one
    // instant.
    if (interval.count() <= 0) interval = Millis(1);
    timers_[id] =
        Timer{id, now_ + interval, interval, seq_++, std::make_shared<std::function<void()>>(std::move(fn))};
    return id;
}

void VirtualScheduler::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

Scheduler::Clock::time_point VirtualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t VirtualScheduler::runPending() {
    std::size_t count = 0;
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            // Swapping under the lock lets callbacks post more work. Later rounds run that work
            // until a round finds nothing.
            batch.swap(posted_);
        }
        if (batch.empty()) return count;
        for (auto& fn : batch) {
            fn();
            ++count;
        }
    }
}

void VirtualScheduler::advance(Millis d) {
    Clock::time_point target;
    {
        std::lock_guard lock(mutex_);
        // The target is fixed once. Timers added by callbacks still run if they fall due by it.
        target = now_ + d;
    }
    runPending();
    for (;;) {
        std::shared_ptr<std::function<void()>> fn;
        {
            std::lock_guard lock(mutex_);
            auto best = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.due > target) continue;
                // The earliest due time goes first, and equal due times go by the lower seq.
                if (best == timers_.end() || it->second.due < best->second.due ||
                    (it->second.due == best->second.due && it->second.seq < best->second.seq))
                    best = it;
            }
            if (best == timers_.end()) {
                now_ = target;
                break;
            }
            // Time jumps to the due point before the callback runs, so now() inside it reports
            // that instant.
            now_ = best->second.due;
            // The shared_ptr keeps the function alive even if the callback cancels its own timer
            // and erases the entry.
            fn = best->second.fn;
            if (best->second.interval.count() > 0) {
                best->second.due += best->second.interval;
                // A fresh seq puts a repeating timer behind others already due at its next time.
                // For example, every(100) followed by advance(250) runs at +100 and +200 and
                // leaves now at +250.
                best->second.seq = seq_++;
            } else {
                timers_.erase(best);
            }
        }
        (*fn)();
        // Work posted by a callback runs before the next timer is chosen.
        runPending();
    }
    runPending();
}

std::size_t VirtualScheduler::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace zelvan
