#pragma once
// Screen pictures in a Wayland session: the portal's consent (ScreenCastPortal.h) held for the
// whole run, and the granted monitor's stream (PipeWireScreenStream.h).

#include "platform/ScreenCastPortal.h"

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>
#include <memory>

namespace zelvan::platform {

class PipeWireScreenStream;

// The screen cast of this process: one consent for the whole run, frames kept as they arrive.
class ScreenCast : public QObject {
public:
    enum class State { idle, asking, granted, unavailable };

    // The cast on the session bus.
    static ScreenCast& shared();
    // tokenFile keeps the portal's restore token between runs (empty: kept for this run only).
    explicit ScreenCast(QDBusConnection bus, QObject* parent = nullptr, QString tokenFile = defaultTokenFile());
    // The user's state folder's "zelvan/screen-cast-restore-token".
    static QString defaultTokenFile();
    ~ScreenCast() override;

    State state() const { return state_; }
    // Why no pictures can be had (empty unless unavailable).
    QString unavailableReason() const { return reason_; }
    // Asks the portal unless asking already or granted; a refused or ended cast is asked again.
    void ask();
    // The newest frame of the stream; null before the first one and when unavailable.
    QImage latestFrame() const;
    QString restoreToken() const { return restoreToken_; }
    const ScreenCastPortal& portal() const { return *portal_; }

    // Back to idle: stream and portal session closed, restore token forgotten (tests).
    void reset();
    // Tests: back to idle, and from now on the portal is asked on this bus (a private session
    // bus where a stand-in answers).
    void useBusForTesting(QDBusConnection bus);

private:
    void becomeUnavailable(const QString& reason);

    std::unique_ptr<ScreenCastPortal> portal_;
    QDBusConnection bus_;
    std::unique_ptr<PipeWireScreenStream> stream_;
    // Cleared when the cast goes away: the stream's end is reported from PipeWire's thread.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    State state_ = State::idle;
    QString reason_;
    QString restoreToken_;
    QString tokenFile_;
    void keepToken(const QString& token);
};

}  // namespace zelvan::platform
