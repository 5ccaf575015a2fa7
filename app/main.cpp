// Program entry: one copy per user, URL hand-off, then the application delegate.
#include "AppDelegate.h"
#include "SplashVC.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "identity/FaceModels.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"

#include <QApplication>

using namespace zelvan;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Zelvan");
    QApplication::setOrganizationName("Zelvan");
    QApplication::setApplicationVersion(GlobalConstants::appVersion());
    QApplication::setQuitOnLastWindowClosed(true);

    QStringList urls;
    for (int i = 1; i < argc; ++i) {
        QString a = QString::fromLocal8Bit(argv[i]);
        if (a.startsWith("zelvan:", Qt::CaseInsensitive)) urls << a;
    }

    SingleInstance instance;
    const bool first = instance.listen();
    // A later copy started with a link hands it to the running copy and ends.
    if (!first && !urls.isEmpty() && SingleInstance::sendToRunning(urls.first())) return 0;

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
    instance.onQuit = [&instance, &app] {
        instance.close();  // free the name at once for the newcomer
        app.quit();
    };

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
    delegate.loadFaceModels = [](const QString& yunet, const QString& sface) { return loadFaceModels(yunet, sface); };
    delegate.stopWatchServiceImpl = [] { WatchServiceControl::stopWatchService(); };
    delegate.startWatchServiceImpl = [] { return WatchServiceControl::startWatchService(); };

    SplashVC::versionCheck() = [](std::function<void(std::optional<NewVersion>)> done) {
        checkForNewVersion(std::move(done));
    };

    delegate.applicationDidFinishLaunching();
    if (!urls.isEmpty()) delegate.openURLs(urls, UrlSource::desktop);
    return app.exec();
}
