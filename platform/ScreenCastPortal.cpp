#include "ScreenCastPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <atomic>
#include <unistd.h>

namespace zelvan::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Source types and persist modes of the ScreenCast interface.
constexpr uint kMonitorSource = 1;
// Until the student revokes it: one consent for every later run (the restore token is kept).
constexpr uint kPersistUntilRevoked = 2;
// Persist modes and restore tokens came with version 4 of the interface.
constexpr uint kFirstPersistingVersion = 4;

QString text(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// The first stream of a Start answer: a(ua{sv}) with the node id and its properties.
bool firstStream(const QVariant& streams, quint32& nodeId, QSize& size) {
    if (streams.userType() != qMetaTypeId<QDBusArgument>()) return false;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    bool found = false;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        arg.beginStructure();
        arg >> node >> properties;
        arg.endStructure();
        if (found) continue;
        found = true;
        nodeId = node;
        const QVariant sizeValue = properties.value(QStringLiteral("size"));
        if (sizeValue.userType() == qMetaTypeId<QDBusArgument>()) {
            const QDBusArgument sizeArg = sizeValue.value<QDBusArgument>();
            int w = 0, h = 0;
            sizeArg.beginStructure();
            sizeArg >> w >> h;
            sizeArg.endStructure();
            size = QSize(w, h);
        }
    }
    arg.endArray();
    return found;
}

}  // namespace

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

ScreenCastPortal::~ScreenCastPortal() {
    stopListening();
    close();
}

QString ScreenCastPortal::nextToken() {
    static std::atomic<quint64> counter{0};
    return QStringLiteral("zelvan%1_%2").arg(::getpid()).arg(++counter);
}

void ScreenCastPortal::start(const QString& restoreToken, Granted granted, Refused refused) {
    ++generation_;
    stopListening();
    close();
    granted_ = std::move(granted);
    refused_ = std::move(refused);
    restoreToken_ = restoreToken;
    running_ = true;
    if (!bus_.isConnected()) {
        fail(QStringLiteral("no session bus to reach the desktop portal."));
        return;
    }
    askVersionThenCreate();
}

void ScreenCastPortal::fail(const QString& reason) {
    if (!running_) return;
    running_ = false;
    stopListening();
    close();
    granted_ = nullptr;
    if (auto refused = std::exchange(refused_, nullptr)) refused(reason);
}

void ScreenCastPortal::listen(const QString& requestPath) {
    stopListening();
    listenedPath_ = requestPath;
    bus_.connect(kService, requestPath, kRequest, QStringLiteral("Response"), this,
                 SLOT(requestAnswered(uint, QVariantMap, QDBusMessage)));
}

void ScreenCastPortal::stopListening() {
    if (listenedPath_.isEmpty()) return;
    bus_.disconnect(kService, listenedPath_, kRequest, QStringLiteral("Response"), this,
                    SLOT(requestAnswered(uint, QVariantMap, QDBusMessage)));
    listenedPath_.clear();
    pendingStep_ = nullptr;
}

void ScreenCastPortal::request(const QString& method, QVariantList args, QVariantMap options, Step next) {
    // The answer may come before the method's reply: listen on the request object the portal
    // will create for our token before calling.
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString expected = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    listen(expected);
    pendingStep_ = std::move(next);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
    args.append(options);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation, expected, method] {
        watcher->deleteLater();
        if (generation != generation_ || listenedPath_ != expected) return;  // abandoned, or already answered
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            fail(method + QStringLiteral(" failed: ") + reply.error().message());
            return;
        }
        // Portals older than the handle tokens answer on a path of their own.
        const QString handle = reply.value().path();
        if (handle != expected) {
            Step step = std::move(pendingStep_);
            listen(handle);
            pendingStep_ = std::move(step);
        }
    });
}

void ScreenCastPortal::requestAnswered(uint code, const QVariantMap& results, const QDBusMessage& message) {
    if (!running_ || message.path() != listenedPath_) return;
    Step step = std::move(pendingStep_);
    stopListening();
    if (code == 1) {
        fail(QStringLiteral("the screen cast was declined."));
        return;
    }
    if (code != 0) {
        fail(QStringLiteral("the desktop portal refused the screen cast."));
        return;
    }
    if (step) step(results);
}

void ScreenCastPortal::askVersionThenCreate() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call.setArguments({kScreenCast, QStringLiteral("version")});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != generation_) return;
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (reply.isError()) {
            fail(QStringLiteral("no desktop portal offers a screen cast (") + reply.error().message() +
                 QStringLiteral(")."));
            return;
        }
        version_ = reply.value().variant().toUInt();
        createSession();
    });
}

void ScreenCastPortal::createSession() {
    QVariantMap options{{QStringLiteral("session_handle_token"), nextToken()}};
    request(QStringLiteral("CreateSession"), {}, options, [this](const QVariantMap& results) {
        sessionHandle_ = text(results.value(QStringLiteral("session_handle")));
        if (sessionHandle_.isEmpty()) {
            fail(QStringLiteral("the desktop portal opened no screen-cast session."));
            return;
        }
        bus_.connect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                     SLOT(sessionClosed(QVariantMap, QDBusMessage)));
        selectSources();
    });
}

void ScreenCastPortal::selectSources() {
    QVariantMap options{{QStringLiteral("types"), kMonitorSource}, {QStringLiteral("multiple"), false}};
    if (version_ >= kFirstPersistingVersion) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!restoreToken_.isEmpty()) options.insert(QStringLiteral("restore_token"), restoreToken_);
    }
    request(QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_))}, options,
            [this](const QVariantMap&) { startCast(); });
}

void ScreenCastPortal::startCast() {
    request(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString()}, {},
            [this](const QVariantMap& results) {
                quint32 node = 0;
                QSize size;
                if (!firstStream(results.value(QStringLiteral("streams")), node, size)) {
                    fail(QStringLiteral("the desktop portal offered no screen."));
                    return;
                }
                openRemote(node, size, results.value(QStringLiteral("restore_token")).toString());
            });
}

void ScreenCastPortal::openRemote(quint32 nodeId, QSize size, QString token) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    call.setArguments({QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QVariantMap()});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [=, this] {
        watcher->deleteLater();
        if (generation != generation_ || !running_) return;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        const int fd =
            reply.isError() || !reply.value().isValid() ? -1 : ::dup(reply.value().fileDescriptor());
        if (fd < 0) {
            fail(QStringLiteral("the desktop portal gave no PipeWire connection."));
            return;
        }
        running_ = false;
        refused_ = nullptr;
        ScreenCastGrant grant{fd, nodeId, size, token};
        if (auto granted = std::exchange(granted_, nullptr)) granted(grant);
        else ::close(fd);
    });
}

void ScreenCastPortal::sessionClosed(const QVariantMap&, const QDBusMessage& message) {
    if (message.path() != sessionHandle_) return;
    bus_.disconnect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                    SLOT(sessionClosed(QVariantMap, QDBusMessage)));
    sessionHandle_.clear();
    if (running_) {
        fail(QStringLiteral("the desktop portal closed the screen-cast session."));
        return;
    }
    if (closed_) closed_();
}

void ScreenCastPortal::close() {
    if (sessionHandle_.isEmpty()) return;
    bus_.disconnect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                    SLOT(sessionClosed(QVariantMap, QDBusMessage)));
    bus_.asyncCall(
        QDBusMessage::createMethodCall(kService, sessionHandle_, kSession, QStringLiteral("Close")));
    sessionHandle_.clear();
}

}  // namespace zelvan::platform
