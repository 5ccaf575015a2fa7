#pragma once
// A serial work queue: one worker thread runs the submitted work in submission order, one
// item at a time. Work never runs on the submitting thread.

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelvan {

class SerialQueue {
public:
    explicit SerialQueue(QString label);
    // Runs the work still queued, then ends the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }
    // Queues fn; safe from any thread, the worker included.
    void async(std::function<void()> fn);
    // Waits until everything queued before this call has run (never call it on the worker).
    void sync();
    // Whether the calling thread is this queue's worker.
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void run();
    QString label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool ending_ = false;
    std::thread worker_;
};

}  // namespace zelvan
