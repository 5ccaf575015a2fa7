#include "ScreenCast.h"
#include "PipeWireScreenStream.h"

#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QFileInfo>

namespace zelvan::platform {

namespace {

// The session bus of a Wayland session: its address, else the user bus socket. Never a bus
// started on demand through the X display, where no portal would answer anyway.
QDBusConnection sessionBus() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return QDBusConnection::sessionBus();
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && QFileInfo::exists(socket))
        return QDBusConnection::connectToBus(QStringLiteral("unix:path=") + socket,
                                             QStringLiteral("zelvan-session"));
    return QDBusConnection(QStringLiteral("zelvan-no-session-bus"));
}

}  // namespace

ScreenCast& ScreenCast::shared() {
    static ScreenCast* cast = new ScreenCast(sessionBus());
    return *cast;
}

ScreenCast::ScreenCast(QDBusConnection bus, QObject* parent)
    : QObject(parent), portal_(std::make_unique<ScreenCastPortal>(bus)), bus_(bus) {}

ScreenCast::~ScreenCast() {
    *alive_ = false;
    stream_.reset();
}

void ScreenCast::ask() {
    if (state_ == State::asking || state_ == State::granted) return;
    state_ = State::asking;
    reason_.clear();
    portal_->onClosed([this] { becomeUnavailable(QStringLiteral("the screen cast was stopped.")); });
    portal_->start(
        restoreToken_,
        [this](ScreenCastGrant grant) {
            if (!grant.restoreToken.isEmpty()) restoreToken_ = grant.restoreToken;
            stream_ = std::make_unique<PipeWireScreenStream>();
            const auto alive = alive_;
            const auto error =
                stream_->open(grant.pipeWireFd, grant.nodeId, [this, alive](const QString& why) {
                    Scheduler::shared().post([this, alive, why] {
                        if (*alive && state_ == State::granted)
                            becomeUnavailable(QStringLiteral("the screen cast ended (") + why +
                                              QStringLiteral(")."));
                    });
                });
            if (error) {
                becomeUnavailable(*error);
                return;
            }
            state_ = State::granted;
        },
        [this](const QString& reason) { becomeUnavailable(reason); });
}

void ScreenCast::becomeUnavailable(const QString& reason) {
    state_ = State::unavailable;
    reason_ = reason;
    stream_.reset();
    portal_->close();
    ZLOG(QStringLiteral("Screen pictures are unavailable: ") + reason);
}

QImage ScreenCast::latestFrame() const {
    return state_ == State::granted && stream_ ? stream_->latest() : QImage();
}

void ScreenCast::reset() {
    stream_.reset();
    portal_ = std::make_unique<ScreenCastPortal>(bus_);
    state_ = State::idle;
    reason_.clear();
    restoreToken_.clear();
}

void ScreenCast::useBusForTesting(QDBusConnection bus) {
    bus_ = std::move(bus);
    reset();
}

}  // namespace zelvan::platform
