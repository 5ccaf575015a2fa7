// The gtest main of test programs whose tests run as a native Wayland client: it starts the
// headless desktop first, points the process at it (WAYLAND_DISPLAY, no X display) and then makes
// the application object on Qt's Wayland platform. A desktop that cannot start fails the program:
// its tests never skip themselves for want of it.
#include "WaylandTestMain.h"
#include "WaylandDesktopKinds.h"

#include <QApplication>
#include <QProcessEnvironment>
#include <cstdio>
#include <gtest/gtest.h>

namespace zelvan::test {

namespace {
WaylandDesktop* desktop = nullptr;
}

WaylandDesktop& testDesktop() {
    return *desktop;
}

std::optional<QByteArray> swaymsg(const QStringList& args, QString* error) {
    return wayland::runTool("swaymsg", args, QProcessEnvironment::systemEnvironment(), 30000, error);
}

}  // namespace zelvan::test

int main(int argc, char** argv) {
    using zelvan::test::WaylandDesktop;
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication app(argc, argv);
        return RUN_ALL_TESTS();
    }
    WaylandDesktop::Kind kind = WaylandDesktop::Kind::Sway;
    const QString wanted = qEnvironmentVariable("ZELVAN_TEST_WAYLAND_DESKTOP");
    for (WaylandDesktop::Kind k : {WaylandDesktop::Kind::Sway, WaylandDesktop::Kind::Gnome, WaylandDesktop::Kind::KWin})
        if (WaylandDesktop::name(k) == wanted)
            kind = k;
    QString why;
    std::unique_ptr<WaylandDesktop> started = WaylandDesktop::start(kind, &why);
    if (!started) {
        std::fprintf(stderr, "No Wayland desktop for the tests: %s\n", qPrintable(why));
        return 1;
    }
    zelvan::test::desktop = started.get();
    const QProcessEnvironment env = started->clientEnvironment(QProcessEnvironment::systemEnvironment());
    ::unsetenv("DISPLAY");
    for (const QString& key : env.keys())
        qputenv(key.toLocal8Bit().constData(), env.value(key).toLocal8Bit());
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int rc = 0;
    {
        // The application's Wayland connection ends before the desktop does.
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        rc = RUN_ALL_TESTS();
    }
    zelvan::test::desktop = nullptr;
    return rc;
}
