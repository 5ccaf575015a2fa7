// Program entry: one copy per user, URL hand-off, then the application delegate.
#include "AppDelegate.h"
#include "CommandLineInfo.h"
#include "LaunchLinkText.h"
#include "Services.h"
#include "StartArguments.h"
#include "TerminationSignals.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "platform/DisplaySession.h"
#include "platform/WaylandKeyboardFocus.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <cstdio>
#include <unistd.h>

using namespace zelvan;

int main(int argc, char** argv) {
    if (const auto status = answerInformationRequest(argc, argv)) return *status;
    // Before Qt sees them: links out of the arguments (and wiped), remote debugging off.
    StartArguments start(argc, argv);
    // A native Wayland client on a Wayland session (ZELVAN_PLATFORM=x11: through Xwayland).
    const platform::DisplayChoice display = platform::chooseDisplay();
    if (!display.qpaPlatform.isEmpty()) qputenv("QT_QPA_PLATFORM", display.qpaPlatform);
    // The desktop knows the windows by their desktop entry (the Wayland app id).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(platform::kDesktopFileName));
    QApplication app(start.argc, start.argv());
    QApplication::setApplicationName("Zelvan");
    QApplication::setOrganizationName("Zelvan");
    QApplication::setApplicationVersion(GlobalConstants::appVersion());
    QApplication::setQuitOnLastWindowClosed(true);

    if (!display.logLine.isEmpty()) ZLOG(display.logLine);
    // Qt's active window kept in step with the compositor's keyboard (and safe to activate from).
    if (platform::isNativeWayland())
        platform::WaylandKeyboardFocus::shared();
    if (platform::isWaylandSession())
        ZLOG(QStringLiteral("Wayland session: drawing as %1").arg(
            platform::isNativeWayland() ? QStringLiteral("a native Wayland client (app id %1)").arg(platform::kDesktopFileName)
                                        : QStringLiteral("an X11 client through Xwayland")));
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

    // The long-lived services, built once here and torn down when the program ends.
    Services services(instance);
    AppDelegate& delegate = services.delegate();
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

    // The delegate's hooks, the exam screen, the checks, the road into an exam and the upload journal.
    services.wire();

    delegate.applicationDidFinishLaunching(urls);
    return app.exec();
}
