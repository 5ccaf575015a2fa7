// Program entry: one copy per user, URL hand-off, then the application delegate.
#include "AppDelegate.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Zelvan");
    QApplication::setOrganizationName("Zelvan");
    QApplication::setQuitOnLastWindowClosed(true);

    QStringList urls;
    for (int i = 1; i < argc; ++i) {
        QString a = QString::fromLocal8Bit(argv[i]);
        if (a.startsWith("zelvan:", Qt::CaseInsensitive)) urls << a;
    }

    auto& delegate = zelvan::AppDelegate::shared();
    QObject::connect(&delegate, &zelvan::AppDelegate::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
    QObject::connect(&app, &QApplication::aboutToQuit, [&delegate] { delegate.applicationWillTerminate(); });

    delegate.applicationDidFinishLaunching();
    if (!urls.isEmpty()) delegate.openURLs(urls, zelvan::UrlSource::desktop);
    return app.exec();
}
