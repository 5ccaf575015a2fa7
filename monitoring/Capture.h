#pragma once
// The capture base of the camera and microphone monitors, and what those monitors need of
// the exam screen.

#include "Cheating.h"
#include "core/Scheduler.h"

#include <QString>
#include <optional>

namespace zelvan::Monitor {

// The exam screen as the capture monitors see it. The exam screen installs its own; the
// built-in one shows no warning (no dashboard) and only logs an end request.
class Host {
public:
    virtual ~Host() = default;
    // Whether the exam window shows the dashboard (warnings are shown only then).
    virtual bool isDashboardShown() const { return false; }
    // Shows warning `kind` (the texts of the warning window) and brings it to the front.
    virtual void showWarning(int kind);
    // Ends the exam (a removal rule of a monitor), with the removal message when given.
    virtual void endExam(const std::optional<QString>& message);

    static Host& shared();
    static void setShared(Host* host); // nullptr restores the built-in host

    // The instructor's stream switch (set from the channel's "stream" messages).
    static inline bool streamSwitch = false;
};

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
