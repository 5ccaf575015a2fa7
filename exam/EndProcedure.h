#pragma once
// The end of the exam, without its windows: the companion hears of it, the channel and the
// browsers close, the session stops, the exam page's last answers go, the final screen comes, the
// monitors stop in a fixed order, the last recordings are closed, the report is sent, and the
// process is held until the student closes the final screen after everything owed to the server
// has gone out. The exam screen shows what it asks for (EndView).

#include "core/Scheduler.h"

#include <QEventLoopLocker>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zelvan {

// The windows of the end, as the end procedure sees them.
class EndView {
public:
    virtual ~EndView() = default;
    // The exam window may be closed from now on.
    virtual void allowClosingExamWindow() = 0;
    // The windows of the running exam close (notices, chat, companion, warning, confirmation).
    virtual void closeAuxiliaryWindows() = 0;
    // The final screen of a removal: the removal window with the message. `closed` is called when
    // the student closes it.
    virtual void showRemoval(const QString& message, std::function<void()> closed) = 0;
    // The final screen of an ordinary end: the session-end screen. `closed` is called when its
    // window closes.
    virtual void showSessionEnd(std::function<void()> closed) = 0;
    // Whether the session-end screen is shown, and what holds the end up, on it.
    virtual bool isSessionEndShown() const = 0;
    virtual void showWaitingReason(const QString& reason) = 0;
    // The report goes out: the session-end screen's button says so.
    virtual void reportSending() = 0;
    // Everything was sent: the session-end screen may close.
    virtual void everythingSent() = 0;
    // Whether a final screen is still open.
    virtual bool isFinalScreenOpen() const = 0;
};

class EndProcedure : public QObject {
public:
    explicit EndProcedure(EndView& view);
    // Drops the end in progress (as reset()).
    ~EndProcedure() override;

    // Ends the exam; does nothing once the exam has ended or while an end runs.
    void run(const std::optional<QString>& message);
    // The end of the current exam has begun.
    bool hasStarted() const { return started_; }
    // An end runs or waits for the student to close its final screen (the process stays).
    bool isEnding() const { return !locks_.empty(); }
    // The last end has sent everything (its final screen may close).
    bool isFinished() const { return finished_; }
    // A new exam: its end has not begun.
    void newExam();
    // No end in progress: work of an earlier end is dropped, the process is no longer held.
    void reset();

    // Why the end still waits, for the student: a server that does not answer, a video tool that
    // does not work; empty when nothing is known to hold it up.
    static QString waitingReason();

private:
    void recordingsFinished(std::uint64_t end);
    void sendReport(std::uint64_t end);
    void finish(std::uint64_t end);
    void release(std::uint64_t end);

    EndView& view_;
    // One hold on the event loop per end whose final screen is still open.
    std::map<std::uint64_t, std::unique_ptr<QEventLoopLocker>> locks_;
    std::uint64_t end_ = 0;  // the current end; work of an earlier one is dropped
    bool started_ = false;   // the current exam's end has begun
    std::optional<TimerId> timer_;
    std::optional<TimerId> reasonTimer_;  // keeps the session-end screen's waiting reason current
    bool finished_ = false;
};

}  // namespace zelvan
