// A small Wayland program for the front-application tests: one top-level window per title, with
// the app_id the test chooses. Usage:
//   zelvan_wayland_test_client APP_ID TITLE [TITLE...]
// Prints "ready" once every window is shown, then runs until its standard input closes.
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

class Window : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 90, 160));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // A Wayland client whatever platform the test itself runs on.
    qputenv("QT_QPA_PLATFORM", "wayland");
    QGuiApplication app(argc, argv);
    // The app_id of every toplevel of a Qt Wayland client.
    QGuiApplication::setDesktopFileName(QString::fromLocal8Bit(argv[1]));
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 2; i < argc; ++i) {
        auto w = std::make_unique<Window>();
        w->setTitle(QString::fromLocal8Bit(argv[i]));
        w->resize(320, 200);
        w->show();
        windows.push_back(std::move(w));
    }
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        for (const auto& w : windows)
            if (!w->isExposed()) return;
        ready.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    ready.start(20);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    return app.exec();
}
