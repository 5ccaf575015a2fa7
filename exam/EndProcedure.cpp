#include "exam/EndProcedure.h"

#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "exam/MessageRouter.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Exam.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/Microhone.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/SystemMonitor.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>
#include <QPointer>

namespace zelvan {

using namespace std::chrono_literals;

EndProcedure::EndProcedure(EndView& view) : view_(view) {}

EndProcedure::~EndProcedure() { reset(); }

void EndProcedure::newExam() {
    finished_ = false;
    started_ = false;
}

void EndProcedure::reset() {
    ++end_;
    for (std::optional<TimerId>* t : {&timer_, &reasonTimer_}) {
        if (*t) Scheduler::shared().cancel(**t);
        t->reset();
    }
    locks_.clear();
    finished_ = false;
    started_ = false;
}

void EndProcedure::run(const std::optional<QString>& message) {
    Exam& exam = Exam::shared();
    if (exam.isEnd || started_) return;
    started_ = true;
    finished_ = false;
    const std::uint64_t end = ++end_;
    // The process stays until the student closes the final screen, whatever window closes meanwhile.
    locks_[end] = std::make_unique<QEventLoopLocker>();
    ZLOG(message ? "Exam ended: " + *message : QStringLiteral("Exam ended"));

    // 1. The companion hears that the exam ended.
    Monitor::Mobile::shared().publishStatus(true);
    // 2.
    view_.allowClosingExamWindow();
    // 3. Channel and browsers.
    MessageRouter::shared().unsubscribe();
    MQTT::shared().disconnect();
    if (BrowserService::exists()) BrowserService::shared().closeBrowsers();
    // 4. The session.
    exam.isRunning = false;
    exam.isEnd = true;
    exam.stopTimer();
    // 5. The exam page's last answers.
    if (!Response::shared().event().withURL) BrowserService::handoffs().examMode.processAnswers();
    // 6.
    view_.closeAuxiliaryWindows();
    // 7. The final screen.
    if (message) {
        view_.showRemoval(*message, [this, end] { release(end); });
    } else {
        // Before everything is sent the window only goes when forced; the end then lets the
        // process go when it has finished (finish).
        view_.showSessionEnd([this, end] {
            if (end != end_ || finished_) release(end);
        });
        // While it waits, the screen says what holds the end up (checked every second).
        if (reasonTimer_) Scheduler::shared().cancel(*reasonTimer_);
        reasonTimer_ = Scheduler::shared().every(1000ms, [this, end] {
            if (end == end_ && view_.isSessionEndShown() && !finished_) view_.showWaitingReason(waitingReason());
        });
    }
    // 8. The monitors.
    Monitor::System& program = Monitor::System::shared();
    program.stopScan();
    program.endCheating();
    Monitor::Camera::shared().stop();
    Monitor::Microhone::shared().stop();  // an open audio attempt writes its final piece
    Monitor::Mobile::shared().isStreaming = false;
    // 9. The last recordings; the report follows when they are composed.
    QPointer<EndProcedure> self(this);
    Monitor::Mobile::shared().finishRecordings([self, end] {
        if (self) self->recordingsFinished(end);
    });
    // 10.
    Monitor::MonitorStream::shared().stop();
}

void EndProcedure::recordingsFinished(std::uint64_t end) {
    if (end != end_) return;
    // The microphone's final piece becomes a report row only when the server has answered it.
    if (Monitor::Microhone::finalPiecesOwed() > 0) {
        timer_ = Scheduler::shared().after(250ms, [this, end] {
            timer_.reset();
            recordingsFinished(end);
        });
        return;
    }
    sendReport(end);
}

void EndProcedure::sendReport(std::uint64_t end) {
    Exam& exam = Exam::shared();
    if (!exam.report.isNeedToSend) {
        finish(end);
        return;
    }
    view_.reportSending();
    exam.sendReport();
    timer_ = Scheduler::shared().every(1000ms, [this, end] {
        if (end != end_ || !Exam::shared().report.pollAllSent()) return;
        if (timer_) Scheduler::shared().cancel(*timer_);
        timer_.reset();
        finish(end);
    });
}

QString EndProcedure::waitingReason() {
    QStringList reasons;
    if (Network::outage().active())
        reasons << QStringLiteral("The server does not answer at the moment. Your evidence and report are kept "
                                  "and sent as soon as it answers.");
    if (FFMPEG::toolFault().active())
        reasons << QStringLiteral("Evidence videos cannot be made at the moment: the video tool does not work. "
                                  "They are made and sent as soon as it works again.");
    if (FFMPEG::diskFault().active())
        reasons << QStringLiteral("The disk is full: evidence videos are made and sent as soon as there is room.");
    // What the end waits for, by name: uploads the server refused (kept and sent again), the others
    // on their way, and videos that lie waiting with no upload under way.
    const QStringList refused = Network::refusedRequests();
    if (!refused.isEmpty())
        reasons << "The server has not taken " + refused.join(", ") +
                       (refused.size() == 1 ? QStringLiteral(" yet. It is kept and sent again until the server takes it.")
                                            : QStringLiteral(" yet. They are kept and sent again until the server "
                                                             "takes them."));
    QStringList sending = Network::Que::shared().unansweredLabels(Network::Que::List::que);
    for (const QString& r : refused) sending.removeAll(r);
    if (!sending.isEmpty()) reasons << "Sending " + sending.join(", ") + ".";
    if (Response::shared().hasEvent() && sending.isEmpty() && refused.isEmpty() &&
        FFMPEG::compositionsInFlight() == 0) {
        const QDir recordings(GlobalConstants::recordingsFolder(Response::shared().event().eventName));
        const QStringList videos = recordings.entryList({QStringLiteral("*.mp4")}, QDir::Files, QDir::Name);
        if (!videos.isEmpty()) reasons << "Videos not sent yet: " + videos.join(", ") + ".";
    }
    return reasons.join('\n');
}

void EndProcedure::finish(std::uint64_t end) {
    if (end != end_) return;
    finished_ = true;
    if (reasonTimer_) Scheduler::shared().cancel(*reasonTimer_);
    reasonTimer_.reset();
    ZLOG("Exam end: everything was sent");
    view_.everythingSent();
    // A final screen that was closed meanwhile (never while sending) lets the process go now.
    if (!view_.isFinalScreenOpen()) release(end);
}

void EndProcedure::release(std::uint64_t end) {
    // Released from the event loop, after the window that closed is gone from the screen.
    QPointer<EndProcedure> self(this);
    Scheduler::shared().post([self, end] {
        if (self) self->locks_.erase(end);
    });
}

}  // namespace zelvan
