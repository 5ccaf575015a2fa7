#include "ScreenCast.h"
#include "PipeWireScreenStream.h"

#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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

QString ScreenCast::defaultTokenFile() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/zelvan/screen-cast-restore-token");
}

ScreenCast::ScreenCast(QDBusConnection bus, QObject* parent, QString tokenFile)
    : QObject(parent), portal_(std::make_unique<ScreenCastPortal>(bus)), bus_(bus), tokenFile_(std::move(tokenFile)) {
    // The consent a student gave in an earlier run: the portal shares the screen again without asking.
    QFile file(tokenFile_);
    if (!tokenFile_.isEmpty() && file.open(QIODevice::ReadOnly)) restoreToken_ = QString::fromUtf8(file.readAll()).trimmed();
}

void ScreenCast::keepToken(const QString& token) {
    if (token.isEmpty() || token == restoreToken_) return;
    restoreToken_ = token;
    if (tokenFile_.isEmpty()) return;
    // Only the student reads it: it lets this program share the screen without asking.
    QDir().mkpath(QFileInfo(tokenFile_).absolutePath());
    QSaveFile file(tokenFile_);
    if (file.open(QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(token.toUtf8());
        if (file.commit()) return;
    }
    ZLOG(QStringLiteral("The screen cast's consent could not be kept for the next run: ") + file.errorString());
}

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
            keepToken(grant.restoreToken);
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
