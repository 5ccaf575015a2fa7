#pragma once
// The capture base of the camera and microphone monitors.

#include "Cheating.h"
#include "MonitorHost.h"
#include "core/Scheduler.h"

#include <QString>
#include <optional>

namespace zelvan::Monitor {

class Capture : public Cheating {
    Q_OBJECT
public:
    enum class Device { audio, camera };
    static QString rawValue(Device device) { return device == Device::audio ? "Audio" : "Camera"; }

    Capture(Device device, EvidenceKind kind, QObject* parent = nullptr);
    ~Capture() override;

    const Device device;
    // The capture was started by this monitor.
    bool isOn = false;
    std::optional<TimerId> cheatingTimer;
    std::optional<TimerId> streamingTimer;

    // Clears isOn; when the capture runs: stops it, the checking timer, the face counters and an
    // open attempt (without description), then the streaming timer.
    virtual void stop();

protected:
    virtual bool sessionRunning() const = 0;
    virtual void stopSession() = 0;
    virtual void resetCounters() {}
    void cancelTimer(std::optional<TimerId>& timer);
};

} // namespace zelvan::Monitor
