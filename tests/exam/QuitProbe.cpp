// A program that quits when its last window closes, as the application does. With the argument
// "end" it ends a running exam and then loses its last window while the report is still owed
// (nothing answers on the service address); without it, it only loses its last window. It
// writes "still running" and exits with 3 when it is still there 3 seconds later; a quit
// leaves the event loop with 0 before that.
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "exam/ExamScreen.h"
#include "server/Response.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

using namespace zelvan;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);
    const bool end = argc > 1 && std::strcmp(argv[1], "end") == 0;
    Response::Event event;
    event.eventName = "Probe";
    event.eventCode = "PROBE-1";
    event.studentCode = 1;
    event.proctorMethod = 0;
    Response::shared()._event = event;
    ExamScreenController& screen = ExamScreenController::shared();
    screen.install();
    BrowserService browser(BrowserHost{screen, ExamScreenController::chatPanel(), BrowserHost::builtIn().examMode,
                                       BrowserHost::builtIn().downloads});
    BrowserService::setShared(&browser);
    ui::Window* window = screen.showDashboard();
    QTimer::singleShot(500, [&] {
        if (end) {
            Exam::shared().time = 3600;
            Exam::shared().start();
            screen.endExam(std::nullopt);
        }
        // The last window goes, as when the window manager takes it away.
        window->forceClose();
    });
    QTimer::singleShot(3000, [] {
        std::puts("still running");
        std::fflush(stdout);
        QCoreApplication::exit(3);
    });
    return app.exec();
}
