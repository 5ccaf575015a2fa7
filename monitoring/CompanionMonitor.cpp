/*
 * Turns the phone's reports into monitor state. receive stores each flag, counts the phone as seen
 * and passes the flag to the minimized or dark handler. On true the handler records the period's
 * start, warns and notifies the instructor; on false it appends a report row from that start.
 * Every report re-arms a 70-second watchdog whose expiry marks the phone offline and shows the
 * pairing window, and finishRecordings closes open periods, composes the companion piece and then
 * hands over to the screen recorder's stop.
 */
#include "CompanionMonitor.h"

#include "Exam.h"
#include "FFMPEG.h"
#include "MonitorHost.h"
#include "ScreenMonitor.h"
#include "core/GlobalConstants.h"
#include "server/Response.h"

#include <QDir>
#include <iostream>

namespace zelvan::Monitor {

using namespace std::chrono_literals;

namespace {
constexpr auto watchdogPeriod = 70s;
}

Mobile::Mobile(CompanionChannel* channel, QObject* parent) : QObject(parent), channel_(channel) {}

// The scheduled callback captures this, so a pending watchdog is cancelled before the monitor
// goes.
Mobile::~Mobile() {
    if (timer)
        Scheduler::shared().cancel(*timer);
}

void Mobile::receive(const CompanionReport& report) {
    using Kind = CompanionReport::Kind;
    switch (report.kind) {
    case Kind::minimized:
        appMinimized = report.flag;
        phoneSeen();
        phoneReportedMinimized(report.flag);
        break;
    case Kind::dark:
        isDark = report.flag;
        phoneSeen();
        phoneReportedDark(report.flag);
        break;
    case Kind::present:
        phoneSeen();
        break;
    }
}

void Mobile::phoneSeen() {
    isOnline = true;
    watchdog();
}

void Mobile::watchdog() {
    // Without a connected channel nothing changes, and a timer already armed stays armed.
    if (!channelConnected())
        return;
    if (timer)
        Scheduler::shared().cancel(*timer);
    timer.reset();
    if (isOnline) {
        // Each report replaces the countdown, so the phone goes offline only after 70 s with no
        // report at all.
        timer = Scheduler::shared().after(watchdogPeriod, [this] {
            // The firing timer's id is dropped first so the nested watchdog call does not cancel
            // the timer whose callback is running; isOnline is now false, so that call shows the
            // pairing window.
            timer.reset();
            isOnline = false;
            watchdog();
        });
        return;
    }
    // The offline state of the companion window, with a fresh pairing code.
    host().showCompanionPairing(true);
}

namespace {
const QString minimizedDesc = QStringLiteral("Mobile Companion is Minimized");
const QString darkDesc = QStringLiteral("Mobile Companion Frame is Dark");
}  // namespace

void Mobile::warn(int kind) {
    if (host().isDashboardShown())
        host().showWarning(kind);
}

void Mobile::appendRow(const QDateTime& start, const QString& desc) {
    // The counter rises before the row is made, so the first row is attempt 1; minimized and dark
    // rows share one numbering.
    ++mobileCheatAttempt;
    Exam::shared().report.excel.append(Exam::Report::Excel::make(
        Exam::Report::CheatingType::mobileCompanionConnection, mobileCheatAttempt, start,
        QDateTime::currentDateTime(), desc));
}

void Mobile::phoneReportedMinimized(bool flag) {
    if (flag) {
        appMinimizedStartTime = QDateTime::currentDateTime();
        warn(1);
        sendNotice(QStringLiteral("0"));
        return;
    }
    // A return report with no recorded start, such as one after a new launch, writes no row.
    if (!appMinimizedStartTime)
        return;
    appendRow(*appMinimizedStartTime, minimizedDesc);
}

void Mobile::phoneReportedDark(bool flag) {
    if (flag) {
        isDarkStartTime = QDateTime::currentDateTime();
        warn(2);
        sendNotice(QStringLiteral("1"));
        return;
    }
    if (!isDarkStartTime)
        return;
    appendRow(*isDarkStartTime, darkDesc);
}

void Mobile::closeOpenPeriods() {
    // Both the flag and its start time are needed: a start time left from a period already closed
    // by a return report is not written again.
    if (appMinimized && appMinimizedStartTime) {
        appMinimized = false;
        appendRow(*appMinimizedStartTime, minimizedDesc);
    }
    if (isDark && isDarkStartTime) {
        isDark = false;
        appendRow(*isDarkStartTime, darkDesc);
    }
}

void Mobile::resetForNewLaunch() {
    if (timer)
        Scheduler::shared().cancel(*timer);
    timer.reset();
    isStreaming = false;
    isOnline = false;
    appMinimized = false;
    appMinimizedStartTime.reset();
    isDark = false;
    isDarkStartTime.reset();
    currentImageData.reset();
    monitorType = 0;
}

void Mobile::sendNotice(const QString& messag) {
    const Response::Event& event = Response::shared().event();
    const nlohmann::json notice{
        {"name", event.studentName.toStdString()},
        {"stId", event.studentCode},
        {"messag", messag.toStdString()},
        {"ctime", QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString()},
        {"message_type", "1"}};
    if (!channel_)
        return;
    channel_->publishNotice(notice, [](std::optional<AppError> error) {
        if (error)
            std::cout << "Mobile Error while publishing online: " << error->message.toStdString()
                      << std::endl;
    });
}

void Mobile::publishStatus(bool endExam) {
    // Events without a companion send no status; the online field is always true.
    if (!Response::shared().event().mobile)
        return;
    const nlohmann::json status{
        {"online", true}, {"stream", isStreaming}, {"monitor_type", monitorType}, {"End_Exam", endExam}};
    if (!channel_)
        return;
    channel_->publishCompanionStatus(status, [](std::optional<AppError> error) {
        if (error)
            std::cout << "Mobile Error while publish online: " << error->message.toStdString() << std::endl;
    });
}

void Mobile::finishRecordings(std::function<void()> completion) {
    closeOpenPeriods();
    const QString folder = QDir(GlobalConstants::recordingsFolder(Response::shared().event().eventName))
                               .filePath(QStringLiteral("mobile%1").arg(currentSession));
    if (!QDir().mkpath(folder)) {
        // When the folder cannot be made there is nothing to compose, and the screen recorder's
        // stop still runs so completion is reached.
        Screen::shared().stopRecording(std::move(completion));
        return;
    }
    // The composition's result is ignored: whether or not a video was made, the screen recorder
    // stops next and then completion runs.
    FFMPEG(folder).makeVideo(
        QStringLiteral("Record_mobile_%1.mp4").arg(currentSession),
        [completion](std::optional<QString>) { Screen::shared().stopRecording(completion); });
}

} // namespace zelvan::Monitor
