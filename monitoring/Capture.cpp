#include "Capture.h"

#include "Warnings.h"
#include "core/Logger.h"
#include "ui/Window.h"

namespace zelvan::Monitor {

namespace {
Host* installedHost = nullptr;
}

void Host::showWarning(int kind) {
    if (ui::Window* window = zelvan::showWarning(kind)) {
        window->show();
        window->raise();
    }
}

void Host::endExam(const std::optional<QString>& message) {
    ZLOG("End of exam requested by a monitor" + (message ? ": " + *message : QString()));
}

Host& Host::shared() {
    static Host builtIn;
    return installedHost ? *installedHost : builtIn;
}

void Host::setShared(Host* host) {
    installedHost = host;
}

Capture::Capture(Device device, EvidenceKind kind, QObject* parent)
    : Cheating(kind, parent), device(device) {}
Capture::~Capture() = default;

void Capture::cancelTimer(std::optional<TimerId>& timer) {
    if (timer)
        Scheduler::shared().cancel(*timer);
    timer.reset();
}

void Capture::stop() {
    isOn = false;
    if (!sessionRunning())
        return;
    stopSession();
    cancelTimer(cheatingTimer);
    resetCounters();
    endCheating(std::nullopt);
    cancelTimer(streamingTimer);
}

} // namespace zelvan::Monitor
