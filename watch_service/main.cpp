// Zelvan-Dadozivi-Service: tells the main application whether the screen is being captured.
// Once a second it asks the PipeWire graph and the process table; each change goes to the
// running application as the callback URL over its single-instance socket. It keeps no files
// and interprets no arguments.
#include "core/Scheduler.h"
#include "platform/CaptureWatch.h"
#include "platform/PipeWireCapture.h"
#include "platform/ProcessCapture.h"
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <cstdio>

using namespace zelvan;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    PipeWireCapture::Layer pipewire;
    ProcessCapture::Layer processes;
    CaptureWatch watch({[&] { return pipewire.isCapturing(); }, [&] { return processes.isCapturing(); }});

    Scheduler::shared().every(1s, [&] {
        const std::optional<bool> change = watch.tick();
        if (!change) return;
        const QString url = CaptureWatch::callbackURL(*change);
        if (SingleInstance::sendToRunning(url)) return;
        if (!SingleInstance::isNameTaken()) {
            // Nobody to tell: the application has gone. It would end this service anyway.
            std::fprintf(stderr, "Zelvan is not running; the watch service ends\n");
            app.quit();
            return;
        }
        std::fprintf(stderr, "Could not deliver %s\n", url.toUtf8().constData());
    });
    return app.exec();
}
