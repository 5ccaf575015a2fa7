/*
 * Runs queued work on one worker thread. async appends under the mutex and wakes the worker, and
 * run pops and executes items one at a time. sync queues a marker item and blocks until the worker
 * reaches it.
 */
#include "browser/SerialQueue.h"

#include <future>
#include <pthread.h>

namespace zelvan {

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {
    // worker_ is declared last, so every member the worker touches is already constructed when it
    // starts.
    worker_ = std::thread([this] { run(); });
    // Thread names are at most 15 bytes: the label's last 15 characters name the worker.
    const QByteArray name = label_.right(15).toUtf8();
    pthread_setname_np(worker_.native_handle(), name.constData());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

void SerialQueue::sync() {
    std::promise<void> done;
    auto future = done.get_future();
    async([&done] { done.set_value(); });
    future.wait();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || !work_.empty(); });
            // Once ending_ is set, the loop still drains work_ before returning, so the
            // destructor's join waits for every queued item.
            if (work_.empty()) return;
            fn = std::move(work_.front());
            work_.pop_front();
        }
        // Runs without the lock, so the work may call async on this queue without deadlocking.
        fn();
    }
}

}  // namespace zelvan
