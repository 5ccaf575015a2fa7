/*
 * Keeps one optional start time and an episode count under a mutex: met starts an episode and logs
 * once, cleared ends it and logs how long it lasted, and reset drops it without a log line.
 */
#include "core/FaultEpisode.h"

#include "core/Logger.h"
#include "core/Scheduler.h"

namespace zelvan {

bool FaultEpisode::met(const QString& line) {
    {
        std::lock_guard lock(mutex_);
        if (since_) return false;
        since_ = Scheduler::shared().now();
        ++episodes_;
    }
    // The log line is written after the lock is released, so logging never runs while the mutex is
    // held.
    ZLOG(line);
    return true;
}

bool FaultEpisode::cleared() {
    std::chrono::steady_clock::duration lasted{};
    {
        std::lock_guard lock(mutex_);
        if (!since_) return false;
        lasted = Scheduler::shared().now() - *since_;
        since_.reset();
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lasted).count();
    ZLOG(recoveredText_ + QStringLiteral(" after %1 s").arg(seconds));
    return true;
}

bool FaultEpisode::active() const {
    std::lock_guard lock(mutex_);
    return since_.has_value();
}

int FaultEpisode::episodes() const {
    std::lock_guard lock(mutex_);
    return episodes_;
}

void FaultEpisode::reset() {
    std::lock_guard lock(mutex_);
    since_.reset();
}

}  // namespace zelvan
