/*
 * Shared stop and timer cancelling for the camera and microphone monitors, on top of the Cheating
 * attempt bookkeeping.
 */
#include "Capture.h"

namespace zelvan::Monitor {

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
    // A capture already stopped keeps its timers and any open attempt; only isOn is cleared.
    if (!sessionRunning())
        return;
    stopSession();
    cancelTimer(cheatingTimer);
    resetCounters();
    endCheating(std::nullopt);
    cancelTimer(streamingTimer);
}

} // namespace zelvan::Monitor
