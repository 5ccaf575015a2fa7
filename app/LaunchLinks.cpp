#include "LaunchLinks.h"

#include "AppDelegate.h"
#include "SplashVC.h"
#include "checks/GoodLuckExamVC.h"
#include "core/GlobalConstants.h"
#include "core/LocalStore.h"
#include "core/Logger.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/Microhone.h"
#include "server/LoginVC.h"
#include "server/Network.h"
#include "server/VersionCheck.h"

#include <QProcess>
#include <QStandardPaths>
#include <iostream>

namespace zelvan::LaunchLinks {

namespace {

void print(const QString& line) { std::cout << line.toStdString() << std::endl; }

// The guard first, then the version route until it answers: a newer version starts the
// application over with it, which removes the temporary exam root, so it may only run when no
// exam owns that root. The guard is asked again when the answer arrives (an exam may have
// started while the version check waited for the network).
void checkVersion(Router::App route, std::function<void()> otherwise) {
    guardNewSession([route, otherwise] {
        Network::sendUntilSuccess(Network::request(route), [otherwise](const nlohmann::json& answer) {
            guardNewSession([answer, otherwise] {
                if (std::optional<NewVersion> version = parseVersionAnswer(answer)) {
                    AppDelegate::shared().launchApp(version);
                    return;
                }
                otherwise();
            });
        });
    });
}

// Opens the screen in a new window in place of the current one. The new window comes first, so
// that the application never stands without a window (which would end it).
void replaceWindow(ui::ViewController* screen, const QString& identifier) {
    AppDelegate& delegate = AppDelegate::shared();
    QPointer<QWidget> old = delegate.window;
    delegate.presentInNewWindow(screen, identifier);
    if (old) {
        if (auto* w = qobject_cast<ui::Window*>(old.data())) w->warningAlert = false;
        old->close();
    }
}

QSize currentContentSize() {
    AppDelegate& delegate = AppDelegate::shared();
    if (auto* w = qobject_cast<ui::Window*>(delegate.window.data()))
        if (ui::ViewController* content = w->contentViewController()) return content->size();
    return QSize(703, 521);
}

void openExamLink(EntryHost& entry, const LaunchLink::Exam& exam) {
    print(LaunchLink::parsedLine(exam));
    ZLOG("moodle components are separated successfully");
    bool switched = false;
    const std::optional<LaunchLink::Window> window = LaunchLink::examWindow(exam, &switched);
    if (switched) ZLOG("Setting different date format");
    if (!window) {
        ZLOG("Unexpected start and end date captured!");
        return;
    }
    print(LaunchLink::baseLine(exam));
    print(LaunchLink::builtURLLine(exam));
    if (!LaunchLink::hasWebPage(exam)) {
        // Only a web page of the LMS can lead to the exam.
        ZLOG("Failed to launch moodle events");
        presentError(
            AppError::custom("The exam link does not lead to a web page of your learning platform."));
        return;
    }
    auto read = Response::Event::read(LaunchLink::eventRecord(exam), exam.eventId, exam.studentName);
    if (const AppError* error = std::get_if<AppError>(&read)) {
        ZLOG("Failed to launch moodle events");
        presentError(*error);
        return;
    }
    const Response::Event event = std::get<Response::Event>(std::move(read));
    const Router::App route =
        LaunchLink::usesOlderVersionRoute(exam) ? Router::App::macVersion : Router::App::macVersion2;
    const LaunchLink::Window examWindow = *window;
    checkVersion(route, [entry = &entry, event, examWindow] {
        presentExamStart(*entry, event, LaunchLink::timing(examWindow, QDateTime::currentDateTime()));
    });
}

}  // namespace

std::function<void(const QString&)>& speak() {
    static std::function<void(const QString&)> say = [](const QString& text) {
        const QString program = QStandardPaths::findExecutable("espeak-ng");
        if (program.isEmpty()) return;
        // 140 words a minute: the usual 175 at the rate 0.4 of 0.5.
        QProcess::startDetached(program, {"-v", "en-us", "-s", "140", "--", text});
    };
    return say;
}

void openLaunchLink(EntryHost& entry, const QString& text) {
    const LaunchLink::Parsed parsed = LaunchLink::parse(text);
    if (const auto* refusal = std::get_if<LaunchLink::Refusal>(&parsed)) {
        ZLOG(refusal->logLine);
        return;
    }
    if (const auto* invitation = std::get_if<LaunchLink::Invitation>(&parsed)) {
        const LaunchLink::Invitation link = *invitation;
        checkVersion(Router::App::macVersion2,
                     [entry = &entry, link] { presentLogin(*entry, link.eventId, link.name); });
        return;
    }
    openExamLink(entry, std::get<LaunchLink::Exam>(parsed));
}

void guardNewSession(std::function<void()> continuation) {
    Exam& exam = Exam::shared();
    if (exam.isEnd) {
        if (exam.report.isAllSent()) {
            continuation();
            return;
        }
        presentError(
            AppError::custom("This app needs to send the exam files before launching another exam!"));
        return;
    }
    if (!exam.isRunning) {
        continuation();
        return;
    }
    presentError(AppError::custom(
        "The exam is already running. Please end the exam properly if you want to launch another session."));
}

void resetForNewLaunch() {
    LocalStore::set(std::nullopt, LocalStore::eventCodeKey);
    Monitor::Camera::shared().cameraWaived = false;
    Monitor::Microhone::shared().microphoneWaived = false;
    // The monitors' episodes of the earlier exam end here, while its event is still known.
    Monitor::Camera::shared().resetForNewLaunch();
    Monitor::Mobile::shared().resetForNewLaunch();
    GlobalConstants::setLastFileOpened(std::nullopt);
    Response::shared().reset();
    Exam::shared().reset();
}

void presentLogin(EntryHost& entry, const std::optional<QString>& eventId,
                  const std::optional<QString>& name) {
    resetForNewLaunch();
    Response::shared().isInvited = true;
    auto* login = new LoginVC(entry, eventId, name);
    login->resize(currentContentSize());
    replaceWindow(login, "login");
}

void presentExamStart(EntryHost& entry, const Response::Event& event, LaunchLink::Timing timing) {
    resetForNewLaunch();
    Response::shared()._event = event;
    Response::shared().eventType = 3;
    if (auto& say = speak()) say("Welcome to Zelvan");
    ui::ViewController* screen = nullptr;
    switch (timing) {
    case LaunchLink::Timing::inTime: screen = new GoodLuckExamVC(entry); break;
    case LaunchLink::Timing::notStarted:
        screen =
            new SystemErrorVC("This exam session has not started yet.", "Please close the Zelvan program");
        break;
    case LaunchLink::Timing::expired:
        screen = new SystemErrorVC("This exam session has expired.", "Please close the Zelvan program");
        break;
    }
    replaceWindow(screen, "goodluckexam");
}

void presentError(const AppError& error) {
    ui::showStandardAlert(AppDelegate::shared().window, std::nullopt, error.localizedDescription());
}

}  // namespace zelvan::LaunchLinks
