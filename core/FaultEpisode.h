#pragma once
// A fault that lasts (a server that does not answer, a missing tool, a full disk): the log names
// it once when it begins and once when it is over, however often it is met meanwhile, so that a
// fault met on every tick does not flood the log. Safe from any thread; times come from the
// shared scheduler's clock.

#include <QString>
#include <chrono>
#include <mutex>
#include <optional>

namespace zelvan {

class FaultEpisode {
public:
    // recoveredText: the line written when the episode ends, followed by " after N s".
    explicit FaultEpisode(QString recoveredText) : recoveredText_(std::move(recoveredText)) {}

    // The fault was met: the first call of an episode writes line to the log and returns true;
    // later calls of the same episode write nothing.
    bool met(const QString& line);
    // The faulty thing worked: ends a running episode with its recovered line (true), else nothing.
    bool cleared();
    bool active() const;
    // Episodes begun so far (for diagnostics and tests).
    int episodes() const;
    // Tests: forget a running episode without a log line.
    void reset();

private:
    mutable std::mutex mutex_;
    QString recoveredText_;
    std::optional<std::chrono::steady_clock::time_point> since_;
    int episodes_ = 0;
};

}  // namespace zelvan
