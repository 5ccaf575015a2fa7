#pragma once
// The exam session: whether an exam runs, the minute countdown of its remaining time, the
// start request, and the cheating report that is sent with the student's files at the end.

#include "ExamServices.h"
#include "core/AppError.h"
#include "core/Scheduler.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan {

// Implemented by the exam screen. Both calls arrive on the main queue.
class ExamDelegate {
public:
    virtual ~ExamDelegate() = default;
    virtual void showExamStatus(const QString& text) = 0;
    virtual void examTimeOver() = 0;
};

class Exam {
public:
    class Report {
    public:
        enum class CheatingType { program, audio, visual, internet, mobileCompanionConnection };
        // The label is the type's text and its CSV column value.
        static QString label(CheatingType type);
        // Exact label match only.
        static std::optional<CheatingType> typeFromLabel(const QString& label);

        struct Excel {
            CheatingType type;
            std::int64_t attempt;
            QString startTime;
            QString endTime;
            QString duration;
            QString desc;
            bool operator==(const Excel&) const = default;

            // A row from two instants (no end: now) and a description (none: empty).
            static Excel make(CheatingType type, std::int64_t attempt, const QDateTime& start,
                              const std::optional<QDateTime>& end = std::nullopt,
                              const std::optional<QString>& desc = std::nullopt);
            static QString timeText(const QDateTime& when);  // "H:m:s", local time, no padding
            static QString durationText(std::int64_t seconds);  // "0:59", "2:5", "1:2:5"
        };

        // The report of the process's one exam.
        static Report& shared();

        bool isExcelReportSent = false;
        bool isExamFilesSent = false;
        bool isExamAnswersSent = false;  // set by the exam-mode bridge
        bool isNeedToSend = false;
        // Appended by the monitors on the main queue.
        QList<Excel> excel;

        // The report.csv text: header, then the rows by type order and ascending attempt.
        QString csv() const;
        static const char* csvHeader() { return "Cheating type,Cheating attempt,Start Time,End Time,Duration (minutes),Description"; }

        // Everything owed to the server at the end has gone out.
        bool isAllSent() const;
        // The end poll's check: writes the "End Exams Bools ..." line to standard output and
        // returns isAllSent().
        bool pollAllSent() const;
        QString endExamsBoolsLine() const;

    private:
        Report() = default;
        friend class Exam;
    };

    static Exam& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(Exam* instance);
    Exam();
    // Stops the minute and retry timers; answers and steps that arrive later are dropped.
    ~Exam();
    Exam(const Exam&) = delete;
    Exam& operator=(const Exam&) = delete;

    ExamDelegate* delegate = nullptr;  // not owned; the owner clears it before it goes away
    std::optional<std::int64_t> time;      // remaining seconds
    std::optional<std::int64_t> examTime;  // given time plus every extension
    bool isRunning = false;
    bool isEnd = false;
    Report report;
    std::optional<QStringList> examFiles;

    // Asks the server to start the exam; the completion gets nothing or the error to show.
    // Transport failures are retried without limit (the completion waits meanwhile). A second
    // call replaces the first, whose completion is then never called.
    void requestStart(std::function<void(std::optional<AppError>)> completion);
    // Marks the exam running and starts the countdown.
    void start();
    // Instructor's time change (signed seconds).
    void addTime(std::int64_t seconds);
    // For a new launch: idle again, report rows emptied, a pending start request dropped, the
    // exam files read afresh from the new event.
    void reset();
    // Stops the minute timer (end of the exam).
    void stopTimer();
    QString remainingTimeText() const;
    static QString remainingTimeText(std::optional<std::int64_t> time);
    // Sends report.csv and then the student's files, one at a time, each encrypted after its upload.
    // A report the server refuses is sent again every 3 s until it is accepted.
    void sendReport();
    // Reads the server's answer to the start request: stores the event's url and the remaining
    // time and starts the exam, or returns the error text to show.
    std::optional<AppError> takeStartAnswer(const nlohmann::json& answer);

    // The sounds and the recorder; the defaults are the Qt player and no recorder.
    void setSoundPlayer(std::shared_ptr<SoundPlayer> player);
    void setScreenRecorder(std::shared_ptr<LastMinutesRecorder> recorder);
    bool hasTimer() const;

private:
    void attemptStart(std::uint64_t request, std::function<void(std::optional<AppError>)> completion);
    void cancelStartRequest();
    void startCountdown();
    void minuteStep();
    void minuteCheck();
    // "5min_alert" and, for a last-five-minutes event, the screen recorder's start.
    void lastFiveMinutes();
    void notificationStep();
    void setTimer(std::optional<TimerId> timer);
    void status(const QString& text);
    void sendNextExamFile();
    void sendReportFile(std::uint64_t round);

    mutable std::mutex timerMutex_;  // guards _timer (the role of the "com.zelvan.Exam.timerQueue" queue)
    std::optional<TimerId> _timer;
    std::optional<TimerId> retryTimer_;
    std::uint64_t startRequest_ = 0;  // the current start request; answers of older ones are dropped
    bool timeOverSignalled_ = false;
    std::uint64_t reportRound_ = 0;  // the current sendReport; answers of earlier ones are dropped
    std::shared_ptr<SoundPlayer> sounds_;
    std::shared_ptr<LastMinutesRecorder> recorder_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read on the main thread
};

}  // namespace zelvan
