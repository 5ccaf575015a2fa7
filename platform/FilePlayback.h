#pragma once
// What the file stand-ins of the camera and the microphone share: a file played unit by unit (a
// frame, a sound buffer) on the scheduler's clock (virtual time in tests). At the end of the file
// the clock stops and the source falls silent, or, with loop, the file starts over.

#include "core/Scheduler.h"

#include <exception>
#include <functional>
#include <optional>

namespace zelvan::platform {

class FilePlayback {
public:
    explicit FilePlayback(bool loop) : loop_(loop) {}
    ~FilePlayback() { stop(); }
    FilePlayback(const FilePlayback&) = delete;
    FilePlayback& operator=(const FilePlayback&) = delete;

    // Calls tick every interval until stop or the end of the file.
    void start(Millis interval, std::function<void()> tick) {
        stop();
        timer_ = Scheduler::shared().every(interval, std::move(tick));
    }
    void stop() {
        if (timer_)
            Scheduler::shared().cancel(*timer_);
        timer_.reset();
    }
    bool isPlaying() const { return timer_.has_value(); }

    // Reads the next unit (read: false at the end of the file); at the end, with loop, starts
    // the file over (rewind: false when it cannot) and reads again. A read or rewind that throws
    // counts as the end. At the end the clock stops and next is false.
    template <typename Read, typename Rewind> bool next(Read&& read, Rewind&& rewind) {
        bool ok = false;
        try {
            ok = read();
            if (!ok && loop_ && rewind())
                ok = read();
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok)
            stop();
        return ok;
    }

private:
    bool loop_;
    std::optional<TimerId> timer_;
};

} // namespace zelvan::platform
