#pragma once
// What the monitors need of the exam screen: they report, the exam screen shows. No monitor opens
// a window of its own; warnings, alerts and the companion's pairing window are the host's.

#include <QString>
#include <optional>

namespace zelvan::Monitor {

// The exam screen as the monitors see it. The application gives the exam screen to each monitor;
// the built-in one has no windows (no dashboard) and only logs what it is asked.
class Host {
public:
    virtual ~Host() = default;
    // Whether the exam window shows the dashboard (warnings are shown only then).
    virtual bool isDashboardShown() const { return false; }
    // Shows warning `kind` (the texts of the warning window) and brings it to the front.
    virtual void showWarning(int kind);
    // The screen recorder could not store a picture: the error text for the student. The host
    // shows one alert at a time.
    virtual void showScreenCaptureError(const QString& message);
    // The companion window with a fresh pairing code; `offline`: the phone went silent.
    virtual void showCompanionPairing(bool offline);
    // Ends the exam (a removal rule of a monitor), with the removal message when given.
    virtual void endExam(const std::optional<QString>& message);

    static Host& builtIn();
};

// What reports to a host: the built-in host until the application gives one.
class Hosted {
public:
    void setHost(Host& host) { host_ = &host; }
    void clearHost() { host_ = &Host::builtIn(); }
    bool isHostedBy(const Host& host) const { return host_ == &host; }

protected:
    Host& host() const { return *host_; }

private:
    Host* host_ = &Host::builtIn();
};

} // namespace zelvan::Monitor
