// Program entry: one copy per user, URL hand-off, then the application delegate.
#include "AppDelegate.h"
#include "CommandLineInfo.h"
#include "LaunchLinkText.h"
#include "Road.h"
#include "SplashVC.h"
#include "StartArguments.h"
#include "TerminationSignals.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/DownloadManager.h"
#include "browser/ExamMode.h"
#include "checks/CheckServices.h"
#include "checks/IdentityPicture.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "exam/ExamScreen.h"
#include "face/FaceModels.h"
#include "monitoring/FFMPEG.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"
#include "server/UploadJournal.h"

#include <QApplication>
#include <cstdio>
#include <unistd.h>

using namespace zelvan;

int main(int argc, char** argv) {
    if (const auto status = answerInformationRequest(argc, argv)) return *status;
    // Before Qt sees them: links out of the arguments (and wiped), remote debugging off.
    StartArguments start(argc, argv);
    QApplication app(start.argc, start.argv());
    QApplication::setApplicationName("Zelvan");
    QApplication::setOrganizationName("Zelvan");
    QApplication::setApplicationVersion(GlobalConstants::appVersion());
    QApplication::setQuitOnLastWindowClosed(true);

    if (start.removedDebugging)
        ZLOG("Remote debugging switches were removed from the arguments and the environment");
    QStringList urls;
    for (const QByteArray& link : start.links) urls << SingleInstance::requestText(link);

    SingleInstance instance;
    const bool first = instance.listen();
    // A later copy started with a link hands it to the running copy and ends. The running copy
    // may be busy for a moment (just started, drawing its first window, loading the face models):
    // it gets a few seconds to answer before this copy takes itself for the only one.
    constexpr int kHandOverWaitMs = 5000;
    if (!first && !urls.isEmpty() && SingleInstance::isAnotherRunning(kHandOverWaitMs)) {
        if (!SingleInstance::canHandOver(urls.first())) {
            ZLOG("Launch link refused: it cannot be handed to the running copy whole: " +
                 LaunchLinkText::forLog(urls.first()));
            return 1;
        }
        if (SingleInstance::sendToRunning(urls.first(), kHandOverWaitMs)) return 0;
    }

    auto& delegate = AppDelegate::shared();
    QObject::connect(&delegate, &AppDelegate::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
    QObject::connect(&app, &QApplication::aboutToQuit, [&delegate] { delegate.applicationWillTerminate(); });

    instance.onURL = [&delegate](const QString& url, bool fromWatchService) {
        delegate.openURLs({url}, fromWatchService ? UrlSource::watchService : UrlSource::desktop);
    };
    instance.onActivate = [&delegate] {
        if (QWidget* w = delegate.window) {
            w->showNormal();
            w->raise();
            w->activateWindow();
        }
    };
    // "Yes" in a later copy ends this one. This is not the student closing a window, so the
    // windows' closing rules do not apply: leave the event loop directly (QApplication::quit
    // would ask every window first, and the splash refuses).
    instance.onQuit = [&instance] {
        instance.close();  // free the name at once for the newcomer
        QCoreApplication::exit(0);
    };

    // Ended by the desktop (logout, shutdown, its terminal closed, Ctrl-C): the termination steps
    // (the watch service stopped, downloads paused) run as on any other quit. As with "Yes" above,
    // the windows' closing rules do not apply.
    // The X display lost (the desktop session ended, the X server died): the windows are gone
    // with it and the event loop cannot be left in order, but the termination steps run as above
    // before the process ends, without tearing down objects that its threads still use.
    TerminationSignals terminationSignals(
        [](int number) {
            ZLOG(QStringLiteral("Signal %1 received: the program ends").arg(number));
            QCoreApplication::exit(0);
        },
        [&delegate] {
            ZLOG(QStringLiteral("The X display was lost: the program ends"));
            delegate.applicationWillTerminate();
            std::fflush(nullptr);
            ::_exit(0);
        });

    delegate.isAnotherInstanceRunning = [&instance] {
        return !instance.isListening() && SingleInstance::isAnotherRunning();
    };
    delegate.terminateOtherInstance = [&instance] {
        if (SingleInstance::askRunningToQuit() && !instance.listen())
            ZLOG("Unable to take over the single-instance socket: " + instance.errorString());
    };
    delegate.activateOtherInstance = [] { SingleInstance::askRunningToActivate(); };
    // The lockdown browser shows its capture page while the screen is captured.
    BrowserService::setDefaultCaptureState(&delegate.isRecording);
    ExamMode::install();
    delegate.loadFaceModels = [](const QString& yunet, const QString& sface) { return loadFaceModels(yunet, sface); };
    // A picture saved as JPEG (the identification picture of a same-profile check) is
    // recompressed in place, as the evidence pictures are.
    Utility::setRecompressHook([](const QString& path) { FFMPEG(path).recompressJPEG(false, nullptr); });
    // Running downloads are paused with their resume data when the program ends.
    delegate.pauseDownloads = [] { DownloadManager::pauseDownloads(); };
    // The watch service this copy starts is kept running while the copy runs (started again when
    // it ends unexpectedly), and only that one is stopped when this copy quits: a later copy that
    // is answered "No" ends without touching the running copy's service.
    WatchServiceControl::Keeper watchService;
    delegate.stopWatchServiceImpl = [&watchService] { watchService.stop(); };
    delegate.startWatchServiceImpl = [&watchService] { return watchService.start(); };

    // The exam screen conducts the running exam; it sends the machine description when monitoring starts.
    ExamScreenController::shared().install();
    ExamScreenController::shared().setSystemInfo([&delegate] { return delegate.writeSystemInfo(); });
    ExamScreenController::shared().setIdentityReport([] { IdentityReport::send(); });
    CheckServices::shared().showDashboard = [] { return ExamScreenController::shared().showDashboard() != nullptr; };

    SplashVC::versionCheck() = [](std::function<void(std::optional<NewVersion>)> done) {
        checkForNewVersion(std::move(done));
    };
    // Login, new version, launch links and the exam start screen.
    wireEntryScreens(delegate);

    // Queued evidence uploads are journaled in the user's data folder until answered, so that
    // a crash loses none of them (the next start sends them again).
    UploadJournal::shared().open(UploadJournal::defaultFolder());

    delegate.applicationDidFinishLaunching(urls);
    return app.exec();
}
