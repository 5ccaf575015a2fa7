/*
 * Drives start-up: crash handlers and log lines first, then the already-running question, then the
 * splash window and a background face-model load. Incoming URLs go either to the watch-service
 * callback, which sets isRecording, or, after 500 ms, to the host's launch-link opener. Everything
 * outside the delegate goes through Host, whose built-in answers apply when no host is given.
 * applicationDidFinishLaunching must run first. It sets didFinishedLaunch, which
 * handleServiceCallback checks, and either calls launchApp at once or parks the start links in
 * pendingURLs_ until actionYesorNoToClose gets the answer. An earlier run's uploads and evidence
 * are recovered only in the process's first launchApp.
 */
#include "AppDelegate.h"

#include "LaunchLinkText.h"
#include "SplashVC.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "monitoring/EvidenceRecovery.h"
#include "server/UploadJournal.h"

#include <QApplication>
#include <QCalendar>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QStringDecoder>
#include <QTimeZone>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utility>

namespace zelvan {

using namespace std::chrono_literals;

// Fallback instance that shared() creates on first use when no instance has been installed through
// setShared.
static AppDelegate* g_delegate = nullptr;

// Built-in answer: the load reports failure, so the worker in startFaceModelLoad logs no success
// line.
bool AppDelegate::Host::loadFaceModels(const QString&, const QString&) { return false; }

void AppDelegate::Host::openLaunchLink(const QString& text) {
    ZLOG("Launch link received: " + LaunchLinkText::forLog(text));
}

// Built-in answer is an error description, so startWatchService shows its alert instead of running
// the continuation.
std::optional<QString> AppDelegate::Host::startWatchService() {
    return QStringLiteral("the watch service is not available");
}

SplashRoad& AppDelegate::Host::splashRoad() { return SplashRoad::none(); }

// Function-local static, built on the first call and shared by every delegate made with the
// default constructor.
static AppDelegate::Host& builtInHost() {
    static AppDelegate::Host host;
    return host;
}

AppDelegate::AppDelegate(Host& host) : host_(host) {}

AppDelegate::AppDelegate() : host_(builtInHost()) {}

// The worker thread captures this, so it must finish first; destroying a still-joinable
// std::thread would call std::terminate.
AppDelegate::~AppDelegate() {
    if (faceModelLoad_.joinable()) faceModelLoad_.join();
}

void AppDelegate::startFaceModelLoad(const QString& yunet, const QString& sface) {
    // A later launch of this run loads them again, after the earlier load.
    if (faceModelLoad_.joinable()) faceModelLoad_.join();
    ZLOG("[LAUNCH] Loading face recognition models...");
    // The paths are copied into the lambda so the caller's strings may go away; the success line
    // is queued to the delegate's thread instead of being logged from the worker.
    faceModelLoad_ = std::thread([this, yunet, sface] {
        if (host_.loadFaceModels(yunet, sface))
            QMetaObject::invokeMethod(
                this, [] { ZLOG("[LAUNCH] Face recognition models loaded OK"); }, Qt::QueuedConnection);
    });
}

static AppDelegate* g_installedAppDelegate = nullptr;

// Keeps the pointer without owning it; shared() prefers it to the fallback instance.
void AppDelegate::setShared(AppDelegate* instance) { g_installedAppDelegate = instance; }

// An installed instance always wins; otherwise one default-constructed delegate (built-in host) is
// made once and returned from then on.
AppDelegate& AppDelegate::shared() {
    if (g_installedAppDelegate) return *g_installedAppDelegate;
    if (!g_delegate) g_delegate = new AppDelegate();
    return *g_delegate;
}

// ------------------------------------------------------------------ start-up

void AppDelegate::applicationDidFinishLaunching(const QStringList& launchURLs) {
    // Installed before anything else so that a crash in any later start-up step is handled.
    installCrashHandlers();
    ZLOG("[LAUNCH] applicationDidFinishLaunching — start");
    const platform::MachineInfo machine = platform::describeMachine();
    ZLOG("[LAUNCH] macOS: " + machine.os);
    ZLOG("[LAUNCH] CPU arch: " + machine.cpu);
    ZLOG(QStringLiteral("[LAUNCH] Build variant: ") + GlobalConstants::buildVariant);
    ZLOG("[LAUNCH] App version: " + GlobalConstants::appVersion() + ", release: " +
         QString::number(GlobalConstants::releaseNumber));
    // Set before the single-instance check, so a watch-service callback that arrives while the
    // question is open updates the state instead of quitting the application.
    didFinishedLaunch = true;
    Logger::shared().housekeeping();
    writeSystemInfo();
    if (host_.isAnotherInstanceRunning()) {
        // Nothing else happens until the question is answered: a link given at start waits.
        pendingURLs_ = launchURLs;
        appTerminationAlert()->open();
        return;
    }
    launchApp();
    // Links are opened only after launchApp has put up the splash window.
    if (!launchURLs.isEmpty()) openURLs(launchURLs, UrlSource::desktop);
}

// Reached from start-up, from the answer to the already-running question, and with a NewVersion,
// which is handed to the splash.
void AppDelegate::launchApp(std::optional<NewVersion> version) {
    ZLOG("[LAUNCH] launchApp() — start");
    const QString yunet = GlobalConstants::resourcePath("face_detection_yunet_2023mar", "onnx");
    const QString sface = GlobalConstants::resourcePath("face_recognition_sface_2021dec", "onnx");
    ZLOG("[LAUNCH] yunet model: " + (yunet.isEmpty() ? QStringLiteral("MISSING") : yunet));
    ZLOG("[LAUNCH] sface model: " + (sface.isEmpty() ? QStringLiteral("MISSING") : sface));
    // There is no private-frameworks folder on Linux: OpenCV is a system library.
    ZLOG("[LAUNCH] privateFrameworksPath unavailable");
    // An empty path counts as a missing model file; the background load starts only when both
    // paths are present.
    const bool models = !yunet.isEmpty() && !sface.isEmpty();
    if (!models) {
        ZLOG("[LAUNCH] Loading face recognition models...");
        ZLOG("[LAUNCH] WARNING — model files not found in bundle, skipping loadModels");
    }
    // What an earlier run left (once per process: a later launch of this run finds only its
    // own): uploads it queued but never saw answered, and evidence not yet composed or queued
    // (the pictures of an open attempt, sound pieces). Their files leave the temporary exam root
    // before it goes; once it has gone they are composed and sent to the service they belong to,
    // or kept in the user's data folder until a run against that service.
    const bool earlierRun = !earlierRunRecovered_;
    // Set before recovery runs, so any later launchApp in this process skips recovery.
    earlierRunRecovered_ = true;
    QList<UploadJournal::Entry> unanswered;
    if (earlierRun) {
        unanswered = UploadJournal::shared().recover();
        EvidenceRecovery::collect();
    }
    ZLOG("[LAUNCH] Cleaning temp directory...");
    // lstat does not follow symbolic links, so a root that is itself a link, even a dangling one,
    // still counts as present and is removed.
    const QByteArray root = QFile::encodeName(QDir::cleanPath(GlobalConstants::tempExamRootPath()));
    struct stat st;
    if (::lstat(root.constData(), &st) == 0) {
        if (const std::optional<QString> error = removeItem(QFile::decodeName(root)))
            ZLOG("[LAUNCH] ERROR removing temp dir: " + *error);
        else
            ZLOG("[LAUNCH] Temp directory removed OK");
    } else {
        ZLOG("[LAUNCH] Temp directory did not exist, nothing to remove");
    }
    if (earlierRun) {
        UploadJournal::resend(unanswered);
        EvidenceRecovery::composeAndSend();
    }
    ZLOG("[LAUNCH] Creating SplashVC...");
    // The splash leads wherever the host's SplashRoad says; with the built-in host that road is
    // SplashRoad::none().
    auto* splash = new SplashVC(host_.splashRoad(), "Zelvan");
    splash->version = version;
    presentInNewWindow(splash, "splash");
    ZLOG("[LAUNCH] SplashVC displayed — launchApp() complete");
    // Off the path to the first window: the models are needed from the identity checks on.
    if (models) startFaceModelLoad(yunet, sface);
}

void AppDelegate::presentInNewWindow(ui::ViewController* controller, const QString& identifier) {
    controller->identifier = identifier;
    auto* w = new ui::Window();
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->warningAlert = true;
    w->canCancelOperation = true;
    w->applyPanelStyle();
    w->setContentViewController(controller);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect vis = screen->availableGeometry();
        // 351.5 and 260.5 are half of 703 and 521, so the window is centred in the available area.
        // For example, a 1920×1080 area at 0,0 gives x = int(608.5) = 608 and y = int(279.5) =
        // 279.
        w->setGeometry(int(vis.x() + vis.width() / 2.0 - 351.5), int(vis.y() + vis.height() / 2.0 - 260.5), 703, 521);
    }
    // Holds the newest window; LaunchLinks::replaceWindow reads it before presenting, so that it
    // can close the previous window afterwards.
    window = w;
    w->show();
    w->raise();
    w->activateWindow();
}

// ------------------------------------------------------------ second instance

QMessageBox* AppDelegate::appTerminationAlert() {
    // Built once and reused; if the box has been destroyed, the QPointer turns null and a new box
    // is built.
    if (appTerminationAlert_) return appTerminationAlert_;
    auto* box = new QMessageBox();
    box->setIcon(QMessageBox::Critical);
    box->setTextFormat(Qt::PlainText);
    box->setText("The Zelvan application is already running, Do you want to close it and open another one?");
    box->setInformativeText("");
    // "No", the first button, is the default (Return) and the Escape answer: a stray key never
    // ends the running copy.
    QPushButton* no = box->addButton("No", QMessageBox::RejectRole);
    box->addButton("Yes", QMessageBox::AcceptRole);
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    box->setWindowTitle("Zelvan");
    // Above the running copy's floating window, as a modal question is.
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // The button's text is passed on, so actionYesorNoToClose tells the answers apart by comparing
    // with "No".
    connect(box, &QMessageBox::buttonClicked, this, [this](QAbstractButton* b) { actionYesorNoToClose(b->text()); });
    appTerminationAlert_ = box;
    return box;
}

void AppDelegate::actionYesorNoToClose(const QString& buttonTitle) {
    if (appTerminationAlert_) appTerminationAlert_->hide();
    // Taking the links out first means they can be opened only once, even if the answer is handled
    // again.
    const QStringList pending = std::exchange(pendingURLs_, {});
    auto launchHere = [this, &pending] {
        launchApp();
        if (!pending.isEmpty()) openURLs(pending, UrlSource::desktop);
    };
    // Asked again at answer time: if the other copy has gone by now, this copy launches whichever
    // button was pressed.
    if (!host_.isAnotherInstanceRunning()) {
        launchHere();
        return;
    }
    // "No" hands over to the running copy and asks this copy to quit; the pending links are
    // dropped.
    if (buttonTitle == "No") {
        host_.activateOtherInstance();
        emit quitRequested();
        return;
    }
    host_.terminateOtherInstance();
    launchHere();
}

// ------------------------------------------------------------------ URLs

void AppDelegate::openURLs(const QStringList& urls, UrlSource source) {
    // An empty list still marks start-up as finished.
    if (urls.isEmpty()) {
        didFinishedLaunch = true;
        return;
    }
    const QString text = urls.first();
    // QUrl serves only to tell the watch service's callback from a launch link: a launch link
    // reaches the parser as its own text, escapes removed, never rewritten by QUrl.
    const QUrl url(text);
    // Only the host decides the route; the scheme and path of a service.io link play no part.
    if (url.isValid() && url.host() == "service.io") {
        if (source != UrlSource::watchService) {
            // Only the installed watch service may change the capture state.
            ZLOG("Ignoring a service.io link that did not come from the watch service: " +
                 LaunchLinkText::forLog(text));
            return;
        }
        handleServiceCallback(url);
        return;
    }
    // Set before decoding, so even an undecodable launch link marks start-up as finished.
    didFinishedLaunch = true;
    // An invalid QUrl gives no text either, and it is logged below like a decoding failure.
    const std::optional<QString> plain = url.isValid() ? LaunchLinkText::decoded(text) : std::nullopt;
    if (!plain) {
        ZLOG("Cannot remove percent encoding");
        return;
    }
    // The decoded text is copied into the task, which calls the host 500 ms later through the
    // Scheduler.
    Scheduler::shared().after(500ms, [this, plain = *plain] { host_.openLaunchLink(plain); });
}

void AppDelegate::handleServiceCallback(const QUrl& url) {
    const QString absolute = url.toString(QUrl::FullyEncoded);
    // A callback before start-up has finished stops the service and requests quitting instead of
    // changing the capture state.
    if (!didFinishedLaunch) {
        ZLOG("Terminating...");
        stopWatchService();
        emit quitRequested();
        return;
    }
    if (!url.hasQuery()) return;
    // The query is percent-decoded to bytes and then read as strict UTF-8; invalid bytes drop the
    // callback without a log line. For example, %7B%22isRecording%22:true%7D becomes
    // {"isRecording":true}.
    QByteArray raw = QByteArray::fromPercentEncoding(url.query(QUrl::FullyEncoded).toUtf8());
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString query = dec(raw);
    if (dec.hasError()) return;
    nlohmann::json value;
    try {
        // parse throws on malformed JSON; the error is logged with the whole URL.
        value = nlohmann::json::parse(query.toStdString());
    } catch (const nlohmann::json::exception& e) {
        ZLOG("Decoding url `" + absolute + "` failed with error `" + QString::fromUtf8(e.what()) + "`");
        return;
    }
    if (!value.is_object()) {
        ZLOG("FAILED to DECODE url: " + absolute);
        return;
    }
    auto it = value.find("isRecording");
    // A missing key or a non-boolean value such as "yes" or 1 is refused; other keys are ignored.
    if (it == value.end() || !it->is_boolean()) {
        ZLOG("Unknown objects `" + QString::fromStdString(value.dump()) + "` while decoding url: " + absolute);
        return;
    }
    const bool captured = it->get<bool>();
    // One line per change, so that the log shows when the exam was recorded.
    if (captured != isRecording.value())
        ZLOG(captured ? QStringLiteral("Watch service: the screen is captured")
                      : QStringLiteral("Watch service: the screen is no longer captured"));
    // The value is stored on every callback; only the log line is limited to changes.
    isRecording.setValue(captured);
}

// ------------------------------------------------------------- termination

void AppDelegate::stopWatchService() { host_.stopWatchService(); }

// The host starts the service at once, but the outcome is posted to the Scheduler, so the
// continuation or the alert runs later, outside this call. If the controller is destroyed
// meanwhile, the QPointer is null and closeWindow is skipped.
void AppDelegate::startWatchService(ui::ViewController* controller, std::function<void()> continuation) {
    std::optional<QString> error = host_.startWatchService();
    QPointer<ui::ViewController> target(controller);
    Scheduler::shared().post([target, error, continuation = std::move(continuation)] {
        if (!error) {
            if (continuation) continuation();
            return;
        }
        ui::showStandardAlert(target, QStringLiteral("Unable to launch Zelvan Service"),
                              "Launching Service failed with Error `" + *error + "`", [target] {
                                  if (target) target->closeWindow(false);
                              });
    });
}

// The watch service is stopped before downloads are paused.
void AppDelegate::applicationWillTerminate() {
    stopWatchService();
    host_.pauseDownloads();
}

// ------------------------------------------------------- machine description

QString AppDelegate::systemInfoText(const platform::MachineInfo& machine) {
    // A line of 31 dashes opens the description, closes it, and separates its locale, machine and
    // application blocks.
    const QString rule(31, '-');
    QLocale locale = QLocale::system();
    QStringList lines;
    lines << rule;
    lines << "Local: " + locale.name();
    lines << "Time Zone: " + QString::fromUtf8(QTimeZone::systemTimeZoneId());
    lines << "Calendar: gregorian";
    lines << "Am Symbol: " + locale.amText();
    lines << "Pm Symbol: " + locale.pmText();
    // The time is UTC, so the offset is always written as +0000.
    lines << "Time: " + QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss") + " +0000";
    lines << "IP: " + machine.ip;
    lines << rule;
    // The model line is left out when the machine description has no model.
    if (machine.model) lines << "Model: " + *machine.model;
    lines << "macOS Version: " + machine.os;
    lines << rule;
    lines << "App: Zelvan";
    lines << "Version: " + GlobalConstants::appVersion();
    lines << "Release: " + QString::number(GlobalConstants::releaseNumber);
    lines << QStringLiteral("Build: ") + GlobalConstants::buildVariant;
    lines << rule;
    return lines.join('\n');
}

std::optional<QByteArray> AppDelegate::writeSystemInfo() {
    QByteArray bytes = systemInfoText(platform::describeMachine()).toUtf8();
    const QString path = GlobalConstants::systemInfoPath();
    ensureDirectory(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so any
    // failure, including a short write, leaves the previous file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        // Printed to standard output rather than to the log.
        std::cout << "Error: " << file.errorString().toStdString() << std::endl;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace zelvan
