/*
 * Receives every channel payload, decodes it and, while the exam runs, sends it on to the exam
 * clock, the companion, camera and screen monitors, or the monitors' host. It also sends each
 * stream's black picture once per exam, and downloads the companion's scan archive and turns it
 * into a PDF. Network and unzip answers capture the router's generation and a weak handle on
 * alive_. An answer that arrives after reset(), or after the router is gone, therefore changes
 * nothing.
 */
#include "MessageRouter.h"

#include "ExamDocuments.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "messaging/Chat.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Camera.h"
#include "monitoring/MonitorHost.h"
#include "monitoring/Exam.h"
#include "monitoring/ScreenMonitor.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>
#include <QSaveFile>

namespace zelvan {

// Set by setShared; while it is non-null it wins over the built-in router.
static MessageRouter* g_installedRouter = nullptr;

MessageRouter& MessageRouter::shared() {
    if (g_installedRouter) return *g_installedRouter;
    // Kept for the life of the process (its player must not outlive the application's audio).
    static MessageRouter* instance = new MessageRouter();
    return *instance;
}

void MessageRouter::setShared(MessageRouter* router) { g_installedRouter = router; }

MessageRouter::MessageRouter() = default;

MessageRouter::~MessageRouter() {
    *alive_ = false;
    // The observer handle is created only by subscribe(), so a router that never subscribed has
    // nothing to remove.
    if (observer_) MQTT::shared().removeObserver(observer_.get());
}

void MessageRouter::subscribe() {
    // The handle is made once, so repeated subscribe calls reuse the same observer object.
    if (!observer_) observer_ = std::make_unique<QObject>();
    // The channel hands every payload over on the main queue.
    MQTT::shared().addObserver(observer_.get(), [this](MQTT::Topic topic, const QString& text) {
        const auto decoded = MQTT::Message::decode(text, topic);
        // A payload that fails to decode is only logged; nothing is routed.
        if (const auto* error = std::get_if<AppError>(&decoded)) {
            ZLOG(error->message);
            return;
        }
        route(std::get<MQTT::Message>(decoded));
    });
}

void MessageRouter::unsubscribe() {
    if (observer_) MQTT::shared().removeObserver(observer_.get());
}

void MessageRouter::reset() {
    // Raising the generation makes any answer still on its way from the previous exam be ignored
    // when it arrives.
    ++generation_;
    firstTimeDownload = true;
    isSentBlackImageForMobile = false;
    isSentBlackImageForCamera = false;
    isSentBlackImageForScreen = false;
}

void MessageRouter::route(const MQTT::Message& message) {
    if (!Exam::shared().isRunning) return;
    using Kind = MQTT::Message::Kind;
    Monitor::Mobile& companion = Monitor::Mobile::shared();
    switch (message.kind) {
    case Kind::privateChat:
    case Kind::publicChat:
    case Kind::warningChat: handleInstructorMessage(message); break;
    case Kind::diffInDuration: Exam::shared().addTime(message.number); break;
    case Kind::monitorType:
        companion.monitorType = message.number;
        // Type 0 publishes the companion's status and starts the monitor stream; any other value
        // stops it.
        if (message.number == 0) {
            companion.publishStatus(false);
            Monitor::MonitorStream::shared().start();
        } else {
            Monitor::MonitorStream::shared().stop();
        }
        break;
    case Kind::darkMode:
    case Kind::appMinimized:
    // companionReport yields a value for exactly these three kinds, so the case labels cover the
    // dereference here.
    case Kind::mobileOn: companion.receive(*companionReport(message)); break;
    case Kind::stream:
        Monitor::Camera::shared().streamSwitch = message.flag;
        // Switching on starts the camera and screen streams, marks the companion as streaming,
        // publishes its status and sends the black pictures still owed; switching off stops both
        // streams.
        if (message.flag) {
            Monitor::Camera::shared().startStreaming();
            Monitor::Screen::shared().startStreaming();
            companion.isStreaming = true;
            companion.publishStatus(false);
            sendBlackPictures();
        } else {
            Monitor::Camera::shared().stopStreaming();
            Monitor::Screen::shared().stopStreaming();
            companion.isStreaming = false;
        }
        break;
    // The instructor's removal: the exam screen (the monitors' host) ends the exam, without message.
    case Kind::removeStudent: host().endExam(std::nullopt); break;
    case Kind::haveScanFile:
        // The toggle alternates: of successive haveScanFile messages, the 1st, 3rd and 5th start a
        // download, while the 2nd and 4th only re-arm it.
        if (firstTimeDownload) {
            firstTimeDownload = false;
            downloadScanArchive();
        } else {
            firstTimeDownload = true;
        }
        break;
    case Kind::none: break;
    }
}

std::optional<Monitor::CompanionReport> MessageRouter::companionReport(const MQTT::Message& message) {
    using Kind = MQTT::Message::Kind;
    using Report = Monitor::CompanionReport;
    switch (message.kind) {
    case Kind::appMinimized: return Report{Report::Kind::minimized, message.flag};
    case Kind::darkMode: return Report{Report::Kind::dark, message.flag};
    // The presence report carries no flag of its own, so false is passed.
    case Kind::mobileOn: return Report{Report::Kind::present, false};
    default: return std::nullopt;
    }
}

void MessageRouter::sendBlackPictures() {
    const QString black = GlobalConstants::resourcePath(QStringLiteral("black"), QStringLiteral("jpg"));
    // Without the resource none of the three pictures is sent and their flags stay unchanged, so a
    // later stream switch tries again.
    if (black.isEmpty()) {
        ZLOG("Black picture resource is missing");
        return;
    }
    using Upload = Router::Notification::Upload;
    sendBlackPicture(&MessageRouter::isSentBlackImageForMobile, Upload::mobile(black));
    sendBlackPicture(&MessageRouter::isSentBlackImageForCamera, Upload::camera(black));
    sendBlackPicture(&MessageRouter::isSentBlackImageForScreen, Upload::screen(black));
}

void MessageRouter::sendBlackPicture(bool MessageRouter::*flag, const Router::Notification::Upload& upload) {
    // The member pointer selects which of the three fields this call checks and updates.
    if (this->*flag) return;
    // Marked while on its way, so that another switch meanwhile does not send it again; the
    // answer then decides (a refused picture goes out again at the next switch).
    this->*flag = true;
    Network::sendUpload(upload, [this, flag, generation = generation_, alive = std::weak_ptr<bool>(alive_)](
                                    bool success) {
        // Only an answer from the same exam, while the router exists, writes the result. For
        // example, a reset() between send and answer raises generation_ from 3 to 4, so the answer
        // carrying 3 is dropped and the flag keeps reset()'s false.
        if (alive.lock() && generation == generation_) this->*flag = success;
    });
}

void MessageRouter::downloadScanArchive() {
    Network::sendForData(Network::request(Router::Exam::downloadScanMobile),
                         [this, generation = generation_, alive = std::weak_ptr<bool>(alive_)](
                             std::optional<QByteArray> bytes) {
                             // Same guard as for the pictures: a download answered after reset()
                             // or after the router is gone is discarded.
                             if (alive.lock() && generation == generation_) receiveScanArchive(bytes);
                         });
}

void MessageRouter::receiveScanArchive(const std::optional<QByteArray>& bytes) {
    // A failed request and an empty body are treated alike.
    if (!bytes || bytes->isEmpty()) {
        ZLOG("Download zip file is failed!");
        return;
    }
    const QString archive = QDir(GlobalConstants::eventFolder(Response::shared().event().eventName))
                                .filePath(QStringLiteral("images.zip"));
    // QSaveFile writes to a temporary file and replaces images.zip only on commit, so a short
    // write leaves no partial archive behind.
    QSaveFile file(archive);
    if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() || !file.commit()) {
        ZLOG("Unzip error: " + file.errorString());
        return;
    }
    Utility::unzip(archive, [this, alive = std::weak_ptr<bool>(alive_)](std::optional<QString> folder) {
        // A router gone meanwhile or a failed unpack ends here; a failed PDF also skips the beep
        // and the notification.
        if (!alive.lock() || !folder) return;
        if (!ExamDocuments::makePDF(*folder)) return;
        sounds_.play(QStringLiteral("beep_sound"));
        NotificationWindow::show();
    });
}

}  // namespace zelvan
