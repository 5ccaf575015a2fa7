// The exam session on the virtual clock: start answers, the minute countdown, sounds and the
// last-five-minutes hook, time changes, reset; the report rows, CSV text and all-sent check.
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "monitoring/Exam.h"
#include "server/Network.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;
using CheatingType = Exam::Report::CheatingType;
using Excel = Exam::Report::Excel;

namespace {

struct RecordingDelegate : ExamDelegate {
    QStringList statuses;
    int timeOver = 0;
    // Remaining time captured at the moment time-over is called, to show the end happens exactly
    // at the zero tick.
    std::optional<std::int64_t> timeAtTimeOver;
    void showExamStatus(const QString& text) override { statuses << text; }
    void examTimeOver() override {
        ++timeOver;
        timeAtTimeOver = Exam::shared().time;
    }
};

struct RecordingSounds : SoundPlayer {
    // Each entry pairs a sound name with the remaining seconds when it played, or -1 when no time
    // is set.
    QList<QPair<QString, std::int64_t>> played;  // name, remaining time then
    void play(const QString& name) override { played.append({name, Exam::shared().time.value_or(-1)}); }
};

struct RecordingRecorder : LastMinutesRecorder {
    int started = 0;
    void startLastFiveMinutes() override { ++started; }
};

class ExamTest : public ::testing::Test {
protected:
    // Member initializers run first, so exam is already fresh with the recording sounds and
    // recorder. SetUp then installs the virtual clock and attaches the delegate.
    void SetUp() override {
        Scheduler::setShared(&clock);
        useEvent();
        exam.delegate = &delegate;
    }
    void TearDown() override {
        test::fresh<Exam>();
        Scheduler::setShared(nullptr);
    }
    void minutes(int n) {
        // Advances one minute at a time so each tick fires in its own step, then runs whatever is
        // still due.
        for (int i = 0; i < n; ++i) clock.advance(60s);
        clock.runPending();
    }
    // A fresh exam that plays into the recording sounds and starts the recording recorder (no delegate).
    Exam& freshExam() {
        Exam& fresh = test::fresh<Exam>();
        fresh.setSoundPlayer(sounds);
        fresh.setScreenRecorder(recorder);
        return fresh;
    }
    VirtualScheduler clock;
    RecordingDelegate delegate;
    std::shared_ptr<RecordingSounds> sounds = std::make_shared<RecordingSounds>();
    std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>();
    // Initialised through freshExam in the member initializer, before SetUp runs.
    Exam& exam = freshExam();
};

}  // namespace

TEST_F(ExamTest, FortyFiveMinutesEndOnceWithSoundsAndRecorder) {
    Response::shared().event().recordingType = Response::ClosetEvent::RecordingType::last5Minutes;
    // 45 minutes become 2700 s. No error means the exam is running and a report will be owed.
    ASSERT_EQ(exam.takeStartAnswer({{"status", "success"}, {"remaining_time", 45}}), std::nullopt);
    EXPECT_EQ(exam.time, 2700);
    EXPECT_EQ(exam.examTime, 2700);
    EXPECT_TRUE(exam.isRunning);
    EXPECT_TRUE(exam.report.isNeedToSend);
    // Runs the first status update queued by the start.
    clock.runPending();
    EXPECT_EQ(delegate.statuses.last(), "Remaining time: 45 minutes");

    // After 44 ticks, 60 s remain.
    minutes(44);
    EXPECT_EQ(delegate.timeOver, 0);
    EXPECT_EQ(delegate.statuses.last(), "Remaining time: 1 minute");
    minutes(1);
    EXPECT_EQ(delegate.timeOver, 1);
    // Time-over fires once, exactly when time reaches 0, and the timer stops.
    EXPECT_EQ(delegate.timeAtTimeOver, 0);
    EXPECT_EQ(delegate.statuses.last(), "Time out");
    EXPECT_FALSE(exam.hasTimer());
    // Ten more minutes change neither the count nor the time, because the timer is gone.
    minutes(10);
    EXPECT_EQ(delegate.timeOver, 1);
    EXPECT_EQ(exam.time, 0) << "no tick after the end";

    // The alert plays at 300 s and submit at 120 s, each once, and the recorder starts once.
    const QList<QPair<QString, std::int64_t>> expected{{"5min_alert", 300}, {"submit", 120}};
    EXPECT_EQ(sounds->played, expected);
    EXPECT_EQ(recorder->started, 1);
}

// An exam that starts in its last five minutes gets the alert and the recording at the start,
// once; one that starts before them gets them at the tick that reaches 300 s.
TEST_F(ExamTest, LastFiveMinutesAlsoFromTheStart) {
    struct Case {
        std::int64_t startSeconds;
        int minutesRun;
        QList<QPair<QString, std::int64_t>> played;
    };
    // Worked cases: 300 alerts at the start and stops at 180, before submit. 240 alerts at the
    // start, and its second tick lands on 120 for submit. 150 alerts at the start but skips from
    // 150 to 90, past 120, so no submit. 360 alerts at its first tick. 420 with no ticks plays
    // nothing. 0 plays nothing.
    const Case cases[] = {
        {300, 2, {{"5min_alert", 300}}},
        {240, 2, {{"5min_alert", 240}, {"submit", 120}}},
        {150, 1, {{"5min_alert", 150}}},
        {360, 2, {{"5min_alert", 300}}},
        {420, 0, {}},
        {0, 1, {}},
    };
    Response::shared().event().recordingType = Response::ClosetEvent::RecordingType::last5Minutes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startSeconds);
        Exam& exam = freshExam();
        sounds->played.clear();
        recorder->started = 0;
        // start runs from the preset time, with no server answer.
        exam.time = c.startSeconds;
        exam.start();
        minutes(c.minutesRun);
        EXPECT_EQ(sounds->played, c.played);
        // The recorder starts exactly when the alert plays, and only once.
        EXPECT_EQ(recorder->started, c.played.isEmpty() ? 0 : 1);
    }
}

TEST_F(ExamTest, RecorderOnlyForLastFiveMinutesRecording) {
    // With the default recording type, the tick from 360 to 300 still plays the alert, but the
    // recorder is not started.
    exam.time = 360;
    exam.start();
    minutes(1);
    EXPECT_EQ(sounds->played.size(), 1);
    EXPECT_EQ(recorder->started, 0);
}

TEST_F(ExamTest, TimeThatSkipsPastZeroStillEndsOnce) {
    // Ticks go 150, 90, 30, -30. The end fires on the tick that passes zero, not only on an exact
    // 0.
    exam.time = 150;
    exam.start();
    minutes(2);
    EXPECT_EQ(exam.time, 30);
    EXPECT_EQ(delegate.timeOver, 0);
    minutes(1);
    EXPECT_EQ(exam.time, -30);
    EXPECT_EQ(delegate.timeOver, 1);
    EXPECT_FALSE(exam.hasTimer());
    minutes(3);
    EXPECT_EQ(delegate.timeOver, 1);
    EXPECT_EQ(delegate.statuses.last(), "Time out");
}

// Start at 120, wait 30 s, then cut 60 s. Time and examTime both become 60, and the minute timer
// restarts from the change.
TEST_F(ExamTest, AddTimeRestartsTheMinuteTimer) {
    exam.time = 120;
    exam.start();
    clock.advance(30s);
    exam.addTime(-60);
    clock.runPending();
    EXPECT_EQ(exam.time, 60);
    EXPECT_EQ(exam.examTime, 60);
    EXPECT_EQ(delegate.statuses.last(), "Remaining time: 1 minute");
    // If the old timer were still running, time would have dropped to 0 here; it must still read
    // 60.
    clock.advance(45s);  // the old timer would have fired 30 s after the change
    clock.runPending();
    EXPECT_EQ(exam.time, 60);
    // 60 s after the change, the restarted timer reaches 0 and ends the exam.
    clock.advance(15s);
    clock.runPending();
    EXPECT_EQ(exam.time, 0);
    EXPECT_EQ(delegate.timeOver, 1);

    // An extension given after time over counts down and ends again.
    exam.addTime(120);
    minutes(2);
    EXPECT_EQ(delegate.timeOver, 2);
}

// An LMS exam runs without a countdown: no time change ends it (0, a cut, or what a malformed
// value decodes to), each is only logged.
TEST_F(ExamTest, AnExamWithoutACountdownIgnoresTimeChanges) {
    // Event type 3 runs with no countdown; the shared Response is set back to type 1 at the end,
    // since it outlives this test.
    Response::shared().eventType = 3;
    exam.start();
    for (const std::int64_t seconds : {0, -60, 300}) exam.addTime(seconds);
    minutes(2);
    EXPECT_EQ(delegate.timeOver, 0);
    EXPECT_FALSE(exam.time.has_value());
    EXPECT_TRUE(exam.isRunning);
    // One log line per ignored change, three in all.
    EXPECT_EQ(test::readFile(Logger::shared().path()).count("ignored: the exam has no countdown"), 3);
    Response::shared().eventType = 1;
}

// A second start rearms the report flag but must not add a second timer; one tick moves 600 to
// 540.
TEST_F(ExamTest, StartTwiceStartsOneTimer) {
    exam.time = 600;
    exam.start();
    exam.report.isNeedToSend = false;
    exam.start();
    EXPECT_TRUE(exam.report.isNeedToSend);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    minutes(1);
    EXPECT_EQ(exam.time, 540);
}

TEST_F(ExamTest, LaunchLinkEventsRunWithoutCountdown) {
    Response::shared().eventType = 3;
    exam.start();
    EXPECT_TRUE(exam.isRunning);
    EXPECT_FALSE(exam.hasTimer());
    minutes(5);
    EXPECT_EQ(delegate.timeOver, 0);
}

// reset clears the session, the report rows and the files flag, but keeps the report-sent and
// answers-sent flags.
TEST_F(ExamTest, ResetReturnsToIdleAndKeepsDeliveryFlags) {
    exam.time = 600;
    exam.start();
    exam.report.excel.append(Excel{CheatingType::audio, 1, "1:2:3", "1:2:4", "0:1", ""});
    exam.report.isExcelReportSent = true;
    exam.report.isExamAnswersSent = true;
    exam.report.isExamFilesSent = true;
    exam.isEnd = true;
    exam.reset();
    EXPECT_FALSE(exam.isRunning);
    EXPECT_FALSE(exam.isEnd);
    EXPECT_FALSE(exam.time.has_value());
    EXPECT_FALSE(exam.examTime.has_value());
    EXPECT_FALSE(exam.hasTimer());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_TRUE(exam.report.excel.isEmpty());
    EXPECT_FALSE(exam.report.isNeedToSend);
    EXPECT_FALSE(exam.report.isExamFilesSent);
    EXPECT_TRUE(exam.report.isExcelReportSent);
    EXPECT_TRUE(exam.report.isExamAnswersSent);
}

TEST_F(ExamTest, StartAnswersAndTheirErrors) {
    struct Case {
        nlohmann::json answer;
        bool withURL;
        std::optional<QString> error;
    };
    // Worked rules: a non-object answer is invalid. The status is matched without case. An unknown
    // or non-text cause is an unknown error. An answer with no status but an integer
    // remaining_time succeeds. Remaining time must be an integer, so 4.5, "30" and true are
    // rejected. 999999999999999999 minutes times 60 overflows 64-bit seconds, so it is rejected
    // too. With withURL, the url must be a text that is not "No".
    const Case cases[] = {
        {nlohmann::json::array(), false, "Unable to start the exam. Response isn't valid format!"},
        {"ok", false, "Unable to start the exam. Response isn't valid format!"},
        {{{"status", "FAILED"}, {"cause", "wrong_student"}}, false, "Cannot start exam. Wrong student!"},
        {{{"status", "failed"}, {"cause", "other"}}, false, "Unable to start the exam. Unknown Error!"},
        {{{"status", "failed"}, {"cause", 5}, {"remaining_time", 5}}, false, "Unable to start the exam. Unknown Error!"},
        {{{"status", "success"}}, false, "Unable to start the exam. Remaining time is unknown!"},
        {{{"remaining_time", 4.5}}, false, "Unable to start the exam. Remaining time is unknown!"},
        {{{"remaining_time", 30}}, true, "Unable to start the exam. `url` is empty!"},
        {{{"remaining_time", 30}, {"url", "No"}}, true, "Unable to start the exam. `url` is empty!"},
        {{{"remaining_time", 30}, {"url", 7}}, true, "Unable to start the exam. `url` is empty!"},
        {{{"remaining_time", 30}, {"url", "https://lms.example/quiz?id=3"}}, true, std::nullopt},
        // Minutes are an integer number, never a text holding one.
        {{{"remaining_time", "30"}}, false, "Unable to start the exam. Remaining time is unknown!"},
        {{{"remaining_time", "45"}}, false, "Unable to start the exam. Remaining time is unknown!"},
        {{{"remaining_time", true}}, false, "Unable to start the exam. Remaining time is unknown!"},
        // More minutes than seconds can count.
        {{{"remaining_time", 999999999999999999}}, false, "Unable to start the exam. Remaining time is unknown!"},
        {{{"remaining_time", -999999999999999999}}, false, "Unable to start the exam. Remaining time is unknown!"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        Exam& exam = freshExam();
        Response::shared().event().withURL = c.withURL;
        auto error = exam.takeStartAnswer(c.answer);
        EXPECT_EQ(error ? std::optional<QString>(error->message) : std::nullopt, c.error);
        // The exam runs exactly when no error is returned, and each success gives 30 minutes, or
        // 1800 s.
        EXPECT_EQ(exam.isRunning, !c.error.has_value());
        if (!c.error) {
            EXPECT_EQ(exam.time, 1800);
        }
    }
    // The accepted url is stored on the shared event; only the one success case with withURL set
    // writes it.
    EXPECT_EQ(Response::shared().event().url, QUrl("https://lms.example/quiz?id=3"));
}

TEST_F(ExamTest, RemainingTimeTexts) {
    // Minutes are truncated (90 gives 1, 59 gives 0). The word is singular only for 1. Zero,
    // negative or no time reads "Time out".
    const std::pair<std::optional<std::int64_t>, QString> cases[] = {
        {3600, "Remaining time: 60 minutes"}, {90, "Remaining time: 1 minute"}, {60, "Remaining time: 1 minute"},
        {120, "Remaining time: 2 minutes"},   {59, "Remaining time: 0 minutes"}, {0, "Time out"},
        {-60, "Time out"},                    {std::nullopt, "Time out"}};
    for (const auto& [time, text] : cases) EXPECT_EQ(Exam::remainingTimeText(time), text);
}

// ------------------------------------------------------------------------ report

TEST(ReportTest, RowsFormatTimesAndDurationsWithoutPadding) {
    const QDateTime start(QDate(2026, 3, 1), QTime(10, 5, 7));
    const std::pair<int, QString> durations[] = {{0, "0:0"},     {59, "0:59"},      {60, "1:0"},
                                                 {125, "2:5"},   {3599, "59:59"},   {3600, "1:0:0"},
                                                 {3725, "1:2:5"}, {36000, "10:0:0"}};
    for (const auto& [seconds, text] : durations) {
        // No zero padding anywhere, and hours appear only from 3600 s on, so 3725 s gives 1:2:5.
        const Excel row = Excel::make(CheatingType::program, 2, start, start.addSecs(seconds));
        EXPECT_EQ(row.duration, text) << seconds;
        EXPECT_EQ(row.startTime, "10:5:7");
        EXPECT_EQ(row.desc, "");
    }
    const Excel partial = Excel::make(CheatingType::visual, 1, start, start.addMSecs(59999), QString("Face not Matched"));
    // 59999 ms counts as 59 s, and the end time 10:6:6 drops the trailing milliseconds.
    EXPECT_EQ(partial.duration, "0:59") << "truncated, not rounded";
    EXPECT_EQ(partial.endTime, "10:6:6");
    EXPECT_EQ(partial.desc, "Face not Matched");
    // With no end given, the row ends now. The ±1 s tolerance covers the time between creating the
    // start and making the row.
    const Excel open = Excel::make(CheatingType::audio, 1, QDateTime::currentDateTime().addSecs(-5));
    EXPECT_TRUE(open.duration == "0:5" || open.duration == "0:4" || open.duration == "0:6") << open.duration.toStdString();
}

TEST(ReportTest, CheatingTypeLabels) {
    // Labels match exactly: "visual" in lower case finds no type.
    EXPECT_EQ(Exam::Report::label(CheatingType::mobileCompanionConnection), "Mobile Companion Connection");
    EXPECT_EQ(Exam::Report::typeFromLabel("Visual"), CheatingType::visual);
    EXPECT_EQ(Exam::Report::typeFromLabel("visual"), std::nullopt);
    EXPECT_EQ(Exam::Report::typeFromLabel("Internet"), CheatingType::internet);
}

TEST(ReportTest, CsvOrdersRowsByTypeThenAttempt) {
    test::fresh<Exam>();
    auto& report = Exam::shared().report;
    // An empty report yields only the header, with no trailing newline.
    EXPECT_EQ(report.csv(), "Cheating type,Cheating attempt,Start Time,End Time,Duration (minutes),Description");
    auto row = [](CheatingType t, int attempt, QString desc = {}) {
        return Excel{t, attempt, "10:5:7", "10:7:12", "2:5", desc};
    };
    // The rows are added out of order and include a description with a comma and quotes.
    report.excel = {row(CheatingType::mobileCompanionConnection, 1), row(CheatingType::audio, 2),
                    row(CheatingType::program, 3, "a, \"quoted\" text"), row(CheatingType::audio, 1),
                    row(CheatingType::internet, 1), row(CheatingType::visual, 4), row(CheatingType::program, 1)};
    // The rows are sorted by type (Program, Audio, Visual, Internet, Mobile Companion Connection),
    // then by attempt number. Descriptions are written as they are, without quoting.
    EXPECT_EQ(report.csv(),
              "Cheating type,Cheating attempt,Start Time,End Time,Duration (minutes),Description\n"
              "Program,Cheating attempt 1,10:5:7,10:7:12,2:5,\n"
              "Program,Cheating attempt 3,10:5:7,10:7:12,2:5,a, \"quoted\" text\n"
              "Audio,Cheating attempt 1,10:5:7,10:7:12,2:5,\n"
              "Audio,Cheating attempt 2,10:5:7,10:7:12,2:5,\n"
              "Visual,Cheating attempt 4,10:5:7,10:7:12,2:5,\n"
              "Internet,Cheating attempt 1,10:5:7,10:7:12,2:5,\n"
              "Mobile Companion Connection,Cheating attempt 1,10:5:7,10:7:12,2:5,");
    // A fresh exam again, so later tests do not see these rows.
    test::fresh<Exam>();
}

TEST(ReportTest, AllSentNeedsReportFilesVideosAndAnswers) {
    useEvent("All Sent Event");
    test::fresh<Exam>();
    test::fresh<Network::Que>();  // no upload of an earlier test still waiting
    auto& r = Exam::shared().report;
    const QString video = QDir(GlobalConstants::recordingsFolder("All Sent Event")).filePath("face1.mp4");
    struct Case {
        bool report, files, answers, withURL, videoPending, expected;
        QString line;
    };
    // The line lists, in order: report sent, no video left in the recordings folder, files sent,
    // answers sent. withURL lets a false answers flag still count as all sent.
    const Case cases[] = {
        {true, true, true, false, false, true, "End Exams Bools true true true true"},
        {true, true, false, true, false, true, "End Exams Bools true true true false"},
        {true, true, false, false, false, false, "End Exams Bools true true true false"},
        {false, true, true, false, false, false, "End Exams Bools false true true true"},
        {true, false, true, false, false, false, "End Exams Bools true true false true"},
        {true, true, true, false, true, false, "End Exams Bools true false true true"},
    };
    for (const Case& c : cases) {
        r.isExcelReportSent = c.report;
        r.isExamFilesSent = c.files;
        r.isExamAnswersSent = c.answers;
        Response::shared().event().withURL = c.withURL;
        if (c.videoPending) {
            // Opening for writing creates an empty .mp4 in the recordings folder, which counts as
            // a video still owed.
            QFile f(video);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        } else {
            QFile::remove(video);
        }
        EXPECT_EQ(r.isAllSent(), c.expected) << c.line.toStdString();
        EXPECT_EQ(r.endExamsBoolsLine(), c.line);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(r.pollAllSent(), c.expected);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), (c.line + "\n").toStdString());
    }
    // Removes the last test video and the exam so later tests start clean.
    QFile::remove(video);
    test::fresh<Exam>();
}
